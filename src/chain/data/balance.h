#pragma once
// Balance changes: for a payment or an offer creation that a ledger applied, how each account's
// balances moved, read from the transaction's metadata. Native balances come from account roots,
// issued balances from trust lines (both sides of a line get an entry, with opposite signs).
//
// Thread safety: plain values owned by their caller.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/data/account.h"
#include "chain/data/currency.h"
#include "chain/data/metadata.h"
#include "chain/data/value.h"
#include "common/error.h"

namespace chain::data {

// One balance of one account after the transaction.
struct Balance {
  Account CounterParty;  // the other side of the trust line; account zero for TVZ
  Value Balance;         // after the transaction
  Value Change;          // how much it moved
  data::Currency Currency;

  // "CounterParty: %-34s  Currency: %s Balance: %20s Change: %20s".
  std::string String() const;
};

struct BalanceSlice : std::vector<Balance> {
  using vector::vector;

  void Add(const Account& counterParty, const Value& balance, const Value& change,
           const data::Currency& currency);

  size_t Len() const { return size(); }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  // Different currencies by byte order (TVZ first); within one currency the smaller magnitude of
  // Change first.
  bool Less(size_t i, size_t j) const;
  // Ascending by Less; entries of equal currency and magnitude keep no particular order.
  void Sort();
};

// Each account's balance changes; iteration order is not defined.
struct BalanceMap : std::unordered_map<Account, BalanceSlice, FixedBytesHasher> {
  // Appends to the account's list, making it when the account has none yet.
  void Add(const Account& account, const Account& counterParty, const Value& balance,
           const Value& change, const data::Currency& currency);
};

// The balance changes of a Payment or an OfferCreate, each account's list sorted. Any other type
// has none: no map and no error. A deleted account root fails with "Deleted AccountRoot!"; a change
// that cannot be computed fails with the arithmetic's error. Nodes that lack the fields a change
// needs (an account, a balance, a limit) fail naming the field rather than guess.
common::Result<std::optional<BalanceMap>> Balances(const TransactionWithMetaData& txm);

}  // namespace chain::data
