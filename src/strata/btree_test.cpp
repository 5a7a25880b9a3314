#include "strata/btree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>

#include "common/bytes.h"
#include "strata/allocator.h"
#include "strata/btree_page.h"
#include "strata/btree_testing.h"
#include "strata/errors.h"
#include "strata/ilseq.h"
#include "strata/mem_filer.h"
#include "strata/scalars.h"

namespace strata {
namespace {

using btreetest::B;
using btreetest::CountingStore;
using btreetest::Key;
using btreetest::KeyInt;

Bytes Str(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// ---- store ------------------------------------------------------------------------------------

TEST(MemBTreeStore, HandlesCountUpAndAreNeverReused) {
  memBTreeStore s;
  EXPECT_EQ(s.Alloc(Str("a")).value(), 1);
  ASSERT_TRUE(s.Free(1));
  EXPECT_EQ(s.Alloc(Str("bc")).value(), 2);
  common::Buffer buf;
  auto got = s.Get(buf, 1);
  ASSERT_FALSE(got);
  const ErrILSEQ* rec = AsILSEQ(got.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(got.error().Is(ErrOther));
  EXPECT_EQ(rec->Off, (1 + 6) * 16);
  EXPECT_EQ(rec->More->Message(), "btree:get");
  EXPECT_EQ(got.error().Message(), "Error, off: 0x70, btree:get");
  ASSERT_TRUE(s.Realloc(2, Str("xyz")));
  EXPECT_EQ(Bytes(s.Get(buf, 2)->begin(), s.Get(buf, 2)->end()), Str("xyz"));
}

TEST(MemBTreeStore, MissingHandlesFailAndChangeNothing) {
  memBTreeStore s;
  ASSERT_TRUE(s.Alloc(Str("a")));
  struct Case {
    const char* op;
    common::Status st;
  } cases[] = {
      {"btree:free", s.Free(9)},
      {"btree:realloc", s.Realloc(9, Str("x"))},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.op;
    EXPECT_EQ(AsILSEQ(c.st.error())->More->Message(), c.op);
    EXPECT_EQ(AsILSEQ(c.st.error())->Off, 15 * 16);
  }
  EXPECT_EQ(s.String(), "0x1:|61|");
  // Handles at the ends of the range fail alike; the offset wraps.
  common::Buffer buf;
  for (int64_t h : {INT64_MAX, INT64_MIN, int64_t{-6}}) {
    SCOPED_TRACE(h);
    auto got = s.Get(buf, h);
    ASSERT_FALSE(got);
    EXPECT_EQ(AsILSEQ(got.error())->Off, static_cast<int64_t>((static_cast<uint64_t>(h) + 6) * 16));
    EXPECT_FALSE(s.Free(h));
    EXPECT_FALSE(s.Realloc(h, Str("x")));
  }
  auto far = OpenBTree(std::make_shared<memBTreeStore>(), nullptr, INT64_MAX);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Message(), "Error, off: 0x50, btree:get");
  ASSERT_TRUE(s.Alloc(Str("\x01\x02")));
  EXPECT_EQ(s.String(), "0x1:|61|\n0x2:|01 02|");
}

TEST(MemBTreeStore, GetWritesIntoDestinationWhenItFits) {
  memBTreeStore s;
  int64_t h = s.Alloc(Str("hello")).value();
  common::Buffer big = common::TakeBuffer(64);
  uint8_t* before = big.data();
  auto got = s.Get(big, h).value();
  EXPECT_EQ(got.data(), before);
  EXPECT_EQ(big.size(), 5u);
  common::Buffer none;
  auto fresh = s.Get(none, h).value();
  EXPECT_EQ(Bytes(fresh.begin(), fresh.end()), Str("hello"));
}

// ---- pages ------------------------------------------------------------------------------------

TEST(BTreeDataPage, ContentFieldsInlineAndOverflowed) {
  struct Case {
    size_t n;
    int firstByte;
    size_t overflow;  // bytes of the overflow block, 0 when inline
  } cases[] = {{0, 0, 0}, {5, 5, 0}, {18, 18, 0}, {19, 255, 8}, {300, 255, 289}};
  for (const auto& c : cases) {
    memBTreeStore s;
    btreeDataPage p = btreeDataPage::New();
    Bytes k = B(c.n, 'k'), v = B(c.n, 'v');
    ASSERT_TRUE(p.insertItem(s, 0, k, v));
    ASSERT_EQ(p.b.size(), 15u + 38);
    EXPECT_EQ(p.b[15], c.firstByte) << c.n;
    EXPECT_EQ(p.b[34], c.firstByte) << c.n;
    EXPECT_EQ(s.Blocks(), c.overflow ? 2u : 0u) << c.n;
    auto [kp, kh] = p.keyField(0);
    if (c.overflow) {
      EXPECT_EQ(kp, B(kSz, 'k'));
      common::Buffer buf;
      EXPECT_EQ(s.Get(buf, kh)->size(), c.overflow);
    } else {
      EXPECT_EQ(kh, 0);
      EXPECT_EQ(kp, k);
    }
    EXPECT_EQ(p.key(s, 0)->value_or(Bytes()), k);
    EXPECT_EQ(*p.value(s, 0), v);
    EXPECT_EQ(p.key(s, 0)->has_value(), c.n > 0);
    EXPECT_EQ(p.valueCopy(s, 0)->has_value(), c.n > 0);
  }
}

TEST(BTreeDataPage, SetValueFreesOrKeepsTheOverflowBlock) {
  struct Case {
    size_t from, to;
    size_t blocks;    // overflow blocks afterwards
    bool sameHandle;  // the overflow handle survives
  } cases[] = {{40, 5, 0, false}, {40, 30, 1, true}, {40, 0, 0, false}, {5, 40, 1, false}};
  for (const auto& c : cases) {
    memBTreeStore s;
    btreeDataPage p = btreeDataPage::New();
    ASSERT_TRUE(p.insertItem(s, 0, Str("k"), B(c.from, 'a')));
    int64_t before = p.valueField(0).second;
    ASSERT_TRUE(p.setValue(s, 0, B(c.to, 'b')));
    EXPECT_EQ(s.Blocks(), c.blocks);
    EXPECT_EQ(*p.value(s, 0), B(c.to, 'b'));
    EXPECT_EQ(p.b[34], c.to < 19 ? c.to : 255u);
    if (c.sameHandle) {
      EXPECT_EQ(p.valueField(0).second, before);
    }
  }
}

TEST(BTreeDataPage, ExtractAndMovesKeepOrFreeOverflowBlocks) {
  CountingStore s(std::make_shared<memBTreeStore>());
  btreeDataPage p = btreeDataPage::New(), left = btreeDataPage::New(), right = btreeDataPage::New();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.insertItem(s, i, Key(i, 30), B(40, 'v')));
  int64_t k0 = p.keyField(0).second, v3 = p.valueField(3).second;
  s.calls = 0;
  p.moveLeft(left, 1);
  p.moveRight(right, 1);
  EXPECT_EQ(s.calls, 0);
  EXPECT_EQ(left.keyField(0).second, k0);
  EXPECT_EQ(right.valueField(0).second, v3);
  EXPECT_EQ(p.len(), 2);
  EXPECT_EQ(**p.key(s, 0), Key(1, 30));
  EXPECT_EQ(**right.key(s, 0), Key(3, 30));
  auto v = p.extract(s, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, B(40, 'v'));
  EXPECT_EQ(p.len(), 1);
  EXPECT_EQ(**p.key(s, 0), Key(2, 30));
  // Four items of two overflow blocks each, one extracted: six left.
  EXPECT_EQ(dynamic_cast<memBTreeStore&>(*s.inner).Blocks(), 6u);
  ASSERT_TRUE(p.insertItem(s, 1, Str("e"), Bytes()));
  EXPECT_FALSE(p.extract(s, 1)->has_value());
}

TEST(BTreePage, FindOnBothKinds) {
  memBTreeStore s;
  btreeDataPage d = btreeDataPage::New();
  for (uint8_t k : {10, 20, 30}) ASSERT_TRUE(d.insertItem(s, d.len(), Bytes{k}, Bytes{}));
  // An index page over three data pages whose first keys are 10, 20 and 30.
  btreeIndexPage ip = btreeIndexPage::New(77);
  for (uint8_t k : {10, 20, 30}) {
    btreeDataPage one = btreeDataPage::New();
    ASSERT_TRUE(one.insertItem(s, 0, Bytes{k}, Bytes{}));
    int64_t h = s.Alloc(one.b.span()).value();
    ip.insert3(ip.len(), h, h);
  }
  struct Case {
    uint8_t key;
    int index;
    bool found;
  } cases[] = {{20, 1, true}, {15, 1, false}, {40, 3, false}, {5, 0, false}, {10, 0, true}};
  for (const auto& c : cases) {
    auto fd = d.find(s, nullptr, Bytes{c.key});
    auto fi = ip.find(s, nullptr, Bytes{c.key});
    ASSERT_TRUE(fd && fi);
    EXPECT_EQ(*fd, std::pair(c.index, c.found)) << int(c.key);
    EXPECT_EQ(*fi, std::pair(c.index, c.found)) << int(c.key);
  }
}

TEST(BTreeIndexPage, InsertAndExtractKeepTheLayout) {
  btreeIndexPage p = btreeIndexPage::New(1);
  p.insert3(0, 2, 3);
  p.insert3(1, 4, 5);
  ASSERT_EQ(p.len(), 2);
  ASSERT_EQ(p.b.size(), 8u + 28);
  EXPECT_EQ(
      (std::vector<int64_t>{p.child(0), p.dataPage(0), p.child(1), p.dataPage(1), p.child(2)}),
      (std::vector<int64_t>{1, 2, 3, 4, 5}));
  btreeIndexPage q = btreeIndexPage::New(1);
  q.insert3(0, 2, 3);
  q.insert3(1, 4, 5);
  p.extract(0);  // child(0) and dataPage(0) leave
  EXPECT_EQ((std::vector<int64_t>{p.child(0), p.dataPage(0), p.child(1)}),
            (std::vector<int64_t>{3, 4, 5}));
  q.extract(1);  // the last separator and child leave
  EXPECT_EQ((std::vector<int64_t>{q.child(0), q.dataPage(0), q.child(1)}),
            (std::vector<int64_t>{1, 2, 3}));
}

// ---- operations -------------------------------------------------------------------------------

TEST(BTree, NilTreeFailsEveryOperation) {
  BTree t;
  const std::string want = "BTree method invoked on nil receiver";
  EXPECT_EQ(t.Get(Str("a")).error().Message(), want);
  EXPECT_EQ(t.Set(Str("a"), Str("b")).error().Message(), want);
  EXPECT_EQ(t.Put(Str("a"), nullptr).err.error().Message(), want);
  EXPECT_EQ(t.First().error().Message(), want);
  EXPECT_EQ(t.Last().error().Message(), want);
  EXPECT_EQ(t.Clear().error().Message(), want);
  EXPECT_EQ(t.Seek(Str("a")).error().Message(), want);
  EXPECT_EQ(t.SeekFirst().error().Message(), want);
  EXPECT_EQ(t.SeekLast().error().Message(), want);
  EXPECT_EQ(t.Dump(nullptr).error().Message(), want);
  EXPECT_EQ(t.Handle(), 0);
  EXPECT_FALSE(t.IsMem());
  BTreeEnumerator e;
  EXPECT_EQ(e.Next().error().Message(), "bTreeEnumerator method invoked on nil receiver");
}

TEST(BTree, PutCallbackDecides) {
  BTree t = NewBTree(nullptr);
  EXPECT_TRUE(t.IsMem());
  EXPECT_EQ(t.Handle(), 1);
  auto* store = dynamic_cast<memBTreeStore*>(t.TestOnlyStore());
  // Declining on an empty tree allocates nothing, yet the serial rises.
  auto r = t.Put(Str("k"), [](auto, const std::optional<Bytes>& old) {
    EXPECT_FALSE(old.has_value());
    return BTreeUpdate{Str("v"), false, std::nullopt};
  });
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.written);
  EXPECT_FALSE(r.old.has_value());
  EXPECT_EQ(t.TestOnlySerial(), 1u);
  EXPECT_EQ(store->String(), "0x1:|00 00 00 00 00 00 00|");

  ASSERT_TRUE(t.Set(Str("e"), Bytes()));
  ASSERT_TRUE(t.Set(Str("k"), Str("v1")));
  // An empty stored value reaches the callback as none, as an absent key would.
  r = t.Put(Str("e"), [](auto, const std::optional<Bytes>& old) {
    EXPECT_FALSE(old.has_value());
    return BTreeUpdate{Str("x"), true, std::nullopt};
  });
  EXPECT_TRUE(r.err && r.written);
  r = t.Put(Str("k"), [](auto, const std::optional<Bytes>& old) {
    EXPECT_EQ(old, Str("v1"));
    return BTreeUpdate{Str("v2"), true, common::Error("dup")};
  });
  EXPECT_EQ(r.err.error().Message(), "dup");
  EXPECT_TRUE(r.written);
  EXPECT_EQ(r.old, Str("v1"));
  EXPECT_EQ(t.Get(Str("k")).value(), Str("v1"));
  EXPECT_EQ(t.Get(Str("e")).value(), Str("x"));
  EXPECT_EQ(t.TestOnlySerial(), 5u);
}

TEST(BTree, EqualKeysUnderTheCollationKeepTheFirstKeyBytes) {
  auto caseless = [](std::span<const uint8_t> a,
                     std::span<const uint8_t> b) -> common::Result<int> {
    std::string x(a.begin(), a.end()), y(b.begin(), b.end());
    for (auto& c : x) c = std::tolower(c);
    for (auto& c : y) c = std::tolower(c);
    return x.compare(y) < 0 ? -1 : x == y ? 0 : 1;
  };
  BTree t = NewBTree(caseless);
  ASSERT_TRUE(t.Set(Str("Key"), Str("1")));
  ASSERT_TRUE(t.Set(Str("KEY"), Str("2")));
  auto first = t.First().value();
  EXPECT_EQ(first->key, Str("Key"));
  EXPECT_EQ(first->value, Str("2"));
  EXPECT_EQ(t.Get(Str("key")).value(), Str("2"));
  EXPECT_EQ(t.Get(Str("kez")).value(), std::nullopt);
  ASSERT_TRUE(t.Set(Str("e"), Bytes()));
  EXPECT_EQ(t.Get(Str("E")).value(), Bytes());  // empty, not none
}

// A tree whose single root data page is full: 512 items of keys 1, 3, 5, ...
BTree FullRoot() {
  BTree t = NewBTree(nullptr);
  for (int i = 0; i < 2 * kData; ++i) EXPECT_TRUE(t.Set(Key(2 * i + 1), Str("v")));
  return t;
}

TEST(BTree, TheItemAfterAFullRootSplitsIt) {
  struct Case {
    int key;      // where the 513th item goes
    int leftLen;  // items of the two pages afterwards
    int rightLen;
  } cases[] = {{0, 257, 256}, {512, 257, 256}, {514, 256, 257}, {2000, 256, 257}};
  for (const auto& c : cases) {
    BTree t = FullRoot();
    ASSERT_TRUE(t.Set(Key(c.key), Str("new")));
    ASSERT_TRUE(t.Check());
    auto lines = t.String().value();
    // The root is an index page with one entry over two data pages.
    auto* s = t.TestOnlyStore();
    common::Buffer b;
    uint8_t rootBlock[7];
    std::memcpy(rootBlock, s->Get(b, t.Handle())->data(), 7);
    btreeIndexPage root;
    ASSERT_TRUE(s->Get(root.b, BytesToHandle(rootBlock)));
    ASSERT_EQ(root.b[0], tagBTreeIndexPage);
    ASSERT_EQ(root.len(), 1);
    btreeDataPage l, r;
    ASSERT_TRUE(s->Get(l.b, root.child(0)));
    ASSERT_TRUE(s->Get(r.b, root.child(1)));
    EXPECT_EQ(root.dataPage(0), root.child(1));
    EXPECT_EQ(l.len(), c.leftLen) << c.key;
    EXPECT_EQ(r.len(), c.rightLen) << c.key;
    EXPECT_EQ(t.Get(Key(c.key)).value(), Str("new"));
  }
}

// Two full data pages under one root index page, for the insertion cases of a full page with
// siblings. The left page holds keys 1, 3, ..., the right page the keys from 10000 on.
struct TwoPages {
  TwoPages() : t(NewBTree(nullptr)) {
    for (int i = 0; i < 2 * kData + 1; ++i) EXPECT_TRUE(t.Set(Key(2 * i + 1), Str("v")));
  }
  // (items of left page, items of right page)
  std::pair<int, int> Lens() {
    auto* s = t.TestOnlyStore();
    common::Buffer b;
    int64_t rootPage = BytesToHandle(*s->Get(b, t.Handle()));
    btreeIndexPage root;
    EXPECT_TRUE(s->Get(root.b, rootPage));
    btreeDataPage l, r;
    EXPECT_TRUE(s->Get(l.b, root.child(0)));
    EXPECT_TRUE(s->Get(r.b, root.child(1)));
    return {l.len(), r.len()};
  }
  BTree t;
};

TEST(BTree, AFullPageGivesAnItemToASiblingBeforeSplitting) {
  // After the split: left holds keys 1..511 (256 items), right 513..1025 (257 items).
  TwoPages tp;
  ASSERT_EQ(tp.Lens(), std::pair(256, 257));
  // Fill the left page to 512 through inserts between its keys.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(tp.t.Set(Key(2 * i + 2), Str("v")));
  ASSERT_EQ(tp.Lens(), std::pair(512, 257));
  // Position 512 of the full left page: the item goes to the front of the right page.
  Bytes after = Key(512);
  after.push_back(0);
  ASSERT_TRUE(tp.t.Set(after, Str("x")));
  EXPECT_EQ(tp.Lens(), std::pair(512, 258));
  // Position 0 of the first page (no left sibling): its last item moves right.
  ASSERT_TRUE(tp.t.Set(Key(0), Str("x")));
  EXPECT_EQ(tp.Lens(), std::pair(512, 259));
  ASSERT_TRUE(tp.t.Check());
  EXPECT_EQ(tp.t.First()->value().key, Key(0));
  EXPECT_EQ(tp.t.Get(after).value(), Str("x"));
  // Position above 0 of the full right page, whose left sibling is full too, and no right
  // sibling: the page splits.
  for (int i = 0; i < 253; ++i) ASSERT_TRUE(tp.t.Set(Key(2000 + i), Str("v")));
  ASSERT_EQ(tp.Lens(), std::pair(512, 512));
  ASSERT_TRUE(tp.t.Set(Key(600), Str("x")));
  ASSERT_TRUE(tp.t.Check());
  EXPECT_EQ(tp.Lens(), std::pair(512, 257));
}

TEST(BTree, PositionAboveZeroOfAFullPageMovesItsFirstItemLeft) {
  TwoPages tp;
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(tp.t.Set(Key(2000 + i), Str("v")));
  ASSERT_EQ(tp.Lens(), std::pair(256, 512));
  ASSERT_TRUE(tp.t.Set(Key(600), Str("x")));
  EXPECT_EQ(tp.Lens(), std::pair(257, 512));
  ASSERT_TRUE(tp.t.Check());
  EXPECT_EQ(tp.t.Get(Key(513)).value(), Str("v"));  // moved to the left page
  EXPECT_EQ(tp.t.Get(Key(515)).value(), Str("v"));  // the right page's new first key
}

TEST(BTree, GetOfASeparatorKeyIsAnsweredAtTheIndexPage) {
  auto inner = std::make_shared<memBTreeStore>();
  auto counting = std::make_shared<CountingStore>(inner);
  auto [t, h] = CreateBTree(counting, nullptr).value();
  for (int i = 0; i < 2 * kData + 1; ++i) ASSERT_TRUE(t.Set(Key(i), Str("v")));
  // The right page's first key is item 256.
  counting->calls = 0;
  EXPECT_EQ(t.Get(Key(kData)).value(), Str("v"));
  // Root-pointer block, root index page, the one separator probe, the separator page again.
  EXPECT_EQ(counting->calls, 4);
  EXPECT_FALSE(t.IsMem());
}

TEST(BTree, ClearFreesEverythingButTheRootPointerBlock) {
  auto f = NewMemFiler();
  Options opts;
  auto a = NewAllocator(f.get(), &opts).value();
  a->Compress = true;
  auto [t, h] = CreateBTree(a.get(), nullptr).value();
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(t.Set(Key(i, 25), B(30 + i % 50, 'v')));
  ASSERT_TRUE(t.Check());
  ASSERT_TRUE(t.Clear());
  auto bitmap = NewMemFiler();
  AllocStats stats;
  ASSERT_TRUE(a->Verify(*bitmap, nullptr, &stats));
  EXPECT_EQ(stats.Handles, 1);
  EXPECT_EQ(t.Get(Key(7, 25)).value(), std::nullopt);
  EXPECT_FALSE(t.First().value().has_value());
  ASSERT_TRUE(t.Clear());  // empty: reads the root-pointer block only
  auto t2 = OpenBTree(a.get(), nullptr, h).value();
  ASSERT_TRUE(t2.Set(Str("again"), Str("1")));
  EXPECT_EQ(t.Get(Str("again")).value(), Str("1"));  // records on one block see one tree
}

TEST(BTree, OpenChecksTheRootPointerBlock) {
  auto f = NewMemFiler();
  Options opts;
  auto a = NewAllocator(f.get(), &opts).value();
  int64_t h = a->Alloc(B(8, 0)).value();
  auto t = OpenBTree(a.get(), nullptr, h);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrOther));
  EXPECT_EQ(AsILSEQ(t.error())->Off, (h + 6) * 16);
  EXPECT_EQ(AsILSEQ(t.error())->More->Message(), "btree:open");
  EXPECT_FALSE(OpenBTree(a.get(), nullptr, 999));
}

TEST(BTree, AFailingCollationEndsTheOperationWithItsError) {
  const Bytes poison = Str("poison");
  auto c = [&](std::span<const uint8_t> a, std::span<const uint8_t> b) -> common::Result<int> {
    if (Bytes(a.begin(), a.end()) == poison || Bytes(b.begin(), b.end()) == poison) {
      return common::Fail("cannot order this key");
    }
    return compareBytes(a, b);
  };
  BTree t = NewBTree(c);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(t.Set(Key(i), Str("v")));
  EXPECT_EQ(t.Set(poison, Str("v")).error().Message(), "cannot order this key");
  EXPECT_EQ(t.Get(poison).error().Message(), "cannot order this key");
  EXPECT_EQ(t.Seek(poison).error().Message(), "cannot order this key");
  EXPECT_EQ(t.Get(Key(5)).value(), Str("v"));
  ASSERT_TRUE(t.Check());
}

TEST(BTree, DamagedPagesAreReportedNotFollowed) {
  struct Case {
    const char* name;
    std::function<void(memBTreeStore&, int64_t rootPage)> damage;
  } cases[] = {
      {"page of a bad length",
       [](memBTreeStore& s, int64_t rp) { ASSERT_TRUE(s.Realloc(rp, B(16, 1))); }},
      {"index page of a bad length",
       [](memBTreeStore& s, int64_t rp) { ASSERT_TRUE(s.Realloc(rp, B(9, 0))); }},
      {"zero child",
       [](memBTreeStore& s, int64_t rp) {
         btreeIndexPage p = btreeIndexPage::New(0);
         p.insert3(0, 0, 0);
         ASSERT_TRUE(s.Realloc(rp, p.b.span()));
       }},
      {"index page that is its own child",
       [](memBTreeStore& s, int64_t rp) {
         btreeIndexPage p = btreeIndexPage::New(rp);
         ASSERT_TRUE(s.Realloc(rp, p.b.span()));
       }},
  };
  for (const auto& c : cases) {
    BTree t = NewBTree(nullptr);
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(t.Set(Key(i), Str("v")));
    auto& s = dynamic_cast<memBTreeStore&>(*t.TestOnlyStore());
    common::Buffer b;
    int64_t rp = BytesToHandle(*s.Get(b, t.Handle()));
    c.damage(s, rp);
    auto got = t.Get(Key(1));
    common::Status getSt = got ? common::Ok() : common::Fail(got.error());
    for (const auto& st : {getSt, t.Set(Key(1000), Str("v")), t.Clear()}) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(ErrOther)) << c.name << ": " << st.error().Message();
    }
    EXPECT_FALSE(t.Check()) << c.name;
  }
}

// A separator handle that names an index page long enough to pass for a data page's header and
// first item is damage, not a key to compare with.
TEST(BTree, ASeparatorThatIsAnIndexPageIsReportedNotRead) {
  BTree t = NewBTree(nullptr);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(t.Set(Key(i), Str("v")));
  auto* s = t.TestOnlyStore();
  common::Buffer b;
  const int64_t rp = BytesToHandle(*s->Get(b, t.Handle()));
  btreeIndexPage root;
  ASSERT_TRUE(s->Get(root.b, rp));
  btreeIndexPage fake = btreeIndexPage::New(root.child(0));
  for (int i = 0; i < 4; ++i) fake.insert3(i, root.child(1), root.child(1));
  root.setDataPage(0, s->Alloc(fake.b.span()).value());
  ASSERT_TRUE(s->Realloc(rp, root.b.span()));
  auto got = t.Get(Key(300));
  common::Status getSt = got ? common::Ok() : common::Fail(got.error());
  for (const auto& st : {getSt, t.Set(Key(1000), Str("v"))}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrOther)) << st.error().Message();
    EXPECT_NE(st.error().Message().find("btree:separator page"), std::string::npos)
        << st.error().Message();
  }
}

// An index page of 2 * kIndex + 1 entries is split on the next descent through it; a descent
// bound for child(kIndex), which stays in the left half, goes on there.
TEST(BTree, AnIndexPageSplitAtItsMiddleChildKeepsTheDescentLeft) {
  BTree t = NewBTree(nullptr);
  auto* s = t.TestOnlyStore();
  auto root = [&] {
    common::Buffer b;
    btreeIndexPage p;
    EXPECT_TRUE(s->Get(p.b, BytesToHandle(*s->Get(b, t.Handle()))));
    return p;
  };
  int64_t n = 0;
  for (;; ++n) {
    ASSERT_TRUE(t.Set(Key(2 * n), Str("v")));
    btreeIndexPage p = root();
    if (p.b[0] == tagBTreeIndexPage && p.len() == 2 * kIndex + 1) break;
    ASSERT_LT(n, 1000000);
  }
  // A key just above the first key of dataPage(kIndex - 1), the leftmost page of child(kIndex).
  btreeDataPage sep;
  ASSERT_TRUE(s->Get(sep.b, root().dataPage(kIndex - 1)));
  const int64_t k = KeyInt(sep.key(*s, 0).value().value()) + 1;
  ASSERT_TRUE(t.Set(Key(k), Str("mid")));
  ASSERT_EQ(root().len(), 1);
  ASSERT_TRUE(t.Check());
  EXPECT_EQ(t.Get(Key(k)).value(), Str("mid"));
  int64_t items = 0;
  auto e = t.SeekFirst().value();
  while (e.Next()) items++;
  EXPECT_EQ(items, n + 2);
}

// Check finds each broken rule of a tree, also those a lookup passes over. The tree: a root index
// page over two data pages of 256 and 344 items; each case damages one page.
TEST(BTree, CheckReportsEachBrokenRule) {
  using Damage = std::function<void(memBTreeStore&, btreeIndexPage&, btreeDataPage&)>;
  struct Case {
    const char* name;
    Damage damage;
    const char* want;
  } cases[] = {
      {"a data page below its least items",
       [](memBTreeStore& s, btreeIndexPage&, btreeDataPage& left) {
         ASSERT_TRUE(left.extract(s, 255).has_value());
       },
       "has 255 items"},
      {"two equal keys in a page",
       [](memBTreeStore& s, btreeIndexPage&, btreeDataPage& left) {
         ASSERT_TRUE(left.setKey(s, 1, Key(0)).has_value());
       },
       "key 1 of"},
      {"a key equal to the next page's first",
       [](memBTreeStore& s, btreeIndexPage&, btreeDataPage& left) {
         ASSERT_TRUE(left.setKey(s, 255, Key(256)).has_value());
       },
       "key 255 of"},
      {"a separator that is a copy of its page",
       [](memBTreeStore& s, btreeIndexPage& root, btreeDataPage&) {
         common::Buffer b;
         const auto right = s.Get(b, root.dataPage(0));
         ASSERT_TRUE(right.has_value());
         const Bytes copy(right->begin(), right->end());
         root.setDataPage(0, s.Alloc(copy).value());
       },
       "is not the leftmost page"},
  };
  auto load = [](memBTreeStore& s, int64_t h, common::Buffer& into) {
    common::Buffer b;
    auto got = s.Get(b, h);
    ASSERT_TRUE(got.has_value());
    into = common::TakeBuffer(got->size());
    into.SetSize(got->size());
    std::memcpy(into.data(), got->data(), got->size());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BTree t = NewBTree(nullptr);
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(t.Set(Key(i), Str("v")));
    ASSERT_TRUE(t.Check());
    auto& s = dynamic_cast<memBTreeStore&>(*t.TestOnlyStore());
    common::Buffer b;
    const int64_t rp = BytesToHandle(*s.Get(b, t.Handle()));
    btreeIndexPage root;
    ASSERT_NO_FATAL_FAILURE(load(s, rp, root.b));
    ASSERT_EQ(root.len(), 1);
    btreeDataPage left;
    ASSERT_NO_FATAL_FAILURE(load(s, root.child(0), left.b));
    ASSERT_EQ(left.len(), 256);
    ASSERT_NO_FATAL_FAILURE(c.damage(s, root, left));
    ASSERT_TRUE(s.Realloc(root.child(0), left.b.span()));
    ASSERT_TRUE(s.Realloc(rp, root.b.span()));
    auto st = t.Check();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
  }
}

// ---- enumerators ------------------------------------------------------------------------------

// Walks forwards from e to the end, returning the keys.
std::vector<Bytes> Walk(BTreeEnumerator& e, bool forward = true) {
  std::vector<Bytes> keys;
  for (;;) {
    auto it = forward ? e.Next() : e.Prev();
    if (!it) {
      EXPECT_TRUE(IsEOF(it.error())) << it.error().Message();
      return keys;
    }
    keys.push_back(it->key);
  }
}

TEST(BTreeEnumerator, SeekPositions) {
  BTree empty = NewBTree(nullptr);
  auto [e0, hit0] = empty.Seek(Str("a")).value();
  EXPECT_FALSE(hit0);
  EXPECT_TRUE(IsEOF(e0.Next().error()));
  EXPECT_TRUE(IsEOF(empty.SeekFirst().error()));
  EXPECT_TRUE(IsEOF(empty.SeekLast().error()));

  BTree t = NewBTree(nullptr);
  for (int i = 0; i < 2000; i += 2) ASSERT_TRUE(t.Set(Key(i), Str("v")));
  struct Case {
    int seek;
    bool hit;
    int first;  // first key returned, -1: end of file
  } cases[] = {{-1, false, 0}, {0, true, 0}, {3, false, 4}, {1998, true, 1998}, {1999, false, -1}};
  for (const auto& c : cases) {
    Bytes k = c.seek < 0 ? Bytes() : Key(c.seek);
    auto [e, hit] = t.Seek(k).value();
    EXPECT_EQ(hit, c.hit) << c.seek;
    auto it = e.Next();
    if (c.first < 0) {
      EXPECT_TRUE(IsEOF(it.error()));
    } else {
      EXPECT_EQ(it.value().key, Key(c.first)) << c.seek;
    }
  }
  // A key between two data pages: Seek stops past the first page's last item; Next crosses.
  auto* s = t.TestOnlyStore();
  common::Buffer b;
  btreeIndexPage root;
  ASSERT_TRUE(s->Get(root.b, BytesToHandle(*s->Get(b, t.Handle()))));
  btreeDataPage second;
  ASSERT_TRUE(s->Get(second.b, root.dataPage(0)));
  Bytes firstOfSecond = **second.key(*s, 0);
  Bytes between = Key(KeyInt(firstOfSecond) - 1);  // odd: not stored
  auto [e, hit] = t.Seek(between).value();
  EXPECT_FALSE(hit);
  EXPECT_EQ(e.Next().value().key, firstOfSecond);
  // Prev from there returns the first page's last item.
  auto [p, hit2] = t.Seek(between).value();
  EXPECT_EQ(p.Prev().value().key, Key(KeyInt(firstOfSecond) - 2));
}

TEST(BTreeEnumerator, WalksBothWaysAcrossPages) {
  BTree t = NewBTree(nullptr);
  std::vector<Bytes> want;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(t.Set(Key(i), Key(i)));
    want.push_back(Key(i));
  }
  auto f = t.SeekFirst().value();
  EXPECT_EQ(Walk(f), want);
  EXPECT_TRUE(IsEOF(f.Next().error()));  // sticky
  auto l = t.SeekLast().value();
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(Walk(l, false), want);
}

TEST(BTreeEnumerator, RepositionsAfterModifications) {
  BTree t = NewBTree(nullptr);
  for (int i = 0; i < 10; i += 2) ASSERT_TRUE(t.Set(Key(i), Str("v")));
  // A key inserted above the last returned one is returned in its place.
  auto e = t.SeekFirst().value();
  EXPECT_EQ(e.Next()->key, Key(0));
  ASSERT_TRUE(t.Set(Key(1), Str("v")));
  EXPECT_EQ(e.Next()->key, Key(1));
  // One inserted below it is not.
  Bytes below = Key(0);
  below.push_back(0);
  ASSERT_TRUE(t.Set(below, Str("v")));
  EXPECT_EQ(e.Next()->key, Key(2));
  // Seek of an absent key that is then inserted steps over it.
  auto [s, hit] = t.Seek(Key(5)).value();
  EXPECT_FALSE(hit);
  ASSERT_TRUE(t.Set(Key(5), Str("v")));
  EXPECT_EQ(s.Next()->key, Key(6));
  // Seek of a present key, then a change elsewhere: the key, not yet returned, comes first,
  // forwards and backwards.
  auto [f, fHit] = t.Seek(Key(6)).value();
  EXPECT_TRUE(fHit);
  ASSERT_TRUE(t.Set(Key(8), Str("w")));
  EXPECT_EQ(f.Next()->key, Key(6));
  auto [r, rHit] = t.Seek(Key(6)).value();
  EXPECT_TRUE(rHit);
  ASSERT_TRUE(t.Set(Key(8), Str("v")));
  EXPECT_EQ(r.Prev()->key, Key(6));
  // After the end of file, a new greatest key is not returned.
  auto [z, hz] = t.Seek(Key(8)).value();
  EXPECT_EQ(z.Next()->key, Key(8));
  EXPECT_TRUE(IsEOF(z.Next().error()));
  ASSERT_TRUE(t.Set(Key(9), Str("v")));
  EXPECT_TRUE(IsEOF(z.Next().error()));
  // The end is met by the step that follows the last item, before the caller asks again.
  ASSERT_TRUE(t.Set(Key(10), Str("v")));
  auto [y, hy] = t.Seek(Key(10)).value();
  EXPECT_EQ(y.Next()->key, Key(10));
  ASSERT_TRUE(t.Set(Key(11), Str("v")));
  EXPECT_TRUE(IsEOF(y.Next().error()));
  // Backwards alike: after the least key, a lesser one set later is not returned.
  auto b = t.SeekLast().value();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(b.Prev());
  EXPECT_EQ(b.Prev()->key, Key(0));
  ASSERT_TRUE(t.Set(Bytes{0}, Str("v")));
  EXPECT_TRUE(IsEOF(b.Prev().error()));
  // The position alone fails once the tree changed.
  auto pos = t.seekFirst().value();
  ASSERT_TRUE(t.Set(Key(3), Str("v")));
  auto cur = pos.current();
  ASSERT_FALSE(cur);
  EXPECT_TRUE(cur.error().Is(ErrINVAL));
  EXPECT_EQ(cur.error().Message(), "bTreeEnumerator invalidated by updating the tree: <nil>");
}

// A Seek that stops past the last item of a page, then a change of the tree: Next re-positions
// and returns the next page's first item.
TEST(BTreeEnumerator, APositionPastAPageEndRepositionsAfterAChange) {
  BTree t = NewBTree(nullptr);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(t.Set(Key(2 * i), Str("v")));
  auto [e, hit] = t.Seek(Key(511)).value();  // the first page ends at 510, the second starts at 512
  EXPECT_FALSE(hit);
  ASSERT_TRUE(t.Set(Key(5000), Str("v")));
  auto got = e.Next();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->key, Key(512));
}

TEST(BTreeEnumerator, InsertsDuringAForwardWalkAcrossPages) {
  BTree t = NewBTree(nullptr);
  for (int i = 4; i < 4000; i += 4) ASSERT_TRUE(t.Set(Key(i), Str("v")));
  auto e = t.SeekFirst().value();
  std::vector<Bytes> got, want;
  for (;;) {
    auto it = e.Next();
    if (!it) {
      ASSERT_TRUE(IsEOF(it.error()));
      break;
    }
    got.push_back(it->key);
    if (it->key.size() != 8) continue;
    // A key just above the returned one is returned next; one below it is not.
    Bytes above = it->key, below = Key(KeyInt(it->key) - 1);
    above.push_back(0);
    ASSERT_TRUE(t.Set(above, Str("a")));
    ASSERT_TRUE(t.Set(below, Str("b")));
    want.push_back(it->key);
    want.push_back(above);
  }
  // Except after the last item: the walk had met the end of file already, which sticks.
  want.pop_back();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << i << ": " << KeyInt(got[i]) << " " << got[i].size() << " want "
                               << KeyInt(want[i]) << " " << want[i].size();
  }
}

// ---- dumps ------------------------------------------------------------------------------------

TEST(BTree, DumpDecodesScalarLists) {
  BTree empty = NewBTree(nullptr);
  std::string out;
  auto w = [&](std::string_view s) -> common::Status {
    out += s;
    return common::Ok();
  };
  EXPECT_TRUE(IsEOF(empty.Dump(w).error()));
  EXPECT_EQ(out, "");

  struct Case {
    Bytes key, value;
    std::string line;
  } cases[] = {
      {EncodeScalars(int64_t{1}).value(), EncodeScalars(int64_t{2}, true).value(),
       "1 \u2192 []interface{2, true}\n"},
      {EncodeScalars(int64_t{1}).value(), EncodeScalars(int64_t{2}).value(), "1 \u2192 2\n"},
      {EncodeScalars(1.0).value(), EncodeScalars(0.5, 1e6).value(),
       "1. \u2192 []interface{0.5, 1e+06.}\n"},
      {EncodeScalars(nullptr).value(), Bytes(), "nil \u2192 null\n"},
      {EncodeScalars("a\"b").value(), EncodeScalars(Bytes{0xab, 0x01}).value(),
       "\"a\\\"b\" \u2192 []byte{ab 01}\n"},
      {EncodeScalars(uint64_t{7}).value(), EncodeScalars(std::complex<double>(1, -2)).value(),
       "7 \u2192 1-2i\n"},
  };
  for (const auto& c : cases) {
    BTree t = NewBTree(nullptr);
    ASSERT_TRUE(t.Set(c.key, c.value));
    out.clear();
    ASSERT_TRUE(t.Dump(w));
    EXPECT_EQ(out, c.line);
  }
  BTree bad = NewBTree(nullptr);
  Bytes cut = EncodeScalars("abc").value();
  cut.pop_back();
  ASSERT_TRUE(bad.Set(cut, Bytes()));
  EXPECT_TRUE(bad.Dump(w).error().Is(ErrDecodeScalars));
}

TEST(BTree, PageStructureText) {
  // A two-level tree built by hand in a memory store so that the whole text can be compared:
  // block 1 the root pointer, 2 the root index page, 3 and 4 its data pages.
  auto s = std::make_shared<memBTreeStore>();
  auto [t, h] = CreateBTree(s, nullptr).value();
  ASSERT_EQ(t.String().value(), "tree 0x1 -> 0x0\n====");
  btreeIndexPage root = btreeIndexPage::New(3);
  root.insert3(0, 4, 4);
  ASSERT_EQ(s->Alloc(root.b.span()).value(), 2);
  btreeDataPage l = btreeDataPage::New(), r = btreeDataPage::New();
  ASSERT_TRUE(l.insertItem(*s, 0, Bytes{1}, Bytes{0xaa, 0xbb}));
  l.setNext(4);
  ASSERT_TRUE(r.insertItem(*s, 0, Bytes{2}, Bytes{}));
  ASSERT_TRUE(r.insertItem(*s, 1, Bytes{3}, Bytes{0xcc}));
  r.setPrev(3);
  ASSERT_EQ(s->Alloc(l.b.span()).value(), 3);
  ASSERT_EQ(s->Alloc(r.b.span()).value(), 4);
  uint8_t rp[7];
  HandleToBytes(rp, 2);
  ASSERT_TRUE(s->Realloc(1, rp));
  EXPECT_EQ(t.String().value(),
            "tree 0x1 -> 0x2\n====\n"
            "@0x2\n"
            "child[0] 0x3 dataPage[0] 0x4\n"
            "child[1] 0x4\n"
            "  @0x3\n"
            "  prev 0x0 next 0x4\n"
            "  K[0]|01| V[0]|aa bb|\n"
            "  @0x4\n"
            "  prev 0x3 next 0x0\n"
            "  K[0]|02| V[0]||\n"
            "  K[1]|03| V[1]|cc|");
  ASSERT_TRUE(t.Check().error().Message().find("has 1 items") != std::string::npos);
}

// A damaged store whose index pages chain far deeper than any tree grows: the text ends with the
// depth error instead of taking the stack with it.
TEST(BTree, PageStructureTextOfAnEndlessChainOfIndexPages) {
  auto s = std::make_shared<memBTreeStore>();
  auto [t, h] = CreateBTree(s, nullptr).value();
  btreeDataPage d = btreeDataPage::New();
  ASSERT_TRUE(d.insertItem(*s, 0, Bytes{1}, Bytes{2}));
  const int64_t dh = s->Alloc(d.b.span()).value();
  constexpr int kPages = 100000;
  for (int i = 0; i < kPages; ++i) {
    // Page dh + 1 + i leads to the next one; the last to the data page.
    btreeIndexPage p = btreeIndexPage::New(i + 1 < kPages ? dh + 2 + i : dh);
    p.insert3(0, dh, dh);
    ASSERT_EQ(s->Alloc(p.b.span()).value(), dh + 1 + i);
  }
  uint8_t rp[7];
  HandleToBytes(rp, dh + 1);
  ASSERT_TRUE(s->Realloc(h, rp));
  auto text = t.String();
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(ErrOther));
  EXPECT_NE(text.error().Message().find("btree:depth"), std::string::npos)
      << text.error().Message();
}

// ---- model ------------------------------------------------------------------------------------

void RunModel(uint64_t seed, int steps) {
  for (bool onAllocator : {false, true}) {
    SCOPED_TRACE(onAllocator ? "allocator over OSFiler" : "memory store");
    btreetest::ModelRig rig(onAllocator);
    std::mt19937_64 rng(seed);
    std::map<Bytes, Bytes> model;
    ASSERT_NO_FATAL_FAILURE(rig.Run(rng, model, steps, /*deletionPhases=*/false));
  }
}

TEST(BTreeModel, RandomOperationsAgainstAMap) {
  const uint64_t seed = testing::Seed();
  SCOPED_TRACE(testing::SeedTrace(seed));
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  RunModel(seed, btreetest::Steps(20000));
}

// A sequence whose forward walk returns the greatest key, then sets a greater one before its next
// step: the walk has met the end already and must report it.
TEST(BTreeModel, WalkEndsAfterTheGreatestKeyDespiteLaterSets) {
  RunModel(378336996354097217u, 200);
}

}  // namespace
}  // namespace strata
