#include "syncnode/sync/stages.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/json/json.h"
#include "kronel/kronel.h"
#include "syncnode/core/readers.h"

namespace syncnode::sync {

std::string TxTracker::Key(const boost::json::object& o) {
  const boost::json::value* h = o.if_contains("ledger_hash");
  return h != nullptr && h->is_string() ? std::string(h->get_string()) : std::string();
}

void TxTracker::Add(const std::string& ledgerHash) {
  std::lock_guard lock(mu_);
  outstanding_[ledgerHash] += units_.load();
}

void TxTracker::Done(const std::string& ledgerHash, int64_t units) {
  std::lock_guard lock(mu_);
  auto it = outstanding_.find(ledgerHash);
  if (it == outstanding_.end()) return;
  if ((it->second -= units) <= 0) {
    outstanding_.erase(it);
    done_.notify_all();
  }
}

bool TxTracker::Wait(const std::string& ledgerHash, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return done_.wait(lock, stop, [&] { return !outstanding_.contains(ledgerHash); });
}

namespace {

using Batch = std::vector<boost::json::object>;

// Group commit: the calling task takes items from `in` (each passing `admit` first, which may wait
// and returns false to drop it and stop) into a pending batch, while a second task hands each
// pending batch to `commit` as soon as the previous commit returned. Items that arrive during one
// commit's flushes are stored together by the next, so the flushes neither hold the queue nor
// cost one per item. At most kMaxBatch items wait; batches are committed in the order taken.
// Returns once `in` is closed and empty (or admit refused) and every batch is committed.
void groupCommit(common::Chan<boost::json::object>& in,
                 const std::function<bool(const boost::json::object&)>& admit,
                 const std::function<void(Batch&)>& commit) {
  std::mutex mu;
  std::condition_variable cv;
  Batch pending;       // guarded by mu
  bool ended = false;  // guarded by mu: nothing more will be added
  std::thread committer([&] {
    for (;;) {
      Batch batch;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !pending.empty() || ended; });
        if (pending.empty()) return;
        batch.swap(pending);
      }
      cv.notify_all();
      commit(batch);
    }
  });
  while (auto item = in.Take()) {
    if (!admit(*item)) break;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pending.size() < kMaxBatch; });
    pending.push_back(std::move(*item));
    cv.notify_all();
  }
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  committer.join();
}

// Runs `insert` until the store takes the items, pausing between attempts (the pause doubles from
// kRetryPause up to 40 times it); false when `stop` ended the attempts first. A write the store
// refused may pass later (a full disk gets room again): giving up on it instead would leave a
// ledger that later ones are stored past, and that nothing fetches again, or a ledger stored
// without one of its transactions.
bool untilStored(const std::stop_token& stop, const std::function<common::Status()>& insert) {
  std::chrono::milliseconds pause = kRetryPause;
  for (;;) {
    common::Status written = insert();
    if (written) return true;
    kronel::Errorln("block store write failed, trying again:", written.error().Message());
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    never.wait_for(lock, stop, pause, [] { return false; });
    if (stop.stop_requested()) return false;
    pause = std::min(pause * 2, kRetryPause * 40);
  }
}

}  // namespace

void SaveBlocks(kv::KvService& kv, LedgerQueue& ordered, LedgerQueue& out, TxTracker* tracker,
                std::stop_token stop) {
  auto admit = [&](const boost::json::object& b) {
    return tracker == nullptr || tracker->Wait(TxTracker::Key(b), stop);
  };
  bool dropping = false;  // once a batch is given up on, no later ledger is stored past it
  auto commit = [&](Batch& batch) {
    if (dropping) return;
    std::vector<kv::KvService::BlockRecord> records;
    std::vector<size_t> counts;
    for (const boost::json::object& b : batch) {
      const boost::json::value* index = core::ToObject(b, "ledger_index");
      uint64_t n = index != nullptr ? common::json::ToUint64(*index).value_or(0) : 0;
      size_t k = 0;
      if (const boost::json::value* ledger = core::ToObject(b, "ledger");
          ledger != nullptr && ledger->is_object()) {
        if (auto txs = core::ToArray(ledger->get_object(), "transactions")) k = txs->size();
      }
      records.push_back({&b, n});
      counts.push_back(k);
    }
    std::vector<common::Status> saved;
    if (!untilStored(stop, [&] {
          common::Status written;
          saved = kv.InsertBlocks(records, &written);
          return written;
        })) {
      dropping = true;  // stopping: the next run fetches these ledgers again
      return;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!saved[i]) {
        if (auto v = kronel::V(1)) v.Infoln("skip block", records[i].number);
      } else if (auto v = kronel::V(1)) {
        v.Infoln("get block", records[i].number, "with", counts[i], "transactions");
      }
    }
    for (boost::json::object& b : batch) (void)out.Put(std::move(b));
  };
  groupCommit(ordered, admit, commit);
}

void SaveTransactions(kv::KvService& kv, TxQueue& returned, TxQueue& out, TxTracker* tracker,
                      std::stop_token stop) {
  bool dropping = false;
  auto commit = [&](Batch& batch) {
    if (dropping) return;
    std::vector<std::string> hashes;
    std::vector<boost::json::object> metas;
    hashes.reserve(batch.size());
    metas.reserve(batch.size());
    for (boost::json::object& t : batch) {
      std::string h = core::ToString(t, "hash").value_or("");
      boost::json::object m;
      if (const boost::json::value* meta = core::ToObject(t, "meta"); meta && meta->is_object()) {
        m = meta->get_object();
      }
      m["hash"] = h;
      t.erase("meta");
      hashes.push_back(std::move(h));
      metas.push_back(std::move(m));
    }
    std::vector<kv::KvService::TxRecord> records;
    records.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) records.push_back({hashes[i], &batch[i], &metas[i]});
    std::vector<kv::KvService::TxSaved> saved;
    if (!untilStored(stop, [&] {
          common::Status written;
          saved = kv.InsertTransactions(records, &written);
          return written;
        })) {
      // Stopping: not done for the tracker, so their ledgers are not stored either.
      dropping = true;
      return;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string& h = hashes[i];
      if (!saved[i].tx) {
        if (auto v = kronel::V(1)) v.Infoln("skip transaction", h);
      } else if (auto v = kronel::V(1)) {
        v.Infoln("get transaction", h);
      }
      if (!saved[i].receipt) {
        if (auto v = kronel::V(1)) v.Infoln("exists transaction receipt", h);
      } else if (auto v = kronel::V(1)) {
        v.Infoln("get transaction receipt", h);
      }
    }
    for (boost::json::object& t : batch) {
      if (tracker != nullptr) tracker->Done(TxTracker::Key(t));
      (void)out.Put(std::move(t));
    }
  };
  groupCommit(
      returned, [](const boost::json::object&) { return true; }, commit);
}

void FanOut(common::Chan<boost::json::object>& in,
            const std::vector<common::Chan<boost::json::object>*>& consumers, std::stop_token stop,
            const std::function<void(const boost::json::object&, size_t)>& undelivered) {
  while (auto taken = in.Take()) {
    for (size_t i = 0; i < consumers.size(); ++i) {
      // Only a closed queue counts as refused: an item given up on because the node is stopping
      // never reached its consumer, and reporting it would let its ledger be stored without it.
      if (auto put = consumers[i]->Put(*taken, stop);
          !put && undelivered && put.error().Is(common::kChanClosed)) {
        undelivered(*taken, i);
      }
    }
  }
}

}  // namespace syncnode::sync
