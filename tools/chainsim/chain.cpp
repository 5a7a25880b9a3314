/*
 * Grows a chain of simulated ledgers and answers lookups on it. A close copies the newest state,
 * applies the queued and then the generated transactions to it, builds and hashes a ledger from
 * those that were included, and records where each one sits so that it can be found by hash.
 * Submitting only checks a transaction and queues it; nothing reaches a state before the next
 * close. One mutex covers all the changing data: public operations take it, private ones expect it
 * held, and lookups return copies that stay valid after it is released.
 */
#include "chainsim/chain.h"

#include "chain/data/codec.h"
#include "chain/data/inner_node.h"
#include "chain/data/json.h"
#include "chain/data/sign.h"
#include "common/format.h"
#include "common/json/json.h"

namespace chainsim {

using namespace chain::data;

namespace {

// Even depths take the high half of a byte and odd depths the low half: a first byte of 0xA7 gives
// 0xA at depth 0 and 7 at depth 1. Depth must stay below 64.
uint8_t nibble(const Hash256& h, size_t depth) {
  uint8_t b = h.bytes[depth / 2];
  return depth % 2 == 0 ? b >> 4 : b & 0x0F;
}

// The inner node at `depth` over leaves [lo, hi) sorted by key, which share
// `depth` nibbles.
Hash256 innerHash(const std::vector<std::pair<Hash256, Hash256>>& leaves, size_t lo, size_t hi,
                  size_t depth) {
  // Sorting puts the leaves of one branch side by side, so a single pass finds each group. Keys
  // starting 1A, 1B and 7C put the third leaf straight into branch 7, while the first two share
  // branch 1 and split one level down at A and B. Keys must be distinct, as equal ones would never
  // split and the recursion would run past the last nibble.
  InnerNode node;
  node.Type = NT_TRANSACTION_NODE;
  size_t at = lo;
  for (uint8_t branch = 0; branch < 16; ++branch) {
    size_t end = at;
    while (end < hi && nibble(leaves[end].first, depth) == branch) ++end;
    if (end - at == 1) {
      node.Children[branch] = leaves[at].second;
    } else if (end - at > 1) {
      node.Children[branch] = innerHash(leaves, at, end, depth + 1);
    }
    at = end;
  }
  auto id = NodeId(node);
  return id ? *id : Hash256{};
}

bool included(TransactionResult r) {
  return r == tesSUCCESS || (r >= 100 && r < 200);  // applied, or claimed a fee (tec)
}

}  // namespace

// Every transaction's Id must be set beforehand, because it is the leaf's hash; make() does so.
Hash256 TransactionTreeHash(const TransactionSlice& txs) {
  if (txs.empty()) return Hash256{};
  std::vector<std::pair<Hash256, Hash256>> leaves;
  for (const auto& txm : txs) leaves.emplace_back(txm.Transaction->GetHash(), txm.Id);
  std::sort(leaves.begin(), leaves.end());
  return innerHash(leaves, 0, leaves.size(), 0);
}

// The genesis state and ledger come first, because each close starts from the last state and reads
// the previous ledger. With ledgers set to 0 or 1 the chain still holds ledger 1.
Chain::Chain(ChainOptions options) : options_(options) {
  std::lock_guard lock(mu_);
  states_.push_back(State::Genesis(options_.accounts));
  ledgers_.push_back(make(1, {}));
  for (uint32_t i = 2; i <= options_.ledgers; ++i) closeLocked(i);
}

// Needs at least two accounts, or the modulus n - 1 would be zero; applyNext checks this.
Poly<Transaction> Chain::generate(const State& state) {
  uint32_t n = options_.accounts;
  uint64_t c = generated_++;
  // Holders rotate through accounts 1 to n - 1, leaving out the issuer, account 0. With four
  // accounts, c = 0 gives holder 1 and next 2, and c = 2 gives holder 3 and next 1.
  auto holder = static_cast<uint32_t>(1 + c % (n - 1));
  auto next = static_cast<uint32_t>(1 + (c + 1) % (n - 1));
  Account issuer = AccountAddress(0);
  auto usd = [&](int64_t units) {
    return Amount{*NewNonNativeValue(units, 0), *NewCurrency("USD"), issuer};
  };
  uint32_t from = holder;
  Poly<Transaction> tx;
  switch (c % 5) {
    case 0: {
      Payment p;
      // With two accounts, holder and next are both 1, so the payment goes to account 0 instead of
      // to its own sender.
      p.Destination = AccountAddress(next == holder ? 0 : next);
      p.Amount = *NewAmount("1/TVZ");
      tx = p;
      break;
    }
    case 1: {
      TrustSet t;
      t.LimitAmount = usd(1000 + static_cast<int64_t>(c));
      tx = t;
      break;
    }
    case 2: {
      Payment p;
      p.Destination = AccountAddress(holder);
      p.Amount = usd(1);
      tx = p;
      // The issuer sends this one, replacing the holder chosen above as the signer.
      from = 0;
      break;
    }
    case 3: {
      SetFee f;
      f.BaseFee = kFeeBase;
      f.ReferenceFeeUnits = kFeeRef;
      f.ReserveBase = kReserveBase;
      // Alternates between two values: c = 3 gives 3,000,000 and c = 8 gives 2,000,000.
      f.ReserveIncrement = kReserveInc + (c % 2) * 1'000'000;
      f.Fee = NativeZero();
      // Two settings of the same values would share a hash: the counter tells them apart.
      f.Sequence = static_cast<uint32_t>(c);
      auto id = NodeId(f);
      if (id) f.Hash = *id;
      // Returns before the common part below: a fee setting gets no sender account and no
      // signature, so its hash is filled in here.
      return Poly<Transaction>(std::move(f));
    }
    default: {
      // Every other offer buys USD above the price of the ones before it, so it trades.
      OfferCreate o;
      // c = 4 asks 1/TVZ for 1 USD, and c = 9 offers 3/TVZ for 1 USD, enough to meet that price.
      bool buy = (c / 5) % 2 == 1;
      o.TakerPays = buy ? usd(1) : *NewAmount("1/TVZ");
      o.TakerGets = buy ? *NewAmount("3/TVZ") : usd(1);
      tx = o;
    }
  }
  TxBase& base = tx->GetBase();
  base.Account = AccountAddress(from);
  base.Fee = NewAmount(kBaseFee)->value;
  base.Flags = TransactionFlag(0);
  // The state passed in is the one being built for this ledger, so the sequence reflects the
  // transactions already applied to it.
  const AccountRoot* root = state.Root(base.Account);
  base.Sequence = root ? root->Sequence.value_or(0) : 0;
  auto key = AccountSeed(from).Key(chain::crypto::KeyType::ECDSA);
  // Signing comes last because the signature covers the fields set above.
  if (key) (void)Sign(*tx, **key, 0);
  return tx;
}

TransactionSlice Chain::applyNext(uint32_t index) {
  // Works on a copy, as the previous state must stay as it was for StateAt.
  State state = states_.back();
  TransactionSlice txs;
  auto apply = [&](Poly<Transaction> tx) {
    MetaData meta = state.Apply(*tx, index, static_cast<uint32_t>(txs.size()));
    // A transaction that isn't included is dropped, and the next one reuses its position, so
    // positions in a ledger have no gaps.
    if (!included(meta.TransactionResult)) return;
    TransactionWithMetaData& txm = txs.emplace_back();
    txm.Transaction = std::move(tx);
    txm.MetaData = std::move(meta);
    txm.LedgerSequence = index;
  };
  // Submitted transactions go first, and the queue is emptied whether or not they were included.
  for (auto& tx : queued_) apply(std::move(tx));
  queued_.clear();
  if (options_.accounts >= 2) {
    for (uint32_t k = 0; k < options_.txsPerLedger; ++k) apply(generate(state));
  }
  states_.push_back(std::move(state));
  return txs;
}

Ledger Chain::make(uint32_t index, TransactionSlice txs) const {
  Ledger l;
  l.LedgerSequence = index;
  l.TotalTVZ = kTotalCoins;
  if (index > 1) {
    // Ledger 5 sits at ledgers_[4], so its parent is ledgers_[3].
    l.PreviousLedger = ledgers_[index - 2].Hash;
    l.ParentCloseTime = ledgers_[index - 2].CloseTime;
  }
  // Changed before the ledger is hashed, so its own hash matches its contents and later ledgers
  // link to it normally; only this one link is wrong.
  if (index == options_.wrongParentAt) l.PreviousLedger.bytes[0] ^= 0xFF;
  uint32_t start =
      options_.startTime != 0 ? options_.startTime : chain::data::TavrinTime::Now().Uint32();
  // With a startTime of 1000, ledger 4 closes at 1030.
  l.CloseTime.SetUint32(start + 10 * (index - 1));
  l.CloseResolution = 10;
  for (size_t i = 0; i < txs.size(); ++i) {
    txs[i].Date = l.CloseTime;
    auto id = NodeId(txs[i]);
    if (id) txs[i].Id = *id;
  }
  // Must follow the loop that sets the Ids and precede the move that empties txs.
  l.TransactionHash = TransactionTreeHash(txs);
  l.Transactions = std::move(txs);
  l.Closed = true;
  l.Accepted = true;
  // The state root stands for the ledger's state, which the simulator does not
  // keep as a tree: any value chains the same, so it is derived from the number
  // to differ per ledger.
  l.StateHash.bytes[28] = static_cast<uint8_t>(index >> 24);
  l.StateHash.bytes[29] = static_cast<uint8_t>(index >> 16);
  l.StateHash.bytes[30] = static_cast<uint8_t>(index >> 8);
  l.StateHash.bytes[31] = static_cast<uint8_t>(index);
  // Hashed last, so that the hash covers the header fields filled in above.
  auto hash = NodeId(l);
  if (hash) l.Hash = *hash;
  return l;
}

// The index must be one past the newest ledger. Storing positions in txs_ works because closed
// ledgers are never removed or reordered.
void Chain::closeLocked(uint32_t index) {
  ledgers_.push_back(make(index, applyNext(index)));
  const Ledger& l = ledgers_.back();
  for (size_t i = 0; i < l.Transactions.size(); ++i) {
    txs_[l.Transactions[i].Transaction->GetHash()] = {index, i};
  }
}

uint32_t Chain::Close() {
  std::lock_guard lock(mu_);
  auto next = static_cast<uint32_t>(ledgers_.size() + 1);
  closeLocked(next);
  return next;
}

std::optional<TransactionWithMetaData> Chain::Tx(const Hash256& hash) const {
  std::lock_guard lock(mu_);
  auto it = txs_.find(hash);
  if (it == txs_.end()) return std::nullopt;
  return ledgers_[it->second.first - 1].Transactions[it->second.second];
}

std::optional<State> Chain::StateAt(uint32_t index) const {
  std::lock_guard lock(mu_);
  if (index == 0 || index > states_.size()) return std::nullopt;
  return states_[index - 1];
}

TransactionResult Chain::Submit(const Transaction& tx, const std::string& blobHex) {
  std::lock_guard lock(mu_);
  std::string hash = tx.GetHash().String();
  // Scripted rules come before any check and are not used up, so a rule answers every matching
  // submission. With include set, even a failing result queues the transaction.
  for (const auto& rule : scripted_) {
    if (rule.key != blobHex && rule.key != hash) continue;
    if (rule.include) queued_.emplace_back(tx.Clone());
    return rule.result;
  }
  // Counts this sender's queued transactions, which the latest state doesn't show yet, and passes
  // the number to Check.
  uint32_t pending = 0;
  for (const auto& q : queued_) {
    if (q->GetBase().Account == tx.GetBase().Account) ++pending;
  }
  TransactionResult result = states_.back().Check(tx, pending);
  if (result == tesSUCCESS) queued_.emplace_back(tx.Clone());
  return result;
}

void Chain::ScriptSubmit(SubmitRule rule) {
  std::lock_guard lock(mu_);
  // New rules go to the front, so the latest rule for a key wins over earlier ones.
  scripted_.insert(scripted_.begin(), std::move(rule));
}

uint32_t Chain::Latest() const {
  std::lock_guard lock(mu_);
  return static_cast<uint32_t>(ledgers_.size());
}

std::optional<Ledger> Chain::ByIndex(uint32_t index) const {
  std::lock_guard lock(mu_);
  if (index == 0 || index > ledgers_.size()) return std::nullopt;
  return ledgers_[index - 1];
}

std::optional<Ledger> Chain::ByHash(const Hash256& hash) const {
  std::lock_guard lock(mu_);
  for (const auto& l : ledgers_) {
    if (l.Hash == hash) return l;
  }
  return std::nullopt;
}

std::string Chain::ValidatedLedgers() const {
  std::lock_guard lock(mu_);
  if (validatedText_) return *validatedText_;
  return common::Sprintf("1-%d", ledgers_.size());
}

void Chain::ScriptValidatedLedgers(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  validatedText_ = std::move(text);
}

boost::json::object Chain::HeaderJSON(const Ledger& l) {
  boost::json::object o;
  o["accepted"] = l.Accepted;
  o["account_hash"] = l.StateHash.String();
  o["close_flags"] = l.CloseFlags;
  o["close_time"] = l.CloseTime.Uint32();
  o["close_time_human"] = l.CloseTime.String();
  o["close_time_resolution"] = l.CloseResolution;
  o["closed"] = l.Closed;
  o["hash"] = l.Hash.String();
  o["ledger_hash"] = l.Hash.String();
  // Numbers here are text, as are seqNum and both coin totals, while LedgerClosed sends
  // ledger_index as a number.
  o["ledger_index"] = std::to_string(l.LedgerSequence);
  o["parent_close_time"] = l.ParentCloseTime.Uint32();
  o["parent_hash"] = l.PreviousLedger.String();
  o["seqNum"] = std::to_string(l.LedgerSequence);
  o["totalCoins"] = std::to_string(l.TotalTVZ);
  o["total_coins"] = std::to_string(l.TotalTVZ);
  o["transaction_hash"] = l.TransactionHash.String();
  return o;
}

boost::json::object Chain::TxJSON(const TransactionWithMetaData& txm) {
  auto text = MarshalJSON(txm);
  // A record that can't be encoded gives an object with only "error"; text that doesn't parse to
  // an object gives an empty one.
  if (!text) return boost::json::object{{"error", text.error().Message()}};
  auto v = common::json::Parse(*text);
  if (!v || !v->is_object()) return boost::json::object{};
  boost::json::object o = std::move(v->as_object());
  o["date"] = txm.Date.Uint32();
  o["validated"] = true;
  return o;
}

boost::json::object Chain::LedgerClosed(const Ledger& l) const {
  boost::json::object o;
  o["type"] = "ledgerClosed";
  o["fee_base"] = kFeeBase;
  o["fee_ref"] = kFeeRef;
  o["ledger_hash"] = l.Hash.String();
  o["ledger_index"] = l.LedgerSequence;
  o["ledger_time"] = l.CloseTime.Uint32();
  o["reserve_base"] = kReserveBase;
  o["reserve_inc"] = kReserveInc;
  o["txn_count"] = l.Transactions.size();
  // ValidatedLedgers takes mu_, which isn't recursive, so this method must not be called with the
  // lock held.
  o["validated_ledgers"] = ValidatedLedgers();
  return o;
}

}  // namespace chainsim
