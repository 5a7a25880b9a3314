// The memory back end: records, handles and their recycler under nested transactions, the row
// id counter, indices and temporary tables.

#include "zb/mem/mem.h"

#include <gtest/gtest.h>

namespace zb::mem {
namespace {

using storage::Values;
using value::Value;

// ASSERT_TRUE returns without a value, so it cannot be used in a helper that returns one; a
// failure here is recorded with EXPECT_TRUE instead.
std::shared_ptr<mem> newMem() {
  auto m = newMemStorage();
  EXPECT_TRUE(m.has_value());
  return *m;
}

// A failed read turns into "error " and its message, which matches no row's text, so a comparison
// with an expected row fails and shows the reason.
std::string text(const common::Result<Values>& r) {
  return r ? common::Sprintf("%v", *r) : "error " + r.error().Message();
}
std::string text(const Values& v) {
  return common::Sprintf("%v", v);
}

// Success becomes "ok", so one EXPECT_EQ covers both that a call failed and with which message;
// the template below does the same for calls that return a value.
std::string errorOf(const common::Status& s) {
  return s ? "ok" : s.error().Message();
}
template <typename T>
std::string errorOf(const common::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// Builds Int64 values, the kind in which integers are stored, so a row read back has the same text
// as the row passed in.
Values row(std::initializer_list<int64_t> ints) {
  Values v;
  for (int64_t i : ints) v.push_back(Value::Int64(i));
  return v;
}

TEST(Mem, NewBackEnd) {
  auto m = newMem();
  // The root record exists but has no values: reading it succeeds with an empty list, while an
  // unused handle gives an error.
  auto root = m->Read(1, nullptr);
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->empty());
  EXPECT_EQ(errorOf(m->Read(0, nullptr)), "read: no data for handle");
  EXPECT_EQ(errorOf(m->Read(2, nullptr)), "read: no data for handle");
  EXPECT_EQ(errorOf(m->Read(-1, nullptr)), "read: no data for handle");
  // The root counts as a record in use, so every count in these tests is one more than the records
  // the test itself has made.
  EXPECT_EQ(m->Verify(), 1);
  EXPECT_FALSE(m->Acid());
  // The name carries the object's own address in hexadecimal, so two back ends alive at the same
  // time have different names.
  EXPECT_EQ(m->Name(),
            common::Sprintf("/proc/self/mem/0x%x", reinterpret_cast<uintptr_t>(m.get())));
  EXPECT_EQ(errorOf(m->OpenIndex(false, 2)), "internal error 049");
}

TEST(Mem, TransactionErrors) {
  auto m = newMem();
  EXPECT_EQ(errorOf(m->Commit()), "COMMIT: Not in transaction");
  EXPECT_EQ(errorOf(m->Rollback()), "ROLLBACK: Not in transaction");
  Values v = row({1});
  const char* outside = "attempt to update the DB outside of a transaction";
  EXPECT_EQ(errorOf(m->Create(v)), outside);
  EXPECT_EQ(errorOf(m->Update(1, v)), outside);
  EXPECT_EQ(errorOf(m->Delete(1, {})), outside);
  // Making an index needs no open transaction, but changing its entries does, as the two refusals
  // below show. The handle is -1 here.
  auto [h, idx] = *m->CreateIndex(false);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(errorOf(idx->Create(v, 1)), outside);
  EXPECT_EQ(errorOf(idx->Clear()), outside);
  EXPECT_EQ(m->Verify(), 1);

  ASSERT_TRUE(m->BeginTransaction());
  // With a level open the transaction check passes, so what is refused now is the handle: 7 was
  // never given out and 0 never holds a record.
  EXPECT_EQ(errorOf(m->Update(7, v)), "read: no data for handle");
  EXPECT_EQ(errorOf(m->Delete(0, {})), "read: no data for handle");
  // The refused Close leaves the transaction open, so the Commit after it still succeeds, and only
  // then does Close.
  EXPECT_EQ(errorOf(m->Close()), "cannot close DB while open transaction exist");
  ASSERT_TRUE(m->Commit());
  EXPECT_TRUE(m->Close());
}

TEST(Mem, HandlesAreReusedAndRolledBack) {
  auto m = newMem();
  ASSERT_TRUE(m->BeginTransaction());
  Values a = row({1}), b = row({2}), c = row({3});
  int64_t ha = *m->Create(a);
  int64_t hb = *m->Create(b);
  ASSERT_TRUE(m->Commit());
  // The root occupies handle 1, so the first two records get 2 and 3.
  EXPECT_EQ(ha, 2);
  EXPECT_EQ(hb, 3);

  ASSERT_TRUE(m->BeginTransaction());
  ASSERT_TRUE(m->Delete(ha, {}));
  int64_t hc = *m->Create(c);
  EXPECT_EQ(hc, ha);  // the freed handle, last in first out
  Values c2 = row({4});
  ASSERT_TRUE(m->Update(hc, c2));
  EXPECT_EQ(text(m->Read(hc, nullptr)), text(row({4})));
  // Handle 2 has gone through a delete, a create and an update in this level. Undoing them newest
  // first gives {3}, then a free place, then {1}; oldest first would end with {3}, the value the
  // update replaced.
  ASSERT_TRUE(m->Rollback());
  EXPECT_EQ(text(m->Read(ha, nullptr)), text(row({1})));
  EXPECT_EQ(text(m->Read(hb, nullptr)), text(row({2})));
  EXPECT_EQ(m->Verify(), 3);

  // The recycler is restored too: a delete rolled back frees nothing.
  ASSERT_TRUE(m->BeginTransaction());
  ASSERT_TRUE(m->Delete(hb, {}));
  EXPECT_EQ(m->Verify(), 2);
  int64_t hd = *m->Create(c);
  EXPECT_EQ(hd, hb);
  ASSERT_TRUE(m->Rollback());
  ASSERT_TRUE(m->BeginTransaction());
  // Handles 2 and 3 are both in use again, so the new record goes to a new place, 4. Had the
  // rollback left 3 in the recycler, Create would have handed out the handle of a live record.
  EXPECT_EQ(*m->Create(c), 4);
  ASSERT_TRUE(m->Commit());
  EXPECT_EQ(m->Verify(), 4);
}

TEST(Mem, NestedLevels) {
  auto m = newMem();
  Values v = row({9});
  // BEGIN, BEGIN, Create, COMMIT, ROLLBACK: nothing is left.
  ASSERT_TRUE(m->BeginTransaction());
  ASSERT_TRUE(m->BeginTransaction());
  int64_t h = *m->Create(v);
  // This ends the inner level only: the record stays readable, but its undo record now belongs to
  // the outer level, whose rollback removes it.
  ASSERT_TRUE(m->Commit());
  EXPECT_EQ(text(m->Read(h, nullptr)), text(row({9})));
  ASSERT_TRUE(m->Rollback());
  EXPECT_EQ(errorOf(m->Read(h, nullptr)), "read: no data for handle");
  EXPECT_EQ(m->Verify(), 1);
  // BEGIN, Create, COMMIT keeps it.
  ASSERT_TRUE(m->BeginTransaction());
  h = *m->Create(v);
  ASSERT_TRUE(m->Commit());
  EXPECT_EQ(text(m->Read(h, nullptr)), text(row({9})));
  // An inner rollback undoes only its own level.
  ASSERT_TRUE(m->BeginTransaction());
  // The update to {10} belongs to the outer level and the delete to the inner one, so the inner
  // rollback must bring back {10}, and the outer one {9}.
  Values w = row({10});
  ASSERT_TRUE(m->Update(h, w));
  ASSERT_TRUE(m->BeginTransaction());
  ASSERT_TRUE(m->Delete(h, {}));
  ASSERT_TRUE(m->Rollback());
  EXPECT_EQ(text(m->Read(h, nullptr)), text(row({10})));
  ASSERT_TRUE(m->Rollback());
  EXPECT_EQ(text(m->Read(h, nullptr)), text(row({9})));
}

TEST(Mem, IDIsNotUndone) {
  auto m = newMem();
  // Row ids can be taken with or without an open transaction.
  EXPECT_EQ(m->ID(), 1);
  ASSERT_TRUE(m->BeginTransaction());
  EXPECT_EQ(m->ID(), 2);
  ASSERT_TRUE(m->Rollback());
  EXPECT_EQ(m->ID(), 3);
  ASSERT_TRUE(m->ResetID());
  EXPECT_EQ(m->ID(), 1);
  // A reset rolled back: the counter goes on from the larger of before and since.
  for (int64_t want = 2; want <= 5; ++want) EXPECT_EQ(m->ID(), want);
  ASSERT_TRUE(m->BeginTransaction());
  ASSERT_TRUE(m->ResetID());
  // The counter stood at 5 before the reset and is 1 after this call. The rollback keeps the
  // larger, 5, so the next id is 6.
  EXPECT_EQ(m->ID(), 1);
  ASSERT_TRUE(m->Rollback());
  EXPECT_EQ(m->ID(), 6);
  ASSERT_TRUE(m->BeginTransaction());
  ASSERT_TRUE(m->ResetID());
  // Here the ids taken since the reset win: the counter was 6 before it and is 9 now, so the id
  // after the rollback is 10. Going back to 6 would give out 7 to 9 a second time.
  for (int64_t want = 1; want <= 9; ++want) EXPECT_EQ(m->ID(), want);
  ASSERT_TRUE(m->Rollback());
  EXPECT_EQ(m->ID(), 10);
}

TEST(Mem, StoredCopies) {
  auto m = newMem();
  ASSERT_TRUE(m->BeginTransaction());
  // One value for each conversion: untyped constants and machine-word integers change kind when
  // stored, while NULL and the string stay as they are.
  Values v = {Value::IdealInt(5),
              Value::Signed(value::Kind::Int, -2),
              Value::Unsigned(value::Kind::Uint, 3),
              Value::IdealRune(97),
              Value::IdealFloat(1.5),
              Value(),
              Value::String("s"),
              Value::Complex(value::Kind::IdealComplex, {1, 2})};
  int64_t h = *m->Create(v);
  EXPECT_EQ(v[0].kind(), value::Kind::IdealInt);  // the caller's list is left as it was
  auto got = m->Read(h, nullptr);
  ASSERT_TRUE(got.has_value());
  std::vector<value::Kind> kinds;
  for (const auto& x : *got) kinds.push_back(x.kind());
  EXPECT_EQ(kinds,
            (std::vector<value::Kind>{value::Kind::Int64, value::Kind::Int64, value::Kind::Uint64,
                                      value::Kind::Int32, value::Kind::Float64, value::Kind::Null,
                                      value::Kind::String, value::Kind::Complex128}));
  // An update stores copies too.
  Values changed = {Value::IdealInt(6)};
  // An update replaces the whole record, so eight values become one; the full list is put back
  // below for the dump at the end.
  ASSERT_TRUE(m->Update(h, changed));
  EXPECT_EQ((*m->Read(h, nullptr))[0].kind(), value::Kind::Int64);
  ASSERT_TRUE(m->Update(h, v));
  // A value not yet loaded is no value to store.
  Values lazy = {Value::CellOf(std::make_shared<value::PresetCell>(Value::Int64(1)))};
  // The refused record uses up no handle: the next one gets 3, as the dump shows.
  EXPECT_EQ(errorOf(m->Create(lazy)), "internal error 050");
  // A record of one value read with two columns: four values, the last three NULL.
  Values one = row({7});
  int64_t h1 = *m->Create(one);
  std::vector<storage::col> cols(2);
  // The result has twice as many values as there are columns, 2 * 2 = 4, so the one stored value
  // is followed by three NULLs.
  auto padded = m->Read(h1, &cols);
  ASSERT_TRUE(padded.has_value());
  ASSERT_EQ(padded->size(), 4u);
  EXPECT_EQ((*padded)[0].AsInt(), 7);
  for (size_t i = 1; i < 4; i++) EXPECT_TRUE((*padded)[i].IsNull());
  ASSERT_TRUE(m->Commit());
  EXPECT_EQ(m->String(),
            "s.data[0] none\n"
            "s.data[1] []\n"
            "s.data[2] [int64(5), int64(-2), uint64(3), int32(97), float64(1.5), NULL, string(s), "
            "complex128((1+2i))]\n"
            "s.data[3] [int64(7)]\n");
}

// The entries an index holds, in order, as "values/handle" texts.
std::vector<std::string> entries(storage::btreeIndex& x, bool backward = false) {
  std::vector<std::string> out;
  // Seeking in an empty index fails with the end-of-file error instead of returning an enumerator,
  // so that case ends here with an empty list.
  auto e = backward ? x.SeekLast() : x.SeekFirst();
  if (!e) {
    EXPECT_TRUE(e.error().Is(storage::errEOF()));
    return out;
  }
  for (;;) {
    // The enumerator starts on the entry sought, so the first Next or Prev returns that entry
    // itself and not its neighbour.
    auto r = backward ? (*e)->Prev() : (*e)->Next();
    if (!r) {
      EXPECT_TRUE(r.error().Is(storage::errEOF()));
      return out;
    }
    // An entry that stands for NULL carries no values and shows as "none".
    out.push_back((r->values ? common::Sprintf("%v", *r->values) : "none") +
                  common::Sprintf("/%d", r->h));
  }
}

TEST(Mem, Indices) {
  auto m = newMem();
  auto unique = m->CreateIndex(true)->second;
  auto plain = m->CreateIndex(false)->second;
  ASSERT_TRUE(m->BeginTransaction());
  EXPECT_TRUE(entries(*unique).empty());
  ASSERT_TRUE(unique->Create(row({1}), 10));
  EXPECT_EQ(errorOf(unique->Create(row({1}), 11)),
            "cannot insert into unique index: duplicate value(s): [1]");
  // NULL entries do not collide in a unique index: both are kept, told apart by their handles 12
  // and 13.
  ASSERT_TRUE(unique->Create({Value()}, 12));
  ASSERT_TRUE(unique->Create({Value()}, 13));
  ASSERT_TRUE(unique->Create(row({3}), 14));
  // Values the row order cannot compare with the index's: refused, the index unchanged.
  EXPECT_TRUE(errorOf(unique->Create({Value::String("x")}, 17)).starts_with("internal error"));
  auto names = m->CreateIndex(true)->second;
  // A list with only some NULLs is not a NULL entry: [x, NULL] is compared as a whole, so the
  // second one is a duplicate.
  ASSERT_TRUE(names->Create({Value::String("x"), Value()}, 15));
  EXPECT_EQ(errorOf(names->Create({Value::String("x"), Value()}, 16)),
            "cannot insert into unique index: duplicate value(s): [x <nil>]");
  // NULL entries come before all values and are ordered among themselves by handle.
  EXPECT_EQ(entries(*unique), (std::vector<std::string>{"none/12", "none/13", "[1]/10", "[3]/14"}));
  EXPECT_EQ(entries(*unique, true),
            (std::vector<std::string>{"[3]/14", "[1]/10", "none/13", "none/12"}));

  // Equal values are allowed in a plain index and ordered by handle: added as 7, 5, 6, they read
  // back as 5, 6, 7.
  for (int64_t h : {7, 5, 6}) ASSERT_TRUE(plain->Create(row({2}), h));
  ASSERT_TRUE(plain->Create(row({1}), 9));
  EXPECT_EQ(entries(*plain), (std::vector<std::string>{"[1]/9", "[2]/5", "[2]/6", "[2]/7"}));
  // Deleting needs the exact pair of values and handle: [2] exists but not with 8, and 5 exists
  // but not with [3].
  EXPECT_EQ(errorOf(plain->Delete(row({2}), 8)), "internal error 047");
  EXPECT_EQ(errorOf(plain->Delete(row({3}), 5)), "internal error 047");

  auto [at, hit] = *plain->Seek(row({2}));
  EXPECT_FALSE(hit);  // the key sought is ([2], 0)
  // No entry has handle 0, so the enumerator stands on the next larger key, ([2], 5), the first of
  // the equal values.
  auto first = at->Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->h, 5);
  // A unique entry is found by its values alone.
  auto [u, uhit] = *unique->Seek(row({1}));
  EXPECT_TRUE(uhit);
  auto found = u->Next();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->h, 10);
  ASSERT_TRUE(m->Commit());

  // Index changes are undone with their level, a Clear and a Drop included.
  ASSERT_TRUE(m->BeginTransaction());
  ASSERT_TRUE(plain->Delete(row({2}), 6));
  ASSERT_TRUE(plain->Create(row({0}), 1));
  ASSERT_TRUE(unique->Clear());
  EXPECT_TRUE(entries(*unique).empty());
  // The cleared index accepts [1] again, now with handle 20. The rollback must drop this entry and
  // bring back the one with handle 10.
  ASSERT_TRUE(unique->Create(row({1}), 20));
  ASSERT_TRUE(plain->Drop());
  ASSERT_TRUE(m->Rollback());
  EXPECT_EQ(entries(*plain), (std::vector<std::string>{"[1]/9", "[2]/5", "[2]/6", "[2]/7"}));
  EXPECT_EQ(entries(*unique), (std::vector<std::string>{"none/12", "none/13", "[1]/10", "[3]/14"}));

  // A unique entry deleted and rolled back keeps its row handle.
  ASSERT_TRUE(m->BeginTransaction());
  ASSERT_TRUE(unique->Delete(row({3}), 14));
  EXPECT_EQ(entries(*unique), (std::vector<std::string>{"none/12", "none/13", "[1]/10"}));
  ASSERT_TRUE(m->Rollback());
  EXPECT_EQ(entries(*unique), (std::vector<std::string>{"none/12", "none/13", "[1]/10", "[3]/14"}));

  // A unique index dropped and rolled back is unique again.
  ASSERT_TRUE(m->BeginTransaction());
  ASSERT_TRUE(unique->Drop());
  ASSERT_TRUE(m->Rollback());
  EXPECT_EQ(entries(*unique), (std::vector<std::string>{"none/12", "none/13", "[1]/10", "[3]/14"}));
  ASSERT_TRUE(m->BeginTransaction());
  // The rollback has to restore the unique flag as well as the entries; without it, [1] with
  // handle 21 would be accepted beside handle 10.
  EXPECT_EQ(errorOf(unique->Create(row({1}), 21)),
            "cannot insert into unique index: duplicate value(s): [1]");
  ASSERT_TRUE(m->Commit());

  // Seeking values the row order cannot compare with the index's is refused.
  auto sought = unique->Seek({Value::String("x")});
  ASSERT_FALSE(sought);
  EXPECT_TRUE(sought.error().Message().starts_with("internal error")) << sought.error().Message();

  // A dropped index, the drop committed, refuses every use.
  ASSERT_TRUE(m->BeginTransaction());
  ASSERT_TRUE(plain->Drop());
  ASSERT_TRUE(m->Commit());
  EXPECT_EQ(errorOf(plain->Seek(row({1}))), "index was dropped");
  EXPECT_EQ(errorOf(plain->SeekFirst()), "index was dropped");
  EXPECT_EQ(errorOf(plain->SeekLast()), "index was dropped");
  // A level is opened so that the changes below are refused because of the drop and not for want
  // of a transaction.
  ASSERT_TRUE(m->BeginTransaction());
  EXPECT_EQ(errorOf(plain->Create(row({1}), 1)), "index was dropped");
  EXPECT_EQ(errorOf(plain->Delete(row({1}), 9)), "index was dropped");
  EXPECT_EQ(errorOf(plain->Clear()), "index was dropped");
  ASSERT_TRUE(m->Commit());
}

TEST(Mem, TemporaryTables) {
  auto m = newMem();
  // Both directions run through the same steps; only the order in which the keys are read back
  // differs.
  for (bool asc : {true, false}) {
    auto t = *m->CreateTemp(asc);
    auto empty = t->SeekFirst();
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(empty.error().Is(storage::errEOF()));
    for (int64_t k : {2, 3, 1}) ASSERT_TRUE(t->Set(row({k}), {Value::IdealInt(k * 10)}));
    // Setting a key that is already there replaces its value, so the walk below still finds three
    // keys.
    ASSERT_TRUE(t->Set(row({2}), row({21})));
    EXPECT_EQ(text(t->Get(row({2}))), text(row({21})));
    // A missing key is no error: Get returns an empty list.
    EXPECT_EQ(text(t->Get(row({4}))), text(Values{}));
    // Keys the row order cannot compare with the table's: refused.
    auto odd = t->Get({Value::String("x")});
    ASSERT_FALSE(odd);
    EXPECT_TRUE(odd.error().Message().starts_with("internal error")) << odd.error().Message();
    auto e = *t->SeekFirst();
    std::vector<int64_t> keys;
    // The loop stops at any error, not just at the end; a walk cut short shows up in the
    // comparison of the keys.
    while (auto r = e->Next()) {
      keys.push_back(r->first[0].AsInt());
      EXPECT_EQ(r->second[0].kind(), value::Kind::Int64);
    }
    EXPECT_EQ(keys, asc ? (std::vector<int64_t>{1, 2, 3}) : (std::vector<int64_t>{3, 2, 1}));
    // Its records live in a store of its own and need no transaction.
    Values rec = row({5, 6});
    int64_t h = *t->Create(rec);
    // The table's own store also starts with a root record at 1, so its first record gets handle
    // 2.
    EXPECT_EQ(h, 2);
    EXPECT_EQ(text(t->Read(h, nullptr)), text(row({5, 6})));
    EXPECT_TRUE(t->Drop());
  }
  EXPECT_EQ(m->Verify(), 1);  // nothing of the temporary tables in the back end itself
}

}  // namespace
}  // namespace zb::mem
