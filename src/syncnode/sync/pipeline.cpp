#include "syncnode/sync/pipeline.h"

#include <algorithm>

#include "common/json/json.h"
#include "kronel/kronel.h"
#include "syncnode/core/readers.h"
#include "syncnode/sync/fetch.h"
#include "syncnode/sync/orderer.h"

namespace syncnode::sync {

namespace {

size_t capacity(int64_t n) {
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t squared(int64_t n) {
  size_t c = capacity(n);
  return c > 0 && c > SIZE_MAX / c ? SIZE_MAX : c * c;
}

// Where the orderer starts: the stored current ledger, or the chain's start. The ledger and the
// state live in two files, and a crash between their writes leaves the next ledger stored while
// CurrentBlock still names the one before; the fetcher skips a stored ledger, so the orderer would
// wait for it for ever. It starts after every ledger stored in a row instead.
Orderer startOrderer(kv::KvService& kv, bool verify) {
  int64_t lastIndex = -1;
  std::string lastHash = kZeroHash;
  if (auto current = kv.GetCurrentBlock(); current && current->contains("ledger_hash")) {
    const boost::json::value* index = core::ToObject(*current, "ledger_index");
    lastIndex = index != nullptr ? common::json::ToInt64(*index).value_or(-1) : -1;
    lastHash = core::ToString(*current, "ledger_hash").value_or("");
  }
  while (lastIndex < INT64_MAX) {
    auto next = kv.GetBlockByIndex(std::to_string(lastIndex + 1));
    if (!next || !next->contains("ledger_hash")) break;
    lastIndex++;
    lastHash = core::ToString(*next, "ledger_hash").value_or("");
    kv.GetState().SetCurrentBlock(static_cast<uint64_t>(lastIndex));
  }
  return Orderer(lastIndex, lastHash, verify);
}

}  // namespace

Pipeline::Pipeline(kv::KvService& kv, ChainSource& source, PipelineOptions options)
    : kv_(kv),
      source_(source),
      options_(options),
      blocks_(capacity(options.ThreadCount)),
      returnedBlocks_(capacity(options.ThreadCount)),
      orderedBlocks_(capacity(options.ThreadCount)),
      outBlocks_(capacity(options.ThreadCount)),
      returnedTxs_(squared(options.ThreadCount)),
      outTxs_(squared(options.ThreadCount)) {}

Pipeline::~Pipeline() {
  Close();
}

void Pipeline::Start() {
  tracker_.SetUnitsPerTx(1 + std::count(txAcks_.begin(), txAcks_.end(), true));
  tasks_.emplace_back([this](std::stop_token stop) { FanOut(outBlocks_, blockConsumers_, stop); });
  tasks_.emplace_back([this](std::stop_token stop) {
    // A consumer that never got the transaction will not report it.
    FanOut(outTxs_, txConsumers_, stop, [this](const boost::json::object& tx, size_t i) {
      if (txAcks_[i]) TxProcessed(tx);
    });
  });
  tasks_.emplace_back([this] { fetch(); });
  tasks_.emplace_back([this](std::stop_token stop) { poll(stop); });
  tasks_.emplace_back([this] { order(); });
  tasks_.emplace_back([this](std::stop_token stop) {
    SaveBlocks(kv_, orderedBlocks_, outBlocks_, &tracker_, stop);
  });
  tasks_.emplace_back([this](std::stop_token stop) {
    SaveTransactions(kv_, returnedTxs_, outTxs_, &tracker_, stop);
  });
  tasks_.emplace_back([this](std::stop_token stop) { retry(stop); });
}

void Pipeline::Close() {
  std::call_once(closed_, [this] {
    for (auto& t : tasks_) t.request_stop();
    {
      std::lock_guard lock(mu_);
      wake_.notify_all();
    }
    for (auto* q : {&returnedBlocks_, &orderedBlocks_, &outBlocks_, &returnedTxs_, &outTxs_}) {
      q->Close();
    }
    blocks_.Close();
    for (auto& t : tasks_) {
      if (t.joinable()) t.join();
    }
  });
}

bool Pipeline::pause(std::stop_token stop, std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void Pipeline::poll(std::stop_token stop) {
  uint64_t counter = kv_.GetState().StartingBlock();
  while (!stop.stop_requested() && !blocks_.Closed()) {
    if (auto polled = CheckBlock(source_, kv_.GetState(), counter, blocks_, checkDuration_);
        !polled) {
      kronel::Error(polled.error());
      // While catching up there is no pause between polls: a channel that answers nothing (down,
      // or closed by a stop that has not reached the pipeline yet) would be asked again at once,
      // for ever, with an error line each time.
      if (checkDuration_.load() <= 0 && !pause(stop, options_.RetryBackoff)) return;
    }
    if (checkDuration_.load() > 0 && !pause(stop, options_.InStepPause)) return;
  }
}

void Pipeline::fetch() {
  while (auto s = blocks_.Take()) {
    FindAndGetBlock(kv_, source_, *s, returnedTxs_, returnedBlocks_, &tracker_);
  }
}

void Pipeline::order() {
  Orderer orderer = startOrderer(kv_, options_.VerifyEnabled);
  auto file = [&](boost::json::object b) {
    Orderer::Released r = orderer.File(std::move(b));
    for (uint64_t n : r.refetch) requestRetry(n);
    if (!r.ledgers.empty()) forgetAttempts(orderer.LastIndex());
    for (auto& x : r.ledgers) (void)orderedBlocks_.Put(std::move(x));
  };
  while (auto b = returnedBlocks_.Take()) {
    file(std::move(*b));
    // What arrived meanwhile is filed before the next release, as one batch.
    for (size_t more = returnedBlocks_.Len(); more > 0; --more) {
      auto next = returnedBlocks_.TryTake();
      if (!next) break;
      file(std::move(*next));
    }
  }
}

void Pipeline::requestRetry(uint64_t number) {
  std::lock_guard lock(mu_);
  retries_.push_back(number);
  wake_.notify_all();
}

void Pipeline::forgetAttempts(int64_t released) {
  if (released < 0) return;
  std::lock_guard lock(mu_);
  // A released ledger is fetched no more: without this a long run would keep a count for every
  // ledger that ever needed a second fetch.
  attempts_.erase(attempts_.begin(), attempts_.upper_bound(static_cast<uint64_t>(released)));
}

size_t Pipeline::TestOnlyAttemptsKept() {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

void Pipeline::retry(std::stop_token stop) {
  for (;;) {
    uint64_t number = 0;
    int attempt = 0;
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, stop, [&] { return !retries_.empty(); })) return;
      number = retries_.front();
      retries_.pop_front();
      attempt = std::min(attempts_[number]++, 5);
    }
    if (auto v = kronel::V(1)) v.Infoln("fetch block again", number);
    if (!pause(stop, options_.RetryBackoff * (int64_t{1} << attempt))) return;
    if (!blocks_.Put(number, stop)) return;
  }
}

}  // namespace syncnode::sync
