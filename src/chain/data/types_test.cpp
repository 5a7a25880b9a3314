/*
 * Checks the vocabulary tables and the functions that read them, mostly with rows of input and
 * expected output. For the type names, a second loop walks the whole table and looks each name up
 * again, so types without a row are covered too. The remaining tests fix the layout of the
 * hashable list, the prefix bytes, the flag text and the bitwise rule behind Explain.
 */
#include "chain/data/types.h"

#include <gtest/gtest.h>

namespace chain::data {
namespace {

using Names = std::vector<std::string_view>;

TEST(Types, TransactionTypeNames) {
  struct Case {
    int code;
    std::string_view name;
  };
  // The rows sit at the edges of the gaps (6, 9 to 11, 19, 21, 99), just past the table (102) and
  // at the largest 16-bit code.
  const Case cases[] = {
      {0, "Payment"},
      {1, "EscrowCreate"},
      {5, "SetRegularKey"},
      {6, ""},
      {7, "OfferCreate"},
      {9, ""},
      {10, ""},
      {11, ""},
      {12, "SignerListSet"},
      {13, "PaymentChannelCreate"},
      {19, ""},
      {20, "TrustSet"},
      {21, ""},
      {99, ""},
      {100, "EnableAmendment"},
      {101, "SetFee"},
      {102, ""},
      {65535, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(String(TransactionType(c.code)), c.name) << c.code;
  size_t named = 0;
  for (size_t code = 0; code < txNames.size(); ++code) {
    if (txNames[code].empty()) continue;
    ++named;
    // The round trip also catches two codes sharing one name, since the search would return the
    // first code for both.
    EXPECT_EQ(txTypes[txNames[code]], TransactionType(code));
  }
  // Without the count, a table that had lost names would still pass the loop.
  EXPECT_EQ(named, 18u);
  EXPECT_EQ(txTypes["Amendment"], std::nullopt);  // the record's name, not the type's
  // Lookup is case-sensitive.
  EXPECT_EQ(txTypes["payment"], std::nullopt);
}

TEST(Types, LedgerEntryTypeNames) {
  struct Case {
    int code;
    std::string_view name;
  };
  // 'b' is a gap between named letters, and 121 is the first code past the table, because the
  // highest letter, 'x', is 120.
  const Case cases[] = {{'S', "SignerList"},
                        {'T', "Ticket"},
                        {'a', "AccountRoot"},
                        {'c', "Check"},
                        {'d', "DirectoryNode"},
                        {'f', "Amendments"},
                        {'h', "LedgerHashes"},
                        {'o', "Offer"},
                        {'r', "TavrinState"},
                        {'s', "FeeSettings"},
                        {'u', "Escrow"},
                        {'x', "PayChannel"},
                        {0, ""},
                        {'b', ""},
                        {120 + 1, ""},
                        {9999, ""}};
  for (const auto& c : cases) EXPECT_EQ(String(LedgerEntryType(c.code)), c.name) << c.code;
  size_t named = 0;
  for (size_t code = 0; code < ledgerEntryNames.size(); ++code) {
    if (ledgerEntryNames[code].empty()) continue;
    ++named;
    EXPECT_EQ(ledgerEntryTypes[ledgerEntryNames[code]], LedgerEntryType(code));
  }
  EXPECT_EQ(named, 12u);
  // The type is named "DirectoryNode"; part of a name does not match.
  EXPECT_EQ(ledgerEntryTypes["Directory"], std::nullopt);
}

TEST(Types, NodeTypesAndHashableTypes) {
  EXPECT_EQ(String(NT_UNKNOWN), "Unknown");
  EXPECT_EQ(String(NT_ACCOUNT_NODE), "Account Node");
  EXPECT_EQ(String(NT_TRANSACTION_NODE), "Transaction Node");
  // The five node types use 0 to 4, so 5 is the first number outside the table.
  EXPECT_EQ(String(NodeType(5)), "");
  EXPECT_EQ(HashableTypes.front(), "Transaction Node");
  EXPECT_EQ(HashableTypes[1], "Payment");
  // The positions follow from the counts: 18 transaction names fill 1 to 18, "Account Node" takes
  // 19, and the 12 entry names fill 20 to 31.
  EXPECT_EQ(HashableTypes[18], "SetFee");
  EXPECT_EQ(HashableTypes[19], "Account Node");
  EXPECT_EQ(HashableTypes[20], "SignerList");
  EXPECT_EQ(HashableTypes.back(), "PayChannel");
  // A slot left over by an array larger than its names would show up here as empty text.
  for (auto name : HashableTypes) EXPECT_FALSE(name.empty());
}

TEST(Types, HashPrefixesAreThreeLettersAndAZero) {
  struct Case {
    HashPrefix prefix;
    std::string_view letters;
  };
  const Case cases[] = {
      {HP_TRANSACTION_ID, "TXN"}, {HP_TRANSACTION_NODE, "SND"}, {HP_LEAF_NODE, "MLN"},
      {HP_INNER_NODE, "MIN"},     {HP_LEDGER_MASTER, "LWR"},    {HP_TRANSACTION_SIGN, "STX"},
      {HP_VALIDATION, "VAL"},     {HP_PROPOSAL, "PRP"},         {HP_MESSAGE, "SSM"}};
  for (const auto& c : cases) {
    // Appending the zero character makes the expected text four long; std::string compares it like
    // any other character.
    EXPECT_EQ(String(c.prefix), std::string(c.letters) + '\0');
    auto b = Bytes(c.prefix);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 3), c.letters);
    EXPECT_EQ(b[3], 0);
  }
  EXPECT_EQ(Bytes(HP_TRANSACTION_ID), (std::array<uint8_t, 4>{0x54, 0x58, 0x4E, 0x00}));
}

TEST(Types, FlagTextIsEightHexDigits) {
  EXPECT_EQ(String(TxPartialPayment), "00020000");
  // The overloaded | keeps the result a TransactionFlag, which is what selects the matching String
  // overload.
  EXPECT_EQ(String(TxCanonicalSignature | TxPartialPayment), "80020000");
  EXPECT_EQ(String(LedgerEntryFlag(0)), "00000000");
  EXPECT_EQ(String(LsHighFreeze), "00800000");
}

TEST(Types, ExplainNamesTheFlagsSharingABitInTableOrder) {
  struct Case {
    TransactionType type;
    uint32_t flags;
    Names names;
  };
  // For AccountSet, 0x00000003 shares a bit with 1, 2, 3, 6 and 7 but not with 4, so
  // SetDisableMaster is the only small number left out. With 0x00000001 only the odd values 1, 3
  // and 7 remain.
  const Case cases[] = {
      {PAYMENT, 0x80020000, {"CanonicalSignature", "PartialPayment"}},
      {PAYMENT, 0x000F0000, {"NoDirectTavrin", "PartialPayment", "LimitQuality", "Circle"}},
      {PAYMENT, 0, {}},
      {ACCOUNT_SET,
       0x00000003,
       {"SetRequireDest", "SetRequireAuth", "SetDisallowTVZ", "NoFreeze", "GlobalFreeze"}},
      {ACCOUNT_SET, 0x00000001, {"SetRequireDest", "SetDisallowTVZ", "GlobalFreeze"}},
      {ACCOUNT_SET, 0x00300000, {"DisallowTVZ", "AllowTVZ"}},
      {OFFER_CREATE, 0x00080000, {"Sell"}},
      {TRUST_SET, 0x80200000, {"CanonicalSignature", "ClearFreeze"}},
      {OFFER_CANCEL, 0x800F0000, {"CanonicalSignature"}},  // a type without a list
      {TransactionType(77), 0x00010000, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Explain(TransactionFlag(c.flags), c.type), c.names) << c.type << " " << c.flags;

  EXPECT_EQ(Explain(LsLowAuth | LsHighFreeze, TAVRIN_STATE), (Names{"LowAuth", "HighFreeze"}));
  // The same word names Sell for an offer and RequireDestTag for an account root, and its top bit
  // adds nothing for ledger entries.
  EXPECT_EQ(Explain(LedgerEntryFlag(0x80020000), OFFER), (Names{"Sell"}));
  EXPECT_EQ(Explain(LedgerEntryFlag(0x80020000), ACCOUNT_ROOT), (Names{"RequireDestTag"}));
  // Even with every bit set, a type without a flag list gives no names.
  EXPECT_EQ(Explain(LedgerEntryFlag(0xFFFFFFFF), CHECK), (Names{}));
}

}  // namespace
}  // namespace chain::data
