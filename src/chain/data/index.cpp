/*
 * Derives state-tree keys by hashing a namespace and then the identifying values, and steps page
 * numbers without wrapping. The order and width of the hashed values determine the key, so
 * changing either one moves entries to other keys.
 */
#include "chain/data/index.h"

#include <limits>

#include "chain/data/hashing.h"

namespace chain::data {

std::optional<NodeIndex> Next(std::optional<NodeIndex> index) {
  if (!index || *index == std::numeric_limits<NodeIndex>::max()) return std::nullopt;
  return *index + 1;
}

std::optional<NodeIndex> Previous(std::optional<NodeIndex> index) {
  if (!index || *index == 0) return std::nullopt;
  return *index - 1;
}

Hash256 GetAccountRootIndex(const Account& account) {
  // The hasher takes unsigned integers, not enums; the conversion also fixes the namespace at two
  // bytes.
  return hashValues(uint16_t{NS_ACCOUNT}, account);
}

Hash256 GetOfferIndex(const Account& account, uint32_t sequence) {
  return hashValues(uint16_t{NS_OFFER}, account, sequence);
}

Hash256 GetTavrinStateIndex(const Account& a, const Account& b, const Currency& currency) {
  // Both lines use the same comparison, so equal accounts still fill both places.
  const Account& low = a.Compare(b) <= 0 ? a : b;
  const Account& high = a.Compare(b) <= 0 ? b : a;
  return hashValues(uint16_t{NS_TAVRIN_STATE}, low, high, currency);
}

Hash256 GetDirectoryNodeIndex(const Hash256& root, std::optional<NodeIndex> page) {
  // Page 0 is a present number and gets hashed; only an absent one returns the root.
  if (!page) return root;
  return hashValues(uint16_t{NS_DIRECTORY_NODE}, root, uint64_t{*page});
}

Hash256 GetLedgerHashIndex() {
  return hashValues(uint16_t{NS_SKIP_LIST});
}
Hash256 GetFeeSettingsIndex() {
  return hashValues(uint16_t{NS_FEE});
}
Hash256 GetAmendmentsIndex() {
  return hashValues(uint16_t{NS_AMENDMENT});
}

}  // namespace chain::data
