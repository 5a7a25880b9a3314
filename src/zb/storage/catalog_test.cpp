// The catalogue over the memory back end: the stored forms of root, table, rows-head, row and
// index-roots records, loading them again (a second newRoot over the same store), the refusals of
// damaged records, the table chain under dropTable, and simple and expression indices.

#include "zb/storage/catalog.h"

#include <gtest/gtest.h>

#include "zb/mem/mem.h"
#include "zb/parser/compile.h"
#include "zb/storage/catalog_testing.h"

namespace zb::storage {
namespace {

using value::Value;

// Gives "ok" for success, so a test compares one string whichever way the call went.
template <typename T>
std::string errorOf(const common::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// The index is the column's slot, which in these tables equals its place in cols0. Tests that want
// a constraint attach it afterwards.
col C(int index, std::string name, int typ) {
  return col{index, std::move(name), typ, nullptr, nullptr};
}

// root_ is the live catalogue that tests change, and reopen() builds a second one from the records
// in the same store. Comparing the two shows whether a change made in memory was also written.
class Catalog : public ::testing::Test {
 public:
  void SetUp() override {
    auto m = mem::newMemStorage();
    ASSERT_TRUE(m.has_value());
    store_ = *m;
    auto r = newRoot(store_.get());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    root_ = *r;
  }

  void begin() { ASSERT_TRUE(store_->BeginTransaction().has_value()); }
  void commit() { ASSERT_TRUE(store_->Commit().has_value()); }

  std::string rec(int64_t h) {
    auto r = store_->Read(h, nullptr);
    return r ? common::Sprintf("%v", *r) : "error " + r.error().Message();
  }

  // The catalogue as a new open reads it.
  std::shared_ptr<root> reopen() {
    // root_ stays in use beside the result. The returned pointer must be held while its tables are
    // used, as they belong to it.
    auto r = newRoot(store_.get());
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : nullptr;
  }

  table* create(const std::string& name, std::vector<col> cols) {
    auto t = root_->createTable(name, std::move(cols));
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t ? t->get() : nullptr;
  }

  // Ids and first values of a table's rows in chain order.
  std::string rows(const table& t) {
    std::string out;
    for (int64_t h = t.head; h != 0;) {
      // row0 supplies the link to the next row in cell 0; row supplies the id and the values of
      // the current columns, without the dropped slots. A row prints as "3:[3 z] ".
      auto r = t.row0(nullptr, h);
      if (!r) return "error " + r.error().Message();
      std::pair<int64_t, Values> row = *t.row(nullptr, h);
      out += common::Sprintf("%d:%v ", row.first, row.second);
      h = (*r)[0].AsInt();
    }
    return out;
  }

  // Every entry of an index as values/handle.
  static std::string entries(btreeIndex& x) {
    auto it = x.SeekFirst();
    if (!it) return it.error().Is(errEOF()) ? "" : "error " + it.error().Message();
    std::string out;
    for (;;) {
      auto e = (*it)->Next();
      if (!e) return e.error().Is(errEOF()) ? out : out + "error " + e.error().Message();
      // An entry without values prints as "none", which is not the same as an entry whose value is
      // NULL, printed as [<nil>]. The handle tells which row the entry belongs to.
      out += (e->values ? common::Sprintf("%v", *e->values) : std::string("none")) +
             common::Sprintf("/%d ", e->h);
    }
  }

  std::shared_ptr<mem::mem> store_;
  // Declared after store_ and so destroyed before it, because the catalogue was built on a raw
  // pointer to the store.
  std::shared_ptr<root> root_;
};

TEST_F(Catalog, NewBackEndGetsRootRecord) {
  EXPECT_EQ(rec(1), "[0]");
  EXPECT_EQ(root_->head, 0);
  EXPECT_TRUE(root_->tables.empty());
  EXPECT_EQ(root_->thead, nullptr);
  auto again = reopen();
  EXPECT_EQ(again->head, 0);
  EXPECT_TRUE(again->tables.empty());
}

TEST_F(Catalog, CreateTableAndRows) {
  begin();
  table* t = create("t", {C(0, "a", value::qInt64), C(1, "b", value::qString)});
  for (int i = 1; i <= 3; ++i) {
    auto id = t->addRecord(nullptr, {Value::Int64(i), Value::String(std::string(1, 'w' + i))});
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(*id, i);
  }
  commit();
  EXPECT_EQ(rec(1), common::Sprintf("[%d]", t->h));
  // The table record holds the next table's handle (0 at the end), the column text, the handle of
  // the rows-head record and the name. In the column text a type letter, l for int64 or s for
  // string, precedes the column name.
  EXPECT_EQ(rec(t->h), common::Sprintf("[0 la|sb %d t]", t->hhead));
  EXPECT_EQ(rows(*t), "3:[3 z] 2:[2 y] 1:[1 x] ");
  EXPECT_EQ(t->fieldNames(), (std::vector<std::string>{"a", "b"}));

  auto again = reopen();
  ASSERT_EQ(again->tables.size(), 1u);
  table* u = again->tables["t"].get();
  EXPECT_EQ(again->thead, u);
  EXPECT_EQ(rows(*u), "3:[3 z] 2:[2 y] 1:[1 x] ");
  EXPECT_EQ(cols2meta(u->cols0), "la|sb");

  // A row record whose id is not a signed integer is damage, refused when the row is read.
  begin();
  // The cells are next, id, a and b, with the id given as the string "3". u was loaded before this
  // write, so the check has to happen in row() itself.
  Values damaged{Value::Int64(0), Value::String("3"), Value::Int64(3), Value::String("z")};
  ASSERT_TRUE(store_->Update(u->head, damaged).has_value());
  commit();
  EXPECT_EQ(
      errorOf(u->row(nullptr, u->head)),
      common::Sprintf("corrupted DB: row record %d does not begin with next and id", u->head));
}

TEST_F(Catalog, DroppedColumnKeepsItsSlot) {
  begin();
  table* t = create("t", {C(0, "a", value::qInt64), C(1, "b", value::qString)});
  ASSERT_TRUE(t->addRecord(nullptr, {Value::Int64(1), Value::String("x")}).has_value());
  t->cols0[0].name.clear();
  ASSERT_TRUE(t->updated().has_value());
  // A column added later reads as NULL in the old row.
  t->cols0.push_back(C(2, "c", value::qInt64));
  ASSERT_TRUE(t->updated().has_value());
  commit();
  // The lone l keeps the place of the dropped column. Without it b would move to slot 0 and read
  // the old values of a.
  EXPECT_EQ(rec(t->h), common::Sprintf("[0 l|sb|lc %d t]", t->hhead));

  auto again = reopen();
  table* u = again->tables["t"].get();
  ASSERT_EQ(u->cols.size(), 2u);
  EXPECT_EQ(u->cols[0].name, "b");
  // cols holds the current columns only, so a position in it is not a slot: b is first in cols but
  // still reads slot 1.
  EXPECT_EQ(u->cols[0].index, 1);
  EXPECT_EQ(u->cols[1].index, 2);
  EXPECT_EQ(u->cols0.size(), 3u);
  EXPECT_EQ(rows(*u), "1:[x <nil>] ");
  EXPECT_EQ(findCol(u->cols, "a"), nullptr);
  ASSERT_NE(findCol(u->cols, "c"), nullptr);
}

TEST_F(Catalog, DropTableRelinksTheChain) {
  begin();
  table* a = create("a", {C(0, "x", value::qInt64)});
  table* b = create("b", {C(0, "x", value::qInt64)});
  table* c = create("c", {C(0, "x", value::qBlob)});
  ASSERT_TRUE(b->addRecord(nullptr, {Value::Int64(7)}).has_value());
  ASSERT_TRUE(c->addRecord(nullptr, {Value::Blob(common::Bytes(300, 1))}).has_value());
  commit();
  EXPECT_EQ(root_->thead, c);

  begin();
  ASSERT_TRUE(root_->dropTable(b).has_value());
  commit();
  EXPECT_EQ(c->tnext, a);
  EXPECT_EQ(a->tprev, c);
  // Records link forward only. Dropping b therefore rewrites the record of c, the table before it,
  // while a needs just its tprev in memory changed.
  EXPECT_EQ(rec(c->h), common::Sprintf("[%d Bx %d c]", a->h, c->hhead));
  auto again = reopen();
  EXPECT_EQ(again->tables.size(), 2u);
  EXPECT_EQ(again->thead->name, "c");
  EXPECT_EQ(again->thead->tnext->name, "a");
  EXPECT_EQ(again->thead->tnext->tnext, nullptr);

  // First, then last, then the only one: the row id counter starts over.
  begin();
  ASSERT_TRUE(root_->dropTable(c).has_value());
  EXPECT_EQ(root_->thead, a);
  EXPECT_EQ(rec(1), common::Sprintf("[%d]", a->h));
  ASSERT_TRUE(root_->dropTable(a).has_value());
  commit();
  EXPECT_EQ(rec(1), "[0]");
  EXPECT_TRUE(root_->tables.empty());
  // Only the root record is left.
  EXPECT_EQ(store_->Verify(), 1);
  begin();
  table* d = create("d", {C(0, "x", value::qInt64)});
  EXPECT_EQ(d->addRecord(nullptr, {Value::Int64(1)}), 1);
  commit();
}

TEST_F(Catalog, DropLastOfTwo) {
  begin();
  table* a = create("a", {C(0, "x", value::qInt64)});
  table* b = create("b", {C(0, "x", value::qInt64)});
  // The chain is b, a, so the dropped table has no successor: the next handle of b must become 0
  // both in memory and in its record.
  ASSERT_TRUE(root_->dropTable(a).has_value());
  commit();
  EXPECT_EQ(b->next, 0);
  EXPECT_EQ(b->tnext, nullptr);
  EXPECT_EQ(rec(b->h), common::Sprintf("[0 lx %d b]", b->hhead));
  EXPECT_EQ(reopen()->tables.size(), 1u);
}

TEST_F(Catalog, DamagedRecordsAreRefused) {
  for (const damagedCatalog& c : damagedCatalogs()) {
    SCOPED_TRACE(c.what);
    // Gives the case a new store and catalogue, so that damage from the case before is gone.
    SetUp();
    begin();
    c.damage({[&](const std::string& name) { return create(name, {C(0, "a", value::qInt64)}); },
              [&](int64_t h, Values v) { ASSERT_TRUE(store_->Update(h, v).has_value()); }});
    commit();
    // Loads from the store alone; the tables still held by root_ were made before the damage and
    // would not show it.
    EXPECT_EQ(errorOf(newRoot(store_.get())), c.want);
  }
}

TEST_F(Catalog, SimpleIndices) {
  begin();
  table* t =
      create("t", {C(0, "a", value::qInt64), C(1, "b", value::qString), C(2, "c", value::qInt64)});
  ASSERT_TRUE(t->addRecord(nullptr, {Value::Int64(1), Value::String("q"), Value()}).has_value());
  ASSERT_TRUE(t->addRecord(nullptr, {Value::Int64(2), Value(), Value()}).has_value());
  auto h = t->addIndex(true, "hash_index", 1);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(rec(t->hxroots), common::Sprintf("[<nil> <nil> %d <nil>]", *h));
  EXPECT_EQ(rec(t->h),
            common::Sprintf("[0 la|sb|lc %d t ||uhash_index| %d]", t->hhead, t->hxroots));
  auto found = t->findIndexByColName("b");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->second->name, "hash_index");
  int64_t h2 = t->head, h1 = (*t->row0(nullptr, h2))[0].AsInt();
  // The unique index keeps the NULL of the second row as an entry without values, and it sorts
  // before [q]. Rows are chained newest first, so h2 is the head and h1 is read from its first
  // cell.
  EXPECT_EQ(entries(*found->second->x), common::Sprintf("none/%d [q]/%d ", h2, h1));

  // The row id index, and a second one on the same slot.
  ASSERT_TRUE(t->addIndex(false, "by_id", -1).has_value());
  EXPECT_EQ(errorOf(t->addIndex(false, "again", -1)), "column id() already has an index: by_id");
  // addIndex0 refuses a slot in use just as addIndex does, even though the index name is new.
  EXPECT_EQ(errorOf(t->addIndex0(false, "again", 1)), "column b already has an index: hash_index");
  auto byId = t->findIndexByColName("id()");
  ASSERT_TRUE(byId.has_value());
  EXPECT_EQ(byId->first.name, "id()");
  EXPECT_EQ(entries(*byId->second->x).substr(0, 4), "[1]/");

  // New rows enter every index; a duplicate is refused by the tree.
  ASSERT_TRUE(t->addRecord(nullptr, {Value::Int64(3), Value::String("r"), Value()}).has_value());
  EXPECT_EQ(errorOf(t->addRecord(nullptr, {Value::Int64(4), Value::String("q"), Value()})),
            "cannot insert into unique index: duplicate value(s): [q]");
  auto byName = root_->findIndexByName("by_id");
  ASSERT_TRUE(byName.has_value());
  EXPECT_EQ(byName->first, t);
  // A lookup by name gives the very object held in indices, not a copy. Position 0 is id() and
  // position 2 is column b.
  EXPECT_EQ(byName->second.simple, t->indices[0]);
  EXPECT_EQ(t->findIndexByName("hash_index").simple, t->indices[2]);
  EXPECT_FALSE(root_->findIndexByName("nope").has_value());

  // DROP INDEX leaves the stale root; the text no longer names the slot.
  ASSERT_TRUE(t->dropIndex(2).has_value());
  EXPECT_EQ(rec(t->h), common::Sprintf("[0 la|sb|lc %d t nby_id||| %d]", t->hhead, t->hxroots));
  EXPECT_EQ(rec(t->hxroots), common::Sprintf("[%d <nil> %d <nil>]", t->indices[0]->xroot, *h));
  EXPECT_FALSE(t->findIndexByColName("b").has_value());
  EXPECT_FALSE(t->findIndexByName("hash_index"));

  // Truncate empties the remaining index; dropping the table frees everything.
  ASSERT_TRUE(t->truncate().has_value());
  // byId was looked up before truncate() and is read after it, so the table has to keep the same
  // index object while its entries go.
  EXPECT_EQ(entries(*byId->second->x), "");
  ASSERT_TRUE(root_->dropTable(t).has_value());
  commit();
  // Left: the root record alone; the refused row took its record back out.
  EXPECT_EQ(store_->Verify(), 1);
}

TEST_F(Catalog, IndexFillsMissingSlotsWithNull) {
  begin();
  table* t = create("t", {C(0, "a", value::qInt64)});
  ASSERT_TRUE(t->addRecord(nullptr, {Value::Int64(1)}).has_value());
  t->cols0.push_back(C(1, "b", value::qInt64));
  ASSERT_TRUE(t->updated().has_value());
  // The stored row has a cell for slot 0 only, so building the index must supply NULL for slot 1
  // rather than read past the end. This index is not unique, and its NULL is kept as a value,
  // [<nil>], not as an entry without values.
  ASSERT_TRUE(t->addIndex(false, "xb", 1).has_value());
  commit();
  EXPECT_EQ(entries(*t->indices[2]->x), common::Sprintf("[<nil>]/%d ", t->head));
}

TEST_F(Catalog, ExpressionIndices) {
  begin();
  table* t = create("t", {C(0, "a", value::qInt64), C(1, "b", value::qBlob)});
  ASSERT_TRUE(t->addRecord(nullptr, {Value::Int64(2), Value::Blob({1, 2})}).has_value());
  auto e = parser::CompileExpr("a * 10 + id()");
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  auto h = t->addIndex2(nullptr, false, "ax", {*e});
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(t->indices2["ax"]->sources, std::vector<std::string>{(*e)->String()});
  ASSERT_TRUE(t->addRecord(nullptr, {Value::Int64(1), Value()}).has_value());
  // The older row has a = 2 and id 1, giving 21, and entered when the index was built. The newer
  // has a = 1 and id 2, giving 12, and entered through addRecord. Keys are in order, so the newer
  // row comes first.
  EXPECT_EQ(entries(*t->indices2["ax"]->x),
            common::Sprintf("[12]/%d [21]/%d ", t->head, (*t->row0(nullptr, t->head))[0].AsInt()));
  EXPECT_TRUE(t->hasIndices());
  EXPECT_EQ(errorOf(t->addIndex2(nullptr, false, "ax", {*e})), "internal error 009");
  ASSERT_TRUE(t->findIndexByName("ax").expression != nullptr);

  auto b = parser::CompileExpr("b");
  ASSERT_TRUE(b.has_value());
  // The first row holds a blob in b, so evaluating the expression over the existing rows meets a
  // value that an index cannot keep.
  EXPECT_EQ(errorOf(t->addIndex2(nullptr, false, "bx", {*b})),
            "value of a complex index cannot be of blob-like type: blob");

  // Emptying the table empties its expression indices with it.
  ASSERT_TRUE(t->truncate().has_value());
  EXPECT_EQ(rows(*t), "");
  EXPECT_EQ(entries(*t->indices2["ax"]->x), "");
  commit();
}

// A level committed into the level below hands its saved copies down only where that level has
// none of its own: rolling the outer level back restores each table as that level found it.
TEST_F(Catalog, RollbackAfterANestedCommitRestoresTheOuterLevelsStart) {
  begin();
  create("t", {C(0, "a", value::qInt64)});
  ASSERT_TRUE(root_->tables["t"]->addRecord(nullptr, {Value::Int64(1)}).has_value());
  commit();
  const int64_t head = root_->tables["t"]->head;

  // The catalogue's levels and the store's transactions are separate stacks. The test opens and
  // closes them in pairs, so that the tables in memory and the records they point to go back
  // together.
  root_->BeginLevel();
  begin();
  // Inside a level the table is changed through ForChange, which lets the level keep its state
  // from before the change. The first row above needs no such copy, since no level was open.
  ASSERT_TRUE(root_->ForChange("t")->addRecord(nullptr, {Value::Int64(2)}).has_value());
  root_->BeginLevel();
  begin();
  ASSERT_TRUE(root_->ForChange("t")->addRecord(nullptr, {Value::Int64(3)}).has_value());
  // Both levels have a saved copy of t: the outer one with row 1, the inner one with rows 1 and 2.
  // If the inner copy replaced the outer one here, the later rollback would leave head at row 2,
  // which the store's own rollback removes.
  root_->CommitLevel();
  commit();
  EXPECT_EQ(rows(*root_->tables["t"]), "3:[3] 2:[2] 1:[1] ");
  root_->RollbackLevel();
  ASSERT_TRUE(store_->Rollback().has_value());
  EXPECT_EQ(root_->tables["t"]->head, head);
  EXPECT_EQ(rows(*root_->tables["t"]), "1:[1] ");
}

TEST_F(Catalog, CloneCopiesColumnsAndSlots) {
  begin();
  table* t = create("t", {C(0, "a", value::qInt64)});
  auto k = parser::CompileExpr("a > 0");
  ASSERT_TRUE(k.has_value());
  t->cols0[0].constraint = std::make_shared<constraint>(constraint{*k});
  // The constraint was set in cols0; this carries it over to cols, where the checks on the copy
  // look for it.
  t->updateCols();
  ASSERT_TRUE(t->addIndex(false, "xa", 0).has_value());
  commit();
  auto c = t->clone();
  // Changing names in the copy shows that its columns and index objects are its own. The tree
  // behind an index is shared, as the comparison of x below requires.
  c->cols0[0].name = "z";
  c->indices[1]->name = "other";
  EXPECT_EQ(t->cols0[0].name, "a");
  EXPECT_EQ(t->indices[1]->name, "xa");
  EXPECT_EQ(c->indices[1]->x, t->indices[1]->x);
  ASSERT_TRUE(c->cols[0].constraint && c->cols[0].constraint->expr);
  EXPECT_NE(c->cols[0].constraint, t->cols[0].constraint);
  EXPECT_EQ(c->cols[0].constraint->expr->String(), "a > 0");
  EXPECT_EQ(c->tnext, nullptr);
  // The copy's root list is its own: an index added at the copy's level records its root there.
  EXPECT_EQ(c->hxroots, t->hxroots);
  EXPECT_EQ(common::Sprintf("%v", c->xroots), common::Sprintf("%v", t->xroots));
  begin();
  auto h = c->addIndex(true, "by_id", -1);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  commit();
  // Position 0 is id() and now has the new root, while position 1 repeats the root of xa. The
  // original's list must still have null at position 0.
  EXPECT_EQ(rec(c->hxroots), common::Sprintf("[%d %v]", *h, t->xroots[1]));
  EXPECT_EQ(common::Sprintf("%v", t->xroots), common::Sprintf("[<nil> %v]", t->xroots[1]));
}

TEST(CatalogCols, TypeCheck) {
  col c = C(0, "a", value::qInt64);
  EXPECT_TRUE(typeCheck(c, Value()));
  EXPECT_TRUE(typeCheck(c, Value::Int64(1)));
  // An ideal integer is an untyped constant and does not pass for int64, even with a value that
  // fits; it has to be converted before the check.
  EXPECT_FALSE(typeCheck(c, Value::IdealInt(1)));
  EXPECT_FALSE(typeCheck(c, Value::String("1")));
  EXPECT_TRUE(typeCheck(c, Value::CellOf(std::make_shared<value::PresetCell>(Value::Int64(1)))));
  // The type letter comes first and the name is whatever follows it, so "T" by itself is a dropped
  // time column that keeps its type.
  EXPECT_EQ(cols2meta({C(0, "from", value::qString), C(1, "", value::qTime)}), "sfrom|T");
}

TEST(CatalogConstraints, DefaultsFirstThenConstraints) {
  auto ex = [](const char* src) {
    auto e = parser::CompileExpr(src);
    EXPECT_TRUE(e.has_value()) << src;
    return *e;
  };
  auto i8 = [](int64_t v) { return Value::Signed(value::Kind::Int8, v); };
  const Value N;
  table t;
  // Slot 1 is a dropped column: current columns a, b, c, d, e in slots 0, 2, 3, 4, 5.
  t.cols0 = {C(0, "a", value::qInt64), C(1, "", value::qInt64), C(2, "b", value::qInt64),
             C(3, "c", value::qInt64), C(4, "d", value::qInt8), C(5, "e", value::qInt8)};
  t.updateCols();
  // A constraint object without an expression stands for NOT NULL; a null pointer in the list
  // means no constraint.
  auto notNull = std::make_shared<constraint>();
  auto positive = std::make_shared<constraint>(constraint{ex("b > 0")});
  auto numeric = std::make_shared<constraint>(constraint{ex("c + 1")});
  // b's default reads a as the row gave it, before a's own default.
  std::vector<expr::ExprRef> defaults = {ex("7"), ex("a * 0 + 1"), nullptr, nullptr, ex("1")};

  struct Case {
    const char* what;
    Values row;  // by slot
    std::shared_ptr<constraint> onC;
    expr::ExprRef dDefault;
    std::string want;
  };
  // In the first case a is NULL, so b's default a * 0 + 1 is NULL too and b > 0 fails, although a
  // itself is filled with 7. In the second a is 5, so b becomes 5 * 0 + 1 = 1 and e becomes 1,
  // while the dropped slot 1 stays NULL.
  std::vector<Case> cases = {
      {"defaults see the row as given",
       {N, N, N, Value::Int64(1), i8(2), N},
       nullptr,
       nullptr,
       "column b: constraint violation: b > 0"},
      {"defaults filled",
       {Value::Int64(5), N, N, Value::Int64(1), i8(2), N},
       nullptr,
       nullptr,
       "[5 <nil> 1 1 2 1]"},
      {"false",
       {Value::Int64(5), N, Value::Int64(-1), N, N, N},
       nullptr,
       nullptr,
       "column b: constraint violation: b > 0"},
      {"NULL is a violation",
       {Value::Int64(5), N, Value::Int64(3), N, N, N},
       numeric,
       nullptr,
       "column c: constraint violation: c + 1"},
      {"a number",
       {Value::Int64(5), N, Value::Int64(3), Value::Int64(1), N, N},
       numeric,
       nullptr,
       "column c: non bool constraint expression: c + 1"},
      {"string default into int8",
       {Value::Int64(5), N, Value::Int64(3), N, N, N},
       nullptr,
       ex("\"s\""),
       "type-check"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These lists go by current column, but the row goes by slot. Past the dropped slot the two
    // differ by one: c is entry 2 here and slot 3 in the row, d is entry 3 and slot 4.
    t.constraints = {notNull, positive, c.onC, nullptr, nullptr};
    t.defaults = defaults;
    t.defaults[3] = c.dDefault;
    expr::EvalMap m;
    auto st = t.checkConstraintsAndDefaults(nullptr, c.row, m);
    // Defaults are written into the row passed in, so after success the row itself shows the
    // result.
    std::string got = st ? common::Sprintf("%v", c.row) : st.error().Message();
    if (std::string(c.want) == "type-check") {
      EXPECT_FALSE(st.has_value());
      EXPECT_NE(got.find("int8"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }

  // NOT NULL without a default; with no lists nothing is checked.
  t.defaults.clear();
  // With its default of 7 gone, a stays NULL and its constraint stops the check.
  t.constraints = {notNull};
  Values row{N, N, i8(1), N, N, N};
  expr::EvalMap m;
  auto st = t.checkConstraintsAndDefaults(nullptr, row, m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "column a: constraint violation: NOT NULL");
  t.constraints.clear();
  EXPECT_TRUE(t.checkConstraintsAndDefaults(nullptr, row, m).has_value());
}

}  // namespace
}  // namespace zb::storage
