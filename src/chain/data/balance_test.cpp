/*
 * Checks Balances from end to end: each test builds a transaction and its metadata nodes as JSON
 * text, passes them through ReadThroughCodecs and compares the resulting map with expected
 * entries. The helpers at the top write the JSON for payments, account roots and USD trust lines,
 * and expectEntries compares one account's list in order. The cases cover the fee, nodes that give
 * no entry, other transaction types, failures, created nodes, sorting and the printed text.
 */
#include "chain/data/balance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/data/view_fixture.h"
#include "common/format.h"

namespace chain::data {
namespace {

using common::Sprintf;
using testing::AccountOf;
using testing::IssuedJson;
using testing::NodeJson;
using testing::ReadThroughCodecs;
using testing::RootFields;
using testing::TxJson;

// The tests pass A as the low account of every trust line, so A's entries carry the line's balance
// as stored and the other account's carry it negated.
const Account A = AccountOf(0x11), B = AccountOf(0x22), C = AccountOf(0x33);

// The result is dereferenced without a check, so these value helpers are for literals known to be
// valid.
Value drops(int64_t n) {
  return NewAmount(n)->value;
}

Value issued(std::string_view text) {
  return *NewValue(text, false);
}

Currency currency(std::string_view code) {
  return *NewCurrency(code);
}

// The amount and destination are fixed because Balances does not read them: it takes only the
// type, sender and fee from the transaction. The same payment therefore serves tests whose nodes
// are trust lines or roots with other amounts.
std::string payment(const Account& from, std::string_view fee) {
  return TxJson("Payment", from, fee,
                Sprintf(R"(,"Amount":"10000000","Destination":"%s")", B.String()));
}

// The balance before comes first here and the one after second, the reverse of the order that line
// takes.
std::string modifiedRoot(const Account& account, std::string_view before, std::string_view after) {
  return NodeJson("ModifiedNode", "AccountRoot",
                  Sprintf(R"("FinalFields":%s,"PreviousFields":{"Balance":"%s"})",
                          RootFields(account, after), before));
}

// A trust line between low and high in USD; the balance is held from the low side.
std::string line(std::string_view kind, const Account& low, const Account& high,
                 std::string_view balance, std::string_view previous = {}) {
  // The currency of the balance is what ends up in the entries; the two accounts come from the
  // issuers of the limits, so the balance itself is given an empty issuer.
  std::string fields = Sprintf(R"({"Balance":%s,"Flags":0,"HighLimit":%s,"LowLimit":%s})",
                               IssuedJson(balance, "USD", {}), IssuedJson("100", "USD", high),
                               IssuedJson("100", "USD", low));
  // A created node carries its fields under NewFields, any other kind under FinalFields.
  std::string sets = kind == "CreatedNode" ? Sprintf(R"("NewFields":%s)", fields)
                                           : Sprintf(R"("FinalFields":%s)", fields);
  // Without a previous balance the PreviousFields set is left out altogether, as a created node
  // needs; a modified line built that way would give no entries.
  if (!previous.empty()) {
    sets += Sprintf(R"(,"PreviousFields":{"Balance":%s})", IssuedJson(previous, "USD", {}));
  }
  return NodeJson(kind, "TavrinState", sets);
}

// One expected row of an account's list, in the order of the arguments to BalanceSlice::Add.
struct Entry {
  Account counterParty;
  Value balance;
  Value change;
  Currency currency;
};

// Position matters, so this checks the sort order as well as the values. The size is asserted
// before the loop because the loop indexes got by want's positions. The assertions return from
// this helper only; the calling test goes on.
void expectEntries(const BalanceMap& map, const Account& account, const std::vector<Entry>& want) {
  auto it = map.find(account);
  ASSERT_NE(it, map.end()) << account.String();
  const BalanceSlice& got = it->second;
  ASSERT_EQ(got.size(), want.size()) << account.String();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].CounterParty, want[i].counterParty) << i;
    EXPECT_TRUE(got[i].Balance.Equals(want[i].balance))
        << i << ": " << got[i].Balance.String() << " want " << want[i].balance.String();
    // Compared on its own so that a native value and an issued one of the same number are told
    // apart whatever Equals makes of them.
    EXPECT_EQ(got[i].Balance.IsNative(), want[i].balance.IsNative()) << i;
    EXPECT_TRUE(got[i].Change.Equals(want[i].change))
        << i << ": " << got[i].Change.String() << " want " << want[i].change.String();
    EXPECT_EQ(got[i].Currency, want[i].currency) << i;
  }
}

// Unwraps both layers, the result and the optional map. On an error or a missing map it records a
// failure and returns an empty map, so a later expectEntries fails cleanly instead of reading
// through an empty optional.
BalanceMap balancesOf(const TransactionWithMetaData& txm) {
  auto got = Balances(txm);
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  if (!got || !*got) {
    ADD_FAILURE() << "no map";
    return {};
  }
  return **got;
}

// A native payment: the sender's change leaves the fee out; the receiver's is what arrived.
TEST(Balances, NativePaymentLeavesTheFeeOutOfTheSendersChange) {
  // A's root falls by 10000010; adding back the fee of 10 leaves -10000000, the mirror of what B
  // received.
  auto txm = ReadThroughCodecs(payment(A, "10"), modifiedRoot(A, "100000000", "89999990") + "," +
                                                     modifiedRoot(B, "50000000", "60000000"));
  BalanceMap map = balancesOf(txm);
  EXPECT_EQ(map.size(), 2u);
  expectEntries(map, A, {{Account{}, drops(89999990), drops(-10000000), Currency{}}});
  expectEntries(map, B, {{Account{}, drops(60000000), drops(10000000), Currency{}}});
}

// Nodes that give no entry: the sender's fee alone, a root without a previous balance, an offer.
TEST(Balances, NodesWithoutAMovedBalanceGiveNoEntry) {
  std::string offer =
      NodeJson("ModifiedNode", "Offer",
               Sprintf(R"("FinalFields":{"Account":"%s","TakerPays":"5","TakerGets":"5"},)"
                       R"("PreviousFields":{"TakerPays":"6","TakerGets":"6"})",
                       C.String()));
  std::string rootWithoutBalance =
      NodeJson("ModifiedNode", "AccountRoot",
               Sprintf(R"("FinalFields":%s,"PreviousFields":{"Sequence":7})", RootFields(B, "5")));
  // A's change is -10 + 10 = 0, so it is dropped. B's previous fields hold only a sequence, and
  // the offer is neither a root nor a line.
  auto txm = ReadThroughCodecs(payment(A, "10"), modifiedRoot(A, "100000000", "99999990") + "," +
                                                     rootWithoutBalance + "," + offer);
  BalanceMap map = balancesOf(txm);
  EXPECT_TRUE(map.empty()) << map.size();
}

// Only payments and offer creations have balance changes; others give no map and no error.
TEST(Balances, OtherTransactionTypesGiveNoMap) {
  std::string trustSet =
      TxJson("TrustSet", A, "10", Sprintf(R"(,"LimitAmount":%s)", IssuedJson("100", "USD", B)));
  // A's root did change by the fee, yet the type is checked before any node is looked at.
  auto txm = ReadThroughCodecs(trustSet, modifiedRoot(A, "100000000", "99999990"));
  auto got = Balances(txm);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->has_value());
}

// An empty error text means that any failure will do, since that message comes from the amount
// arithmetic and not from Balances.
TEST(Balances, FailuresStopTheWholeComputation) {
  struct Case {
    std::string_view what;
    std::string nodes;
    std::string_view error;
  };
  // Placed after a valid node for B, so an entry is already in the map when the failure comes; the
  // caller must still get the error and no partial map.
  std::string deletedRoot =
      NodeJson("DeletedNode", "AccountRoot", Sprintf(R"("FinalFields":%s)", RootFields(C, "0")));
  const Case cases[] = {
      {"a deleted account root, after a node that was read",
       modifiedRoot(B, "50000000", "60000000") + "," + deletedRoot, "Deleted AccountRoot!"},
      {"a trust-line balance that cannot be subtracted (native before, issued after)",
       NodeJson("ModifiedNode", "TavrinState",
                Sprintf(R"("FinalFields":{"Balance":%s,"HighLimit":%s,"LowLimit":%s},)"
                        R"("PreviousFields":{"Balance":"5"})",
                        IssuedJson("1", "USD", {}), IssuedJson("1", "USD", B),
                        IssuedJson("1", "USD", A))),
       ""},
  };
  for (const auto& c : cases) {
    auto txm = ReadThroughCodecs(payment(A, "10"), c.nodes);
    auto got = Balances(txm);
    ASSERT_FALSE(got.has_value()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Message(), c.error) << c.what;
    }
  }
}

// A payment through one trust line moves both sides, in opposite directions.
TEST(Balances, IssuedPaymentGivesOppositeEntriesOnBothSides) {
  // The line goes from 10 to 15: A, the low side, gets 15 and +5, and B gets -15 and -5. No root
  // is among the nodes, so the fee plays no part.
  auto txm = ReadThroughCodecs(payment(A, "10"), line("ModifiedNode", A, B, "15", "10"));
  BalanceMap map = balancesOf(txm);
  EXPECT_EQ(map.size(), 2u);
  expectEntries(map, A, {{B, issued("15"), issued("5"), currency("USD")}});
  expectEntries(map, B, {{A, issued("-15"), issued("-5"), currency("USD")}});
}

// Created nodes: a new account starts from zero; a new line's balance is all change.
TEST(Balances, CreatedRootsAndLinesStartFromZero) {
  std::string createdRoot = NodeJson("CreatedNode", "AccountRoot",
                                     Sprintf(R"("NewFields":%s)", RootFields(C, "25000000")));
  auto txm =
      ReadThroughCodecs(payment(A, "10"), createdRoot + "," + line("CreatedNode", A, B, "-2"));
  BalanceMap map = balancesOf(txm);
  EXPECT_EQ(map.size(), 3u);
  expectEntries(map, C, {{Account{}, NativeZero(), drops(25000000), Currency{}}});
  expectEntries(map, A, {{B, issued("-2"), issued("-2"), currency("USD")}});
  expectEntries(map, B, {{A, issued("2"), issued("2"), currency("USD")}});
}

// One account's list: TVZ first, then currencies by their bytes, then the smaller change first.
// A zero change on a trust line still gives its entries.
TEST(Balances, EachListIsSortedByCurrencyThenMagnitude) {
  // Takes the balance after before the one before, as line does.
  auto usdLine = [](const Account& high, std::string_view after, std::string_view before) {
    return line("ModifiedNode", A, high, after, before);
  };
  // Written out by hand because line builds USD lines only; its change is 1 - 8 = -7.
  std::string eurLine =
      NodeJson("ModifiedNode", "TavrinState",
               Sprintf(R"("FinalFields":{"Balance":%s,"HighLimit":%s,"LowLimit":%s},)"
                       R"("PreviousFields":{"Balance":%s})",
                       IssuedJson("1", "EUR", {}), IssuedJson("9", "EUR", C),
                       IssuedJson("9", "EUR", A), IssuedJson("8", "EUR", {})));
  std::string offerCreate =
      TxJson("OfferCreate", A, "12",
             Sprintf(R"(,"TakerPays":"1","TakerGets":%s)", IssuedJson("1", "USD", B)));
  // The nodes are given out of order on purpose. The USD changes have magnitudes 3, 1 and 0, all
  // different, so the expected order does not rest on how the unstable sort treats ties. The large
  // EUR change still comes before them, as currency is compared first.
  auto txm = ReadThroughCodecs(
      offerCreate, usdLine(B, "2", "5") + "," + usdLine(C, "4", "3") + "," + eurLine + "," +
                       modifiedRoot(A, "1000", "900") + "," + usdLine(AccountOf(0x44), "7", "7"));
  BalanceMap map = balancesOf(txm);
  expectEntries(map, A,
                {
                    {Account{}, drops(900), drops(-100 + 12), Currency{}},
                    {C, issued("1"), issued("-7"), currency("EUR")},
                    {AccountOf(0x44), issued("7"), issued("0"), currency("USD")},
                    {C, issued("4"), issued("1"), currency("USD")},
                    {B, issued("2"), issued("-3"), currency("USD")},
                });
}

// The text of one entry: the counterparty padded to 34 characters, the two values right-aligned in
// 20.
TEST(Balances, EntryText) {
  auto txm = ReadThroughCodecs(payment(A, "10"), line("ModifiedNode", A, B, "15", "10"));
  BalanceMap map = balancesOf(txm);
  // Indexing the map would create an empty list for a missing account, so the size is asserted
  // before the first entry is read.
  ASSERT_EQ(map[A].size(), 1u);
  std::string counterParty = B.String();
  // The padding count is unsigned, so this needs an account text of at most 34 characters.
  std::string want = "CounterParty: " + counterParty + std::string(34 - counterParty.size(), ' ') +
                     "  Currency: USD Balance: " + std::string(18, ' ') + "15" +
                     " Change: " + std::string(19, ' ') + "5";
  EXPECT_EQ(map[A][0].String(), want);
}

}  // namespace
}  // namespace chain::data
