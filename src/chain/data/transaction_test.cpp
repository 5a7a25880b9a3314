/*
 * Exercises transaction records through their public methods: what a new record holds, what
 * preparing it for signing adds, how paths are read, how two records order, an offer's ratio, flag
 * names and cloning. Each test builds its own records with the two helpers and shares no state, so
 * the tests can run in any order.
 */
#include "chain/data/transaction.h"

#include <gtest/gtest.h>

namespace chain::data {
namespace {

Account acct(uint8_t last) {
  Account a;
  a.bytes.back() = last;
  return a;
}

// Takes the value without checking the result first, so the text must be one that NewAmount
// accepts.
Amount amount(std::string_view text) {
  return NewAmount(text).value();
}

TEST(Transaction, NewRecordsHaveTheirTypeAndNoOptionalFields) {
  Payment p;
  EXPECT_EQ(p.TransactionType, PAYMENT);
  EXPECT_EQ(p.GetType(), "Payment");
  // One combined check covers eight optional fields, so a failure shows that one of them is set
  // but not which.
  EXPECT_FALSE(p.Flags || p.SourceTag || p.SigningPubKey || p.TxnSignature || p.SendMax ||
               p.Paths || p.DestinationTag || p.InvoiceID);
  EXPECT_EQ(p.GetPublicKey(), nullptr);
  EXPECT_EQ(p.GetSignature(), nullptr);
  EXPECT_EQ(p.Prefix(), HP_TRANSACTION_ID);
  EXPECT_EQ(p.SigningPrefix(), HP_TRANSACTION_SIGN);
  // Compares addresses: GetBase must refer to the base part inside this record, not to a copy.
  EXPECT_EQ(&p.GetBase(), static_cast<TxBase*>(&p));
  EXPECT_EQ(Amendment().GetType(), "EnableAmendment");
  EXPECT_EQ(SetFee().GetTransactionType(), SET_FEE);
}

TEST(Transaction, InitialiseForSigningFillsOnlyWhatIsAbsent) {
  Payment p;
  p.InitialiseForSigning();
  ASSERT_NE(p.GetPublicKey(), nullptr);
  EXPECT_TRUE(p.GetPublicKey()->IsZero());
  ASSERT_NE(p.GetSignature(), nullptr);
  EXPECT_TRUE(p.GetSignature()->bytes.empty());

  // Marks both fields with recognisable values, so that the second call would be caught if it
  // replaced a field that is already present.
  p.SigningPubKey->bytes[0] = 0x02;
  p.TxnSignature->bytes = {9};
  p.InitialiseForSigning();
  EXPECT_EQ(p.SigningPubKey->bytes[0], 0x02);
  EXPECT_EQ(p.TxnSignature->bytes, (std::vector<uint8_t>{9}));
}

TEST(Transaction, OnlyPaymentsHavePaths) {
  Payment p;
  EXPECT_TRUE(p.PathSet().empty());
  PathElem step;
  step.Currency = amount("1/USD").Currency;
  p.Paths = PathSet{Path{step}, Path{step, step}};
  EXPECT_EQ(p.PathSet().size(), 2u);
  // Reading through the base type must still reach the payment's own paths.
  const Transaction& tx = p;
  EXPECT_EQ(tx.PathSet()[1].size(), 2u);
  EXPECT_TRUE(OfferCreate().PathSet().empty());
}

TEST(Transaction, CompareByAccountThenSequenceThenHash) {
  struct Case {
    uint8_t accountA, accountB;
    uint32_t seqA, seqB;
    uint8_t hashA, hashB;
    int want;
  };
  const Case cases[] = {
      {1, 2, 9, 1, 0, 0, -1},                          // accounts decide before sequences
      {2, 1, 1, 9, 0, 0, 1},  {1, 1, 1, 2, 9, 0, -1},  // then sequences before hashes
      {1, 1, 3, 2, 0, 9, 1},  {1, 1, 5, 5, 1, 2, -1},  // then hashes
      {1, 1, 5, 5, 2, 1, 1},  {1, 1, 5, 5, 7, 7, 0},
  };
  for (const auto& c : cases) {
    Payment a, b;
    a.Account = acct(c.accountA);
    b.Account = acct(c.accountB);
    a.Sequence = c.seqA;
    b.Sequence = c.seqB;
    a.Hash.bytes[0] = c.hashA;
    b.Hash.bytes[0] = c.hashB;
    EXPECT_EQ(a.Compare(b), c.want);
    // Swapping the operands must flip the sign, which also holds Compare to exactly -1, 0 or 1.
    EXPECT_EQ(b.Compare(a), -c.want);
  }
}

TEST(Transaction, OfferRatioIsTakerPaysOverTakerGets) {
  OfferCreate o;
  o.TakerPays = amount("3/USD");
  o.TakerGets = amount("2/EUR");
  EXPECT_EQ(o.Ratio().String(), "1.5");
  // Value::Divide reports an error for a zero divisor, yet the offer's ratio must come out as
  // zero.
  o.TakerGets = amount("0/EUR");
  EXPECT_TRUE(o.Ratio().IsZero());
}

TEST(Transaction, ExplainReadsTheRecordsType) {
  TrustSet t;
  EXPECT_EQ(Explain(TxCanonicalSignature | TxSetFreeze, t),
            (std::vector<std::string_view>{"CanonicalSignature", "SetFreeze"}));
  Payment p;
  // 0x00020000 is PartialPayment here but SetNoTavrin for a TrustSet, so the names depend on the
  // record's type.
  EXPECT_EQ(Explain(TxCanonicalSignature | TxPartialPayment, p),
            (std::vector<std::string_view>{"CanonicalSignature", "PartialPayment"}));
}

TEST(Transaction, ClonesAreWholeIndependentCopies) {
  Payment p;
  p.Sequence = 4;
  p.Memos.push_back(Memo{MemoItem{{{1}}, {{2}}, {{3}}}});
  std::unique_ptr<Transaction> copy = p.Clone();
  // The reference cast throws if the clone is not a Payment.
  auto& q = dynamic_cast<Payment&>(*copy);
  EXPECT_EQ(q.Sequence, 4u);
  EXPECT_EQ(q.Memos, p.Memos);
  q.Sequence = 5;
  EXPECT_EQ(p.Sequence, 4u);
}

}  // namespace
}  // namespace chain::data
