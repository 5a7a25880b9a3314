/*
 * Checks the field dictionary in both directions: `encodings` goes from a code to a name,
 * `reverseEncodings` from a name to a code. Sampled pairs pin concrete values, and loops over the
 * whole table then check uniqueness and the way back from each name. A lookup that misses yields a
 * value, the empty name or the pair {0, 0}, and not an error. The last tests fix the numeric order
 * of codes and which fields count as signatures.
 */
#include "chain/data/fields.h"

#include <gtest/gtest.h>

#include <set>

namespace chain::data {
namespace {

TEST(Fields, DictionaryHasEveryEntryOnceWithUniqueNames) {
  EXPECT_EQ(encodings.size(), 137u);
  std::set<std::string_view> names;
  std::set<uint32_t> codes;
  // A set drops duplicates, so reaching the full entry count in both sets proves that no name and
  // no code occurs twice.
  for (const Encoding& e : encodings) {
    names.insert(e.name);
    codes.insert(e.code.Priority());
  }
  EXPECT_EQ(names.size(), 137u);
  EXPECT_EQ(codes.size(), 137u);
}

TEST(Fields, LooksUpBothWays) {
  struct Case {
    enc code;
    std::string_view name;
  };
  const Case cases[] = {
      {{1, 1}, "LedgerEntryType"},
      {{1, 2}, "TransactionType"},
      {{2, 37}, "QuorumHigh"},
      {{6, 8}, "Fee"},
      {{16, 3}, "TransactionResult"},
      {{5, 20}, "TicketID"},
      {{7, 15}, "Nickname"},
      {{8, 11}, "IssuerAccountID"},
      {{14, 1}, "EndOfObject"},
      {{15, 1}, "EndOfArray"},
      {{15, 13}, "CurrencyRates"},
      {{17, 4}, "TakerGetsIssuer"},
      {{18, 1}, "Paths"},
      {{19, 3}, "Amendments"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodings[c.code], c.name);
    EXPECT_EQ(reverseEncodings[c.name], c.code) << c.name;
  }
  for (const Encoding& e : encodings) EXPECT_EQ(reverseEncodings[e.name], e.code) << e.name;
}

TEST(Fields, UnknownNamesAndCodesGiveTheZeroPairAndTheEmptyName) {
  EXPECT_EQ(reverseEncodings["Digest"], (enc{0, 0}));
  EXPECT_EQ(reverseEncodings[""], (enc{0, 0}));
  EXPECT_EQ(reverseEncodings["fee"], (enc{0, 0}));  // names are case-sensitive
  EXPECT_EQ(encodings[(enc{2, 1})], "");            // code 1 of type 2 is not used
  EXPECT_EQ(encodings[(enc{9, 1})], "");
  EXPECT_EQ(encodings[(enc{0, 0})], "");
  EXPECT_EQ(encodings[(enc{255, 255})], "");
}

TEST(Fields, PriorityOrdersByTypeThenField) {
  // The type sits above the low 16 bits: {2, 27} gives 131072 + 27 = 131099.
  EXPECT_EQ((enc{2, 27}).Priority(), 2u * 65536 + 27);
  // A high field number can't outrank the type: 65536 + 200 = 65736 is below 131072 + 1 = 131073.
  EXPECT_LT((enc{1, 200}).Priority(), (enc{2, 1}).Priority());
  EXPECT_LT((enc{8, 1}).Priority(), (enc{8, 3}).Priority());
}

TEST(Fields, SigningFieldsAreTheFourSignatureNames) {
  std::set<std::string_view> signing;
  for (const Encoding& e : encodings)
    if (e.code.SigningField()) signing.insert(e.name);
  // Comparing whole sets catches an extra signing field as well as a lost one.
  EXPECT_EQ(signing, (std::set<std::string_view>{"TxnSignature", "Signature", "TxnSignatures",
                                                 "Signatures"}));
  EXPECT_TRUE((enc{7, 4}).SigningField());
  EXPECT_TRUE((enc{7, 6}).SigningField());
  EXPECT_FALSE((enc{7, 3}).SigningField());  // SigningPubKey stays in the signing form
}

}  // namespace
}  // namespace chain::data
