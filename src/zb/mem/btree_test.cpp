// The B+tree's shape after the moves that keep it full (hand-off, split, in-place removal), its
// cursors across changes, and randomized runs against std::map, one of them three levels deep.

#include "zb/mem/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>

#include "zb/mem/mem.h"

namespace zb::mem {
namespace {

using Tree = BTree<int64_t, int64_t>;
using value::Value;

int cmpInt(const int64_t& a, const int64_t& b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

std::shared_ptr<Tree> newTree() {
  return Tree::New(cmpInt);
}

void setAll(Tree& t, int64_t from, int64_t to, int64_t step = 1) {
  for (int64_t k = from; k < to; k += step) t.Set(k, k * 10);
}

std::optional<int64_t> nextKey(Tree::Enumerator& e) {
  auto r = e.Next();
  if (!r) {
    EXPECT_TRUE(r.error().Is(storage::errEOF()));
    return std::nullopt;
  }
  EXPECT_EQ(r->second, r->first * 10);
  return r->first;
}

TEST(BTree, SplitAtTheHundredAndTwentyNinthItem) {
  auto t = newTree();
  setAll(*t, 0, 128);
  EXPECT_EQ(t->DataPageSizes(), std::vector<int>{128});
  EXPECT_EQ(t->Depth(), 1);
  t->Set(128, 1280);
  EXPECT_EQ(t->DataPageSizes(), (std::vector<int>{64, 65}));
  EXPECT_EQ(t->Depth(), 2);
  EXPECT_EQ(t->CheckInvariants(), "");

  // A new item at a position up to 64 joins the old page.
  auto u = newTree();
  setAll(*u, 1, 129);
  u->Set(0, 0);
  EXPECT_EQ(u->DataPageSizes(), (std::vector<int>{65, 64}));
  EXPECT_EQ(u->CheckInvariants(), "");
}

TEST(BTree, FullPageHandsAnItemToASibling) {
  // Even keys 0..256 make pages of 64 and 65 items; fill the right one to 128.
  auto t = newTree();
  setAll(*t, 0, 258, 2);
  ASSERT_EQ(t->DataPageSizes(), (std::vector<int>{64, 65}));
  setAll(*t, 258, 384, 2);
  ASSERT_EQ(t->DataPageSizes(), (std::vector<int>{64, 128}));
  // Into the full right page, not at its front: its first item moves to the left sibling.
  t->Set(301, 3010);
  EXPECT_EQ(t->DataPageSizes(), (std::vector<int>{65, 128}));
  EXPECT_EQ(t->CheckInvariants(), "");

  // A full left page with only a right sibling with room: keys 0, 10, ... 1280 make pages of
  // 64 (0..630) and 65 items; 64 keys ending in 5 below 630 fill the left one.
  auto full = [] {
    auto u = newTree();
    setAll(*u, 0, 1290, 10);
    setAll(*u, 5, 645, 10);
    return u;
  };
  auto u = full();
  ASSERT_EQ(u->DataPageSizes(), (std::vector<int>{128, 65}));
  // Its last item moves to the front of the right sibling ...
  u->Set(1, 10);
  EXPECT_EQ(u->DataPageSizes(), (std::vector<int>{128, 66}));
  EXPECT_EQ(u->Get(635), std::optional<int64_t>(6350));
  EXPECT_EQ(u->CheckInvariants(), "");
  auto [moved, hit] = u->Seek(631);
  EXPECT_EQ(nextKey(*moved), std::optional<int64_t>(635));
  // ... or a new item that follows every key of the page goes to the sibling's front.
  auto w = full();
  w->Set(636, 6360);
  EXPECT_EQ(w->DataPageSizes(), (std::vector<int>{128, 66}));
  EXPECT_EQ(w->CheckInvariants(), "");
}

TEST(BTree, DeletingASeparatorKeyInPlace) {
  auto t = newTree();
  setAll(*t, 0, 129);
  ASSERT_EQ(t->DataPageSizes(), (std::vector<int>{64, 65}));
  // 64 is the first key of the right page, which is the root's separator.
  int64_t ver = t->Version();
  EXPECT_TRUE(t->Delete(64));
  EXPECT_NE(t->Version(), ver);
  EXPECT_EQ(t->DataPageSizes(), (std::vector<int>{64, 64}));
  EXPECT_FALSE(t->Get(64).has_value());
  EXPECT_EQ(t->Get(65), std::optional<int64_t>(650));
  EXPECT_EQ(t->CheckInvariants(), "");
  auto [e, hit] = t->Seek(64);
  EXPECT_FALSE(hit);
  EXPECT_EQ(nextKey(*e), std::optional<int64_t>(65));

  EXPECT_FALSE(t->Delete(1000));
  for (int64_t k = 0; k < 129; k++) t->Delete(k);
  EXPECT_EQ(t->Len(), 0);
  EXPECT_FALSE(t->First().has_value());
  auto first = t->SeekFirst();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Is(storage::errEOF()));
  EXPECT_EQ(t->CheckInvariants(), "");
}

TEST(BTree, SetOfAPresentKeyKeepsTheVersion) {
  auto t = newTree();
  setAll(*t, 0, 10);
  auto e = t->SeekFirst();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(nextKey(**e), std::optional<int64_t>(0));
  int64_t ver = t->Version();
  t->Set(1, 10);
  EXPECT_EQ(t->Version(), ver);
  EXPECT_EQ(nextKey(**e), std::optional<int64_t>(1));
}

TEST(BTree, CursorsAcrossChanges) {
  auto t = newTree();
  setAll(*t, 0, 1000, 2);
  auto e = t->SeekFirst();
  ASSERT_TRUE(e.has_value());
  for (int64_t want = 0; want <= 100; want += 2) ASSERT_EQ(nextKey(**e), want);
  // Changes elsewhere: neither a repeat nor a skip.
  for (int64_t k = 300; k < 700; k += 2) t->Delete(k);
  t->Set(101, 1010);
  t->Set(50, 500);  // behind the cursor
  EXPECT_EQ(nextKey(**e), std::optional<int64_t>(101));
  // The last returned key deleted: its successor follows.
  t->Delete(101);
  t->Delete(102);
  EXPECT_EQ(nextKey(**e), std::optional<int64_t>(104));

  // A Seek that missed, then exactly that key inserted: the first Next gives its successor.
  auto [s, hit] = t->Seek(105);
  EXPECT_FALSE(hit);
  t->Set(105, 1050);
  EXPECT_EQ(nextKey(*s), std::optional<int64_t>(106));

  // A Seek above every key, and on an empty tree: end of data.
  auto [above, hitAbove] = t->Seek(5000);
  EXPECT_FALSE(hitAbove);
  EXPECT_EQ(nextKey(*above), std::nullopt);
  auto empty = newTree();
  auto [none, hitNone] = empty->Seek(1);
  EXPECT_FALSE(hitNone);
  EXPECT_EQ(nextKey(*none), std::nullopt);

  // Past the end, both directions stay at the end.
  auto last = t->SeekLast();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(nextKey(**last), std::optional<int64_t>(998));
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE((*last)->Next().error().Is(storage::errEOF()));
    EXPECT_TRUE((*last)->Prev().error().Is(storage::errEOF()));
  }
  t->Set(2000, 20000);
  EXPECT_FALSE((*last)->Next().has_value());
}

TEST(BTree, BackwardCursorAfterItsKeyIsDeleted) {
  auto t = newTree();
  setAll(*t, 0, 500);
  auto e = t->SeekLast();
  ASSERT_TRUE(e.has_value());
  auto r = (*e)->Prev();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 499);
  t->Delete(499);
  t->Delete(498);
  r = (*e)->Prev();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 497);
}

TEST(BTree, IndexKeysOrderByValuesThenHandle) {
  auto x = xtreeNew();
  x->Set(indexKey{{Value::Int64(1)}, 7}, 0);
  x->Set(indexKey{{Value::Int64(1)}, 5}, 0);
  x->Set(indexKey{{Value::Int64(0)}, 9}, 0);
  x->Set(indexKey{{}, 3}, 0);                 // NULL entries: the empty list sorts first
  x->Set(indexKey{{Value::Int64(1)}, 5}, 1);  // the same key: value replaced
  EXPECT_EQ(x->Len(), 4);
  auto e = x->SeekFirst();
  ASSERT_TRUE(e.has_value());
  std::vector<int64_t> handles;
  while (auto r = (*e)->Next()) handles.push_back(r->first.h);
  EXPECT_EQ(handles, (std::vector<int64_t>{3, 9, 5, 7}));
  EXPECT_EQ(x->Get(indexKey{{Value::Int64(1)}, 5}), std::optional<int64_t>(1));

  auto desc = treeNew(collateRowsDesc);
  for (int64_t k : {3, 1, 2}) desc->Set({Value::Int64(k)}, {Value::Int64(k * 10)});
  auto d = desc->SeekFirst();
  ASSERT_TRUE(d.has_value());
  std::vector<int64_t> keys;
  while (auto r = (*d)->Next()) keys.push_back(r->first[0].AsInt());
  EXPECT_EQ(keys, (std::vector<int64_t>{3, 2, 1}));
}

// A cursor of the model: the next key it must give is the first key after `b` (or at `b` when
// `inclusive`) in its direction.
struct ModelCursor {
  std::unique_ptr<Tree::Enumerator> e;
  bool forward = true;
  int64_t b = 0;
  bool inclusive = true;
};

std::optional<int64_t> modelNext(const std::map<int64_t, int64_t>& m, const ModelCursor& c) {
  if (c.forward) {
    auto it = c.inclusive ? m.lower_bound(c.b) : m.upper_bound(c.b);
    if (it == m.end()) return std::nullopt;
    return it->first;
  }
  auto it = c.inclusive ? m.upper_bound(c.b) : m.lower_bound(c.b);
  if (it == m.begin()) return std::nullopt;
  return std::prev(it)->first;
}

TEST(BTree, RandomOperationsAgainstAMap) {
  uint64_t seed = std::random_device{}();
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  auto t = newTree();
  std::map<int64_t, int64_t> m;
  std::vector<ModelCursor> cursors(4);
  auto open = [&](ModelCursor& c) {
    c.forward = rng() % 2 == 0;
    int how = int(rng() % 3);
    if (how == 0 || m.empty()) {
      int64_t k = int64_t(rng() % 4000);
      auto [e, hit] = t->Seek(k);
      ASSERT_EQ(hit, m.contains(k));
      c.e = std::move(e);
      c.b = k;
      c.inclusive = hit;
      c.forward = true;  // Seek positions for reading forward
      return;
    }
    auto e = c.forward ? t->SeekFirst() : t->SeekLast();
    ASSERT_TRUE(e.has_value());
    c.e = std::move(*e);
    c.b = c.forward ? m.begin()->first : m.rbegin()->first;
    c.inclusive = true;
  };
  for (auto& c : cursors) open(c);
  const int kSteps = 200000;
  for (int step = 0; step < kSteps; step++) {
    int op = int(rng() % 10);
    int64_t k = int64_t(rng() % 4000);
    if (op < 4) {
      t->Set(k, k * 10);
      m[k] = k * 10;
    } else if (op < 7) {
      ASSERT_EQ(t->Delete(k), m.erase(k) == 1) << "step " << step;
    } else if (op == 7) {
      auto got = t->Get(k);
      auto it = m.find(k);
      ASSERT_EQ(got.has_value(), it != m.end()) << "step " << step;
      if (got) {
        ASSERT_EQ(*got, it->second);
      }
    } else {
      auto& c = cursors[rng() % cursors.size()];
      auto want = modelNext(m, c);
      auto got = c.forward ? c.e->Next() : c.e->Prev();
      if (!want) {
        ASSERT_FALSE(got.has_value()) << "step " << step << " key " << got->first;
        ASSERT_TRUE(got.error().Is(storage::errEOF()));
        open(c);
      } else {
        ASSERT_TRUE(got.has_value()) << "step " << step << " want " << *want;
        ASSERT_EQ(got->first, *want) << "step " << step;
        ASSERT_EQ(got->second, m.at(*want));
        c.b = *want;
        c.inclusive = false;
        // A cursor that gave the last key in its direction has reached its end for good.
        if (!modelNext(m, c)) open(c);
      }
    }
    ASSERT_EQ(t->Len(), int64_t(m.size())) << "step " << step;
    if (step % 5000 == 0) {
      ASSERT_EQ(t->CheckInvariants(), "") << "step " << step;
    }
  }
  ASSERT_EQ(t->CheckInvariants(), "");
  std::vector<int64_t> all;
  auto e = t->SeekFirst();
  if (e) {
    for (auto r = (*e)->Next(); r; r = (*e)->Next()) all.push_back(r->first);
  }
  std::vector<int64_t> want;
  for (const auto& [k, v] : m) want.push_back(k);
  EXPECT_EQ(all, want);
}

// A full root index page (257 separators) is split on the way down the next insertion; the
// descent goes on in the half that holds its child: child 128 stays in the old page as its last
// child, child 129 becomes child 0 of the new page.
TEST(BTree, FullIndexPageSplitKeepsTheDescent) {
  for (size_t child : {size_t{128}, size_t{129}}) {
    SCOPED_TRACE(testing::Message() << "child " << child);
    auto t = newTree();
    int64_t n = 0;
    while (t->Depth() < 2 || t->DataPageSizes().size() < 258) {
      t->Set(n * 10, n * 100);
      n++;
    }
    ASSERT_EQ(t->Depth(), 2);
    ASSERT_EQ(t->DataPageSizes().size(), 258u);
    // A key between the first two items of that child's page.
    std::vector<int> sizes = t->DataPageSizes();
    int64_t before = 0;
    for (size_t i = 0; i < child; i++) before += sizes[i];
    int64_t k = before * 10 + 5;
    t->Set(k, 1);
    EXPECT_EQ(t->Depth(), 3);
    EXPECT_EQ(t->CheckInvariants(), "");
    EXPECT_EQ(t->Get(k), std::optional<int64_t>(1));
    EXPECT_EQ(t->Len(), n + 1);
  }
}

// The run above stays within two levels. This one grows the tree to three, so that index pages
// split, borrow from each other and merge too, then deletes every item in random order down to
// the empty tree, with cursors in both directions open throughout.
TEST(BTree, ThreeLevelsUpAndDownAgainstAMap) {
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  auto t = newTree();
  std::map<int64_t, int64_t> m;
  const int64_t kRange = 200000;
  std::vector<ModelCursor> cursors(4);
  auto open = [&](ModelCursor& c) {
    if (m.empty() || rng() % 3 == 0) {
      int64_t k = int64_t(rng() % kRange);
      auto [e, hit] = t->Seek(k);
      c = ModelCursor{std::move(e), true, k, hit};
      return;
    }
    c.forward = rng() % 2 == 0;
    auto e = c.forward ? t->SeekFirst() : t->SeekLast();
    ASSERT_TRUE(e.has_value());
    c.e = std::move(*e);
    c.b = c.forward ? m.begin()->first : m.rbegin()->first;
    c.inclusive = true;
  };
  auto step = [&](ModelCursor& c) {
    auto want = modelNext(m, c);
    auto got = c.forward ? c.e->Next() : c.e->Prev();
    if (!want) {
      ASSERT_FALSE(got.has_value()) << "key " << got->first;
      ASSERT_TRUE(got.error().Is(storage::errEOF()));
      open(c);
      return;
    }
    ASSERT_TRUE(got.has_value()) << "want " << *want;
    ASSERT_EQ(got->first, *want);
    c.b = *want;
    c.inclusive = false;
    if (!modelNext(m, c)) open(c);
  };
  for (auto& c : cursors) open(c);

  int deepest = 0;
  for (int i = 0; i < 150000; i++) {
    int64_t k = int64_t(rng() % kRange);
    if (rng() % 5 == 0) {
      ASSERT_EQ(t->Delete(k), m.erase(k) == 1) << "step " << i;
    } else {
      t->Set(k, k * 10);
      m[k] = k * 10;
    }
    if (i % 8 == 0) {
      ASSERT_NO_FATAL_FAILURE(step(cursors[rng() % cursors.size()])) << i;
    }
    if (i % 10000 == 0) {
      ASSERT_EQ(t->CheckInvariants(), "") << "step " << i;
    }
    deepest = std::max(deepest, t->Depth());
  }
  ASSERT_EQ(deepest, 3);
  ASSERT_EQ(t->CheckInvariants(), "");

  std::vector<int64_t> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t i = 0; i < keys.size(); i++) {
    ASSERT_TRUE(t->Delete(keys[i]));
    m.erase(keys[i]);
    if (i % 8 == 0) {
      ASSERT_NO_FATAL_FAILURE(step(cursors[rng() % cursors.size()])) << i;
    }
    if (i % 10000 == 0) {
      ASSERT_EQ(t->CheckInvariants(), "") << "deletion " << i;
    }
  }
  EXPECT_EQ(t->Len(), 0);
  EXPECT_EQ(t->Depth(), 0);
  EXPECT_EQ(t->CheckInvariants(), "");
  for (auto& c : cursors) ASSERT_NO_FATAL_FAILURE(step(c));
}

}  // namespace
}  // namespace zb::mem
