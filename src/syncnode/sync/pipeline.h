#pragma once
// The sync pipeline's tasks joined by their queues, over a chain source:
//
//   poller --numbers--> blocks --> fetcher --ledgers--> returnedBlocks --> orderer -->
//   orderedBlocks
//                          ^          |                                      |            |
//   (stream: hashes) ------+          +--txs--> returnedTxs --> tx saver     |       block saver
//                          +------ retry (back-off) <-- placeholders --------+            |
//                                                        |                            outBlocks
//                                                      outTxs --> fan-out          --> fan-out
//
// Ledger queues hold ThreadCount items, transaction queues ThreadCount squared (0: hand-over).
// The poller pauses `inStepPause` between polls while in step and not at all while catching up,
// except after a failed poll, which waits `retryBackoff`.
// A ledger the source did not return is asked for again after a back-off that doubles from
// `retryBackoff` up to 32 times it, so one failed fetch does not hold the chain.
//
// A ledger is stored only after each of its transactions has been stored and, for every consumer
// that acknowledges, reported processed through TxProcessed: so a ledger the store holds never has
// a transaction that a consumer may still lose (in its queue when the process dies), and a restart
// fetches such a ledger, and hands its transactions over, again.
//
// Thread safety: AddTxReceiveChannel and AddBlockReceiveChannel before Start; Blocks(), TxProcessed
// and Close from any task.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "syncnode/kv/kv.h"
#include "syncnode/sync/source.h"
#include "syncnode/sync/stages.h"

namespace syncnode::sync {

struct PipelineOptions {
  int64_t ThreadCount = 8;
  bool VerifyEnabled = true;
  std::chrono::nanoseconds InStepPause = std::chrono::seconds(32);
  std::chrono::nanoseconds RetryBackoff = std::chrono::seconds(1);
};

class Pipeline {
 public:
  // Requires: kv and source outlive the pipeline.
  Pipeline(kv::KvService& kv, ChainSource& source, PipelineOptions options);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // With `acknowledges`, the consumer calls TxProcessed for every transaction it takes.
  void AddTxReceiveChannel(TxQueue* q, bool acknowledges = false) {
    txConsumers_.push_back(q);
    txAcks_.push_back(acknowledges);
  }
  // An acknowledging consumer is done with `tx` (whatever became of it).
  void TxProcessed(const boost::json::object& tx) { tracker_.Done(TxTracker::Key(tx)); }
  void AddBlockReceiveChannel(LedgerQueue* q) { blockConsumers_.push_back(q); }

  // Starts the seven tasks and the retry task.
  void Start();
  // Stops the tasks, closes the queues and waits for the tasks to end. Idempotent.
  void Close();

  // Where the ledger stream queues announced ledgers by hash.
  common::Chan<Selector>& Blocks() { return blocks_; }
  // The poller's pause in seconds: 0 while catching up, 32 in step.
  int64_t CheckDuration() const { return checkDuration_.load(); }

  // Ledger numbers whose fetch-again count is kept. Tests only.
  size_t TestOnlyAttemptsKept();

 private:
  void poll(std::stop_token stop);
  void fetch();
  void order();
  void retry(std::stop_token stop);
  void requestRetry(uint64_t number);
  // Drops the fetch-again counts of the ledgers up to `released`, which the orderer has released.
  void forgetAttempts(int64_t released);
  // Waits `d` unless stop is requested first; false when stopped.
  bool pause(std::stop_token stop, std::chrono::nanoseconds d);

  // Immutable after construction.
  kv::KvService& kv_;
  ChainSource& source_;
  const PipelineOptions options_;
  std::vector<TxQueue*> txConsumers_;
  std::vector<bool> txAcks_;  // per consumer: whether it calls TxProcessed
  std::vector<LedgerQueue*> blockConsumers_;

  std::atomic<int64_t> checkDuration_{32};
  common::Chan<Selector> blocks_;
  LedgerQueue returnedBlocks_, orderedBlocks_, outBlocks_;
  TxQueue returnedTxs_, outTxs_;
  TxTracker tracker_;  // a ledger is stored after its transactions

  std::mutex mu_;
  std::condition_variable_any wake_;
  // Guarded by mu_: numbers to fetch again, and how often each not yet released has been asked
  // for again.
  std::deque<uint64_t> retries_;
  std::map<uint64_t, int> attempts_;

  std::vector<std::jthread> tasks_;
  std::once_flag closed_;
};

}  // namespace syncnode::sync
