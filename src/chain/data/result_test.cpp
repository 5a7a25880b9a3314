/*
 * Checks the result table as a whole and then by sample. The first two tests walk all the rows,
 * looking tokens up in reverse and holding codes to their class ranges. The others go from a code
 * to its texts, its symbol and the two predicates, including codes that no row has. They share
 * only the constant table, so their order does not matter.
 */
#include "chain/data/result.h"

#include <gtest/gtest.h>

#include <set>

namespace chain::data {
namespace {

TEST(Result, TableHas107RowsWithUniqueTokensAndHumanTexts) {
  std::set<std::string_view> tokens;
  std::set<int> codes;
  for (const ResultName& r : resultNames) {
    tokens.insert(r.Token);
    codes.insert(r.code);
    EXPECT_FALSE(r.Human.empty()) << r.Token;
    EXPECT_EQ(reverseResults[r.Token], r.code) << r.Token;
  }
  // Sets drop duplicates, so a size of 107 over 107 rows means that no token and no code occurs
  // twice.
  EXPECT_EQ(tokens.size(), 107u);
  EXPECT_EQ(codes.size(), 107u);
}

TEST(Result, ClassesFollowTheirCodeRanges) {
  struct Class {
    std::string_view prefix;
    int lo, hi;
    size_t count;
  };
  // The counts add up to 107 (1 + 33 + 20 + 13 + 29 + 11), so together they leave no row with a
  // prefix outside these six.
  const Class classes[] = {{"tes", 0, 0, 1},        {"tec", 100, 255, 33},
                           {"tef", -199, -100, 20}, {"tel", -399, -300, 13},
                           {"tem", -299, -200, 29}, {"ter", -99, -1, 11}};
  for (const auto& c : classes) {
    size_t n = 0;
    for (const ResultName& r : resultNames) {
      if (!r.Token.starts_with(c.prefix)) continue;
      ++n;
      EXPECT_GE(r.code, c.lo) << r.Token;
      EXPECT_LE(r.code, c.hi) << r.Token;
    }
    EXPECT_EQ(n, c.count) << c.prefix;
  }
}

// A few rows, one per class, show that a code finds its own token and text; the class ranges and
// the look-ups both ways are checked over the whole table above.
TEST(Result, TokensAndHumanTexts) {
  struct Case {
    TransactionResult code;
    std::string_view token, human;
  };
  const Case cases[] = {
      {tesSUCCESS, "tesSUCCESS", "The transaction was applied."},
      {tecNO_DST_INSUF_TVZ, "tecNO_DST_INSUF_TVZ",
       "Destination does not exist. Too little TVZ sent to create it."},
      {tefPAST_SEQ, "tefPAST_SEQ", "This sequence number has already past."},
      {temBAD_FEE, "temBAD_FEE", "Invalid fee, negative or not TVZ."},
      {terQUEUED, "terQUEUED", "Held until escalated fee drops."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.code), c.token);
    EXPECT_EQ(Human(c.code), c.human) << c.token;
  }
  EXPECT_EQ(int{telCAN_NOT_QUEUE_FULL}, -387);
  EXPECT_EQ(int{tefINVARIANT_FAILED}, -177);
  EXPECT_EQ(int{temUNKNOWN}, -268);
}

TEST(Result, CodesOutsideTheTableHaveEmptyTextsAndACross) {
  // 106 lies in the gap between 105 and 121, -179 between -182 and -178, and -1 is inside the ter
  // range but has no row.
  for (int code : {1, 99, 106, 148, -1, -100, -179, -400, 255}) {
    auto r = TransactionResult(code);
    EXPECT_EQ(String(r), "") << code;
    EXPECT_EQ(Human(r), "") << code;
    EXPECT_EQ(Symbol(r), "✗") << code;
    EXPECT_FALSE(Success(r));
    EXPECT_FALSE(Queued(r));
  }
  EXPECT_EQ(reverseResults["tesFAILURE"], std::nullopt);
}

TEST(Result, SymbolsSuccessAndQueued) {
  struct Case {
    int code;
    std::string_view symbol;
  };
  // 100 gets the tick although Success(tecCLAIM) is false, and -89 gets the cross although it is
  // queued, so the symbol cannot replace either predicate.
  const Case cases[] = {{0, "✓"},   {100, "✓"}, {101, "½"}, {128, "½"}, {102, "$"}, {103, "$"},
                        {104, "$"}, {129, "$"}, {105, "✗"}, {-89, "✗"}, {-99, "✗"}, {124, "✗"}};
  for (const auto& c : cases) EXPECT_EQ(Symbol(TransactionResult(c.code)), c.symbol) << c.code;
  EXPECT_TRUE(Success(tesSUCCESS));
  EXPECT_FALSE(Success(tecCLAIM));
  EXPECT_TRUE(Queued(terQUEUED));
  EXPECT_FALSE(Queued(terRETRY));
}

}  // namespace
}  // namespace chain::data
