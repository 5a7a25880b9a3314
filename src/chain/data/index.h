#pragma once
// State-tree keys. Every ledger entry lives in the state tree under a 32-byte key, its ledger
// index: SHA-512 half over a 2-byte namespace and the values that identify the entry. An entry's
// hash covers its index, so these rules are part of the ledger's format.
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>

#include "chain/data/account.h"
#include "chain/data/currency.h"
#include "chain/data/hash.h"

namespace chain::data {

// The namespace codes in use: the high byte 0, the low byte a letter. DO NOT CHANGE.
enum LedgerNamespace : uint16_t {
  NS_ACCOUNT = 'a',
  NS_OFFER = 'o',
  NS_TAVRIN_STATE = 'r',
  NS_DIRECTORY_NODE = 'd',
  NS_SKIP_LIST = 's',
  NS_FEE = 'e',
  NS_AMENDMENT = 'f',
};

// A page or node number; an absent number is distinct from 0.
using NodeIndex = uint64_t;

// The number one higher; absent for an absent number or the highest number.
std::optional<NodeIndex> Next(std::optional<NodeIndex> index);
// The number one lower; absent for an absent number or 0.
std::optional<NodeIndex> Previous(std::optional<NodeIndex> index);

Hash256 GetAccountRootIndex(const Account& account);
Hash256 GetOfferIndex(const Account& account, uint32_t sequence);
// The lower account (by unsigned byte order) comes first, so either order gives the same key.
Hash256 GetTavrinStateIndex(const Account& a, const Account& b, const Currency& currency);
// The root page (no page number) is keyed by the root index itself.
Hash256 GetDirectoryNodeIndex(const Hash256& root, std::optional<NodeIndex> page);
Hash256 GetLedgerHashIndex();
Hash256 GetFeeSettingsIndex();
Hash256 GetAmendmentsIndex();

}  // namespace chain::data
