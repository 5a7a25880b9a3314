#include "syncnode/sync/fetch.h"

#include "common/format.h"
#include "kronel/kronel.h"
#include "syncnode/core/readers.h"
#include "syncnode/sync/orderer.h"

namespace syncnode::sync {

namespace {

std::string selectorText(const Selector& s) {
  return std::holds_alternative<uint64_t>(s) ? std::to_string(std::get<uint64_t>(s))
                                             : std::get<std::string>(s);
}

}  // namespace

common::Status CheckBlock(ChainSource& source, kv::SyncState& state, uint64_t& counter,
                          common::Chan<Selector>& blocks, std::atomic<int64_t>& checkDuration) {
  int64_t latest = TRY(source.LatestClosed());
  if (latest > 0) state.RaiseHighestBlock(static_cast<uint64_t>(latest));
  // Signed lag in 128 bits: a counter beyond the int64 range or a negative latest cannot wrap.
  __int128 lag = static_cast<__int128>(latest) - static_cast<__int128>(counter);
  bool catchingUp = lag > kMaxLag;
  state.SetSyncing(catchingUp);
  checkDuration.store(catchingUp ? 0 : kInStepPause);
  if (lag <= 0) return common::Ok();
  uint64_t last = static_cast<uint64_t>(latest);
  if (auto v = kronel::V(1)) v.Infoln("checking block", counter, last);
  for (; counter < last; ++counter) {
    if (!blocks.Put(counter)) return common::Ok();  // closed: the node is stopping
  }
  return common::Ok();
}

void FindAndGetBlock(kv::KvService& kv, ChainSource& source, const Selector& s,
                     TxQueue& returnedTxs, LedgerQueue& returnedBlocks, TxTracker* tracker) {
  bool stored = std::holds_alternative<uint64_t>(s) ? kv.FindBlock(std::get<uint64_t>(s))
                                                    : kv.FindBlock(std::get<std::string>(s));
  if (stored) {
    if (auto v = kronel::V(1)) v.Infoln("skip block", selectorText(s));
    return;
  }
  auto notReturned = [&] {
    (void)returnedBlocks.Put(std::holds_alternative<uint64_t>(s)
                                 ? NumberPlaceholder(std::get<uint64_t>(s))
                                 : HashPlaceholder(std::get<std::string>(s)));
  };
  auto answer = source.Ledger(s);
  if (!answer || !*answer) return notReturned();
  boost::json::object b = std::move(**answer);
  const boost::json::value* hash = b.if_contains("ledger_hash");
  if (const boost::json::value* ledger = core::ToObject(b, "ledger");
      ledger != nullptr && ledger->is_object()) {
    auto txs = core::ToArray(ledger->get_object(), "transactions");
    for (const boost::json::value& entry : txs.value_or(std::span<const boost::json::value>())) {
      std::string h = entry.is_string() ? std::string(entry.get_string()) : std::string();
      auto tx = source.Transaction(h);
      if (!tx) {
        // No reply at all (timed out, or the node is stopping) says nothing about the
        // transaction: storing the ledger without it would lose it for good, since a stored
        // ledger is never fetched again. The ledger goes back as not returned instead, so it is
        // fetched again with all its transactions.
        kronel::Errorln("error tx", h, tx.error().Message());
        return notReturned();
      }
      if (!*tx) {
        kronel::Errorln("error tx", h, std::string());
        continue;
      }
      boost::json::object t = std::move(**tx);
      t["ledger_hash"] = hash != nullptr ? *hash : boost::json::value();
      std::string key = TxTracker::Key(t);
      if (tracker != nullptr) tracker->Add(key);
      // On a closed queue the transaction is dropped, so it is no longer outstanding.
      if (!returnedTxs.Put(std::move(t)) && tracker != nullptr) {
        tracker->Done(key, tracker->UnitsPerTx());
      }
    }
  }
  (void)returnedBlocks.Put(std::move(b));
}

}  // namespace syncnode::sync
