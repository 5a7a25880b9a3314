#include "syncnode/sync/fetch.h"

#include <algorithm>
#include <cctype>

#include "common/format.h"
#include "common/json/json.h"
#include "kronel/kronel.h"
#include "syncnode/core/readers.h"
#include "syncnode/sync/orderer.h"

namespace syncnode::sync {

namespace {

std::string selectorText(const Selector& s) {
  return std::holds_alternative<uint64_t>(s) ? std::to_string(std::get<uint64_t>(s))
                                             : std::get<std::string>(s);
}

// Hash texts are hex, which a server may write in either case.
bool sameHash(const boost::json::value* v, std::string_view want) {
  if (v == nullptr || !v->is_string()) return false;
  std::string_view got = v->get_string();
  return got.size() == want.size() &&
         std::equal(got.begin(), got.end(), want.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// Whether a ledger reply is the ledger that was asked for. One that is not (a server that
// answered another request, or changed its mind) is not stored in its place: the orderer would
// file it under its own number and wait for the one asked for, which nothing would ask for again.
bool answers(const Selector& s, const boost::json::object& b) {
  if (const uint64_t* n = std::get_if<uint64_t>(&s)) {
    const boost::json::value* index = b.if_contains("ledger_index");
    std::optional<uint64_t> got = index != nullptr ? common::json::ToUint64(*index) : std::nullopt;
    return got == *n;
  }
  return sameHash(b.if_contains("ledger_hash"), std::get<std::string>(s));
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
  if (!answers(s, b)) {
    kronel::Errorln("error block", selectorText(s), "answered by another ledger");
    return notReturned();
  }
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
      if (!sameHash((*tx)->if_contains("hash"), h)) {
        // Another transaction than the one the ledger names: stored, it would stand under its own
        // hash while the ledger's is never fetched again. Fetched again with its ledger instead.
        kronel::Errorln("error tx", h, "answered by another transaction");
        return notReturned();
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
