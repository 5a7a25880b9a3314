// The RPC server under wrk against a bare Boost.Beast server that sends the byte-identical reply.
//
// Both servers run in this process on loopback; wrk (the Debian package, found on PATH when the
// benchmark runs, so the build does not need it) drives each with the same settings for one run:
// "ov_getTransactionByHash" of a stored transaction and "ov_syncing", POSTed as JSON-RPC. The RPC
// server does all it does for a node: routing, the Host check, the request read, the method on a
// worker thread, the "rpc" log line (to a log file, as a node writes it) and the reply. The bare
// server has the same two network threads, reads any request and writes the reply captured from
// the RPC server. The closing table gives requests/s, p99 latency and the ratio of the two rates.
//
// Without wrk every benchmark is skipped with a message naming the package.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/recorder.h"
#include "common/flags.h"
#include "common/strings.h"
#include "svcmain/methods/methods.h"
#include "svcmain/servers/servers.h"
#include "syncnode/kv/kv.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// wrk's settings, the same for every run.
constexpr int kWrkThreads = 2;
constexpr int kWrkConnections = 64;
constexpr int kWrkSeconds = 5;

constexpr const char* kTxHash = "9A0C4B1E27D3F58C6E1A0B2D4F6E8A0C1B3D5F7E9A2C4E6A8B0D2F4A6C8E0B21";

struct Workload {
  const char* name;
  const char* body;
};
const Workload kWorkloads[] = {
    {"getTransactionByHash",
     R"({"jsonrpc":"2.0","id":1,"method":"ov_getTransactionByHash","params":["9A0C4B1E27D3F58C6E1A0B2D4F6E8A0C1B3D5F7E9A2C4E6A8B0D2F4A6C8E0B21"]})"},
    {"syncing", R"({"jsonrpc":"2.0","id":1,"method":"ov_syncing","params":[]})"},
};

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "servers_bench: {}\n", what);
  std::exit(1);
}

const fs::path& benchDir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "servers_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    return fs::path(tmpl);
  }();
  return dir;
}

// wrk's path, or empty when it is not installed.
std::string wrkPath() {
  const char* path = std::getenv("PATH");
  for (std::string_view dir : common::Split(path != nullptr ? path : "", ':')) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / "wrk";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// A block store holding one transaction, and the RPC server over it.
struct Node {
  syncnode::kv::KvService kv;
  svcmain::methods::ServiceContext ctx;
  std::unique_ptr<svcmain::servers::Server> rpc;

  Node() {
    syncnode::core::ParamT p;
    p.DataDir = (benchDir() / "node").string();
    fs::create_directories(p.DataDir);
    p.BlockDBName = "orvane.db";
    p.StateDBName = "state.db";
    if (auto s = kv.Init(p); !s) die("kv: " + s.error().Message());
    json::object tx{
        {"Account", "oBenchSenderAccount00000000000001"},
        {"Amount", "1000000"},
        {"Destination", "oBenchReceiverAccount000000000002"},
        {"Fee", "12"},
        {"Flags", 2147483648},
        {"Sequence", 42},
        {"SigningPubKey", "0330E7FC9D56BB25D6893BA3F317AE5BCF33B3291BD63DB32654A313222F7FD020"},
        {"TransactionType", "Payment"},
        {"TxnSignature",
         "3045022100D184EB4AE5956FF600E7536EE459345C7BBCF097A84CC61A93B9AF7197EDB98702"
         "201CEA8009B7BEEBAA2AACC0359B41C427C1C5B550A4CA4B80CF2174AF2D6D5DCE"},
        {"hash", kTxHash},
        {"ledger_index", 5},
        {"date", 736000000}};
    if (auto s = kv.InsertTransaction(kTxHash, tx); !s) die("kv: " + s.error().Message());
    ctx.kv = &kv;
    auto s = svcmain::servers::Server::Listen(svcmain::servers::Kind::kRPC, ctx, "127.0.0.1", 0);
    if (!s) die("rpc server: " + s.error().Message());
    rpc = std::move(*s);
  }
  ~Node() {
    rpc.reset();
    (void)kv.Close();
  }
};

std::unique_ptr<Node> theNode;

Node& node() {
  if (!theNode) theNode = std::make_unique<Node>();
  return *theNode;
}

// The reply to `body` POSTed to /v1/jsonrpc on `port`, as a message.
http::response<http::string_body> ask(uint16_t port, const std::string& body) {
  asio::io_context io;
  tcp::socket s(io);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) die("connect: " + ec.message());
  http::request<http::string_body> req(http::verb::post, "/v1/jsonrpc", 11);
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(s, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (!ec) http::read(s, buffer, res, ec);
  if (ec) die("ask: " + ec.message());
  return res;
}

std::string bytesOf(const http::response<http::string_body>& res) {
  std::ostringstream out;
  out << res;
  return out.str();
}

// Reads any HTTP/1.1 request and answers with one fixed reply, keeping the line open as asked.
class BareServer {
 public:
  explicit BareServer(http::response<http::string_body> reply)
      : reply_(std::move(reply)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BareServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket socket =
          co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
      asio::co_spawn(socket.get_executor(), serve(beast::tcp_stream(std::move(socket))),
                     asio::detached);
    }
  }
  asio::awaitable<void> serve(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::string_body> req;
        co_await http::async_read(stream, buffer, req, asio::use_awaitable);
        http::response<http::string_body> res = reply_;
        res.keep_alive(req.keep_alive());
        co_await http::async_write(stream, res, asio::use_awaitable);
        if (!res.keep_alive()) break;
      }
    } catch (const std::exception&) {
      // The client went away.
    }
  }

  const http::response<http::string_body> reply_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

struct WrkFigures {
  double seconds = 0;
  double requests = 0;
  double p99us = 0;
  double errors = 0;
};

// One wrk run POSTing `body` to /v1/jsonrpc on `port`. wrk's own summary function prints the
// figures in a form read back here.
WrkFigures runWrk(const std::string& wrk, uint16_t port, const std::string& body,
                  std::string& problem) {
  fs::path script = benchDir() / "post.lua";
  {
    std::ofstream out(script);
    out << "wrk.method = \"POST\"\n"
        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
        << "wrk.body = [==[" << body << "]==]\n"
        << "done = function(summary, latency, requests)\n"
        << "  local e = summary.errors\n"
        << "  io.write(string.format(\"figures %d %d %d %d\\n\", summary.duration,\n"
        << "    summary.requests, latency:percentile(99),\n"
        << "    e.connect + e.read + e.write + e.status + e.timeout))\n"
        << "end\n";
  }
  std::string command =
      fmt::format("'{}' -t{} -c{} -d{}s -s '{}' http://127.0.0.1:{}/v1/jsonrpc 2>&1", wrk,
                  kWrkThreads, kWrkConnections, kWrkSeconds, script.string(), port);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    problem = "cannot start wrk";
    return {};
  }
  std::string output;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  int status = ::pclose(pipe);
  WrkFigures f;
  double duration = 0;
  size_t at = output.find("figures ");
  if (status != 0 || at == std::string::npos ||
      std::sscanf(output.c_str() + at, "figures %lf %lf %lf %lf", &duration, &f.requests, &f.p99us,
                  &f.errors) != 4) {
    problem = "wrk failed: " + output;
    return {};
  }
  f.seconds = duration / 1e6;
  return f;
}

void report(benchmark::State& state, const WrkFigures& f) {
  state.SetIterationTime(f.seconds);
  state.SetItemsProcessed(static_cast<int64_t>(f.requests));
  state.counters["p99_us"] = f.p99us;
  state.counters["errors"] = f.errors;
}

void BM_Rpc(benchmark::State& state, const Workload* w) {
  std::string wrk = wrkPath();
  if (wrk.empty()) {
    state.SkipWithError("wrk not found on PATH: install the Debian package wrk");
    return;
  }
  uint16_t port = node().rpc->Port();
  for (auto _ : state) {
    std::string problem;
    WrkFigures f = runWrk(wrk, port, w->body, problem);
    if (!problem.empty()) {
      state.SkipWithError(problem.c_str());
      return;
    }
    report(state, f);
  }
}

void BM_Bare(benchmark::State& state, const Workload* w) {
  std::string wrk = wrkPath();
  if (wrk.empty()) {
    state.SkipWithError("wrk not found on PATH: install the Debian package wrk");
    return;
  }
  auto reply = ask(node().rpc->Port(), w->body);
  if (reply.result() != http::status::ok) die("the RPC server refused the request");
  BareServer bare(reply);
  // Both servers must put the same bytes on the line.
  if (bytesOf(ask(bare.Port(), w->body)) != bytesOf(reply)) die("the bare reply differs");
  for (auto _ : state) {
    std::string problem;
    WrkFigures f = runWrk(wrk, bare.Port(), w->body, problem);
    if (!problem.empty()) {
      state.SkipWithError(problem.c_str());
      return;
    }
    report(state, f);
  }
}

void printSummary(const bench::Recorder& rec) {
  fmt::print("\nwrk -t{} -c{} -d{}s, POST /v1/jsonrpc on loopback\n", kWrkThreads, kWrkConnections,
             kWrkSeconds);
  fmt::print("{:<22} {:>12} {:>10} {:>12} {:>10} {:>7}\n", "method", "rpc req/s", "rpc p99",
             "bare req/s", "bare p99", "ratio");
  for (const Workload& w : kWorkloads) {
    const bench::RunFigures* ours = rec.Find(fmt::format("BM_Rpc/{}", w.name));
    const bench::RunFigures* bare = rec.Find(fmt::format("BM_Bare/{}", w.name));
    if (ours == nullptr || bare == nullptr || bare->perSecond == 0) continue;
    fmt::print("{:<22} {:>12.0f} {:>8.0f}us {:>12.0f} {:>8.0f}us {:>6.2f}x\n", w.name,
               ours->perSecond, ours->Counter("p99_us"), bare->perSecond, bare->Counter("p99_us"),
               ours->perSecond / bare->perSecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto parsed = common::CommandLine().Parse({}); !parsed) return 1;
  // Log lines go to files, as a node writes them; only fatal ones reach the terminal.
  for (auto [name, value] : {std::pair{"log_dir", benchDir().string()},
                             std::pair{"log_stderr_threshold", std::string("FATAL")}}) {
    if (auto set = common::CommandLine().Set(name, value); !set) die(set.error().Message());
  }
  for (const Workload& w : kWorkloads) {
    for (auto [kind, fn] : {std::pair{"BM_Rpc", &BM_Rpc}, std::pair{"BM_Bare", &BM_Bare}}) {
      benchmark::RegisterBenchmark(fmt::format("{}/{}", kind, w.name).c_str(), fn, &w)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  int rc = bench::RunWithSummary(argc, argv, printSummary);
  theNode.reset();
  fs::remove_all(benchDir());
  return rc;
}
