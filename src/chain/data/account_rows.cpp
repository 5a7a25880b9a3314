/*
 * Keeps an account's offers and trust lines as sorted vectors and brings them up to date from
 * ledger entries. Add, Update and Delete find their row by binary search and insert or erase at
 * that position, so a list in search order stays in it without sorting again. A trust-line entry
 * first goes through highLow, which turns the two-sided entry into the account's own view; an
 * offer entry has one owner and is copied as it is.
 */
#include "chain/data/account_rows.h"

#include <algorithm>

#include "common/format.h"

namespace chain::data {

// Currency and issuer are compared as text, so USD from one issuer does not match USD from
// another. The native case is settled first and never looks at an issuer.
bool Asset::Matches(const Amount& amount) const {
  if (IsNative()) return amount.IsNative();
  return amount.Currency.String() == Currency && amount.Issuer.String() == Issuer;
}

std::string Asset::String() const {
  if (IsNative()) return "TVZ";
  return common::Sprintf("%s/%s", Currency, Issuer);
}

// ---- offers ----

void AccountOfferSlice::Sort() {
  std::sort(begin(), end(),
            [](const AccountOffer& a, const AccountOffer& b) { return a.Sequence > b.Sequence; });
}

std::vector<uint32_t> AccountOfferSlice::GetSequences(const Asset& pays, const Asset& gets) const {
  std::vector<uint32_t> out;
  for (const AccountOffer& o : *this) {
    if (pays.Matches(o.TakerPays) && gets.Matches(o.TakerGets)) out.push_back(o.Sequence);
  }
  return out;
}

size_t AccountOfferSlice::Find(uint32_t sequence) const {
  // Rows with a larger Sequence all come first, which is what partition_point needs. In {9, 7, 5},
  // 7 and 8 both give 1 and 4 gives 3, so the result is also the place to insert.
  auto at = std::partition_point(begin(), end(),
                                 [&](const AccountOffer& o) { return o.Sequence > sequence; });
  return static_cast<size_t>(at - begin());
}

const AccountOffer* AccountOfferSlice::Get(uint32_t sequence) const {
  size_t at = Find(sequence);
  // Find gives a position for a missing sequence too: 8 in {9, 7, 5} lands on 7. Hence the bounds
  // check, then the comparison.
  return at < size() && (*this)[at].Sequence == sequence ? &(*this)[at] : nullptr;
}

AccountOffer* AccountOfferSlice::Get(uint32_t sequence) {
  return const_cast<AccountOffer*>(std::as_const(*this).Get(sequence));
}

common::Result<bool> AccountOfferSlice::Add(const Offer& entry) {
  if (!entry.Sequence) return common::Fail("offer entry without Sequence");
  if (!entry.TakerPays || !entry.TakerGets) return common::Fail("offer entry without amounts");
  // Fails for a zero TakerGets, for example. This happens before the insert, so the list is
  // unchanged on failure.
  auto quality = entry.TakerPays->Divide(*entry.TakerGets);
  if (!quality) {
    return common::Fail(common::Sprintf("impossible quality: %s %s", entry.TakerPays->String(),
                                        entry.TakerGets->String()));
  }
  // Absent flags become 0, but an absent Expiration stays absent and is written as null in JSON.
  AccountOffer row{
      .Flags = entry.Flags.value_or(LedgerEntryFlag(0)),
      .Quality = NonNativeValue(quality->value),
      .Sequence = *entry.Sequence,
      .TakerGets = *entry.TakerGets,
      .TakerPays = *entry.TakerPays,
      .Expiration = entry.Expiration,
  };
  size_t at = Find(row.Sequence);
  // A sequence already listed keeps its old row untouched; new amounts go through Update.
  if (at < size() && (*this)[at].Sequence == row.Sequence) return false;
  insert(begin() + static_cast<ptrdiff_t>(at), std::move(row));
  return true;
}

bool AccountOfferSlice::Update(const Offer& entry) {
  if (!entry.Sequence || !entry.TakerPays || !entry.TakerGets) return false;
  AccountOffer* row = Get(*entry.Sequence);
  if (!row) return false;
  // The Sequence is the sort key and does not change, so the row can be rewritten in place.
  row->TakerGets = *entry.TakerGets;
  row->TakerPays = *entry.TakerPays;
  return true;
}

bool AccountOfferSlice::Delete(const Offer& entry) {
  if (!entry.Sequence) return false;
  size_t at = Find(*entry.Sequence);
  // Without this check a missing sequence would erase its neighbour, or erase at end().
  if (at >= size() || (*this)[at].Sequence != *entry.Sequence) return false;
  erase(begin() + static_cast<ptrdiff_t>(at));
  return true;
}

// ---- trust lines ----

Asset AccountLine::Asset() const {
  return {Currency.String(), Account.String()};
}

int AccountLine::CompareByCurrencyAccount(const AccountLine& other) const {
  if (int c = Currency.Compare(other.Currency)) return c;
  return Account.Compare(other.Account);
}

int AccountLine::CompareByCurrencyAmount(const AccountLine& other) const {
  if (int c = Currency.Compare(other.Currency)) return c;
  // The sign is dropped: within one currency, a balance of -10 sorts after one of 5.
  return Balance.Abs().Compare(other.Balance.Abs());
}

void AccountLineSlice::SortbyCurrencyAccount() {
  std::sort(begin(), end(), [](const AccountLine& a, const AccountLine& b) {
    return a.CompareByCurrencyAccount(b) < 0;
  });
}

// Find, Get and the upkeep methods cannot search the order this leaves; call SortbyCurrencyAccount
// before using them again.
void AccountLineSlice::SortByCurrencyAmount() {
  std::sort(begin(), end(), [](const AccountLine& a, const AccountLine& b) {
    return a.CompareByCurrencyAmount(b) < 0;
  });
}

size_t AccountLineSlice::Find(const data::Account& account, const data::Currency& currency) const {
  // Only the two fields that CompareByCurrencyAccount reads are set in the key.
  AccountLine key;
  key.Account = account;
  key.Currency = currency;
  auto at = std::partition_point(begin(), end(), [&](const AccountLine& line) {
    return line.CompareByCurrencyAccount(key) < 0;
  });
  return static_cast<size_t>(at - begin());
}

const AccountLine* AccountLineSlice::Get(const data::Account& account,
                                         const data::Currency& currency) const {
  size_t at = Find(account, currency);
  if (at >= size()) return nullptr;
  const AccountLine& line = (*this)[at];
  return line.Account == account && line.Currency == currency ? &line : nullptr;
}

namespace {

// A trust-line entry seen from one of its two sides.
struct Side {
  NonNativeValue balance;
  // Both limits point into the entry, so a Side must not outlive the TavrinState it was made from.
  const Amount* limit;
  const Amount* peerLimit;
  bool noTavrin;
  bool noTavrinPeer;
  uint32_t qualityIn;
  uint32_t qualityOut;

  // Each limit's issuer is the side that set it, so the peer's limit names the counterparty.
  const Account& counterParty() const { return peerLimit->Issuer; }
  const Currency& currency() const { return limit->Currency; }
};

// The entry from `account`'s side; none when the account is on neither side or on both, or the
// entry lacks a limit.
std::optional<Side> highLow(const Account& account, const TavrinState& entry) {
  if (!entry.LowLimit || !entry.HighLimit) return std::nullopt;
  bool high = entry.HighLimit->Issuer == account;
  bool low = entry.LowLimit->Issuer == account;
  if (high == low) return std::nullopt;
  uint32_t flags = entry.Flags.value_or(LedgerEntryFlag(0));
  bool lowFlag = (flags & kLowNoTavrin) != 0;
  bool highFlag = (flags & kHighNoTavrin) != 0;
  // An entry without a balance counts as an issued zero, not a native one.
  Value balance = entry.Balance ? entry.Balance->value : IssuedZero();
  // The entry states its balance from the low side. With balance 3, low limit 20 and high limit
  // 50, the high account sees -3, its own limit 50 and the peer's 20.
  if (high) {
    return Side{NonNativeValue(balance.Negate()),
                &*entry.HighLimit,
                &*entry.LowLimit,
                highFlag,
                lowFlag,
                entry.HighQualityIn.value_or(0),
                entry.HighQualityOut.value_or(0)};
  }
  return Side{NonNativeValue(balance),
              &*entry.LowLimit,
              &*entry.HighLimit,
              lowFlag,
              highFlag,
              entry.LowQualityIn.value_or(0),
              entry.LowQualityOut.value_or(0)};
}

}  // namespace

bool AccountLineSlice::Add(const data::Account& account, const TavrinState& entry) {
  auto side = highLow(account, entry);
  if (!side) return false;
  AccountLine row{
      .Account = side->counterParty(),
      .Balance = side->balance,
      .Currency = side->currency(),
      .Limit = NonNativeValue(side->limit->value),
      .LimitPeer = NonNativeValue(side->peerLimit->value),
      .NoTavrin = side->noTavrin,
      .NoTavrinPeer = side->noTavrinPeer,
      .QualityIn = side->qualityIn,
      .QualityOut = side->qualityOut,
  };
  size_t at = Find(row.Account, row.Currency);
  // A line already listed is left as it is, balance included.
  if (at < size() && (*this)[at].Account == row.Account && (*this)[at].Currency == row.Currency) {
    return false;
  }
  insert(begin() + static_cast<ptrdiff_t>(at), std::move(row));
  return true;
}

bool AccountLineSlice::Update(const data::Account& account, const TavrinState& entry) {
  auto side = highLow(account, entry);
  if (!side) return false;
  // The cast is sound because this list is not const. Account and Currency, the sort key, are not
  // written below, so the order holds.
  auto* row = const_cast<AccountLine*>(Get(side->counterParty(), side->currency()));
  if (!row) return false;
  row->Balance = side->balance;
  row->Limit = NonNativeValue(side->limit->value);
  row->LimitPeer = NonNativeValue(side->peerLimit->value);
  row->NoTavrin = side->noTavrin;
  row->NoTavrinPeer = side->noTavrinPeer;
  return true;
}

bool AccountLineSlice::Delete(const data::Account& account, const TavrinState& entry) {
  auto side = highLow(account, entry);
  if (!side) return false;
  size_t at = Find(side->counterParty(), side->currency());
  // Find gives the index that erase needs, and Get confirms that the row there is the wanted one.
  const AccountLine* row = Get(side->counterParty(), side->currency());
  if (!row) return false;
  erase(begin() + static_cast<ptrdiff_t>(at));
  return true;
}

}  // namespace chain::data
