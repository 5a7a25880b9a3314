#pragma once
// Every record type in one place: the lists of the 18 transaction records and the 12 ledger-entry
// records, the dispatch from an interface to the concrete record (so that a codec can walk the
// record's description, record.h), and the factories that make an empty record from a type code.
//
// Thread safety: the factories are constant tables; they may be used from any thread.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeinfo>

#include "chain/data/ledger_entry.h"
#include "chain/data/transaction.h"
#include "chain/data/types.h"

namespace chain::data {

template <class... Rs>
struct TypeList {};

using TransactionRecords =
    TypeList<Payment, EscrowCreate, EscrowFinish, AccountSet, EscrowCancel, SetRegularKey,
             OfferCreate, OfferCancel, SignerListSet, PaymentChannelCreate, PaymentChannelFund,
             PaymentChannelClaim, CheckCreate, CheckCash, CheckCancel, TrustSet, Amendment, SetFee>;

using LedgerEntryRecords =
    TypeList<SignerList, Ticket, AccountRoot, Check, Directory, Amendments, LedgerHashes, Offer,
             TavrinState, FeeSettings, Escrow, PayChannel>;

namespace detail {

template <class T, class R>
using Like = std::conditional_t<std::is_const_v<T>, const R, R>;

// Calls f with `held` cast to the record of the list whose type it is. Requires: it is one.
template <class T, class F, class First, class... Rest>
decltype(auto) visitAs(T& held, F&& f, TypeList<First, Rest...>) {
  using Result = std::invoke_result_t<F&, Like<T, First>&>;
  const std::type_info& dynamic = typeid(held);
  if constexpr (std::is_void_v<Result>) {
    bool found = (dynamic == typeid(First) && (f(static_cast<Like<T, First>&>(held)), true)) ||
                 (... || (dynamic == typeid(Rest) && (f(static_cast<Like<T, Rest>&>(held)), true)));
    if (!found) std::abort();
  } else {
    std::optional<Result> result;
    bool found = (dynamic == typeid(First) &&
                  (result.emplace(f(static_cast<Like<T, First>&>(held))), true)) ||
                 (... || (dynamic == typeid(Rest) &&
                          (result.emplace(f(static_cast<Like<T, Rest>&>(held))), true)));
    if (!found) std::abort();
    return Result(*std::move(result));
  }
}

}  // namespace detail

// Calls f with `tx` as its concrete record (Payment&, OfferCreate&, ...; const when `tx` is) and
// returns what f returns; f must return the same type for every record. Every Transaction is one
// of TransactionRecords (the records are final and nothing else derives from TxBase).
template <class T, class F>
requires std::is_base_of_v<Transaction, std::remove_const_t<T>>
decltype(auto) VisitRecord(T& tx, F&& f) {
  return detail::visitAs(static_cast<detail::Like<T, Transaction>&>(tx), std::forward<F>(f),
                         TransactionRecords{});
}

// The same for a ledger entry, over LedgerEntryRecords: f is called with AccountRoot&, Offer&, ...
template <class T, class F>
requires std::is_base_of_v<LedgerEntry, std::remove_const_t<T>>
decltype(auto) VisitRecord(T& entry, F&& f) {
  return detail::visitAs(static_cast<detail::Like<T, LedgerEntry>&>(entry), std::forward<F>(f),
                         LedgerEntryRecords{});
}

// `TxFactory` and `LedgerEntryFactory`: slot `code` holds a constructor of a new empty record of
// that type (its type field set, every optional field absent); the slots of unnamed codes are
// null. Codes beyond the tables have no slot: use NewTransaction and NewLedgerEntry, which give
// null for any code without a record.
using TxConstructor = std::unique_ptr<Transaction> (*)();
using LedgerEntryConstructor = std::unique_ptr<LedgerEntry> (*)();
extern const std::array<TxConstructor, 102> TxFactory;
extern const std::array<LedgerEntryConstructor, 121> LedgerEntryFactory;

std::unique_ptr<Transaction> NewTransaction(TransactionType type);
std::unique_ptr<LedgerEntry> NewLedgerEntry(LedgerEntryType type);

}  // namespace chain::data
