// The expression cache's bound, loading expression indices from register rows, the constraint
// lists from __Column2 rows, and the simple indices creating the register enters.

#include "zb/stmt/register.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "zb/file/file.h"
#include "zb/mem/mem.h"
#include "zb/parser/compile.h"

namespace zb::stmt {
namespace {

namespace fs = std::filesystem;
using storage::col;
using storage::Values;
using value::Value;

// Builds a column with both trailing pointers null, so the tests start from columns without a
// constraint or default.
col C(int index, std::string name, int typ) {
  return col{index, std::move(name), typ, nullptr, nullptr};
}

template <typename T>
std::string errorOf(const common::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

TEST(ExprCache, BoundAndErrors) {
  // Counts the calls of the compiler, which is how the test tells a cache hit from a second
  // compile.
  int compiled = 0;
  exprCache cache([&](std::string_view src) -> common::Result<expr::ExprRef> {
    ++compiled;
    return parser::CompileExpr(std::string(src));
  });
  auto a = cache.str2expr("a + 1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*cache.str2expr("a + 1"), *a);
  EXPECT_EQ(compiled, 1);
  // The failed compile must leave the size at 1, the entry of "a + 1".
  EXPECT_FALSE(cache.str2expr("a +").has_value());
  EXPECT_EQ(cache.size(), 1u);
  // Adds the 1000 texts "a + 2" to "a + 1001" to the one already held. The first 999 fill the
  // cache to its default capacity of 1000, and the last one has to evict an entry.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cache.str2expr(common::Sprintf("a + %d", i + 2)));
  EXPECT_EQ(cache.size(), 1000u);
  // One more new text on a full cache again evicts one entry and adds one.
  ASSERT_TRUE(cache.str2expr("b").has_value());
  EXPECT_EQ(cache.size(), 1000u);
}

// The mutex makes exprCache neither copyable nor movable, so the object must be returned directly
// as a temporary, which C++17 builds in the caller's variable; a named local would not compile.
exprCache newCache() {
  return exprCache([](std::string_view src) { return parser::CompileExpr(std::string(src)); });
}

TEST(Register, Column2RowsSetTheLists) {
  storage::table t;
  t.name = "c";
  // The column with the empty name is left out of cols by updateCols, so "b" has index 2 here but
  // slot 1 in the constraint and default lists checked below.
  t.cols0 = {C(0, "a", value::qInt64), C(1, "", value::qInt64), C(2, "b", value::qInt64)};
  t.updateCols();
  exprCache cache = newCache();
  // The rows cover a bare NOT NULL, a constraint text together with a default, and a name the
  // table does not have, which must be passed over.
  std::vector<Values> rows = {
      {Value::String("a"), Value::Bool(true), Value::String(""), Value::String("")},
      {Value::String("b"), Value::Bool(false), Value::String("b > 0"), Value::String("1")},
      {Value::String("gone"), Value::Bool(true), Value::String(""), Value::String("")},
  };
  ASSERT_TRUE(applyColumn2(t, rows, cache).has_value());
  ASSERT_EQ(t.constraints.size(), 2u);
  // NOT NULL is a constraint object without an expression, so the object itself must exist here.
  EXPECT_EQ(t.constraints[0]->expr, nullptr);
  EXPECT_EQ(t.constraints[1]->expr->String(), "b > 0");
  ASSERT_EQ(t.defaults.size(), 2u);
  // Column "a" has an empty default text; its slot stays null because the list is there for the
  // sake of "b".
  EXPECT_EQ(t.defaults[0], nullptr);
  EXPECT_EQ(t.defaults[1]->String(), "1");

  // No rows empty both lists; a text that does not compile is refused.
  ASSERT_TRUE(applyColumn2(t, {}, cache).has_value());
  EXPECT_TRUE(t.constraints.empty() && t.defaults.empty());
  auto st = applyColumn2(
      t, {{Value::String("a"), Value::Bool(false), Value::String("a +"), Value::String("")}},
      cache);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("constraint \"a +\": ", 0), 0u) << st.error().Message();
  // The engine's own tables carry none.
  t.name = "__Column2";
  // The same rows filled both lists above, so the list staying empty shows that the table's name
  // alone stops them.
  ASSERT_TRUE(applyColumn2(t, rows, cache).has_value());
  EXPECT_TRUE(t.constraints.empty());
}

TEST(Register, SimpleIndicesInChainAndSlotOrder) {
  auto m = mem::newMemStorage();
  ASSERT_TRUE(m.has_value());
  auto r = storage::newRoot(m->get());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE((*m)->BeginTransaction().has_value());
  auto t = (*r)->createTable("t", {C(0, "a", value::qInt64), C(1, "b", value::qInt64)});
  auto u = (*r)->createTable("u", {C(0, "c", value::qInt64)});
  ASSERT_TRUE(t && u);
  // The last argument is the column's index, with -1 for the row id: "tb" on column 1 lands in
  // slot 2 and "tid" in slot 0, so the listing gives "tid" first although it was added second.
  ASSERT_TRUE((*t)->addIndex(true, "tb", 1).has_value());
  ASSERT_TRUE((*t)->addIndex(false, "tid", -1).has_value());
  ASSERT_TRUE((*u)->addIndex(false, "uc", 0).has_value());
  std::string got;
  for (const auto& e : simpleIndices(**r)) {
    got += common::Sprintf("%s.%s(%s,%t) ", e.tableName, e.indexName, e.colName, e.unique);
  }
  // Table "u" was created after "t" but comes first, since the chain starts with the newest table.
  EXPECT_EQ(got, "u.uc(c,false) t.tid(id(),false) t.tb(b,true) ");
}

TEST(Register, LoadingExpressionIndices) {
  // mkdtemp replaces the six X characters in place, so tmpl must be a writable string and holds
  // the directory's real name afterwards.
  std::string tmpl = (fs::temp_directory_path() / "zb_register_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  {
    // The inner block ends the life of the file and of the catalogues on it before the directory
    // is removed.
    file::Options o;
    o.CanCreate = true;
    auto f = file::openFileBackend(tmpl + "/a.zb", std::move(o));
    ASSERT_TRUE(f.has_value());
    auto r = storage::newRoot(f->get());
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE((*f)->BeginTransaction().has_value());
    auto t = (*r)->createTable("t", {C(0, "a", value::qInt64)});
    ASSERT_TRUE(t.has_value());
    auto e = parser::CompileExpr("a * 2");
    ASSERT_TRUE(e.has_value());
    // The returned handle is the index's root, which the register rows below pass on as their Root
    // value.
    auto h = (*t)->addIndex2(nullptr, true, "ta", {*e});
    ASSERT_TRUE(h.has_value());
    // With a = 4 the index on "a * 2" gets the key 8, which the last check reads back through the
    // reopened index.
    ASSERT_TRUE((*t)->addRecord(nullptr, {Value::Int64(4)}).has_value());
    ASSERT_TRUE((*f)->Commit().has_value());

    // The catalogue as a new open has it: no expression indices until the register is read.
    auto again = storage::newRoot(f->get());
    ASSERT_TRUE(again.has_value());
    storage::root& r2 = **again;
    EXPECT_TRUE(r2.tables.at("t")->indices2.empty());
    exprCache cache = newCache();
    // Builds a well-formed register row: id 7, unique, and the root of the real index, so that
    // OpenIndex has something to open.
    auto row = [&](const char* table, const char* index) {
      return Values{Value::Int64(7), Value::String(table), Value::String(index), Value::Bool(true),
                    Value::Int64(*h)};
    };
    // Stands for the reader of the expression rows; it fails for an id other than 7, which checks
    // that loadIndex2 passes on the id of the row.
    auto exprs = [](Values v) {
      return [v](int64_t id) -> common::Result<Values> {
        if (id != 7) return common::Fail("wrong id");
        return v;
      };
    };
    // want is compared as a prefix, because the message for a malformed row goes on with the row's
    // values.
    struct Case {
      std::vector<Values> rows;
      Values exprs;
      std::string want;
    };
    for (const Case& c : std::vector<Case>{
             {{row("nope", "ta")}, {}, "DB index refers to nonexistent table: nope"},
             {{row("t", "ta")}, {}, "index has no expression: ta"},
             {{row("t", "ta")}, {Value::Int64(1)}, "index ta: expression of type int64"},
             {{{Value::Int64(7), Value::String("t")}}, {}, "error loading DB indices: "},
             {{row("t", "ta"), row("t", "ta")}, {Value::String("a * 2")}, "duplicate DB index: ta"},
         }) {
      r2.tables.at("t")->indices2.clear();
      auto st = loadIndex2(r2, c.rows, exprs(c.exprs), cache);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message().substr(0, c.want.size()), c.want);
    }
    // The duplicate case entered "ta" from its first row before failing on the second. Without
    // this clear the next load would stop at the duplicate check and never compile "a +".
    r2.tables.at("t")->indices2.clear();
    auto bad = loadIndex2(r2, {row("t", "ta")}, exprs({Value::String("a +")}), cache);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message().rfind("index ta: expression error: ", 0), 0u);

    r2.tables.at("t")->indices2.clear();
    ASSERT_TRUE(loadIndex2(r2, {row("t", "ta")}, exprs({Value::String("a * 2")}), cache));
    auto ix = r2.tables.at("t")->indices2.at("ta");
    EXPECT_TRUE(ix->unique);
    EXPECT_EQ(ix->sources, std::vector<std::string>{"a * 2"});
    auto it = ix->x->SeekFirst();
    ASSERT_TRUE(it.has_value());
    auto entry = (*it)->Next();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(common::Sprintf("%v", *entry->values), "[8]");
    ASSERT_TRUE((*f)->Close().has_value());
  }
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace zb::stmt
