/*
 * Checks how the indenting writer lays out text and how the two plans that read no table behave.
 * Plans are run with a callback that records each row as text and can stop the run after a given
 * number of calls, so the tests can compare the rows and see when a run ended. Explanations are
 * compared as whole strings, indents included.
 */
#include "zb/plan/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zb/parser/compile.h"

namespace zb::plan {
namespace {

// Every row of a run as text, each prefixed by its id's kind.
struct collected {
  std::vector<std::string> rows;
  int calls = 0;
};

// A negative `stopAfter` never stops. With 1, the first call makes `c.calls` 1, and 1 < 1 answers
// false, so the run should end after one row. `c` is held by reference and must outlive the
// callback.
RowFunc collect(collected& c, int stopAfter = -1) {
  return [&c, stopAfter](const RowID& id, const std::vector<Value>& row) -> common::Result<bool> {
    ++c.calls;
    std::string line = std::holds_alternative<std::monostate>(id) ? "none" : "id";
    for (const auto& v : row) line += "|" + v.String();
    c.rows.push_back(line);
    return stopAfter < 0 || c.calls < stopAfter;
  };
}

TEST(IndentWriter, LevelsAndLineStarts) {
  struct Case {
    std::string name;
    std::vector<std::string> formats;
    std::string want;
  };
  // In the fourth case the level is 1 when `a` is written and rises to 2 only after it, so that
  // line gets one bar, `b` gets two, and the `%u` behind `b` brings `c` back to one.
  const std::vector<Case> cases = {
      {"a line after %i is one level deeper", {"a%i\n", "b\n"}, "a\n|b\n"},
      {"a line beginning %u is one level shallower", {"%i%ia\n", "%ub\n"}, "||a\n|b\n"},
      {"an empty line gets no indent", {"%ia\n\nb\n"}, "|a\n\n|b\n"},
      {"the level in force at the first character counts",
       {"%ia%i\n", "b%u\n", "c\n"},
       "|a\n||b\n|c\n"},
      {"a line continued by another call is not indented again", {"%ia", "b\n"}, "|ab\n"},
      {"other verbs reach the formatter", {"%i%%d 50%%%u\n"}, "|%d 50%\n"},
  };
  // One writer takes all formats of a case in turn, as the level and the line-start state must
  // carry over between calls.
  for (const auto& c : cases) {
    indentWriter w("|");
    for (const auto& f : c.formats) w.format(f);
    EXPECT_EQ(w.String(), c.want) << c.name;
  }
}

TEST(IndentWriter, ArgumentsAreFilledAfterIndenting) {
  indentWriter w;
  w.format("┌a %s%i\n", "x\ny");  // a newline inside an argument gets no indent
  w.format("%v %q %T\n", value::qnames({"id", "n\"m"}), "t", Value::Int64(3));
  w.format("%u└%d%%\n", 7);
  EXPECT_EQ(w.String(), "┌a x\ny\n│   [\"id\" \"n\\\"m\"] \"t\" int64\n└7%\n");
}

TEST(ExplainDefaultPlan, OneRowPerLine) {
  auto l =
      parser::Compile("EXPLAIN EXPLAIN CREATE TABLE t (a int NOT NULL, b int b > 0 DEFAULT 1);");
  ASSERT_TRUE(l) << l.error().Message();
  explainDefaultPlan p(l->l[0]);
  EXPECT_EQ(p.fieldNames(), std::vector<std::string>{""});
  EXPECT_FALSE(p.hasID());
  collected c;
  // Nested EXPLAINs are expected to come down to the text of the innermost statement, with `int`
  // spelled `int64`.
  ASSERT_TRUE(p.Do(nullptr, collect(c)));
  EXPECT_EQ(c.rows, std::vector<std::string>{
                        "none|CREATE TABLE t (a int64 NOT NULL, b int64 b > 0 DEFAULT 1);"});
  indentWriter w;
  p.explain(w);
  EXPECT_EQ(w.String(), "");
}

// A statement whose explanation is several lines, the last without a newline.
class linesStmt final : public zb::stmt::stmt {
 public:
  explicit linesStmt(std::string text) : text_(std::move(text)) {}
  zb::stmt::Kind kind() const override { return zb::stmt::Kind::select; }
  std::string String() const override { return text_; }
  // The text goes in as an argument, so a percent sign in it is not read as a verb.
  void explain(execCtx*, indentWriter& w) const override { w.format("%s", text_); }
  common::Result<bool> isUpdating() const override { return false; }

 private:
  std::string text_;
};

TEST(ExplainDefaultPlan, StopsAndSkipsTheTail) {
  explainDefaultPlan p(std::make_shared<linesStmt>("a\n\nb\ntail"));
  collected all;
  ASSERT_TRUE(p.Do(nullptr, collect(all)));
  // The empty line between the two newlines is a row of its own; `tail` has no newline and is left
  // out.
  EXPECT_EQ(all.rows, (std::vector<std::string>{"none|a", "none|", "none|b"}));

  collected first;
  ASSERT_TRUE(p.Do(nullptr, collect(first, 1)));
  EXPECT_EQ(first.calls, 1);

  auto failing = [](const RowID&, const std::vector<Value>&) -> common::Result<bool> {
    return common::Fail("stop here");
  };
  auto st = p.Do(nullptr, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop here");
}

TEST(NullPlan, NoRowsAndFiltersToItself) {
  // Must be owned by a shared pointer, because `filter` answers `shared_from_this()`.
  auto p = std::make_shared<nullPlan>(std::vector<std::string>{"id", "name"});
  collected c;
  ASSERT_TRUE(p->Do(nullptr, collect(c)));
  EXPECT_EQ(c.calls, 0);
  auto cond = parser::CompileExpr("id > 1");
  ASSERT_TRUE(cond);
  auto r = p->filter(*cond);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->p, p);
  EXPECT_TRUE(r->hints.empty());
  EXPECT_FALSE(p->hasID());
  EXPECT_EQ(p->fieldNames(), (std::vector<std::string>{"id", "name"}));
  indentWriter w;
  // Raises the level before the plan writes, so both lines of its block must carry the indent.
  w.format("%i");
  p->explain(w);
  EXPECT_EQ(w.String(), "│   ┌Iterate no rows\n│   └Output field names [\"id\" \"name\"]\n");
}

}  // namespace
}  // namespace zb::plan
