/*
 * Tests the extraction, text form, filtering and ordering of trades. Helpers build a payment and
 * offer nodes as JSON, ReadThroughCodecs turns them into a transaction with metadata, and tradesOf
 * runs NewTradeSlice on the result. The offers mostly take native TVZ, written in drops, and give
 * USD, so amounts in the JSON and in the expected text differ by a factor of 1000000 on the paying
 * side.
 */
#include "chain/data/trade.h"

#include <gtest/gtest.h>

#include <sstream>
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

// Each account is built from a different byte, so a mix-up of taker, giver and issuer shows as a
// failed comparison.
const Account Taker = AccountOf(0x11), Giver = AccountOf(0x22), Other = AccountOf(0x33),
              Issuer = AccountOf(0x44);

// The sender is Taker, which is what newTrade reports as the taker; the payment's own amount and
// destination play no part in the trades.
std::string payment() {
  return TxJson("Payment", Taker, "10",
                Sprintf(R"(,"Amount":%s,"Destination":"%s")", IssuedJson("5", "USD", Issuer),
                        Other.String()));
}

// An offer of `owner` that pays USD for TVZ: TakerPays in drops, TakerGets in USD.
std::string offerFields(const Account& owner, std::string_view pays, std::string_view gets) {
  // Sequence is the same for each offer, since trades do not read it.
  return Sprintf(R"({"Account":"%s","Sequence":3,"TakerPays":"%s","TakerGets":%s})", owner.String(),
                 pays, IssuedJson(gets, "USD", Issuer));
}

// Builds one metadata node; an empty previousPays leaves PreviousFields out altogether, and
// previousGets is then ignored.
std::string offerNode(std::string_view kind, const Account& owner, std::string_view pays,
                      std::string_view gets, std::string_view previousPays,
                      std::string_view previousGets) {
  // A created node carries its contents under NewFields, the other kinds under FinalFields.
  std::string sets = Sprintf(R"("%s":%s)", kind == "CreatedNode" ? "NewFields" : "FinalFields",
                             offerFields(owner, pays, gets));
  if (!previousPays.empty()) {
    sets += Sprintf(R"(,"PreviousFields":{"TakerPays":"%s","TakerGets":%s})", previousPays,
                    IssuedJson(previousGets, "USD", Issuer));
  }
  return NodeJson(kind, "Offer", sets);
}

TradeSlice tradesOf(const TransactionWithMetaData& txm) {
  auto got = NewTradeSlice(txm);
  // The message is only evaluated when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  // After a failure an empty list is returned, so a caller that goes on to index it must check the
  // size first.
  return got ? *got : TradeSlice{};
}

// Which nodes make a trade: offers that shrank, modified or deleted, with their old amounts.
TEST(Trades, OnlyShrunkOffersWithPreviousAmountsTrade) {
  struct Case {
    std::string_view what;
    std::string node;
    // An empty list means that the node must yield no trade, yet also no error.
    std::vector<std::string_view> ops;  // of the trades made
  };
  const Case cases[] = {
      {"offer taken whole (deleted, previous amounts kept)",
       offerNode("DeletedNode", Giver, "0", "0", "10000000", "5"),
       {"Delete"}},
      {"offer taken in part (modified)",
       offerNode("ModifiedNode", Giver, "4000000", "2", "10000000", "5"),
       {"Modify"}},
      {"offer deleted without previous fields (cancelled or unfunded)",
       offerNode("DeletedNode", Giver, "10000000", "5", "", ""),
       {}},
      {"offer created", offerNode("CreatedNode", Taker, "10000000", "5", "", ""), {}},
      {"not an offer",
       NodeJson("ModifiedNode", "AccountRoot",
                Sprintf(R"("FinalFields":%s,"PreviousFields":{"Balance":"20"})",
                        RootFields(Taker, "10"))),
       {}},
  };
  for (const auto& c : cases) {
    // Each case has a single node, so the order of the list plays no part here.
    TradeSlice trades = tradesOf(ReadThroughCodecs(payment(), c.node));
    ASSERT_EQ(trades.size(), c.ops.size()) << c.what;
    for (size_t i = 0; i < trades.size(); ++i) EXPECT_EQ(trades[i].Op, c.ops[i]) << c.what;
  }
}

// A fill of 10 TVZ paid against 5 USD got, in full.
TEST(Trades, FillFieldsRateAndText) {
  // The final amounts are zero, so the trade equals the previous amounts: 10000000 drops paid and
  // 5 USD got, in ledger 12 at index 4.
  TradeSlice trades = tradesOf(ReadThroughCodecs(
      payment(), offerNode("DeletedNode", Giver, "0", "0", "10000000", "5"), 12, 4));
  ASSERT_EQ(trades.size(), 1u);
  const Trade& t = trades[0];
  EXPECT_EQ(t.LedgerSequence, 12u);
  EXPECT_EQ(t.TransactionIndex, 4u);
  EXPECT_EQ(t.TransactionType, "Payment");
  EXPECT_EQ(t.Giver, Giver);
  EXPECT_EQ(t.Taker, Taker);
  EXPECT_TRUE(t.Paid.IsNative());
  // The stored value is in drops, while String() below prints the same amount as 10.00000000.
  EXPECT_TRUE(t.Paid.value.Equals(NewAmount(10000000)->value)) << t.Paid.String();
  EXPECT_FALSE(t.Got.IsNative());
  EXPECT_TRUE(t.Got.value.Equals(*NewValue("5", false))) << t.Got.String();
  EXPECT_EQ(t.Got.Issuer, Issuer);
  // 5 USD over 10 TVZ; had the rate been taken over drops it would be far smaller.
  EXPECT_DOUBLE_EQ(t.Rate(), 0.5);

  std::string line = t.String();
  std::istringstream words(line);
  std::vector<std::string> got;
  // Splitting on blanks drops the padding, so this part checks content and the length check below
  // covers the widths.
  for (std::string w; words >> w;) got.push_back(w);
  std::string usd = "USD/" + Issuer.String();
  std::vector<std::string> want = {"12",           "4",          "0.50000000", "10.00000000",
                                   "TVZ",          "5.00000000", usd,          Taker.String(),
                                   Giver.String(), "Payment",    "Delete"};
  EXPECT_EQ(got, want) << line;
  // Fixed widths: 8 3 22 22 38 22 38 34 34 11, each followed by a blank, then the operation.
  EXPECT_EQ(line.size(), 8 + 3 + 22 + 22 + 38 + 22 + 38 + 34 + 34 + 11 + 10 + 6u) << line;
  // Numbers are right-aligned: 12 in eight columns, a blank, 4 in three columns, a blank.
  EXPECT_EQ(line.substr(0, 13), "      12   4 ");
}

// Two fills of one transaction in the same assets: the better rate (more got per paid) first.
TEST(Trades, BetterRateFirstAndFilter) {
  // The lower rate is put first in the metadata, so the expected order can only come from sorting.
  // Both offers are paid 10 TVZ; Giver's gives 5 - 1 = 4 USD and Other's 7 - 1 = 6, making rates
  // of 0.4 and 0.6.
  std::string nodes = offerNode("ModifiedNode", Giver, "0", "1", "10000000", "5") + "," +
                      offerNode("ModifiedNode", Other, "0", "1", "10000000", "7");
  TradeSlice trades = tradesOf(ReadThroughCodecs(payment(), nodes));
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0].Giver, Other);  // 6 got for 10 paid
  EXPECT_EQ(trades[1].Giver, Giver);  // 4 got for 10 paid
  EXPECT_GT(trades[0].Rate(), trades[1].Rate());

  struct Case {
    Account account;
    size_t count;
  };
  // Taker sent the transaction and so matches both trades, each giver matches its own, and the
  // currency's issuer matches none.
  for (const Case& c : {Case{Taker, 2}, Case{Giver, 1}, Case{Other, 1}, Case{Issuer, 0}}) {
    TradeSlice kept = trades.Filter(c.account);
    EXPECT_EQ(kept.size(), c.count) << c.account.String();
    for (const Trade& t : kept) EXPECT_TRUE(t.Taker == c.account || t.Giver == c.account);
  }
  EXPECT_EQ(trades.Filter(Giver)[0].Giver, Giver);
}

// Trades of several transactions sort by ledger, then position, then the assets got and paid.
TEST(Trades, SortByLedgerPositionAndAssets) {
  // Makes one trade at a chosen ledger and index; the [0] relies on the node giving exactly one
  // trade.
  auto fill = [](uint32_t ledger, uint32_t index, const Account& owner) {
    return tradesOf(ReadThroughCodecs(
        payment(), offerNode("DeletedNode", owner, "0", "0", "10000000", "5"), ledger, index))[0];
  };
  // Same ledger and index as one of the USD fills, but giving EUR, so only the asset comparison
  // can separate the two.
  std::string eurOffer = NodeJson(
      "DeletedNode", "Offer",
      Sprintf(R"("FinalFields":{"Account":"%s","TakerPays":"0","TakerGets":%s},)"
              R"("PreviousFields":{"TakerPays":"10","TakerGets":%s})",
              Giver.String(), IssuedJson("0", "EUR", Issuer), IssuedJson("1", "EUR", Issuer)));
  Trade eur = tradesOf(ReadThroughCodecs(payment(), eurOffer, 5, 1))[0];
  // Deliberately out of order, with the USD fill ahead of the EUR one at ledger 5, index 1.
  TradeSlice trades = {fill(6, 0, Giver), fill(5, 2, Giver), fill(5, 1, Other), eur,
                       fill(4, 9, Giver)};
  trades.Sort();
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (const Trade& t : trades) got.emplace_back(t.LedgerSequence, t.TransactionIndex);
  std::vector<std::pair<uint32_t, uint32_t>> want = {{4, 9}, {5, 1}, {5, 1}, {5, 2}, {6, 0}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(trades[1].Got.Currency, *NewCurrency("EUR"));  // EUR before USD
  EXPECT_EQ(trades[2].Got.Currency, *NewCurrency("USD"));
}

// An offer whose amounts cannot be subtracted ends the list with the error, and no trades.
TEST(Trades, FailedSubtractionReturnsNoTrades) {
  // The final TakerPays is native and the previous one is USD, so the subtraction has to refuse
  // the pair.
  std::string bad =
      NodeJson("ModifiedNode", "Offer",
               Sprintf(R"("FinalFields":{"Account":"%s","TakerPays":"1","TakerGets":%s},)"
                       R"("PreviousFields":{"TakerPays":%s,"TakerGets":%s})",
                       Giver.String(), IssuedJson("1", "USD", Issuer),
                       IssuedJson("2", "USD", Issuer), IssuedJson("2", "USD", Issuer)));
  std::string good = offerNode("DeletedNode", Other, "0", "0", "10000000", "5");
  // The good node comes first, so a trade has already been collected when the bad one fails; the
  // caller must still get only the error.
  auto got = NewTradeSlice(ReadThroughCodecs(payment(), good + "," + bad));
  EXPECT_FALSE(got.has_value());
  // Asked for position 0 alone, newTrade never looks at the bad node and succeeds.
  auto one = newTrade(ReadThroughCodecs(payment(), good + "," + bad), 0);
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_TRUE(one->has_value());
  // The list has one node, so position 1 is the first one past its end.
  EXPECT_FALSE(newTrade(ReadThroughCodecs(payment(), good), 1).has_value());
}

}  // namespace
}  // namespace chain::data
