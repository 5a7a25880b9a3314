/*
 * Checks the state-tree keys against byte strings assembled by hand. Each test writes out the
 * exact input, with the namespace, the identifying values and big-endian numbers, and passes it to
 * expected(), which hashes it through the crypto function directly and not through hashValues. An
 * error in how values are ordered or widened therefore can't cancel itself out. The page number
 * helpers are tested at both ends of their range.
 */
#include "chain/data/index.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "chain/crypto/digest.h"
#include "common/bytes.h"

namespace chain::data {
namespace {

using common::Bytes;

// Works for any type with a `bytes` array. A first byte that differs from the rest makes reversed
// bytes visible.
template <typename T>
T filled(uint8_t first, uint8_t rest) {
  T v;
  v.bytes.fill(rest);
  v.bytes[0] = first;
  return v;
}

// The key is SHA-512 half over exactly these bytes.
Hash256 expected(const Bytes& hashed) {
  Hash256 h;
  h.bytes = crypto::Sha512Half(hashed);
  return h;
}

void append(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

TEST(StateTreeKey, AccountRootHashesNamespaceAndAccount) {
  Account a = filled<Account>(0x11, 0x22);
  // 0x61 is the letter 'a', the account namespace, after a zero high byte.
  Bytes hashed{0x00, 0x61};
  append(hashed, a.bytes);
  // Two namespace bytes and 20 account bytes.
  ASSERT_EQ(hashed.size(), 22u);
  EXPECT_EQ(GetAccountRootIndex(a), expected(hashed));
}

TEST(StateTreeKey, OfferAddsTheSequenceBigEndian) {
  Account a = filled<Account>(0x01, 0x02);
  Bytes hashed{0x00, 'o'};
  append(hashed, a.bytes);
  append(hashed, Bytes{0x01, 0x02, 0x03, 0x04});
  EXPECT_EQ(GetOfferIndex(a, 0x01020304), expected(hashed));
}

TEST(StateTreeKey, TrustLineOrdersItsAccounts) {
  Account low = filled<Account>(0x01, 0xFF);
  Account high = filled<Account>(0x80, 0x00);  // above low only as unsigned bytes
  Currency usd = filled<Currency>(0x00, 0x00);
  usd.bytes[12] = 'U';
  usd.bytes[13] = 'S';
  usd.bytes[14] = 'D';
  Bytes hashed{0x00, 'r'};
  append(hashed, low.bytes);
  append(hashed, high.bytes);
  append(hashed, usd.bytes);
  EXPECT_EQ(GetTavrinStateIndex(low, high, usd), expected(hashed));
  EXPECT_EQ(GetTavrinStateIndex(high, low, usd), expected(hashed));
  // Guards against a key that ignores one of the two accounts.
  EXPECT_NE(GetTavrinStateIndex(low, low, usd), expected(hashed));
}

TEST(StateTreeKey, DirectoryPages) {
  Hash256 root = filled<Hash256>(0xAB, 0xCD);
  EXPECT_EQ(GetDirectoryNodeIndex(root, std::nullopt), root);
  Bytes hashed{0x00, 'd'};
  append(hashed, root.bytes);
  // The page is hashed as eight bytes even when its value is small.
  append(hashed, Bytes{0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(GetDirectoryNodeIndex(root, 1), expected(hashed));
  EXPECT_NE(GetDirectoryNodeIndex(root, 0), root) << "page 0 is not the root page";
}

TEST(StateTreeKey, SingletonsHashTheirNamespaceAlone) {
  // With no identifying value, the hashed input is just the two namespace bytes, so each of these
  // keys is a constant.
  EXPECT_EQ(GetLedgerHashIndex(), expected({0x00, 's'}));
  EXPECT_EQ(GetFeeSettingsIndex(), expected({0x00, 'e'}));
  EXPECT_EQ(GetAmendmentsIndex(), expected({0x00, 'f'}));
}

TEST(NodeIndex, NextAndPreviousStopAtTheEnds) {
  constexpr NodeIndex kMax = std::numeric_limits<NodeIndex>::max();
  EXPECT_EQ(Next(41), std::optional<NodeIndex>(42));
  // The highest number has no successor; wrapping to 0 would name an existing page number.
  EXPECT_EQ(Next(kMax), std::nullopt);
  EXPECT_EQ(Next(std::nullopt), std::nullopt);
  EXPECT_EQ(Next(0), std::optional<NodeIndex>(1));
  EXPECT_EQ(Previous(42), std::optional<NodeIndex>(41));
  EXPECT_EQ(Previous(0), std::nullopt);
  EXPECT_EQ(Previous(std::nullopt), std::nullopt);
  EXPECT_EQ(Previous(kMax), std::optional<NodeIndex>(kMax - 1));
}

}  // namespace
}  // namespace chain::data
