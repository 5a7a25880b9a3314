// The catalogue over the database file, closed and reopened between steps: index slots and their
// roots, dropped columns, the table chain, the row id counter, and damage written to the file.

#include <gtest/gtest.h>

#include <filesystem>

#include "zb/file/file.h"
#include "zb/parser/compile.h"
#include "zb/storage/catalog.h"
#include "zb/storage/catalog_testing.h"

namespace zb::storage {
namespace {

namespace fs = std::filesystem;
using value::Value;

// An empty name stands for a dropped column. The index is the column's slot and stays the same
// when a column before it is dropped.
col C(int index, std::string name, int typ) {
  return col{index, std::move(name), typ, nullptr, nullptr};
}

// Tables belong to root_, so a table pointer taken before reopen() is gone after it and has to be
// fetched again with get().
class CatalogFile : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zb_catalog_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    reopen(true);
  }
  void TearDown() override {
    // The catalogue works through a raw pointer to the file, so it goes first, then the file, then
    // the directory. f_ may be null here, since a failed open leaves it so.
    root_.reset();
    if (f_) (void)f_->Close();
    f_.reset();
    fs::remove_all(dir_);
  }

  // Closes and opens the file again; the catalogue is loaded anew (its error kept in loadErr_).
  void reopen(bool create = false) {
    root_.reset();
    if (f_) {
      ASSERT_TRUE(f_->Close().has_value());
    }
    f_.reset();
    file::Options o;
    o.CanCreate = create;
    auto f = file::openFileBackend(dir_ + "/a.zb", std::move(o));
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    f_ = std::move(*f);
    auto r = newRoot(f_.get());
    loadErr_ = r ? "" : r.error().Message();
    // After a refused load root_ stays null, which is why tests check loadErr_ before they use it.
    if (r) root_ = *r;
  }
  void begin() { ASSERT_TRUE(f_->BeginTransaction().has_value()); }
  void commit() { ASSERT_TRUE(f_->Commit().has_value()); }
  std::string rec(int64_t h) {
    auto r = f_->Read(h, nullptr);
    return r ? common::Sprintf("%v", *r) : "error " + r.error().Message();
  }
  table* create(const std::string& name, std::vector<col> cols) {
    auto t = root_->createTable(name, std::move(cols));
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t ? t->get() : nullptr;
  }
  table* get(const std::string& name) {
    auto it = root_->tables.find(name);
    return it == root_->tables.end() ? nullptr : it->second.get();
  }
  // Follows the row chain from head: cell 0 of a row record is the handle of the next row, 0 at
  // the end, and cell 1 is the id. New rows go in at the head, so ids 1, 2, 3 come out as "3 2 1
  // ".
  std::string ids(const table& t) {
    std::string out;
    for (int64_t h = t.head; h != 0;) {
      auto r = t.row0(nullptr, h);
      if (!r) return "error " + r.error().Message();
      out += common::Sprintf("%d ", (*r)[1].AsInt());
      h = (*r)[0].AsInt();
    }
    return out;
  }
  static std::string entries(btreeIndex& x) {
    auto it = x.SeekFirst();
    // An empty tree answers SeekFirst with end-of-file, which gives "" here. Another error becomes
    // part of the text and so fails the comparison.
    if (!it) return it.error().Is(errEOF()) ? "" : "error " + it.error().Message();
    std::string out;
    for (;;) {
      auto e = (*it)->Next();
      if (!e) return e.error().Is(errEOF()) ? out : out + "error " + e.error().Message();
      out += (e->values ? common::Sprintf("%v", *e->values) : std::string("none")) + " ";
    }
  }

  std::string dir_;
  std::unique_ptr<file::file> f_;
  std::shared_ptr<root> root_;
  std::string loadErr_;
};

// Dropping a table frees every block it held: its records, its rows with their pieces, and the
// trees of its simple and expression indices.
TEST_F(CatalogFile, DroppingATableFreesEverythingItHeld) {
  const int64_t before = f_->Verify().value();
  begin();
  table* t = create("t", {C(0, "a", value::qInt64), C(1, "b", value::qBlob)});
  for (int64_t i = 1; i <= 20; i++) {
    ASSERT_TRUE(t->addRecord(nullptr, {Value::Int64(i),
                                       Value::Blob(common::Bytes(size_t(i) * 5000, uint8_t(i)))})
                    .has_value());
  }
  ASSERT_TRUE(t->addIndex(false, "xa", 0).has_value());
  auto e = parser::CompileExpr("a * 2");
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  // a runs from 1 to 20, so a * 2 has no duplicates and a unique index can be built over the rows
  // already there.
  ASSERT_TRUE(t->addIndex2(nullptr, true, "ea", {*e}).has_value());
  commit();
  // Shows that the table did add to the count, so the equality after the drop means something.
  EXPECT_GT(f_->Verify().value(), before);
  begin();
  ASSERT_TRUE(root_->dropTable(t).has_value());
  commit();
  EXPECT_EQ(f_->Verify().value(), before);
  EXPECT_EQ(rec(1), "[0]");
}

// DROP INDEX frees the index's tree: the same index made and dropped again leaves the file as the
// first drop did.
TEST_F(CatalogFile, DroppingAnIndexFreesItsTree) {
  begin();
  table* t = create("t", {C(0, "a", value::qString)});
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(t->addRecord(nullptr, {Value::String(std::string(60, char('a' + i % 26)) +
                                                     std::to_string(i))})
                    .has_value());
  }
  int64_t after[2] = {0, 0};
  // The first round is the baseline rather than the state before it, since the first addIndex may
  // also give the table its index-roots record. A tree left behind by the second drop would make
  // the second count higher.
  for (int64_t& v : after) {
    ASSERT_TRUE(t->addIndex(false, "xa", 0).has_value());
    // Index positions are one above the column index, because position 0 belongs to id(): the
    // index on column 0 is dropped as 1.
    ASSERT_TRUE(t->dropIndex(1).has_value());
    v = f_->Verify().value();
  }
  commit();
  EXPECT_EQ(after[1], after[0]);
}

// A new row reaches its expression indices with the stored forms its record was made of: a
// blob-like value is loaded back before the expression sees it.
TEST_F(CatalogFile, ExpressionIndexOfANewRowSeesItsStoredValues) {
  begin();
  table* t = create("t", {C(0, "a", value::qInt64), C(1, "w", value::qTime)});
  auto e = parser::CompileExpr("year(w)");
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  ASSERT_TRUE(t->addIndex2(nullptr, false, "yw", {*e}).has_value());
  value::Time w;
  w.sec = 946684800;  // 2000-01-01 00:00:00 UTC
  auto id = t->addRecord(nullptr, {Value::Int64(1), Value::TimeOf(w)});
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  commit();
  EXPECT_EQ(entries(*t->indices2["yw"]->x), "[2000] ");
}

TEST_F(CatalogFile, NewFileHasRootAndNoTables) {
  // Record 1 holds the handle of the first table, 0 for none. The second open has to accept that
  // record as it stands.
  EXPECT_EQ(rec(1), "[0]");
  EXPECT_TRUE(root_->tables.empty());
  reopen();
  EXPECT_EQ(loadErr_, "");
  EXPECT_EQ(root_->head, 0);
}

TEST_F(CatalogFile, IndexSlotsSurviveReopen) {
  begin();
  table* t = create(
      "t", {C(0, "id", value::qInt64), C(1, "hash", value::qString), C(2, "n", value::qInt64)});
  ASSERT_TRUE(t->addRecord(nullptr, {Value::Int64(1), Value::String("h1"), Value()}));
  auto h = t->addIndex(true, "hash_index", 1);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // The list of roots has a cell for id() and then one per column, so three columns give four
  // cells and the root for column 1 is at position 2.
  EXPECT_EQ(rec(t->hxroots), common::Sprintf("[<nil> <nil> %d <nil>]", *h));
  // The index text uses the same positions, separated by bars, and the letter u before the name
  // marks a unique index.
  EXPECT_EQ(rec(t->h),
            common::Sprintf("[0 lid|shash|ln %d t ||uhash_index| %d]", t->hhead, t->hxroots));
  ASSERT_TRUE(t->addIndex(false, "by_id", -1).has_value());
  EXPECT_EQ(t->addIndex(false, "again", -1).error().Message(),
            "column id() already has an index: by_id");
  // h1 entered the indices when they were built, h2 enters through addRecord; the entries read
  // after the reopen must show both.
  ASSERT_TRUE(t->addRecord(nullptr, {Value::Int64(2), Value::String("h2"), Value()}));
  commit();

  reopen();
  ASSERT_EQ(loadErr_, "");
  t = get("t");
  ASSERT_NE(t, nullptr);
  auto found = t->findIndexByColName("hash");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->second->unique);
  EXPECT_EQ(entries(*found->second->x), "[h1] [h2] ");
  EXPECT_EQ(entries(*t->indices[0]->x), "[1] [2] ");

  // DROP INDEX leaves the stale root, which the next load ignores.
  begin();
  ASSERT_TRUE(t->dropIndex(2).has_value());
  commit();
  reopen();
  ASSERT_EQ(loadErr_, "");
  t = get("t");
  EXPECT_EQ(rec(t->hxroots), common::Sprintf("[%d <nil> %d <nil>]", t->indices[0]->xroot, *h));
  EXPECT_EQ(t->indices[2], nullptr);
  EXPECT_FALSE(t->findIndexByColName("hash").has_value());
  EXPECT_EQ(entries(*t->indices[0]->x), "[1] [2] ");
}

TEST_F(CatalogFile, ColumnsRowsAndTheChainSurviveReopen) {
  begin();
  table* a = create("a", {C(0, "x", value::qInt64)});
  table* b = create("b", {C(0, "a", value::qInt64), C(1, "b", value::qString)});
  create("c", {C(0, "x", value::qBlob)});
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(b->addRecord(nullptr, {Value::Int64(i), Value::String("s")}).has_value());
  }
  // Clearing the name drops the column. After updated() it is missing from cols, while cols0 keeps
  // its slot so that the cells of stored rows still line up.
  b->cols0[0].name.clear();
  ASSERT_TRUE(b->updated().has_value());
  // Row ids come from one counter shared by the tables: b took 1 to 3, so this row gets 4.
  ASSERT_TRUE(a->addRecord(nullptr, {Value::Int64(9)}).has_value());
  commit();

  reopen();
  ASSERT_EQ(loadErr_, "");
  b = get("b");
  EXPECT_EQ(ids(*b), "3 2 1 ");
  EXPECT_EQ(cols2meta(b->cols0), "l|sb");
  ASSERT_EQ(b->cols.size(), 1u);
  EXPECT_EQ(b->cols[0].index, 1);
  EXPECT_EQ(b->cols0.size(), 2u);

  begin();
  // New tables go to the front, so the chain is c, b, a and this drop takes out the middle one.
  ASSERT_TRUE(root_->dropTable(b).has_value());
  commit();
  reopen();
  ASSERT_EQ(loadErr_, "");
  EXPECT_EQ(root_->tables.size(), 2u);
  EXPECT_EQ(root_->thead->name, "c");
  EXPECT_EQ(root_->thead->tnext->name, "a");
  EXPECT_EQ(ids(*get("a")), "4 ");

  begin();
  ASSERT_TRUE(root_->dropTable(get("a")).has_value());
  ASSERT_TRUE(root_->dropTable(get("c")).has_value());
  EXPECT_EQ(rec(1), "[0]");
  // The counter starts over at once; nothing is written until the next id is taken.
  table* d = create("d", {C(0, "x", value::qInt64)});
  EXPECT_EQ(d->addRecord(nullptr, {Value::Int64(1)}), 1);
  commit();
  reopen();
  ASSERT_EQ(loadErr_, "");
  EXPECT_EQ(ids(*get("d")), "1 ");
}

// UPDATE rewrites a row with the values row0 gave, through UpdateRow with every blob-like slot.
TEST_F(CatalogFile, RewritingARowKeepsADroppedBlobSlot) {
  const common::Bytes shortBlob{1, 2, 3};
  const common::Bytes longBlob(300, 7);
  begin();
  table* t =
      create("t", {C(0, "a", value::qInt64), C(1, "s", value::qBlob), C(2, "l", value::qBlob)});
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(
      t->addRecord(nullptr, {Value::Int64(1), Value::Blob(shortBlob), Value::Blob(longBlob)}));
  t->cols0[1].name.clear();
  t->cols0[2].name.clear();
  ASSERT_TRUE(t->updated());
  commit();
  auto before = f_->Read(t->head, nullptr);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 5u);
  int64_t atoms = 0;
  for (int i = 0; i < 4; ++i) {
    begin();
    // row0 gives the next handle and the id ahead of the slots, so column a is at position 2 and
    // the two blobs are at 3 and 4.
    auto r = t->row0(nullptr, t->head);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    (*r)[2] = Value::Int64(i);
    ASSERT_TRUE(f_->UpdateRow(t->head, t->blobCols(), *r));
    commit();
    auto used = f_->Verify();
    ASSERT_TRUE(used.has_value()) << used.error().Message();
    // The first rewrite sets the baseline. If a rewrite left the old pieces behind, the count
    // would grow with the next one.
    if (i == 0) atoms = *used;
    EXPECT_EQ(*used, atoms) << "rewrite " << i;
  }
  // The short cell is stored anew as it was; the long one keeps its bytes in pieces of its own.
  auto raw = f_->Read(t->head, nullptr);
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), 5u);
  EXPECT_EQ((*raw)[3].AsBlob(), (*before)[3].AsBlob());
  // The dropped columns are no longer in t->cols, so their slots and types are given by hand; read
  // with them, the cells can be expanded to the full values.
  std::vector<col> dropped{C(1, "", value::qBlob), C(2, "", value::qBlob)};
  auto cells = f_->Read(t->head, &dropped);
  ASSERT_TRUE(cells.has_value());
  for (size_t p : {3u, 4u}) {
    auto v = value::expand1((*cells)[p]);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->AsBlob(), p == 3 ? shortBlob : longBlob);
  }
}

TEST_F(CatalogFile, DamageOnDiskIsRefused) {
  for (const damagedCatalog& c : damagedCatalogs()) {
    SCOPED_TRACE(c.what);
    // Run by hand so that a case starts from a new file and no damage carries over. The
    // framework's own TearDown clears up after the last case.
    TearDown();
    SetUp();
    begin();
    // A case makes its tables through the catalogue but overwrites records through the back end,
    // past the catalogue, so the damage shows when the file is loaded again.
    c.damage({[&](const std::string& name) { return create(name, {C(0, "a", value::qInt64)}); },
              [&](int64_t h, Values v) { ASSERT_TRUE(f_->Update(h, v).has_value()); }});
    commit();
    reopen();
    EXPECT_EQ(loadErr_, c.want);
  }
}

}  // namespace
}  // namespace zb::storage
