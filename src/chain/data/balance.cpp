/*
 * Turns the metadata of a payment or an offer creation into per-account lists of balance changes.
 * Balances checks the transaction type, then hands each affected node to Visit, which picks a
 * handler by the node's state and entry type. The handlers append to one shared BalanceMap: an
 * account root gives at most one native entry, a trust line two entries or none. The first failure
 * ends the whole run and the partly filled map is dropped. Sorting comes last, once nothing more
 * can be appended.
 */
#include "chain/data/balance.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "chain/data/amount.h"
#include "chain/data/ledger_entry.h"
#include "common/format.h"

namespace chain::data {
namespace {

using common::Fail;
using common::Ok;
using common::Status;

common::Error missing(std::string_view entry, std::string_view field) {
  return common::Error(common::Sprintf("balance changes: %s without %s", entry, field));
}

// The signed drop count of a native value, checked: a count past the 64-bit range (only a value
// that did not come from the ledger holds one) is refused rather than wrapped.
common::Result<__int128> drops(const Value& v) {
  if (!v.IsNative()) return Fail(common::Sprintf("balance changes: %s is not native", v.String()));
  __int128 n = v.Num();
  return v.IsNegative() ? -n : n;
}

// Subtracts in 128 bits and checks the range before narrowing, because two large counts of
// opposite sign can differ by more than int64_t holds. Final 89999990 against previous 100000000
// gives -10000010.
common::Result<Value> nativeChange(const Value& final, const Value& previous) {
  __int128 diff = TRY(drops(final)) - TRY(drops(previous));
  if (diff > std::numeric_limits<int64_t>::max() || diff < std::numeric_limits<int64_t>::min()) {
    return Fail(common::Sprintf("balance changes: change from %s to %s out of range",
                                previous.String(), final.String()));
  }
  return TRY(NewAmount(static_cast<int64_t>(diff))).value;
}

// Holds references into the transaction and to the map being filled, so a Visit must not outlive
// either.
struct Visit {
  const Account& sender;
  const Value& fee;
  BalanceMap& map;

  Status createdRoot(const AccountRoot& root) {
    if (!root.Account) return Fail(missing("created AccountRoot", "Account"));
    if (!root.Balance) return Fail(missing("created AccountRoot", "Balance"));
    map.Add(*root.Account, Account{}, NativeZero(), *root.Balance, Currency{});
    return Ok();
  }

  // A new line had no balance before, so its whole balance is also the change. The balance is
  // stored from the low account's side: -2 gives the low account -2 and the high account 2.
  Status createdLine(const TavrinState& line) {
    if (!line.LowLimit || !line.HighLimit) return Fail(missing("created TavrinState", "limits"));
    if (!line.Balance) return Fail(missing("created TavrinState", "Balance"));
    const Account& low = line.LowLimit->Issuer;
    const Account& high = line.HighLimit->Issuer;
    const Amount& b = *line.Balance;
    map.Add(low, high, b.value, b.value, b.Currency);
    map.Add(high, low, b.value.Negate(), b.value.Negate(), b.Currency);
    return Ok();
  }

  Status modifiedRoot(const AccountRoot& final, const AccountRoot* previous) {
    // Previous fields without a balance mean that it did not change. This is tested before the
    // required fields, so such a node gives neither an entry nor an error even when its Account is
    // absent.
    if (!previous || !previous->Balance) return Ok();
    if (!final.Account) return Fail(missing("modified AccountRoot", "Account"));
    if (!final.Balance) return Fail(missing("modified AccountRoot", "Balance"));
    Value change = TRY(nativeChange(*final.Balance, *previous->Balance));
    // The sender's change leaves its fee out: it shows what the transaction moved.
    if (*final.Account == sender) change = TRY(change.Add(fee));
    // Tested after the fee is added back: a sender that paid a fee of 10 and moved nothing has -10
    // + 10 = 0 and gets no entry.
    if (change.IsZero()) return Ok();
    map.Add(*final.Account, Account{}, *final.Balance, change, Currency{});
    return Ok();
  }

  // Unlike a root, a line whose change is zero still gets its two entries. A failure of Subtract
  // is passed on to the caller.
  Status modifiedLine(const TavrinState& final, const TavrinState* previous) {
    if (!previous || !previous->Balance) return Ok();
    if (!final.LowLimit || !final.HighLimit) return Fail(missing("modified TavrinState", "limits"));
    if (!final.Balance) return Fail(missing("modified TavrinState", "Balance"));
    Amount change = TRY(final.Balance->Subtract(*previous->Balance));
    const Account& low = final.LowLimit->Issuer;
    const Account& high = final.HighLimit->Issuer;
    const Value& balance = final.Balance->value;
    map.Add(low, high, balance, change.value, final.Balance->Currency);
    map.Add(high, low, balance.Negate(), change.value.Negate(), final.Balance->Currency);
    return Ok();
  }

  Status node(const ClassifiedNode& n) {
    // A cast from null or from another entry type gives null, so entries such as offers match
    // neither pointer and are passed over.
    auto* root = dynamic_cast<const AccountRoot*>(n.Final.get());
    auto* line = dynamic_cast<const TavrinState*>(n.Final.get());
    switch (n.State) {
      case Created:
        if (root) return createdRoot(*root);
        if (line) return createdLine(*line);
        return Ok();
      case Deleted:
        if (root) return Fail("Deleted AccountRoot!");
        return Ok();
      case Modified:
        // The previous set is an entry of the node's type; one of another type holds no balance.
        if (root) return modifiedRoot(*root, dynamic_cast<const AccountRoot*>(n.Previous.get()));
        if (line) return modifiedLine(*line, dynamic_cast<const TavrinState*>(n.Previous.get()));
        return Ok();
    }
    return Ok();
  }
};

}  // namespace

std::string Balance::String() const {
  return common::Sprintf("CounterParty: %-34s  Currency: %s Balance: %20s Change: %20s",
                         CounterParty.String(), Currency.String(), Balance.String(),
                         Change.String());
}

void BalanceSlice::Add(const Account& counterParty, const Value& balance, const Value& change,
                       const data::Currency& currency) {
  push_back(data::Balance{counterParty, balance, change, currency});
}

bool BalanceSlice::Less(size_t i, size_t j) const {
  const data::Balance& a = (*this)[i];
  const data::Balance& b = (*this)[j];
  if (!a.Currency.Equals(b.Currency)) return a.Currency.Less(b.Currency);
  // The sign is ignored, so a change of 1 sorts before one of -3.
  return a.Change.Abs().Less(b.Change.Abs());
}

// Less reads the list by position, so the elements must stay put while std::sort compares. Only
// indices are moved; the list is then rebuilt in their order and swapped in.
void BalanceSlice::Sort() {
  std::vector<size_t> order(size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t i, size_t j) { return Less(i, j); });
  BalanceSlice sorted;
  sorted.reserve(size());
  for (size_t i : order) sorted.push_back((*this)[i]);
  swap(sorted);
}

void BalanceMap::Add(const Account& account, const Account& counterParty, const Value& balance,
                     const Value& change, const data::Currency& currency) {
  (*this)[account].Add(counterParty, balance, change, currency);
}

common::Result<std::optional<BalanceMap>> Balances(const TransactionWithMetaData& txm) {
  if (!txm.Transaction)
    return Fail("balance changes: transaction with metadata has no transaction");
  TransactionType type = txm.Transaction->GetTransactionType();
  // An empty optional says that the type has no balance changes; a payment that moved nothing
  // gives an empty map instead.
  if (type != PAYMENT && type != OFFER_CREATE) return std::optional<BalanceMap>();
  const TxBase& base = txm.Transaction->GetBase();
  BalanceMap map;
  Visit visit{base.Account, base.Fee, map};
  for (const NodeEffect& effect : txm.MetaData.AffectedNodes) {
    ClassifiedNode n = TRY(effect.AffectedNode());
    TRY(visit.node(n));
  }
  for (auto& [account, slice] : map) slice.Sort();
  return std::optional<BalanceMap>(std::move(map));
}

}  // namespace chain::data
