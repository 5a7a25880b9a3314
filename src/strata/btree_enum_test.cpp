#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/format.h"
#include "strata/allocator.h"
#include "strata/btree.h"
#include "strata/btree_page.h"
#include "strata/btree_testing.h"
#include "strata/errors.h"
#include "strata/filer.h"
#include "strata/ilseq.h"
#include "strata/scalars.h"

namespace strata {
namespace {

using btreetest::Key;

// The data pages of a two-level tree in key order, read from its store.
std::vector<int64_t> DataPages(BTree& t) {
  btreeStore& s = *t.TestOnlyStore();
  common::Buffer b;
  int64_t root = BytesToHandle(s.Get(b, t.Handle()).value());
  auto got = s.Get(b, root).value();
  btreeIndexPage p(common::TakeBuffer(got.size()));
  std::memcpy(p.b.data(), got.data(), got.size());
  EXPECT_EQ(p.b[0], tagBTreeIndexPage);
  std::vector<int64_t> pages;
  for (int i = 0; i <= p.len(); ++i) pages.push_back(p.child(i));
  return pages;
}

// Rewrites a link of data page h through the tree's own store.
void Relink(BTree& t, int64_t h, bool next, int64_t to) {
  btreeStore& s = *t.TestOnlyStore();
  common::Buffer b;
  auto got = s.Get(b, h).value();
  btreeDataPage d(common::TakeBuffer(got.size()));
  std::memcpy(d.b.data(), got.data(), got.size());
  next ? d.setNext(to) : d.setPrev(to);
  ASSERT_TRUE(s.Realloc(h, d.b.span()));
}

// Data pages whose links a damaged file made loop end a walk with a damage report at the page
// that closes the loop, after at most a few rounds of it, instead of walking for ever.
TEST(BTreeEnumerator, LinksThatLoopEndTheWalkWithDamage) {
  constexpr int kItems = 3000;  // 6 or more data pages under one index page
  struct Case {
    const char* name;
    bool forward;
    // From the data pages in key order: the page to relink and the page its link then names.
    std::function<std::pair<int64_t, int64_t>(const std::vector<int64_t>&)> link;
  } cases[] = {
      {"next back to an earlier page", true,
       [](const std::vector<int64_t>& p) {
         return std::pair{p[4], p[1]};
       }},
      {"next back to the first page", true,
       [](const std::vector<int64_t>& p) {
         return std::pair{p.back(), p[0]};
       }},
      {"next to itself", true,
       [](const std::vector<int64_t>& p) {
         return std::pair{p[2], p[2]};
       }},
      {"prev on to a later page", false,
       [](const std::vector<int64_t>& p) {
         return std::pair{p[1], p[4]};
       }},
      {"prev of the first page to the last", false,
       [](const std::vector<int64_t>& p) {
         return std::pair{p[0], p.back()};
       }},
      {"prev to itself", false,
       [](const std::vector<int64_t>& p) {
         return std::pair{p[3], p[3]};
       }},
  };
  for (bool onAllocator : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (onAllocator ? ", allocator" : ", memory"));
      btreetest::ModelRig rig(onAllocator);
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(rig.t.Set(Key(i), Key(i)));
      auto pages = DataPages(rig.t);
      ASSERT_GE(pages.size(), 6u);
      auto [from, to] = c.link(pages);
      ASSERT_NO_FATAL_FAILURE(Relink(rig.t, from, c.forward, to));

      auto e = c.forward ? rig.t.SeekFirst() : rig.t.SeekLast();
      ASSERT_TRUE(e);
      int items = 0;
      common::Status end = common::Ok();
      for (; items <= 4 * kItems; ++items) {
        auto it = c.forward ? e->Next() : e->Prev();
        if (!it) {
          end = common::Fail(it.error());
          break;
        }
      }
      ASSERT_FALSE(end) << "the walk did not end";
      EXPECT_FALSE(IsEOF(end.error()));
      EXPECT_TRUE(end.error().Is(ErrOther)) << end.error().Message();
      EXPECT_NE(end.error().Message().find("btree:link"), std::string::npos)
          << end.error().Message();
      EXPECT_GT(items, 0);
      // Sticks.
      auto again = c.forward ? e->Next() : e->Prev();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), end.error().Message());
      EXPECT_FALSE(rig.t.Check());
    }
  }
}

// A sound chain walked back and forth over the same pages is no loop.
TEST(BTreeEnumerator, TurningBackOverPagesIsNoLoop) {
  BTree t = NewBTree(nullptr);
  constexpr int kItems = 3000;
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(t.Set(Key(i), Key(i)));
  auto e = t.SeekFirst().value();
  // Forward, back, forward again, each leg crossing several pages; the walk re-positions by key,
  // so each turn repeats the item it turned on.
  int64_t at = 0;
  for (int leg = 0; leg < 6; ++leg) {
    const bool forward = leg % 2 == 0;
    for (int i = 0; i < 1500; ++i) {
      auto it = forward ? e.Next() : e.Prev();
      ASSERT_TRUE(it) << "leg " << leg << " step " << i << ": " << it.error().Message();
      int64_t k = btreetest::KeyInt(it->key);
      if (i > 0) {
        ASSERT_EQ(k, forward ? at + 1 : at - 1);
      }
      at = k;
    }
  }
}

}  // namespace
}  // namespace strata

namespace strata {
namespace {

// Lookups search pages where the store keeps them; a damaged page is still reported, not read
// past, on both stores and through Get and Seek alike.
TEST(BTree, LookupsInPlaceReportDamagedPages) {
  struct Case {
    const char* name;
    // Damages the tree whose root index page is rp over data pages dp; returns the error text.
    std::function<void(btreeStore&, int64_t rp, const std::vector<int64_t>& dp)> damage;
    const char* want;
  } cases[] = {
      {"leaf of a bad length",
       [](btreeStore& s, int64_t, const std::vector<int64_t>& dp) {
         ASSERT_TRUE(s.Realloc(dp[1], btreetest::B(16, 1)));
       },
       "btree:page length"},
      {"root of a bad length",
       [](btreeStore& s, int64_t rp, const std::vector<int64_t>&) {
         ASSERT_TRUE(s.Realloc(rp, btreetest::B(9, 0)));
       },
       "btree:page length"},
      {"zero child",
       [](btreeStore& s, int64_t rp, const std::vector<int64_t>& dp) {
         btreeIndexPage p = btreeIndexPage::New(0);
         p.insert3(0, dp[1], 0);
         ASSERT_TRUE(s.Realloc(rp, p.b.span()));
       },
       "btree:nil page"},
      {"root that is its own child",
       [](btreeStore& s, int64_t rp, const std::vector<int64_t>&) {
         btreeIndexPage p = btreeIndexPage::New(rp);
         ASSERT_TRUE(s.Realloc(rp, p.b.span()));
       },
       "btree:depth"},
  };
  for (bool onAllocator : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (onAllocator ? ", allocator" : ", memory"));
      btreetest::ModelRig rig(onAllocator);
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(rig.t.Set(Key(i), Key(i)));
      btreeStore& s = *rig.t.TestOnlyStore();
      // Read everything once, so that the allocator's tree is served from its page cache.
      for (int i = 0; i < 1000; i += 7) ASSERT_EQ(rig.t.Get(Key(i)).value(), Key(i));
      common::Buffer b;
      int64_t rp = BytesToHandle(s.Get(b, rig.t.Handle()).value());
      ASSERT_NO_FATAL_FAILURE(c.damage(s, rp, DataPages(rig.t)));
      const Bytes probe = Key(999);  // under the last data page
      auto got = rig.t.Get(probe);
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrOther));
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
      auto seek = rig.t.Seek(probe);
      ASSERT_FALSE(seek);
      EXPECT_EQ(seek.error().Message(), got.error().Message());
    }
  }
}

// Only a walk that the tree's changes left behind looks its key up again. A damaged page whose
// overflow link is 0 makes the allocator answer ErrINVAL; taken for a change of the tree, it would
// send a walk over a page whose keys are out of order round and round: d, c, b, e, d, c, ...
TEST(BTreeEnumerator, AStoreErrorOnAnUnchangedTreeEndsTheWalk) {
  btreetest::ModelRig rig(true);
  const Bytes a = {'a'}, b = {'b'}, c = {'c'}, d = {'d'}, e = {'e'};
  ASSERT_TRUE(rig.t.Set(a, btreetest::B(100, 'v')));  // the value in an overflow block
  for (const Bytes& k : {b, c, d, e}) ASSERT_TRUE(rig.t.Set(k, k));
  btreeStore& s = *rig.t.TestOnlyStore();
  common::Buffer buf;
  const int64_t page = BytesToHandle(s.Get(buf, rig.t.Handle()).value());
  auto got = s.Get(buf, page);
  ASSERT_TRUE(got);
  const Bytes sorted(got->begin(), got->end());
  ASSERT_EQ(sorted.size(), 15u + 5 * 38);
  // The items as a, e, b, c, d, and a's value linked to handle 0.
  Bytes damaged(sorted.begin(), sorted.begin() + 15);
  for (int i : {0, 4, 1, 2, 3}) {
    damaged.insert(damaged.end(), sorted.begin() + 15 + 38 * i, sorted.begin() + 15 + 38 * (i + 1));
  }
  ASSERT_GE(damaged[15 + kKV], kKV);
  std::fill_n(damaged.begin() + 15 + kKV + kH, 7, 0);
  ASSERT_TRUE(s.Realloc(page, damaged));

  auto walk = rig.t.SeekLast();
  ASSERT_TRUE(walk);
  std::vector<Bytes> keys;
  common::Result<BTreeItem> it = walk->Prev();
  for (; it && keys.size() < 20; it = walk->Prev()) keys.push_back(it->key);
  ASSERT_FALSE(it) << "still walking after " << keys.size() << " items";
  EXPECT_TRUE(it.error().Is(ErrINVAL)) << it.error().Message();
  EXPECT_EQ(keys, (std::vector<Bytes>{d, c, b, e}));
  EXPECT_FALSE(walk->Prev());  // the error sticks
}

// An empty data page in the middle of the chain is damage: walks in either direction and Dump
// report it where they reach it, instead of taking it for the end of the tree.
TEST(BTreeEnumerator, AnEmptyDataPageInTheChainIsReported) {
  for (bool onAllocator : {false, true}) {
    SCOPED_TRACE(onAllocator ? "allocator" : "memory");
    btreetest::ModelRig rig(onAllocator);
    for (int64_t i = 0; i < 1500; ++i) {
      ASSERT_TRUE(rig.t.Set(EncodeScalars(i).value(), EncodeScalars(i).value()));
    }
    auto pages = DataPages(rig.t);
    ASSERT_GE(pages.size(), 3u);
    btreeDataPage empty = btreeDataPage::New();
    empty.setPrev(pages[0]);
    empty.setNext(pages[2]);
    ASSERT_TRUE(rig.t.TestOnlyStore()->Realloc(pages[1], empty.b.span()));

    auto isDamage = [&](const common::Error& e) {
      EXPECT_FALSE(IsEOF(e)) << "damage taken for the end";
      EXPECT_TRUE(e.Is(ErrOther)) << e.Message();
      EXPECT_EQ(e.Message(), common::Sprintf("Error, off: %#x, btree:empty page", h2off(pages[1])));
    };
    for (bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "Next" : "Prev");
      auto e = forward ? rig.t.SeekFirst() : rig.t.SeekLast();
      ASSERT_TRUE(e);
      for (int n = 0;; ++n) {
        ASSERT_LE(n, 1500) << "the walk did not end";
        auto it = forward ? e->Next() : e->Prev();
        if (!it) {
          isDamage(it.error());
          break;
        }
      }
    }
    auto dumped = rig.t.Dump([](std::string_view) { return common::Ok(); });
    ASSERT_FALSE(dumped);
    isDamage(dumped.error());
  }
}

// SeekFirst and SeekLast read the edge item's key only; an unreadable value of that item is
// reported by the step that returns it, and then sticks.
TEST(BTreeEnumerator, EdgeSeeksLeaveTheValueToTheFirstStep) {
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "SeekLast" : "SeekFirst");
    BTree t = NewBTree(nullptr);
    ASSERT_TRUE(t.Set(Key(1), Bytes(30, 'v')));
    ASSERT_TRUE(t.Set(Key(2), Bytes(30, 'w')));
    btreeStore& s = *t.TestOnlyStore();
    common::Buffer b;
    const int64_t root = BytesToHandle(s.Get(b, t.Handle()).value());
    auto got = s.Get(b, root).value();
    btreeDataPage d(common::TakeBuffer(got.size()));
    std::memcpy(d.b.data(), got.data(), got.size());
    const int64_t overflow = d.valueField(last ? 1 : 0).second;
    ASSERT_NE(overflow, 0);
    ASSERT_TRUE(s.Free(overflow));

    auto e = last ? t.SeekLast() : t.SeekFirst();
    ASSERT_TRUE(e) << e.error().Message();
    const std::string want = common::Sprintf("Error, off: %#x, btree:get", h2off(overflow));
    for (int i = 0; i < 2; ++i) {
      auto it = last ? e->Prev() : e->Next();
      ASSERT_FALSE(it);
      EXPECT_EQ(it.error().Message(), want);
    }
  }
}

}  // namespace
}  // namespace strata
