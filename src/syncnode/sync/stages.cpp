#include "syncnode/sync/stages.h"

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
  ++outstanding_[ledgerHash];
}

void TxTracker::Done(const std::string& ledgerHash) {
  std::lock_guard lock(mu_);
  auto it = outstanding_.find(ledgerHash);
  if (it == outstanding_.end()) return;
  if (--it->second <= 0) {
    outstanding_.erase(it);
    done_.notify_all();
  }
}

bool TxTracker::Wait(const std::string& ledgerHash, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return done_.wait(lock, stop, [&] { return !outstanding_.contains(ledgerHash); });
}

void SaveBlocks(kv::KvService& kv, LedgerQueue& ordered, LedgerQueue& out, TxTracker* tracker,
                std::stop_token stop) {
  while (auto taken = ordered.Take()) {
    boost::json::object b = std::move(*taken);
    if (tracker != nullptr && !tracker->Wait(TxTracker::Key(b), stop)) return;
    const boost::json::value* index = core::ToObject(b, "ledger_index");
    uint64_t n = index != nullptr ? common::json::ToUint64(*index).value_or(0) : 0;
    size_t k = 0;
    if (const boost::json::value* ledger = core::ToObject(b, "ledger");
        ledger != nullptr && ledger->is_object()) {
      if (auto txs = core::ToArray(ledger->get_object(), "transactions")) k = txs->size();
    }
    if (auto saved = kv.InsertBlock(b, n); !saved) {
      if (auto v = kronel::V(1)) v.Infoln("skip block", n);
    } else if (auto v = kronel::V(1)) {
      v.Infoln("get block", n, "with", k, "transactions");
    }
    (void)out.Put(std::move(b));
  }
}

void SaveTransactions(kv::KvService& kv, TxQueue& returned, TxQueue& out, TxTracker* tracker) {
  while (auto taken = returned.Take()) {
    boost::json::object t = std::move(*taken);
    std::string h = core::ToString(t, "hash").value_or("");
    boost::json::object m;
    if (const boost::json::value* meta = core::ToObject(t, "meta"); meta && meta->is_object()) {
      m = meta->get_object();
    }
    m["hash"] = h;
    t.erase("meta");
    if (auto saved = kv.InsertTransaction(h, t); !saved) {
      if (auto v = kronel::V(1)) v.Infoln("skip transaction", h);
    } else if (auto v = kronel::V(1)) {
      v.Infoln("get transaction", h);
    }
    if (auto saved = kv.InsertTransactionReceipt(h, m); !saved) {
      if (auto v = kronel::V(1)) v.Infoln("exists transaction receipt", h);
    } else if (auto v = kronel::V(1)) {
      v.Infoln("get transaction receipt", h);
    }
    if (tracker != nullptr) tracker->Done(TxTracker::Key(t));
    (void)out.Put(std::move(t));
  }
}

void FanOut(common::Chan<boost::json::object>& in,
            const std::vector<common::Chan<boost::json::object>*>& consumers,
            std::stop_token stop) {
  while (auto taken = in.Take()) {
    for (auto* consumer : consumers) (void)consumer->Put(*taken, stop);
  }
}

}  // namespace syncnode::sync
