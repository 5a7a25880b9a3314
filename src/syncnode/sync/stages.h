#pragma once
// The sync pipeline's stages after the orderer: the block saver, the transaction saver and the two
// fan-outs. Each runs as one long-lived task over bounded queues and ends once its input queue is
// closed and empty; an item put on a closed output queue is dropped. An item that cannot be encoded
// is logged at verbosity 1 and goes on to the next queue all the same. A write the store refuses is
// logged and tried again (after a pause that grows) until it passes; a stage stopped meanwhile
// drops that batch and every later one, so nothing is stored past an item that was not.
//
// The savers commit in groups: while one commit flushes the block store, the saver goes on taking
// from its queue (up to kMaxBatch items), and the next commit stores all of them at once. So the
// flushes neither hold the queues (whose capacities are small) nor cost one per item. An item is
// logged as saved, handed on and (a transaction) counted as done for its ledger only after its
// commit returned: what the pipeline reports stored survives a crash.
//
// Thread safety: one task per stage; the queues and the block store are safe to share.

#include <atomic>
#include <chrono>
#include <boost/json/object.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/chan.h"
#include "syncnode/kv/kv.h"

namespace syncnode::sync {

using LedgerQueue = common::Chan<boost::json::object>;
using TxQueue = common::Chan<boost::json::object>;

// The most items a saver holds while a commit runs, and so stores in one commit.
inline constexpr size_t kMaxBatch = 256;
// The first pause before a refused write is tried again.
inline constexpr std::chrono::milliseconds kRetryPause{50};

// Counts, per ledger hash, the transactions handed to the transaction saver and not yet stored,
// so that the block saver stores a ledger only after its transactions. A crash between the two
// savers then leaves at worst transactions without their ledger, which the next run fetches again
// with the ledger; never a stored ledger without its transactions, which nothing would fetch
// again (a stored ledger is skipped).
//
// Thread safety: every operation may be called from any task.
class TxTracker {
 public:
  // The key of a ledger or transaction object: its "ledger_hash" text, "" without one.
  static std::string Key(const boost::json::object& o);

  // Each transaction counts this many times: once for the store, and once for each consumer that
  // reports it processed (Pipeline::TxProcessed). Set before the first Add.
  void SetUnitsPerTx(int64_t units) { units_.store(units); }
  int64_t UnitsPerTx() const { return units_.load(); }

  // One transaction of the ledger is outstanding: UnitsPerTx more units.
  void Add(const std::string& ledgerHash);
  void Done(const std::string& ledgerHash, int64_t units = 1);
  // Waits until no transaction of the ledger is outstanding; false when `stop` ended the wait.
  bool Wait(const std::string& ledgerHash, std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any done_;
  std::unordered_map<std::string, int64_t> outstanding_;  // guarded by mu_
  std::atomic<int64_t> units_{1};
};

// For each ledger from `ordered`: stored under its "ledger_index" (InsertBlocks, with the others
// taken during the previous commit), then on to `out`. With a tracker, each ledger waits for its
// transactions first (a ledger still waiting when `stop` is requested is dropped, and the saver
// ends once the ledgers taken before it are stored).
void SaveBlocks(kv::KvService& kv, LedgerQueue& ordered, LedgerQueue& out,
                TxTracker* tracker = nullptr, std::stop_token stop = {});

// For each transaction from `returned`: its "meta" is stored apart with "hash" added, the rest
// without "meta" under its hash (InsertTransactions, with the others taken during the previous
// commit); then it is done for the tracker and goes on to `out`. `stop` ends the retries of a
// refused write.
void SaveTransactions(kv::KvService& kv, TxQueue& returned, TxQueue& out,
                      TxTracker* tracker = nullptr, std::stop_token stop = {});

// Hands each item from `in` to every consumer queue in order, waiting on each full queue (until
// `stop` is requested); with no consumer the item is dropped. An item a consumer's queue refused
// because it was closed goes to `undelivered` with the consumer's index, when given; one dropped
// because `stop` ended the wait does not.
void FanOut(common::Chan<boost::json::object>& in,
            const std::vector<common::Chan<boost::json::object>*>& consumers,
            std::stop_token stop = {},
            const std::function<void(const boost::json::object&, size_t)>& undelivered = {});

}  // namespace syncnode::sync
