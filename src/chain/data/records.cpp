/*
 * Builds the two tables that turn a type code into a new empty record, and the lookups that guard
 * them.
 */
#include "chain/data/records.h"

namespace chain::data {
namespace {

template <class R, class Interface>
std::unique_ptr<Interface> construct() {
  return std::make_unique<R>();
}

template <class Interface, size_t N, class... Rs>
constexpr std::array<std::unique_ptr<Interface> (*)(), N> makeFactory(TypeList<Rs...>) {
  // The braces set each slot to null, so codes that no record claims stay null.
  std::array<std::unique_ptr<Interface> (*)(), N> slots{};
  ((slots[Rs::kType] = &construct<Rs, Interface>), ...);
  return slots;
}

}  // namespace

const std::array<TxConstructor, 102> TxFactory =
    makeFactory<Transaction, 102>(TransactionRecords{});
const std::array<LedgerEntryConstructor, 121> LedgerEntryFactory =
    makeFactory<LedgerEntry, 121>(LedgerEntryRecords{});

std::unique_ptr<Transaction> NewTransaction(TransactionType type) {
  // The range test must come first: code 102 has no slot to read, while code 6 has a null one.
  if (type >= TxFactory.size() || !TxFactory[type]) return nullptr;
  return TxFactory[type]();
}

// Ownership passes to the caller; null means no record has this code.
std::unique_ptr<LedgerEntry> NewLedgerEntry(LedgerEntryType type) {
  if (type >= LedgerEntryFactory.size() || !LedgerEntryFactory[type]) return nullptr;
  return LedgerEntryFactory[type]();
}

}  // namespace chain::data
