#include "chainsim/state.h"

#include <gmpxx.h>

#include <algorithm>
#include <concepts>
#include <type_traits>
#include <utility>
#include <vector>

#include "chain/data/amount.h"
#include "chain/data/codec.h"
#include "chain/data/records.h"

namespace chainsim {

using namespace chain::data;

Seed AccountSeed(uint32_t i) {
  Seed s;
  s.bytes[0] = 0xC5;
  s.bytes[12] = static_cast<uint8_t>(i >> 24);
  s.bytes[13] = static_cast<uint8_t>(i >> 16);
  s.bytes[14] = static_cast<uint8_t>(i >> 8);
  s.bytes[15] = static_cast<uint8_t>(i);
  return s;
}

Account AccountAddress(uint32_t i) {
  auto a = AccountSeed(i).AccountId(chain::crypto::KeyType::ECDSA, 0);
  return a ? *a : Account{};
}

namespace {

int64_t dropsOf(const std::optional<Value>& v) {
  if (!v || !v->IsNative()) return 0;
  auto n = static_cast<int64_t>(v->Num());
  return v->IsNegative() ? -n : n;
}

Value drops(int64_t n) {
  return NewAmount(n)->value;
}

Hash256 keyOf(const LedgerEntry& e) {
  auto k = LedgerIndex(e);
  return k ? *k : Hash256{};
}

Currency usd() {
  return *NewCurrency("USD");
}

Amount issued(int64_t units, const Account& issuer) {
  return Amount{*NewNonNativeValue(units, 0), usd(), issuer};
}

// ---- previous fields: the optional fields whose value the transaction changed
// ----

template <class T>
bool sameValue(const T& a, const T& b) {
  if constexpr (std::is_base_of_v<Value, T>) {
    return a.IsNative() == b.IsNative() && a.Compare(b) == 0;
  } else if constexpr (std::is_same_v<T, Amount>) {
    return a.Equals(b);
  } else if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else {
    return true;  // fields of kinds the simulator never changes
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The fields of `before` that differ in `after`; none when nothing changed.
template <class R>
std::optional<R> previousFields(const R& before, const R& after) {
  R prev;
  bool changed = false;
  auto visit = [&](const auto& d) {
    using T = typename std::remove_cvref_t<decltype(d)>::Type;
    if constexpr (IsOptional<T>::value) {
      if (d.name == "PreviousTxnLgrSeq" || d.name == "PreviousTxnID" || d.name == "LedgerIndex") {
        return;
      }
      const T& a = d.Of(before);
      const T& b = d.Of(after);
      if (a.has_value() == b.has_value() && (!a || sameValue(*a, *b))) return;
      d.Of(prev) = a;
      changed = true;
    }
  };
  std::apply([&](const auto&... desc) { (visit(desc), ...); }, kFields<R>);
  if (!changed) return std::nullopt;
  return prev;
}

// Collects the entries one transaction touches and writes its affected nodes.
class Applier {
 public:
  Applier(State& s, const Hash256& txHash, uint32_t ledger)
      : s_(s), txHash_(txHash), ledger_(ledger) {}

  const State& state() const { return s_; }

  AccountRoot* root(const Account& a) {
    auto it = s_.roots.find(a);
    if (it == s_.roots.end()) return nullptr;
    touch(it->second, Modified);
    return &it->second;
  }

  AccountRoot& createRoot(const Account& a, int64_t balance) {
    AccountRoot r;
    r.Account = a;
    r.Balance = drops(balance);
    r.Sequence = 1;
    r.OwnerCount = 0;
    r.Flags = LedgerEntryFlag(0);
    AccountRoot& live = s_.roots[a] = r;
    touch(live, Created);
    return live;
  }

  TavrinState* line(const Account& a, const Account& b, const Currency& c) {
    auto it = s_.lines.find(lineKey(a, b, c));
    if (it == s_.lines.end()) return nullptr;
    touch(it->second, Modified);
    return &it->second;
  }

  TavrinState& createLine(const Account& a, const Account& b, const Currency& c) {
    const Account& low = a < b ? a : b;
    const Account& high = a < b ? b : a;
    TavrinState l;
    l.Flags = LedgerEntryFlag(0);
    l.Balance = Amount{IssuedZero(), c, Account{}};
    l.LowLimit = Amount{IssuedZero(), c, low};
    l.HighLimit = Amount{IssuedZero(), c, high};
    TavrinState& live = s_.lines[keyOf(l)] = l;
    touch(live, Created);
    return live;
  }

  Offer& createOffer(const Account& owner, uint32_t sequence, const Amount& pays,
                     const Amount& gets) {
    Offer o;
    o.Flags = LedgerEntryFlag(0);
    o.Account = owner;
    o.Sequence = sequence;
    o.TakerPays = pays;
    o.TakerGets = gets;
    o.OwnerNode = 0;
    o.BookNode = 0;
    Offer& live = s_.offers[keyOf(o)] = o;
    touch(live, Created);
    return live;
  }

  FeeSettings& fees() {
    touch(s_.fees, Modified);
    return s_.fees;
  }

  Offer& offer(const Hash256& key) {
    Offer& live = s_.offers.at(key);
    touch(live, Modified);
    return live;
  }

  // Takes the offer out of the state; its metadata is a deleted node with the fields it had last.
  // Requires: offer(key) was called in this transaction.
  void removeOffer(const Hash256& key) {
    auto it = s_.offers.find(key);
    Touch& t = touched_.at(key);
    t.state = Deleted;
    t.gone = Poly<LedgerEntry>(it->second.Clone());
    t.live = t.gone.get();
    s_.offers.erase(it);
  }

  // The affected nodes in state-key order; the live entries now name this
  // transaction.
  std::vector<NodeEffect> effects() {
    std::vector<NodeEffect> out;
    for (auto& [key, t] : touched_) {
      AffectedNode node;
      node.LedgerEntryType = t.live->GetLedgerEntryType();
      node.LedgerIndex = key;
      VisitRecord(*t.live, [&](auto& live) {
        using R = std::remove_cvref_t<decltype(live)>;
        R final = live;
        final.LedgerIndex.reset();
        final.PreviousTxnID.reset();
        final.PreviousTxnLgrSeq.reset();
        if (t.state == Created) {
          node.NewFields = final;
        } else if (t.state == Deleted) {
          const R& before = static_cast<const R&>(*t.before);
          node.FinalFields = final;
          if (auto prev = previousFields(before, live)) node.PreviousFields = std::move(*prev);
          node.PreviousTxnID = before.PreviousTxnID;
          node.PreviousTxnLgrSeq = before.PreviousTxnLgrSeq;
        } else {
          const R& before = static_cast<const R&>(*t.before);
          node.FinalFields = final;
          if (auto prev = previousFields(before, live)) node.PreviousFields = std::move(*prev);
          node.PreviousTxnID = before.PreviousTxnID;
          node.PreviousTxnLgrSeq = before.PreviousTxnLgrSeq;
        }
        live.PreviousTxnID = txHash_;
        live.PreviousTxnLgrSeq = ledger_;
      });
      NodeEffect e;
      if (t.state == Created) {
        e.CreatedNode = std::move(node);
      } else if (t.state == Deleted) {
        e.DeletedNode = std::move(node);
      } else {
        e.ModifiedNode = std::move(node);
      }
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  struct Touch {
    LedgerEntryState state;
    Poly<LedgerEntry> before;
    LedgerEntry* live;       // in the state, or `gone` once deleted
    Poly<LedgerEntry> gone;  // a deleted entry's last fields
  };

  Hash256 lineKey(const Account& a, const Account& b, const Currency& c) const {
    TavrinState probe;
    probe.LowLimit = Amount{IssuedZero(), c, a < b ? a : b};
    probe.HighLimit = Amount{IssuedZero(), c, a < b ? b : a};
    probe.Balance = Amount{IssuedZero(), c, Account{}};  // the key takes the balance's currency
    return keyOf(probe);
  }

  void touch(LedgerEntry& live, LedgerEntryState state) {
    Hash256 key = keyOf(live);
    if (touched_.contains(key)) return;
    touched_.emplace(key, Touch{state, Poly<LedgerEntry>(live.Clone()), &live, {}});
  }

  State& s_;
  Hash256 txHash_;
  uint32_t ledger_;
  std::map<Hash256, Touch> touched_;
};

bool canPay(const State& s, const Account& from, const Account& to, const mpq_class& q,
            const Amount& like);
void pay(Applier& ap, const Account& from, const Account& to, const mpq_class& q,
         const Amount& like);

TransactionResult applyPayment(Applier& ap, AccountRoot& sender, const Payment& p) {
  if (!p.Amount || p.Amount->IsNegative() || p.Amount->IsZero()) return temBAD_AMOUNT;
  const Amount& amount = *p.Amount;
  if (amount.IsNative()) {
    int64_t n = dropsOf(amount.value);
    if (dropsOf(sender.Balance) < n) return tecUNFUNDED_PAYMENT;
    AccountRoot* dest = ap.root(p.Destination);
    sender.Balance = drops(dropsOf(sender.Balance) - n);
    if (dest) {
      dest->Balance = drops(dropsOf(dest->Balance) + n);
    } else {
      ap.createRoot(p.Destination, n);
    }
    return tesSUCCESS;
  }
  // Issued: over the trust lines with the issuer, through it when neither side is the issuer.
  const Account& from = *sender.Account;
  const mpq_class q = amount.Rat();
  if (!canPay(ap.state(), from, p.Destination, q, amount)) return tecPATH_DRY;
  pay(ap, from, p.Destination, q, amount);
  return tesSUCCESS;
}

TransactionResult applyTrustSet(Applier& ap, AccountRoot& sender, const TrustSet& t) {
  if (!t.LimitAmount || t.LimitAmount->IsNative() || t.LimitAmount->Rat() < 0) {
    return temBAD_AMOUNT;
  }
  const Amount& limit = *t.LimitAmount;
  const Account& from = *sender.Account;
  if (limit.Issuer == from) return temBAD_AMOUNT;
  TavrinState* l = ap.line(from, limit.Issuer, limit.Currency);
  if (!l) {
    l = &ap.createLine(from, limit.Issuer, limit.Currency);
    sender.OwnerCount = sender.OwnerCount.value_or(0) + 1;
  }
  Amount& own = l->LowLimit->Issuer == from ? *l->LowLimit : *l->HighLimit;
  // A zero read from the binary form may carry a sign; the line keeps the plain zero.
  own.value = limit.IsZero() ? IssuedZero() : limit.value;
  if (t.QualityIn)
    (l->LowLimit->Issuer == from ? l->LowQualityIn : l->HighQualityIn) = *t.QualityIn;
  if (t.QualityOut) {
    (l->LowLimit->Issuer == from ? l->LowQualityOut : l->HighQualityOut) = *t.QualityOut;
  }
  // The no-flow, freeze and authorization settings belong to the sender's side of the line (a
  // freeze or an authorization the sender gives its peer).
  uint32_t flags = t.Flags.value_or(TransactionFlag(0));
  bool low = l->LowLimit->Issuer == from;
  uint32_t lineFlags = l->Flags.value_or(LedgerEntryFlag(0));
  auto set = [&](uint32_t txFlag, uint32_t lowBit, uint32_t highBit, bool on) {
    if (!(flags & txFlag)) return;
    uint32_t bit = low ? lowBit : highBit;
    lineFlags = on ? lineFlags | bit : lineFlags & ~bit;
  };
  set(TxSetNoTavrin, LsLowNoTavrin, LsHighNoTavrin, true);
  set(TxClearNoTavrin, LsLowNoTavrin, LsHighNoTavrin, false);
  set(TxSetFreeze, LsLowFreeze, LsHighFreeze, true);
  set(TxClearFreeze, LsLowFreeze, LsHighFreeze, false);
  set(TxSetAuth, LsLowAuth, LsHighAuth, true);
  l->Flags = LedgerEntryFlag(lineFlags);
  return tesSUCCESS;
}

// ---- crossing offers ----
//
// Amounts are worked in exact rationals (native amounts in drops, issued ones in units) and cut
// back to the ledger's forms: drops rounded down, issued values to 16 digits rounded down.

Value valueOf(const mpq_class& q, bool native) {
  if (native) {
    mpz_class whole = q.get_num() / q.get_den();
    return drops(whole.get_si());
  }
  if (q == 0) return IssuedZero();
  mpq_class a = abs(q);
  int64_t exponent = 0;
  // Valid amounts keep the exponent within the value's range; the bounds only stop a runaway.
  while (a >= mpq_class(mpz_class("10000000000000000")) && exponent < 200) {
    a /= 10;
    ++exponent;
  }
  while (a < mpq_class(mpz_class("1000000000000000")) && exponent > -200) {
    a *= 10;
    --exponent;
  }
  mpz_class mantissa = a.get_num() / a.get_den();
  int64_t m = mantissa.get_si();
  auto v = NewNonNativeValue(q < 0 ? -m : m, exponent);
  return v ? *v : IssuedZero();
}

Amount amountOf(const mpq_class& q, const Amount& like) {
  return Amount{valueOf(q, like.IsNative()), like.Currency, like.Issuer};
}

bool sameAsset(const Amount& a, const Amount& b) {
  if (a.IsNative() || b.IsNative()) return a.IsNative() && b.IsNative();
  return a.Currency == b.Currency && a.Issuer == b.Issuer;
}

// What `holder` holds on its line with `issuer` (the line's balance from its side), if the line
// exists.
std::optional<mpq_class> holding(const State& s, const Account& holder, const Account& issuer,
                                 const Currency& currency) {
  for (const auto& [key, l] : s.lines) {
    if (!l.LowLimit || !l.HighLimit || !l.Balance || l.Balance->Currency != currency) continue;
    const Account& low = l.LowLimit->Issuer;
    const Account& high = l.HighLimit->Issuer;
    if (low == holder && high == issuer) return l.Balance->Rat();
    if (high == holder && low == issuer) return -l.Balance->Rat();
  }
  return std::nullopt;
}

// Whether `from` can pay `q` of `like`'s asset to `to`: native from its balance, issued over trust
// lines with the issuer (the issuer itself pays and is paid without one of its own).
bool canPay(const State& s, const Account& from, const Account& to, const mpq_class& q,
            const Amount& like) {
  if (like.IsNative()) {
    const AccountRoot* r = s.Root(from);
    return r != nullptr && s.Root(to) != nullptr && mpq_class(dropsOf(r->Balance)) >= q;
  }
  const Account& issuer = like.Issuer;
  if (from != issuer) {
    auto held = holding(s, from, issuer, like.Currency);
    if (!held || *held < q) return false;
  }
  return to == issuer || holding(s, to, issuer, like.Currency).has_value();
}

void moveOnLine(Applier& ap, const Account& holder, const Account& issuer, const Currency& currency,
                const mpq_class& delta) {
  TavrinState* l = ap.line(holder, issuer, currency);
  if (l == nullptr) return;
  mpq_class fromLow = l->LowLimit->Issuer == holder ? delta : mpq_class(-delta);
  l->Balance = Amount{valueOf(l->Balance->Rat() + fromLow, false), currency, Account{}};
}

// Requires: canPay.
void pay(Applier& ap, const Account& from, const Account& to, const mpq_class& q,
         const Amount& like) {
  if (like.IsNative()) {
    AccountRoot* a = ap.root(from);
    AccountRoot* b = ap.root(to);
    int64_t n = dropsOf(valueOf(q, true));
    a->Balance = drops(dropsOf(a->Balance) - n);
    b->Balance = drops(dropsOf(b->Balance) + n);
    return;
  }
  // Issued value passes through the issuer: the payer's holding falls, the payee's rises.
  if (from != like.Issuer) moveOnLine(ap, from, like.Issuer, like.Currency, -q);
  if (to != like.Issuer) moveOnLine(ap, to, like.Issuer, like.Currency, q);
}

// Crosses a new offer (the sender wants `wants`, gives `gives`) with the offers of the opposite
// book that are at its price or better, best first, then by state key; an account's own offers are
// not crossed, nor offers their owner cannot fund. Each fill is taken at the standing offer's
// price; a standing offer used up is deleted. Returns what is left of the new offer, in
// (wants, gives).
std::pair<mpq_class, mpq_class> cross(Applier& ap, State& s, const Account& taker,
                                      const Amount& wants, const Amount& gives) {
  mpq_class want = wants.Rat(), give = gives.Rat();
  struct Candidate {
    mpq_class quality;
    Hash256 key;
  };
  std::vector<Candidate> book;
  for (const auto& [key, o] : s.offers) {
    if (!o.Account || *o.Account == taker || !o.TakerPays || !o.TakerGets) continue;
    if (!sameAsset(*o.TakerPays, gives) || !sameAsset(*o.TakerGets, wants)) continue;
    mpq_class gets = o.TakerGets->Rat();
    if (gets <= 0 || o.TakerPays->Rat() <= 0) continue;
    mpq_class quality = o.TakerPays->Rat() / gets;
    // At the new offer's price or better: what it pays per unit got is at most give / want.
    if (quality * want > give) continue;
    book.push_back({quality, key});
  }
  std::stable_sort(book.begin(), book.end(),
                   [](const Candidate& a, const Candidate& b) { return a.quality < b.quality; });
  for (const auto& c : book) {
    if (want <= 0 || give <= 0) break;
    const Offer& standing = s.offers.at(c.key);
    const Account owner = *standing.Account;
    mpq_class got = std::min(want, standing.TakerGets->Rat());
    mpq_class paid = got * c.quality;
    if (paid > give) {
      paid = give;
      got = paid / c.quality;
    }
    // Cut to the ledger's forms first, so that what moves is what the entries record.
    got = amountOf(got, wants).Rat();
    paid = amountOf(paid, gives).Rat();
    if (got <= 0 || paid <= 0) continue;
    if (!canPay(s, owner, taker, got, wants) || !canPay(s, taker, owner, paid, gives)) continue;
    pay(ap, owner, taker, got, wants);
    pay(ap, taker, owner, paid, gives);
    Offer& o = ap.offer(c.key);
    mpq_class leftGets = o.TakerGets->Rat() - got, leftPays = o.TakerPays->Rat() - paid;
    o.TakerGets = amountOf(leftGets > 0 ? leftGets : mpq_class(0), *o.TakerGets);
    o.TakerPays = amountOf(leftPays > 0 ? leftPays : mpq_class(0), *o.TakerPays);
    if (leftGets <= 0 || leftPays <= 0) {
      ap.removeOffer(c.key);
      AccountRoot* r = ap.root(owner);
      if (r->OwnerCount.value_or(0) > 0) r->OwnerCount = *r->OwnerCount - 1;
    }
    want -= got;
    give -= paid;
  }
  return {want, give};
}

}  // namespace

State State::Genesis(uint32_t accounts) {
  State s;
  s.fees.Flags = LedgerEntryFlag(0);
  s.fees.BaseFee = kBaseFee;
  s.fees.ReferenceFeeUnits = 10;
  s.fees.ReserveBase = 10'000'000;
  s.fees.ReserveIncrement = 2'000'000;
  for (uint32_t i = 0; i < accounts; ++i) {
    AccountRoot r;
    r.Flags = LedgerEntryFlag(0);
    r.Account = AccountAddress(i);
    r.Balance = drops(kStartBalance);
    r.Sequence = 1;
    r.OwnerCount = 0;
    s.roots[*r.Account] = r;
  }
  if (accounts == 0) return s;
  Account issuer = AccountAddress(0);
  for (uint32_t i = 1; i < accounts; ++i) {
    Account holder = AccountAddress(i);
    TavrinState l;
    l.Flags = LedgerEntryFlag(0);
    bool holderLow = holder < issuer;
    l.LowLimit =
        Amount{*NewNonNativeValue(holderLow ? 1000 : 0, 0), usd(), holderLow ? holder : issuer};
    l.HighLimit =
        Amount{*NewNonNativeValue(holderLow ? 0 : 1000, 0), usd(), holderLow ? issuer : holder};
    int64_t held = 10 * static_cast<int64_t>(i);
    l.Balance = Amount{*NewNonNativeValue(holderLow ? held : -held, 0), usd(), Account{}};
    l.LowNode = 0;
    l.HighNode = 0;
    s.lines[keyOf(l)] = l;
    s.roots[holder].OwnerCount = 1;
  }
  Account maker = AccountAddress(1);
  Offer o;
  o.Flags = LedgerEntryFlag(0);
  o.Account = maker;
  o.Sequence = 1;
  o.TakerPays = *NewAmount("10/TVZ");
  o.TakerGets = issued(5, issuer);
  o.OwnerNode = 0;
  o.BookNode = 0;
  s.offers[keyOf(o)] = o;
  s.roots[maker].Sequence = 2;
  s.roots[maker].OwnerCount = 2;
  return s;
}

Value OwnerFunds(const State& state, const Account& owner, const Amount& like) {
  if (like.IsNative()) {
    const AccountRoot* r = state.Root(owner);
    auto funds = valueOf(mpq_class(r ? dropsOf(r->Balance) : 0), false);
    return funds;
  }
  if (owner == like.Issuer) return like.value;
  auto held = holding(state, owner, like.Issuer, like.Currency);
  return valueOf(held && *held > 0 ? *held : mpq_class(0), false);
}

const AccountRoot* State::Root(const Account& account) const {
  auto it = roots.find(account);
  return it == roots.end() ? nullptr : &it->second;
}

AccountLineSlice State::Lines(const Account& account) const {
  AccountLineSlice out;
  for (const auto& [key, l] : lines) out.Add(account, l);
  return out;
}

AccountOfferSlice State::Offers(const Account& account) const {
  AccountOfferSlice out;
  for (const auto& [key, o] : offers) {
    if (o.Account == account) (void)out.Add(o);
  }
  return out;
}

TransactionResult State::Check(const Transaction& tx, uint32_t pending) const {
  const TxBase& base = tx.GetBase();
  if (tx.GetTransactionType() == SET_FEE) return base.Account.IsZero() ? tesSUCCESS : temINVALID;
  if (!base.Fee.IsNative() || base.Fee.IsNegative()) return temBAD_FEE;
  const AccountRoot* r = Root(base.Account);
  if (!r) return terNO_ACCOUNT;
  uint32_t next = r->Sequence.value_or(0) + pending;
  if (base.Sequence < next) return tefPAST_SEQ;
  if (base.Sequence > next) return terPRE_SEQ;
  if (dropsOf(base.Fee) < kBaseFee) return telINSUF_FEE_P;
  if (dropsOf(r->Balance) < dropsOf(base.Fee)) return terINSUF_FEE_B;
  return tesSUCCESS;
}

MetaData State::Apply(const Transaction& tx, uint32_t ledger, uint32_t index) {
  MetaData meta;
  meta.TransactionIndex = index;
  meta.TransactionResult = Check(tx, 0);
  if (meta.TransactionResult != tesSUCCESS) return meta;
  const TxBase& base = tx.GetBase();
  Applier ap(*this, base.Hash, ledger);
  if (const auto* fee = dynamic_cast<const SetFee*>(&tx)) {
    FeeSettings& f = ap.fees();
    f.BaseFee = fee->BaseFee;
    f.ReferenceFeeUnits = fee->ReferenceFeeUnits;
    f.ReserveBase = fee->ReserveBase;
    f.ReserveIncrement = fee->ReserveIncrement;
    meta.AffectedNodes = ap.effects();
    return meta;
  }
  AccountRoot& sender = *ap.root(base.Account);
  const AccountRoot senderBefore = sender;
  sender.Balance = drops(dropsOf(sender.Balance) - dropsOf(base.Fee));
  sender.Sequence = *sender.Sequence + 1;
  TransactionResult result = temDISABLED;
  if (const auto* p = dynamic_cast<const Payment*>(&tx)) {
    result = applyPayment(ap, sender, *p);
    if (result == tesSUCCESS) meta.DeliveredAmount = *p->Amount;
  } else if (const auto* t = dynamic_cast<const TrustSet*>(&tx)) {
    result = applyTrustSet(ap, sender, *t);
  } else if (const auto* o = dynamic_cast<const OfferCreate*>(&tx)) {
    result = temBAD_AMOUNT;
    if (o->TakerPays && o->TakerGets && o->TakerPays->Rat() > 0 && o->TakerGets->Rat() > 0 &&
        !sameAsset(*o->TakerPays, *o->TakerGets)) {
      auto [want, give] = cross(ap, *this, base.Account, *o->TakerPays, *o->TakerGets);
      // What is left stands as an offer of its own.
      if (want > 0 && give > 0) {
        ap.createOffer(base.Account, base.Sequence, amountOf(want, *o->TakerPays),
                       amountOf(give, *o->TakerGets));
        AccountRoot& owner = *ap.root(base.Account);
        owner.OwnerCount = owner.OwnerCount.value_or(0) + 1;
      }
      result = tesSUCCESS;
    }
  } else if (dynamic_cast<const AccountSet*>(&tx)) {
    result = tesSUCCESS;
  }
  meta.TransactionResult = result;
  // A malformed or disabled transaction is kept out of the ledger and takes neither fee nor
  // sequence; every such result is found before anything but the sender's root changed.
  if (result != tesSUCCESS && !(result >= 100 && result < 200)) {
    sender = senderBefore;
    return meta;
  }
  meta.AffectedNodes = ap.effects();
  return meta;
}

}  // namespace chainsim
