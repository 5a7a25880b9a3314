// Catch-up of 2,000 ledgers of 10 transactions each from chainsim over loopback: the sync service
// (fetch, order, verify, store, hand over) against a bare WebSocket client that makes the same
// "ledger" and "tx" requests one round trip at a time and does nothing with the replies. The
// closing table gives ledgers/s and transactions/s of the pipeline and the ratio of its request
// rate to the bare client's. A third figure, the same requests asked one at a time through the
// node's "sync" request channel (RequestSource) with nothing stored, bounds what the pipeline can
// reach: the rest of its gap to the bare client is the channel's own cost per round trip.
//
// The machine these run on is shared and its load swings within seconds, so each workload runs
// as nine one-catch-up repetitions interleaved at random with the others' (unless the command
// line says otherwise), and the closing table compares medians.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/recorder.h"
#include "common/json/json.h"
#include "common/net/net.h"
#include "common/net/url.h"
#include "common/net/ws.h"
#include "syncnode/kv/kv.h"
#include "syncnode/sync/request_source.h"
#include "syncnode/sync/sync_service.h"
#include "syncnode/sync/testing.h"

namespace {

namespace fs = std::filesystem;
using syncnode::sync::testing::TxChain;

constexpr uint32_t kLedgers = 2000;  // ledgers 0..1999 are fetched; the chain closes 2000
constexpr int kTxPerLedger = 10;
constexpr int kRepetitions = 9;

TxChain& chain() {
  static TxChain* c = [] {
    auto started = TxChain::Start(kLedgers, kTxPerLedger);
    if (!started) {
      fmt::print(stderr, "chainsim: {}\n", started.error().Message());
      std::exit(1);
    }
    return started->release();
  }();
  return *c;
}

// Requests one catch-up makes: ledgers 0..1999 and the transactions of 1..1999.
constexpr int64_t kRequests = kLedgers + int64_t{kLedgers - 1} * kTxPerLedger;

void setCounters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kRequests);
  state.counters["ledgers/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kLedgers, benchmark::Counter::kIsRate);
  state.counters["txs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * (kLedgers - 1) * kTxPerLedger,
                         benchmark::Counter::kIsRate);
}

void BM_CatchUp_SyncService(benchmark::State& state) {
  std::string url = chain().Url();
  for (auto _ : state) {
    state.PauseTiming();
    std::string tmpl = (fs::temp_directory_path() / "sync_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      state.SkipWithError("mkdtemp");
      return;
    }
    syncnode::core::ParamT p;
    p.DataDir = tmpl;
    p.BlockDBName = "orvane.db";
    p.StateDBName = "state.db";
    p.Endpoint = url;
    auto kv = std::make_unique<syncnode::kv::KvService>();
    (void)kv->Init(p);
    syncnode::sync::LedgerQueue saved(kLedgers + 16);
    auto sync = std::make_unique<syncnode::sync::SyncService>();
    sync->KvService = kv.get();
    (void)sync->AddBlockReceiveChannel(&saved);
    (void)sync->Init(p);
    for (auto* c : {&sync->TestOnlyRequest(), &sync->TestOnlyFilter()}) {
      c->TestOnlyProvider()->Conn().NonVerbose = true;
    }
    state.ResumeTiming();

    (void)sync->Start();
    uint64_t last = 0;
    while (last + 1 < kLedgers) {
      auto b = saved.TakeFor(std::chrono::minutes(5));
      if (!b) {
        state.SkipWithError("no ledger saved for 5 minutes");
        break;
      }
      last = common::json::ToUint64(b->at("ledger_index")).value_or(0);
    }

    state.PauseTiming();
    (void)sync->Close();
    (void)kv->Close();
    fs::remove_all(tmpl);
    state.ResumeTiming();
  }
  setCounters(state);
}
BENCHMARK(BM_CatchUp_SyncService)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions);

void BM_CatchUp_RequestChannel(benchmark::State& state) {
  syncnode::core::ParamT p;
  p.Endpoint = chain().Url();
  syncnode::sync::RequestService channel{"sync"};
  (void)channel.Init(p);
  channel.TestOnlyProvider()->Conn().NonVerbose = true;
  (void)channel.Start();
  std::stop_source stop;
  syncnode::sync::RequestSource source(channel, std::chrono::seconds(30), stop.get_token());
  for (auto _ : state) {
    for (uint32_t n = 0; n < kLedgers; ++n) {
      auto ledger = source.Ledger(uint64_t{n});
      if (!ledger) {
        state.SkipWithError("ledger");
        return;
      }
      if (n == 0) continue;
      for (const auto& h : chain().TxHashes(n)) {
        if (!source.Transaction(h)) {
          state.SkipWithError("tx");
          return;
        }
      }
    }
  }
  (void)channel.Close();
  setCounters(state);
}
BENCHMARK(BM_CatchUp_RequestChannel)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions);

// One request and its reply, as text.
bool roundTrip(common::net::WsClient& client, const std::string& request) {
  if (!client.Write(common::net::MessageType::kText, request)) return false;
  auto reply = client.Read();
  return reply.has_value();
}

void BM_CatchUp_BareClient(benchmark::State& state) {
  common::net::IoThreads io(1);
  auto url = common::net::ParseUrl(chain().Url());
  auto client = url ? common::net::WsClient::Dial(io, *url, {}) : std::unexpected(url.error());
  if (!client) {
    state.SkipWithError("dial");
    return;
  }
  uint64_t id = 0;
  for (auto _ : state) {
    for (uint32_t n = 0; n < kLedgers; ++n) {
      std::string ledger = fmt::format(
          R"({{"accounts":false,"command":"ledger","expand":false,"full":false,"id":{},)"
          R"("ledger_index":{},"owner_funds":true,"transactions":true}})",
          ++id, n);
      if (!roundTrip(**client, ledger)) {
        state.SkipWithError("ledger");
        return;
      }
      if (n == 0) continue;
      for (const auto& h : chain().TxHashes(n)) {
        std::string tx = fmt::format(R"({{"command":"tx","id":{},"transaction":"{}"}})", ++id, h);
        if (!roundTrip(**client, tx)) {
          state.SkipWithError("tx");
          return;
        }
      }
    }
  }
  setCounters(state);
}
BENCHMARK(BM_CatchUp_BareClient)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions);

void printSummary(const bench::Recorder& rec) {
  const bench::RunFigures* ours = rec.Find("BM_CatchUp_SyncService");
  double raw = rec.PerSecond("BM_CatchUp_BareClient");
  double channel = rec.PerSecond("BM_CatchUp_RequestChannel");
  if (ours == nullptr || raw == 0) return;
  fmt::print("\ncatch-up of {} ledgers x {} transactions from chainsim on loopback\n", kLedgers,
             kTxPerLedger);
  fmt::print("{:<14} {:>11} {:>11} {:>14} {:>14} {:>7}\n", "workload", "ledgers/s", "txs/s",
             "requests/s", "bare req/s", "ratio");
  fmt::print("{:<14} {:>11.1f} {:>11.1f} {:>14.1f} {:>14.1f} {:>6.2f}x\n", "sync service",
             ours->Counter("ledgers/s"), ours->Counter("txs/s"), ours->perSecond, raw,
             ours->perSecond / raw);
  if (channel > 0) {
    fmt::print("{:<14} {:>11} {:>11} {:>14.1f} {:>14.1f} {:>6.2f}x\n", "request channel", "", "",
               channel, raw, channel / raw);
  }
  if (std::ifstream load("/proc/loadavg"); load) {
    std::string one, five, fifteen;
    load >> one >> five >> fifteen;
    fmt::print("load average at the end: {} {} {}\n", one, five, fifteen);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Interleaved repetitions unless the caller chose: the ratios then compare runs made minutes,
  // not a whole benchmark, apart.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool chosen = false;
  for (int i = 1; i < argc; ++i) {
    chosen = chosen || std::string_view(argv[i]).starts_with("--benchmark_enable_random_");
  }
  if (!chosen) args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  return bench::RunWithSummary(n, args.data(), printSummary);
}
