// Indices of the database file: entry layouts of plain and unique indices, NULL handling, the
// duplicate check, seeking, cursors in both directions, blob keys compared by their loaded bytes,
// reopening by handle, and a damaged key.

#include "zb/file/index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "strata/scalars.h"
#include "zb/file/file.h"

namespace zb::file {
namespace {

namespace fs = std::filesystem;
namespace vl = ::zb::value;
using common::Bytes;
using storage::errEOF;

template <typename T>
std::string errorOf(const common::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

class FileIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zb_index_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    reopen(true);
  }
  void TearDown() override {
    if (f_) (void)f_->Close();
    fs::remove_all(dir_);
  }

  void reopen(bool create = false) {
    if (f_) {
      ASSERT_TRUE(f_->Close().has_value());
    }
    f_.reset();
    Options o;
    o.CanCreate = create;
    auto f = openFileBackend(dir_ + "/a.zb", std::move(o));
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    f_ = std::move(*f);
  }
  void begin() { ASSERT_TRUE(f_->BeginTransaction().has_value()); }
  void commit() { ASSERT_TRUE(f_->Commit().has_value()); }

  std::shared_ptr<storage::btreeIndex> create(bool unique, int64_t* h = nullptr) {
    auto x = f_->CreateIndex(unique);
    EXPECT_TRUE(x.has_value()) << x.error().Message();
    if (h) *h = x->first;
    return x->second;
  }

  // A row record holding v (stored form left in the list), and its handle.
  std::pair<int64_t, Values> row(Value v) {
    Values rec{Value::Int64(0), Value::Int64(1), std::move(v)};
    auto h = f_->Create(rec);
    EXPECT_TRUE(h.has_value()) << h.error().Message();
    return {*h, Values{rec[2]}};
  }

  // The rest of a cursor's walk as "values/h" items; sizes stand in for blobs.
  static std::string walk(storage::indexIterator& it, bool forward = true) {
    std::string out;
    for (;;) {
      auto e = forward ? it.Next() : it.Prev();
      if (!e) return e.error().Is(errEOF()) ? out : out + "error " + e.error().Message();
      if (!e->values) {
        out += "none";
      } else {
        out += "[";
        for (size_t i = 0; i < e->values->size(); ++i) {
          const Value& v = (*e->values)[i];
          if (i) out += " ";
          out += v.kind() == vl::Kind::Blob ? common::Sprintf("blob%d", v.AsBlob().size())
                                            : common::Sprintf("%v", v);
        }
        out += "]";
      }
      out += common::Sprintf("/%d ", e->h);
    }
  }
  static std::string all(storage::btreeIndex& x) {
    auto it = x.SeekFirst();
    if (!it) return it.error().Is(errEOF()) ? "" : "error " + it.error().Message();
    return walk(**it);
  }

  std::string dir_;
  std::unique_ptr<file> f_;
};

Values V(std::initializer_list<Value> l) {
  return Values(l);
}

TEST_F(FileIndex, UniqueIndexNullsAndDuplicates) {
  begin();
  int64_t h = 0;
  auto x = create(true, &h);
  ASSERT_TRUE(x->Create(V({Value::String("y")}), 10).has_value());
  for (int64_t r : {11, 12, 13}) ASSERT_TRUE(x->Create(V({Value()}), r).has_value());
  ASSERT_TRUE(x->Create(V({Value::String("x")}), 14).has_value());
  EXPECT_EQ(errorOf(x->Create(V({Value::String("x")}), 15)),
            "(file-018) cannot insert into unique index: duplicate value(s): [x]");
  EXPECT_EQ(all(*x), "none/11 none/12 none/13 [x]/14 [y]/10 ");
  auto last = x->SeekLast();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(walk(**last, false), "[y]/10 [x]/14 none/13 none/12 none/11 ");

  // Two values: only an all-NULL list is exempt.
  auto y = create(true);
  ASSERT_TRUE(y->Create(V({Value::Int64(1), Value()}), 20).has_value());
  EXPECT_EQ(errorOf(y->Create(V({Value::Int64(1), Value()}), 21)),
            "(file-018) cannot insert into unique index: duplicate value(s): [1 <nil>]");
  ASSERT_TRUE(y->Create(V({Value(), Value()}), 22).has_value());
  ASSERT_TRUE(y->Create(V({Value(), Value()}), 23).has_value());
  EXPECT_EQ(all(*y), "none/22 none/23 [1 <nil>]/20 ");

  // Seek finds the value itself in a unique index.
  auto s = x->Seek(V({Value::String("x")}));
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->second);
  EXPECT_EQ(walk(*s->first), "[x]/14 [y]/10 ");
  // Deleting removes the entry, twice is no error; the NULL entries go by handle.
  ASSERT_TRUE(x->Delete(V({Value::String("x")}), 14).has_value());
  ASSERT_TRUE(x->Delete(V({Value::String("x")}), 14).has_value());
  ASSERT_TRUE(x->Delete(V({Value()}), 12).has_value());
  EXPECT_EQ(all(*x), "none/11 none/13 [y]/10 ");
  commit();

  // The entries survive reopening the file by the index's handle.
  reopen();
  auto again = f_->OpenIndex(true, h);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(all(**again), "none/11 none/13 [y]/10 ");
}

// A unique index on two columns holds the two-item entries [NULL, h] of its all-NULL rows beside
// [NULL, v, 0] of rows whose first value is NULL: the handle meets v in the key order. With v of
// any kind but a signed integer that comparison has no rule; the all-NULL entries then come
// first. A signed integer keeps the order trees in existing files have. Each entry goes in, is
// walked in order and comes out again, with v inline, in a short cell and in a cell with pieces
// (which the key order compares by decoding both keys).
TEST_F(FileIndex, UniqueAllNullEntriesBesideEntriesStartingWithNull) {
  begin();
  struct Case {
    const char* name;
    Value v;
    std::string order;  // of the entries of rows 1 to 4
  };
  const Value shortCell = row(Value::BigInt(mpz_class(5))).second[0];
  const Value longCell = row(Value::Blob(Bytes(100000, 7))).second[0];
  const Case cases[] = {
      {"string", Value::String("x"), "none/1 none/3 [<nil> x]/2 [1 x]/4 "},
      {"uint64", Value::Unsigned(vl::Kind::Uint64, 2), "none/1 none/3 [<nil> 2]/2 [1 2]/4 "},
      {"float64", Value::Float64(2.5), "none/1 none/3 [<nil> 2.5]/2 [1 2.5]/4 "},
      {"bool", Value::Bool(true), "none/1 none/3 [<nil> true]/2 [1 true]/4 "},
      {"short cell", shortCell, "none/1 none/3 [<nil> blob9]/2 [1 blob9]/4 "},
      {"cell with pieces", longCell, "none/1 none/3 [<nil> blob3]/2 [1 blob3]/4 "},
      {"int64", Value::Int64(2), "none/1 [<nil> 2]/2 none/3 [1 2]/4 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = create(true);
    const Values rows[] = {V({Value(), Value()}), V({Value(), c.v}), V({Value(), Value()}),
                           V({Value::Int64(1), c.v})};
    for (int64_t h = 1; h <= 4; ++h) {
      EXPECT_EQ(errorOf(x->Create(rows[h - 1], h)), "ok") << h;
    }
    EXPECT_EQ(errorOf(x->Create(rows[1], 5)).substr(0, 10), "(file-018)");
    EXPECT_EQ(all(*x), c.order);
    for (int64_t h = 1; h <= 4; ++h) {
      EXPECT_EQ(errorOf(x->Delete(rows[h - 1], h)), "ok") << h;
    }
    EXPECT_EQ(all(*x), "");
  }
  commit();
}

TEST_F(FileIndex, PlainIndexSeekAndDelete) {
  begin();
  auto x = create(false);
  EXPECT_TRUE(x->SeekFirst().error().Is(errEOF()));
  EXPECT_TRUE(x->SeekLast().error().Is(errEOF()));
  for (auto [v, h] : std::vector<std::pair<int64_t, int64_t>>{{20, 5}, {10, 7}, {20, 3}, {30, 1}}) {
    ASSERT_TRUE(x->Create(V({Value::Int64(v)}), h).has_value());
  }
  ASSERT_TRUE(x->Create(V({Value()}), 9).has_value());
  EXPECT_EQ(all(*x), "[<nil>]/9 [10]/7 [20]/3 [20]/5 [30]/1 ");

  struct Case {
    int64_t seek;
    std::string rest;
  };
  for (const Case& c :
       std::vector<Case>{{20, "[20]/3 [20]/5 [30]/1 "}, {15, "[20]/3 [20]/5 [30]/1 "}, {31, ""}}) {
    auto s = x->Seek(V({Value::Int64(c.seek)}));
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->second);
    EXPECT_EQ(walk(*s->first), c.rest) << c.seek;
  }

  ASSERT_TRUE(x->Delete(V({Value::Int64(20)}), 5).has_value());
  ASSERT_TRUE(x->Delete(V({Value::Int64(20)}), 5).has_value());
  EXPECT_EQ(all(*x), "[<nil>]/9 [10]/7 [20]/3 [30]/1 ");
  ASSERT_TRUE(x->Clear().has_value());
  EXPECT_EQ(all(*x), "");
  commit();
}

TEST_F(FileIndex, BlobKeysOrderByTheirBytes) {
  begin();
  auto x = create(false);
  Bytes big(100000, 5);
  big[99999] = 1;
  auto [h1, k1] = row(Value::Blob(Bytes{7}));
  auto [h2, k2] = row(Value::Blob(big));
  auto [h3, k3] = row(Value::Blob(Bytes{3, 9}));
  EXPECT_EQ(k2[0].kind(), vl::Kind::Blob);  // the stored head
  ASSERT_TRUE(x->Create(k1, h1).has_value());
  ASSERT_TRUE(x->Create(k2, h2).has_value());
  ASSERT_TRUE(x->Create(k3, h3).has_value());
  commit();
  EXPECT_EQ(all(*x), common::Sprintf("[blob2]/%d [blob100000]/%d [blob1]/%d ", h3, h2, h1));
  auto first = x->SeekFirst();
  ASSERT_TRUE(first.has_value());
  (void)(*first)->Next();
  auto e = (*first)->Next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e->values)[0].AsBlob(), big);

  // Seeking with a blob value, and with the deferred cell a read with columns gives.
  auto s = x->Seek(V({Value::Blob(Bytes{6})}));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(walk(*s->first), common::Sprintf("[blob1]/%d ", h1));
  std::vector<col> cols{col{0, "b", vl::qBlob, nullptr, nullptr}};
  auto read = f_->Read(h2, &cols);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)[2].kind(), vl::Kind::Cell);
  begin();
  ASSERT_TRUE(x->Delete(V({(*read)[2]}), h2).has_value());
  commit();
  EXPECT_EQ(all(*x), common::Sprintf("[blob2]/%d [blob1]/%d ", h3, h1));
}

// A seek value whose stored bytes are too long for one byte string of a key (a blob of more than
// 64 KiB, say a deferred cell read from a row, or a text of more than 65535 bytes, which no row
// can hold) positions the cursor as any other value does.
TEST_F(FileIndex, SeekWithValuesTooLongForOneKey) {
  begin();
  auto blobs = create(false);
  Bytes big(100000, 5);
  auto [hLow, kLow] = row(Value::Blob(Bytes{5, 5}));
  auto [hBig, kBig] = row(Value::Blob(big));
  big.back() = 6;
  auto [hHigh, kHigh] = row(Value::Blob(big));
  for (auto& [h, k] : {std::pair{hLow, kLow}, std::pair{hBig, kBig}, std::pair{hHigh, kHigh}}) {
    ASSERT_TRUE(blobs->Create(k, h).has_value());
  }
  auto texts = create(true);
  ASSERT_TRUE(texts->Create(V({Value::String("k")}), 1).has_value());
  ASSERT_TRUE(texts->Create(V({Value::String("l")}), 2).has_value());
  commit();
  std::vector<col> cols{col{0, "b", vl::qBlob, nullptr, nullptr}};
  const Value cell = f_->Read(hBig, &cols).value()[2];
  ASSERT_EQ(cell.kind(), vl::Kind::Cell);
  big.back() = 5;
  big.push_back(0);
  struct Case {
    const char* name;
    storage::btreeIndex* x;
    Value v;
    std::string rest;
  } cases[] = {
      {"blob", blobs.get(), Value::Blob(big), common::Sprintf("[blob100000]/%d ", hHigh)},
      {"deferred cell", blobs.get(), cell,
       common::Sprintf("[blob100000]/%d [blob100000]/%d ", hBig, hHigh)},
      {"text", texts.get(), Value::String(std::string(70000, 'k')), "[l]/2 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.x->Seek(V({c.v}));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(walk(*s->first), c.rest);
  }
  auto back = blobs->Seek(V({cell}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(walk(*back->first, false), common::Sprintf("[blob100000]/%d [blob2]/%d ", hBig, hLow));
}

// A time whose zone offset has a seconds part (local mean time of many zones before 1940) cannot
// be stored, but an index range may start from one: the seek orders it by its instant, as a scan
// of the rows compares it.
TEST_F(FileIndex, SeekWithATimeThatCannotBeStored) {
  begin();
  auto x = create(false);
  vl::Time early, late;
  early.sec = -1'600'000'000;
  late.sec = 0;
  auto [hEarly, kEarly] = row(Value::TimeOf(early));
  auto [hLate, kLate] = row(Value::TimeOf(late));
  ASSERT_TRUE(x->Create(kEarly, hEarly).has_value());
  ASSERT_TRUE(x->Create(kLate, hLate).has_value());
  commit();
  vl::Time between;
  between.sec = -1'500'000'000;
  between.zone = vl::FixedZone("", 1172);
  auto s = x->Seek(V({Value::TimeOf(between)}));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto e = s->first->Next();
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->h, hLate);
  EXPECT_TRUE(s->first->Next().error().Is(errEOF()));
}

// A search keeps the key it looks for decoded while the same bytes come again; a key holding a
// cell head that links to pieces is loaded at every comparison, since the pieces may be freed and
// the head's bytes come back naming other contents. Here the head of a freed blob returns with a
// different tail, and the unique index's probe (the same key bytes as the last search's) must order
// by the new bytes.
TEST_F(FileIndex, AFreedCellsHeadBackWithOtherBytesOrdersByThem) {
  std::vector<col> cols{col{0, "b", vl::qBlob, nullptr, nullptr}};
  auto blob = [](uint8_t last) {
    Bytes b(100000, 5);
    b.back() = last;
    return b;
  };
  begin();
  auto x = create(true);
  auto [hm, km] = row(Value::Blob(blob(5)));
  ASSERT_TRUE(x->Create(km, hm).has_value());
  auto [hl, kl] = row(Value::Blob(blob(1)));
  ASSERT_TRUE(x->Create(kl, hl).has_value());
  EXPECT_EQ(all(*x), common::Sprintf("[blob100000]/%d [blob100000]/%d ", hl, hm));
  ASSERT_TRUE(x->Delete(kl, hl).has_value());
  ASSERT_TRUE(f_->Delete(hl, cols).has_value());
  auto [hh, kh] = row(Value::Blob(blob(9)));
  ASSERT_EQ(kh[0].AsBlob(), kl[0].AsBlob()) << "the freed cell's head did not come back";
  ASSERT_TRUE(x->Create(kh, hh).has_value());
  commit();
  EXPECT_EQ(all(*x), common::Sprintf("[blob100000]/%d [blob100000]/%d ", hm, hh));
}

// Keys that need nothing from the file compared one search after another: texts (no cell head)
// and durations (a head holding its whole content), the probes differing only in bytes of the
// same length, and searches of two files taking turns on one thread.
TEST_F(FileIndex, SearchesOfDifferentKeysAndFilesTakingTurns) {
  Options o;
  o.CanCreate = true;
  auto other = openFileBackend(dir_ + "/b.zb", std::move(o));
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  // A duration is kept as a cell head holding its whole content: the stored forms of 0..9.
  Values durations;
  begin();
  for (int i = 0; i < 10; ++i) durations.push_back(row(Value::Duration(1000 + i)).second[0]);
  commit();
  ASSERT_EQ(durations[0].kind(), vl::Kind::Blob);
  struct Kind {
    const char* name;
    std::function<Value(int)> make;   // the indexed value as a row left it
    std::function<Value(int)> probe;  // the value a search is given
    std::function<std::string(const Value&)> text;
  } kinds[] = {
      {"text", [](int i) { return Value::String(common::Sprintf("k%d", i)); },
       [](int i) { return Value::String(common::Sprintf("k%d", i)); },
       [](const Value& v) { return v.AsString(); }},
      {"duration", [&](int i) { return durations[static_cast<size_t>(i)]; },
       [](int i) { return Value::Duration(1000 + i); },
       [](const Value& v) { return common::Sprintf("k%d", v.AsInt() - 1000); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    begin();
    ASSERT_TRUE((*other)->BeginTransaction().has_value());
    auto x = create(false);
    auto y = (*other)->CreateIndex(false);
    ASSERT_TRUE(y.has_value());
    // Inserted in an order that makes each search's probe differ from the last one's in a
    // single byte; the second file takes the same keys in reverse row order.
    const int keys[] = {5, 1, 9, 3, 7, 2, 8};
    for (int i = 0; i < 7; ++i) {
      ASSERT_TRUE(x->Create(V({kind.make(keys[i])}), int64_t(i + 1)).has_value());
      ASSERT_TRUE(y->second->Create(V({kind.make(keys[i])}), int64_t(10 - i)).has_value());
    }
    commit();
    ASSERT_TRUE((*other)->Commit().has_value());
    struct Case {
      int probe;
      const char* first;  // the first entry at or after the probe, in both files
    } cases[] = {{4, "k5"}, {4, "k5"}, {6, "k7"}, {0, "k1"}, {8, "k8"}};
    for (const auto& c : cases) {
      for (storage::btreeIndex* ix : {x.get(), y->second.get()}) {
        auto it = ix->Seek(V({kind.probe(c.probe)}));
        ASSERT_TRUE(it.has_value()) << c.probe;
        auto e = it->first->Next();
        ASSERT_TRUE(e.has_value()) << c.probe;
        EXPECT_EQ(kind.text((*e->values)[0]), c.first) << c.probe;
      }
    }
    std::string walkX, walkY;
    for (auto [ix, out] : {std::pair{x.get(), &walkX}, std::pair{y->second.get(), &walkY}}) {
      auto it = ix->SeekFirst();
      ASSERT_TRUE(it.has_value());
      for (;;) {
        auto e = (*it)->Next();
        if (!e) break;
        *out += common::Sprintf("%s/%d ", kind.text((*e->values)[0]), e->h);
      }
    }
    EXPECT_EQ(walkX, "k1/2 k2/6 k3/4 k5/1 k7/5 k8/7 k9/3 ");
    EXPECT_EQ(walkY, "k1/9 k2/5 k3/7 k5/10 k7/6 k8/4 k9/8 ");
  }
  ASSERT_TRUE((*other)->Close().has_value());
}

// A search reads each stored key where it lies and compares the items that the engine's keys hold
// (NULL, integers, texts, cell heads) without decoding the key into values. Every pair of keys
// here, in both orders, must give what decoding both keys and comparing their values gives
// (recordStore::collate): the same order, or the same error for a pair of kinds without a rule,
// a damaged key or a damaged head. The keys cover each length form of texts and integers, rows of
// different lengths (the shorter row's value is compared from the left), heads, and the items
// and sizes that the in-place reading leaves to the decoding.
TEST_F(FileIndex, KeyOrderReadInPlaceAgreesWithDecoding) {
  begin();
  const Bytes plus = row(Value::Duration(5)).second[0].AsBlob();
  const Bytes minus = row(Value::Duration(-7)).second[0].AsBlob();
  // A head of 260 bytes, ending in a byte that would read as an item of its own.
  Bytes long256(256, 7);
  long256.back() = 0x55;
  const Bytes whole = row(Value::Blob(long256)).second[0].AsBlob();
  const Bytes linked = row(Value::Blob(Bytes(100000, 7))).second[0].AsBlob();
  commit();
  using S = strata::Scalar;
  auto key = [](std::vector<S> items) { return *strata::EncodeScalars(items); };
  const std::string t40(40, 'k'), t300(300, 'k');
  std::vector<Bytes> keys = {
      key({S(std::string("a"))}),
      key({S(std::string("ab"))}),
      key({S(std::string(""))}),
      key({S(t40)}),
      key({S(t300)}),
      key({S(t40 + "a")}),
      key({S(std::string("a")), S(int64_t{3})}),
      key({S(std::string("a")), S(int64_t{-3})}),
      key({S(std::string("a")), S(int64_t{0}), S(int64_t{1})}),
      key({S(int64_t{0})}),
      key({S(int64_t{170})}),
      key({S(int64_t{171})}),
      key({S(int64_t{-1})}),
      key({S(int64_t{-257})}),
      key({S(std::numeric_limits<int64_t>::min())}),
      key({S(std::numeric_limits<int64_t>::max())}),
      key({S(nullptr)}),
      key({S(nullptr), S(int64_t{4})}),
      key({S(plus)}),
      key({S(minus), S(int64_t{9})}),
      key({S(whole), S(int64_t{2})}),
      key({S(linked), S(int64_t{1})}),
      key({S(Bytes{1, 2, 3})}),  // not a head: its load fails
      key({S(true)}),
      key({S(1.5)}),
      key({S(uint64_t{3})}),
      key({S(std::string("a")), S(int64_t{1}), S(int64_t{2}), S(int64_t{3}), S(int64_t{4}),
           S(int64_t{5}), S(int64_t{6}), S(int64_t{7}), S(int64_t{8})}),
      Bytes{0x2C, 0x61},  // a text of three bytes cut after one
      Bytes{},
  };
  auto text = [](const common::Result<int>& r) {
    return r ? std::to_string(*r) : "error " + r.error().Message();
  };
  auto in = indexCollation(f_->records().shared_from_this());
  for (const Bytes& a : keys) {
    for (const Bytes& b : keys) {
      EXPECT_EQ(text(in(a, b)), text(f_->records().collate(a, b)))
          << common::Sprintf("%v against %v", std::vector<int>(a.begin(), a.end()),
                             std::vector<int>(b.begin(), b.end()));
    }
  }
}

TEST_F(FileIndex, DropFreesTheTree) {
  auto before = f_->Verify();
  ASSERT_TRUE(before.has_value());
  begin();
  auto x = create(false);
  for (int64_t i = 1; i <= 500; ++i) {
    ASSERT_TRUE(x->Create(V({Value::String(std::string(100, 'a') + std::to_string(i))}), i));
  }
  ASSERT_TRUE(x->Drop().has_value());
  commit();
  EXPECT_EQ(f_->Verify(), *before);
}

TEST_F(FileIndex, DamagedKeyFailsTheSeek) {
  begin();
  int64_t h = 0;
  auto x = create(false, &h);
  // A key whose first item is not a cell head, written beside the index's own order.
  auto raw = strata::OpenBTree(&f_->allocator(), nullptr, h);
  ASSERT_TRUE(raw.has_value());
  ASSERT_TRUE(raw->Set(*strata::EncodeScalars(Bytes{1, 2, 3}, int64_t{4}),
                       *strata::EncodeScalars(int64_t{0}))
                  .has_value());
  commit();
  EXPECT_FALSE(x->Seek(V({Value::Int64(1)})).has_value());
  auto first = x->SeekFirst();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE((*first)->Next().has_value());
}

// An entry the index never writes, read by a cursor in either direction, fails the step with an
// error naming the damage.
TEST_F(FileIndex, DamagedEntriesFailTheCursor) {
  const std::vector<strata::Scalar> noItems;
  struct Case {
    const char* name;
    bool unique;
    Bytes key, value;
    std::string want;
  } cases[] = {
      {"key without items", false, *strata::EncodeScalars(noItems),
       *strata::EncodeScalars(int64_t{0}), "corrupted DB: index entry: key without items"},
      {"handle a text", false, *strata::EncodeScalars(int64_t{5}, std::string("h")),
       *strata::EncodeScalars(int64_t{0}), "corrupted DB: index entry: handle is not an integer"},
      {"unique value without items", true, *strata::EncodeScalars(int64_t{5}, int64_t{0}),
       *strata::EncodeScalars(noItems), "corrupted DB: index entry: value without items"},
      {"unique handle a text", true, *strata::EncodeScalars(int64_t{5}, int64_t{0}),
       *strata::EncodeScalars(std::string("h")),
       "corrupted DB: index entry: handle is not an integer"},
  };
  begin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t h = 0;
    auto x = create(c.unique, &h);
    auto raw = strata::OpenBTree(&f_->allocator(), nullptr, h);
    ASSERT_TRUE(raw.has_value());
    ASSERT_TRUE(raw->Set(c.key, c.value).has_value());
    for (bool forward : {true, false}) {
      auto it = forward ? x->SeekFirst() : x->SeekLast();
      ASSERT_TRUE(it.has_value()) << it.error().Message();
      auto e = forward ? (*it)->Next() : (*it)->Prev();
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().Message(), c.want);
    }
  }
  commit();
}

}  // namespace
}  // namespace zb::file
