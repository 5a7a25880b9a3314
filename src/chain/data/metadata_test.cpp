/*
 * Checks how one metadata effect becomes a final and a previous ledger entry, how a transaction
 * with metadata decides which accounts it affects, and how a slice of transactions is ordered.
 * Small helpers build accounts told apart by their last byte, account roots and bare nodes.
 * paymentFixture() puts them together into the payment that both TransactionWithMetaData tests
 * start from, each with its own copy to change.
 */
#include "chain/data/metadata.h"

#include <gtest/gtest.h>

namespace chain::data {
namespace {

Account acct(uint8_t last) {
  Account a;
  a.bytes.back() = last;
  return a;
}

const Account X = acct(1), Y = acct(2), Z = acct(3);

AccountRoot root(const Account& account) {
  AccountRoot r;
  r.Account = account;
  return r;
}

AffectedNode node(LedgerEntryType type) {
  AffectedNode n;
  n.LedgerEntryType = type;
  return n;
}

TEST(NodeEffect, ClassifiesCreatedDeletedAndModifiedNodes) {
  struct Case {
    std::string_view what;
    NodeEffect effect;
    LedgerEntryState state;
    std::optional<Account> finalAccount;     // of the final set, an account root
    std::optional<Account> previousAccount;  // of the previous set
  };
  // Final and previous sets hold different accounts where both exist (Y and Z for the deleted
  // node), so a mix-up of the two sets shows as a wrong account.
  AffectedNode created = node(ACCOUNT_ROOT);
  created.NewFields = root(X);
  AffectedNode deleted = node(ACCOUNT_ROOT);
  deleted.FinalFields = root(Y);
  deleted.PreviousFields = root(Z);
  AffectedNode modified = node(ACCOUNT_ROOT);
  modified.FinalFields = root(Z);
  AffectedNode createdWithoutFields = node(ACCOUNT_ROOT);

  // Designated initializers must follow the members' declared order, hence ModifiedNode before
  // CreatedNode. The created row expects its final account X from NewFields, as that node has no
  // FinalFields.
  const Case cases[] = {
      {"created", {.CreatedNode = created}, Created, X, std::nullopt},
      {"deleted, previous fields kept", {.DeletedNode = deleted}, Deleted, Y, Z},
      {"modified", {.ModifiedNode = modified}, Modified, Z, std::nullopt},
      {"modified wins over a created node without new fields",
       {.ModifiedNode = modified, .CreatedNode = createdWithoutFields},
       Modified,
       Z,
       std::nullopt},
      {"modified without fields",
       {.ModifiedNode = node(ACCOUNT_ROOT)},
       Modified,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = c.effect.AffectedNode();
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->State, c.state) << c.what;
    // Both entries must exist even where the node lacks the set: the created row has no previous
    // fields, yet gets a previous account root whose Account is absent.
    ASSERT_TRUE(got->Final) << c.what;
    ASSERT_TRUE(got->Previous) << c.what;
    EXPECT_EQ(got->Final->GetLedgerEntryType(), ACCOUNT_ROOT) << c.what;
    EXPECT_EQ(got->Previous->GetLedgerEntryType(), ACCOUNT_ROOT) << c.what;
    // The comparison is between optionals, so std::nullopt matches only an absent Account, not one
    // of zero bytes.
    EXPECT_EQ(static_cast<const AccountRoot&>(*got->Final).Account, c.finalAccount) << c.what;
    EXPECT_EQ(static_cast<const AccountRoot&>(*got->Previous).Account, c.previousAccount) << c.what;
  }
}

TEST(NodeEffect, ModifiedNodeWithoutFieldsGetsTwoEmptyEntriesOfItsType) {
  NodeEffect effect{.ModifiedNode = node(TAVRIN_STATE)};
  auto got = effect.AffectedNode();
  ASSERT_TRUE(got.has_value());
  // Node points into the effect itself rather than at a copy, so the effect is a named variable
  // that outlives the result.
  EXPECT_EQ(got->Node, &*effect.ModifiedNode);
  const auto* final = dynamic_cast<const TavrinState*>(got->Final.get());
  const auto* previous = dynamic_cast<const TavrinState*>(got->Previous.get());
  ASSERT_NE(final, nullptr);
  ASSERT_NE(previous, nullptr);
  // Two separate objects, so filling in one entry cannot change the other.
  EXPECT_NE(final, previous);
  EXPECT_FALSE(final->LowLimit || final->HighLimit || final->Balance);
}

TEST(NodeEffect, UnclassifiableEffectsFailWithTheirRecordForm) {
  EXPECT_EQ(NodeEffect{}.AffectedNode().error().Message(),
            "Unknown LedgerEntryState: {ModifiedNode:<nil> CreatedNode:<nil> DeletedNode:<nil>}");

  // Unlike a modified node, a deleted node without FinalFields cannot be classified. The sequence
  // 9 shows that the message prints present values beside the <nil> of absent ones.
  AffectedNode deleted = node(OFFER);
  deleted.PreviousTxnLgrSeq = 9;
  EXPECT_EQ(NodeEffect{.DeletedNode = deleted}.AffectedNode().error().Message(),
            "Unknown LedgerEntryState: {ModifiedNode:<nil> CreatedNode:<nil> "
            "DeletedNode:{FinalFields:<nil> LedgerEntryType:Offer LedgerIndex:<nil> "
            "PreviousFields:<nil> NewFields:<nil> PreviousTxnID:<nil> PreviousTxnLgrSeq:9}}");

  // A modified node of a type without a record has no final set to give.
  EXPECT_FALSE(NodeEffect{.ModifiedNode = node(LedgerEntryType('z'))}.AffectedNode().has_value());
}

// A payment from X to Y: X's and Y's account roots change, and a trust line between Y and Z.
TransactionWithMetaData paymentFixture() {
  Payment p;
  p.Account = X;
  p.Destination = Y;
  p.Hash.bytes[0] = 0xAB;
  TransactionWithMetaData t;
  t.Transaction = p;
  t.LedgerSequence = 5;
  AffectedNode a = node(ACCOUNT_ROOT);
  a.FinalFields = root(X);
  AffectedNode b = node(ACCOUNT_ROOT);
  b.FinalFields = root(Y);
  AffectedNode line = node(TAVRIN_STATE);
  TavrinState limits;
  // The limits differ only in issuer: the low one names Y and the high one, copied before its
  // issuer is replaced, names Z. Z occurs nowhere else in the fixture, so finding it proves that
  // the high limit is read.
  limits.LowLimit = NewAmount("1/USD").value();
  limits.LowLimit->Issuer = Y;
  limits.HighLimit = limits.LowLimit;
  limits.HighLimit->Issuer = Z;
  line.NewFields = limits;
  // The order matters to the early-stop checks: X is found in the first effect, while an account
  // that matches nothing makes the walk reach the end.
  t.MetaData.AffectedNodes = {{.ModifiedNode = a}, {.ModifiedNode = b}, {.CreatedNode = line}};
  return t;
}

TEST(TransactionWithMetaData, AffectsTheAccountsOfTheFinalFieldSets) {
  TransactionWithMetaData t = paymentFixture();
  EXPECT_TRUE(t.Affects(X).value());
  EXPECT_TRUE(t.Affects(Y).value());
  EXPECT_TRUE(t.Affects(Z).value());
  EXPECT_FALSE(t.Affects(acct(4)).value());

  // The walk stops at the first match; an unclassifiable effect before it is an error.
  t.MetaData.AffectedNodes.push_back(NodeEffect{});
  // The empty effect now sits at index 3. X matches at index 0 and never reaches it, whereas
  // account 4 passes three effects without a match and runs into it.
  EXPECT_TRUE(t.Affects(X).value());
  EXPECT_FALSE(t.Affects(acct(4)).has_value());
  // With an empty effect at the front too, even X fails, since the error comes before the effect
  // that would match.
  t.MetaData.AffectedNodes.insert(t.MetaData.AffectedNodes.begin(), NodeEffect{});
  ASSERT_FALSE(t.Affects(X).has_value());
  EXPECT_TRUE(t.Affects(X).error().Message().starts_with("Unknown LedgerEntryState: "));
}

TEST(TransactionWithMetaData, OffersTheTransactionsOperations) {
  TransactionWithMetaData t = paymentFixture();
  EXPECT_EQ(t.GetHash().bytes[0], 0xAB);
  EXPECT_EQ(t.GetType(), "Payment");
  EXPECT_EQ(t.Prefix(), HP_TRANSACTION_NODE);
  EXPECT_EQ(t.NodeType(), NT_TRANSACTION_NODE);
  EXPECT_EQ(t.Ledger(), 5u);
  TransactionWithMetaData copy = t;
  // GetHash() gives access to the held transaction's own hash, so this write would show in t if
  // the two copies shared one transaction.
  copy.GetHash().bytes[0] = 0xCD;
  EXPECT_EQ(t.GetHash().bytes[0], 0xAB);
}

TEST(TransactionSlice, OrdersByLedgerThenPosition) {
  auto tx = [](uint32_t ledger, uint32_t index) {
    TransactionWithMetaData t;
    t.Transaction = Payment();
    t.LedgerSequence = ledger;
    t.MetaData.TransactionIndex = index;
    return t;
  };
  // Starts as (5,3), (5,1), (4,9), an order in which sorting has to move elements. Ledger 4 must
  // come first although its index 9 is the highest.
  TransactionSlice s{tx(5, 3), tx(5, 1), tx(4, 9)};
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_TRUE(s.Less(1, 0));  // same ledger, lower index
  EXPECT_FALSE(s.Less(0, 1));
  EXPECT_TRUE(s.Less(2, 0));  // lower ledger, whatever the index
  // An element is never less than itself, which a sort's ordering requires.
  EXPECT_FALSE(s.Less(0, 0));
  s.Sort();
  std::vector<std::pair<uint32_t, uint32_t>> order;
  for (const auto& t : s) order.emplace_back(t.LedgerSequence, t.MetaData.TransactionIndex);
  EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint32_t>>{{4, 9}, {5, 1}, {5, 3}}));
  // Swapping the ends of the sorted list brings (5,3) to the front, hence index 3 below.
  s.Swap(0, 2);
  EXPECT_EQ(s[0].MetaData.TransactionIndex, 3u);
}

}  // namespace
}  // namespace chain::data
