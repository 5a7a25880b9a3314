/*
 * Checks deletion from the B+tree against trees of known shape, against an ordered map, and under
 * damaged pages and failing store calls. Hand-built trees are written page by page into a memory
 * store, changed through the public tree calls, then read back from that store as a text outline,
 * so a test sees exactly which pages borrowed, merged or went away. Random runs keep a map beside
 * the tree and compare the two. The last test wraps deletions in update levels, where the map
 * changes only once the level has ended without failure.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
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
#include "strata/mem_filer.h"
#include "strata/rollback_filer.h"

namespace strata {
namespace {

using btreetest::CountingStore;
using btreetest::Key;

Bytes Str(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The shape of a tree to build by hand: a data page of `items` items, or an index page over kids.
struct Node {
  // Counts only when kids is empty: a node without kids is built as a data page, so an index page
  // with no children cannot be described.
  int items = 0;
  std::vector<Node> kids;
};

Node Data(int items) {
  return Node{items, {}};
}
// An index page over n data pages of `items` items each.
Node Index(int n, int items) {
  Node x;
  for (int i = 0; i < n; ++i) x.kids.push_back(Data(items));
  return x;
}
Node Index(std::vector<Node> kids) {
  return Node{0, std::move(kids)};
}

// Writes a tree of the given shape into a memory store, keys 0, 2, 4, ... in order, so that odd
// keys are absent. Building by hand reaches shapes (three levels, pages at their bounds) that
// insertions would take hundreds of thousands of steps to make.
class Built {
 public:
  // Works in two passes, because a data page's links need the handles of both neighbours and the
  // right one is not allocated yet when the page is built. The first pass allocates every page and
  // the second rewrites the data pages with their links. The root-pointer block comes last, which
  // switches the tree from empty to the built shape.
  explicit Built(const Node& root) : s_(std::make_shared<memBTreeStore>()) {
    auto made = CreateBTree(s_, nullptr).value();
    t = made.first;
    int64_t rootPage = build(root).first;
    for (size_t i = 0; i < pages_.size(); ++i) {
      auto& [h, p] = pages_[i];
      // Zero marks the end of the chain on either side. pages_ is in key order, since build visits
      // the children left to right.
      p.setPrev(i == 0 ? 0 : pages_[i - 1].first);
      p.setNext(i + 1 == pages_.size() ? 0 : pages_[i + 1].first);
      EXPECT_TRUE(s_->Realloc(h, p.b.span()));
    }
    uint8_t rp[7];
    HandleToBytes(rp, rootPage);
    EXPECT_TRUE(s_->Realloc(t.Handle(), rp));
    pages_.clear();
  }

  // The shape as text: an index page as "{...}" around its children, runs of data pages of equal
  // item counts as "256x3".
  std::string Outline() {
    common::Buffer b;
    int64_t rootPage = BytesToHandle(*s_->Get(b, t.Handle()));
    if (rootPage == 0) return "empty";
    return outline(rootPage);
  }

  // Counts the root-pointer block too, so a tree that leaks nothing has one block more than
  // Pages() gives.
  size_t Blocks() const { return s_->Blocks(); }
  // The pages reachable from the root.
  size_t Pages() {
    common::Buffer b;
    int64_t rootPage = BytesToHandle(*s_->Get(b, t.Handle()));
    return rootPage == 0 ? 0 : pages(rootPage);
  }

  BTree t;
  // Doubles as the key generator: item number n, counted from 0 across the whole tree, gets key 2n
  // and the same bytes as its value. The first item of page 2 in a tree of 256-item pages is
  // therefore key 1024.
  int64_t keys = 0;  // items written

 private:
  // (page handle, leftmost data page handle)
  std::pair<int64_t, int64_t> build(const Node& n) {
    // The page is stored at once to obtain its handle, and a copy stays in pages_ until the
    // constructor fills in the links.
    if (n.kids.empty()) {
      btreeDataPage p = btreeDataPage::New();
      for (int i = 0; i < n.items; ++i) {
        EXPECT_TRUE(p.insertItem(*s_, i, Key(2 * keys), Key(2 * keys)));
        ++keys;
      }
      int64_t h = s_->Alloc(p.b.span()).value();
      pages_.emplace_back(h, std::move(p));
      return {h, h};
    }
    std::vector<std::pair<int64_t, int64_t>> kids;
    for (const auto& k : n.kids) kids.push_back(build(k));
    btreeIndexPage p = btreeIndexPage::New(kids[0].first);
    // Entry i - 1 of an index page names the leftmost data page under child i, not just the child
    // itself. The first key of that data page is the separator, which is why build hands the
    // leftmost handle up through every level.
    for (size_t i = 1; i < kids.size(); ++i) p.insert3(p.len(), kids[i].second, kids[i].first);
    return {s_->Alloc(p.b.span()).value(), kids[0].second};
  }

  size_t pages(int64_t h) {
    btreeIndexPage p;
    EXPECT_TRUE(s_->Get(p.b, h));
    // The block is read into an index page object whatever its kind; the tag in its first byte
    // decides, before any index accessor is used on it.
    if (p.b[0] != tagBTreeIndexPage) return 1;
    size_t n = 1;
    for (int i = 0; i <= p.len(); ++i) n += pages(p.child(i));
    return n;
  }

  std::string outline(int64_t h) {
    btreeIndexPage p;
    EXPECT_TRUE(s_->Get(p.b, h));
    if (p.b[0] != tagBTreeIndexPage) return std::to_string(btreeDataPage(std::move(p.b)).len());
    std::vector<std::string> parts;
    for (int i = 0; i <= p.len(); ++i) parts.push_back(outline(p.child(i)));
    std::string s = "{";
    // Runs are compared by their text, so equal subtrees fold as well as equal data pages: two
    // index pages over 257 pages of 256 items print as "{{256x257}x2}".
    for (size_t i = 0; i < parts.size();) {
      size_t j = i;
      while (j < parts.size() && parts[j] == parts[i]) ++j;
      if (i > 0) s += " ";
      s += parts[i];
      if (j - i > 1) s += "x" + std::to_string(j - i);
      i = j;
    }
    return s + "}";
  }

  // Shared with the tree, so the outline and the block count show what a deletion really stored.
  std::shared_ptr<memBTreeStore> s_;
  std::vector<std::pair<int64_t, btreeDataPage>> pages_;
};

// The data page cases sit on both sides of the 512-item limit. A page of 256 that loses one has
// 255: with a left sibling of 257 the sum is 512 and one item is borrowed, while with a right
// sibling of 257 the same sum leads to a merge. A right sibling of 258 makes 513 and lends.
TEST(BTreeDelete, RebalancingCases) {
  // Index pages are judged by entries, one fewer than their children. Index(256, 256) has 255
  // entries and is repaired when the descent meets it below the root, even if the key turns out to
  // be absent. A sibling of 258 children has 257 entries and lends one; a sibling of 257 has 256
  // and is merged, giving 513 children.
  struct Case {
    const char* name;
    Node shape;
    int64_t key;  // deleted (odd: absent)
    // The last row shows both repairs in one descent. Item 256 * 258 + 5 lies in data page 258,
    // counted from 0. The index pages merge into one of 512 children, then page 258 drops to 255
    // items and joins page 257, leaving 257 pages before the 511 and 253 after it.
    std::string before, after;
  } cases[] = {
      {"the only item", Data(1), 0, "1", "empty"},
      {"root data page keeps its items", Data(10), 4, "10", "9"},
      {"borrow from a left sibling of 257", Index({Data(257), Data(256), Data(256)}), 2 * 257 + 2,
       "{257 256x2}", "{256x3}"},
      {"first page merges with a right sibling of 257 into 512",
       Index({Data(256), Data(257), Data(256)}), 2, "{256 257 256}", "{512 256}"},
      {"right sibling of 258 lends one", Index({Data(256), Data(258)}), 2, "{256 258}",
       "{256 257}"},
      {"separator key whose page then borrows from the left", Index({Data(300), Data(256)}),
       2 * 300, "{300 256}", "{299 256}"},
      {"last page merges into its left sibling", Index({Data(256), Data(256)}), 2 * 256 + 2,
       "{256x2}", "511"},
      {"root index page with one entry collapses", Index(2, 256), 2, "{256x2}", "511"},
      {"separator page above 256 items loses its first item at the index level",
       Index({Data(256), Data(300)}), 2 * 256, "{256 300}", "{256 299}"},
      {"separator page of 256 items: removed below, then merged into its left sibling",
       Index({Data(256), Data(256), Data(257)}), 2 * 256, "{256x2 257}", "{511 257}"},
      {"an absent key changes no data page", Index({Data(256), Data(256)}), 3, "{256x2}",
       "{256x2}"},
      {"absent key: small index page merges with its right sibling",
       Index({Index(256, 256), Index(257, 256)}), 1, "{{256x256} {256x257}}", "{256x513}"},
      {"absent key: small index page takes an entry from a right sibling of 258",
       Index({Index(256, 256), Index(258, 256)}), 1, "{{256x256} {256x258}}", "{{256x257}x2}"},
      {"absent key: small index page takes an entry from a left sibling of 258",
       Index({Index(258, 256), Index(256, 256)}), 2 * 256 * 258 + 1, "{{256x258} {256x256}}",
       "{{256x257}x2}"},
      {"absent key: a small index page that is the root is left alone", Index(200, 256), 1,
       "{256x200}", "{256x200}"},
      {"small index page takes an entry from a left sibling of 258, then deletes below it",
       Index({Index(258, 256), Index(256, 256)}), 2 * (256 * 258 + 10), "{{256x258} {256x256}}",
       "{{256x257} {511 256x255}}"},
      {"small index page merges into its left sibling, then deletes below it",
       Index({Index(256, 256), Index(256, 256)}), 2 * (256 * 258 + 5), "{{256x256}x2}",
       "{256x257 511 256x253}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Built b(c.shape);
    ASSERT_EQ(b.Outline(), c.before);
    // Checked before the deletion as well, so that a badly built shape is not mistaken for a fault
    // of the deletion.
    auto st = b.t.Check();
    ASSERT_TRUE(st) << st.error().Message();
    bool present = c.key % 2 == 0;
    auto got = b.t.Extract(Key(c.key));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->has_value(), present);
    if (present) {
      EXPECT_EQ(**got, Key(c.key));
    }
    EXPECT_EQ(b.Outline(), c.after);
    // The one extra block is the root-pointer block, which stays even when the tree becomes empty.
    EXPECT_EQ(b.Blocks(), 1 + b.Pages()) << "every page dropped is freed";
    st = b.t.Check();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(b.t.Get(Key(c.key)).value(), std::nullopt);
    // Every other key is still there, in order, once.
    auto e = b.t.SeekFirst();
    int64_t n = 0;
    if (e) {
      for (int64_t want = 0;; want += 2) {
        // Steps over the removed key. An odd key never equals want, so for an absent key the full
        // sequence is expected.
        if (want == c.key) want += 2;
        auto it = e->Next();
        if (!it) {
          EXPECT_TRUE(IsEOF(it.error()));
          break;
        }
        ASSERT_EQ(it->key, Key(want));
        ++n;
      }
    }
    // Also covers a missing enumerator: n then stays 0, which matches only the case that started
    // with a single item.
    EXPECT_EQ(n, b.keys - (present ? 1 : 0));
  }
}

TEST(BTreeDelete, EmptyingTheTree) {
  BTree t = NewBTree(nullptr);
  EXPECT_EQ(t.DeleteAny().value(), true);  // already empty
  ASSERT_TRUE(t.Set(Str("a"), Str("1")));
  EXPECT_EQ(t.DeleteAny().value(), true);  // lost its last item
  auto& s = dynamic_cast<memBTreeStore&>(*t.TestOnlyStore());
  // The emptied root page has been freed and only the root-pointer block remains, holding a zero
  // handle.
  EXPECT_EQ(s.String(), "0x1:|00 00 00 00 00 00 00|");
  ASSERT_TRUE(t.Set(Str("a"), Str("1")));
  ASSERT_TRUE(t.Delete(Str("a")));
  EXPECT_EQ(t.Get(Str("a")).value(), std::nullopt);
  ASSERT_TRUE(t.Delete(Str("a")));  // absent: no error
  ASSERT_TRUE(t.Set(Str("b"), Str("2")));
  EXPECT_EQ(t.Get(Str("b")).value(), Str("2"));
  // Extract gives none for an absent key and for an empty value alike.
  ASSERT_TRUE(t.Set(Str("e"), Bytes()));
  EXPECT_EQ(t.Extract(Str("zz")).value(), std::nullopt);
  EXPECT_EQ(t.Extract(Str("e")).value(), std::nullopt);
  EXPECT_EQ(t.Get(Str("e")).value(), std::nullopt);
  EXPECT_EQ(t.Extract(Str("b")).value(), Str("2"));
  // Four Set, two DeleteAny, two Delete and three Extract calls make 11. Calls that remove nothing
  // count too, because the serial is raised before the root is read; Get does not count.
  EXPECT_EQ(t.TestOnlySerial(), 11u);
  BTree nil;
  EXPECT_EQ(nil.Delete(Str("a")).error().Message(), "BTree method invoked on nil receiver");
  EXPECT_EQ(nil.DeleteAny().error().Message(), "BTree method invoked on nil receiver");
}

TEST(BTreeDelete, DeleteAnyTakesTheMiddle) {
  Built b(Index({Data(256), Data(256), Data(300)}));
  // The root's middle entry is dataPage(1), a page above 256 items: its first item goes.
  ASSERT_FALSE(b.t.DeleteAny().value());
  EXPECT_EQ(b.Outline(), "{256x2 299}");
  // The first two pages hold items 0 to 511, so the first item of the third page has key 2 * 512.
  EXPECT_EQ(b.t.Get(Key(2 * 512)).value(), std::nullopt);
  ASSERT_TRUE(b.t.Check());
  Built d(Data(5));
  ASSERT_FALSE(d.t.DeleteAny().value());
  EXPECT_EQ(d.t.Get(Key(4)).value(), std::nullopt);  // item 5 / 2
}

// Each deletion changes the tree under a live enumerator, with pages borrowing, merging and
// finally collapsing into a single root, yet the enumeration must neither skip nor repeat an item.
TEST(BTreeDelete, DeletingEachItemAfterNextReturnsEveryItemOnce) {
  Built b(Index({Data(300), Data(256), Data(400)}));
  auto e = b.t.SeekFirst().value();
  int64_t n = 0;
  for (;; ++n) {
    auto it = e.Next();
    if (!it) {
      ASSERT_TRUE(IsEOF(it.error()));
      break;
    }
    ASSERT_EQ(it->key, Key(2 * n));
    ASSERT_TRUE(b.t.Delete(it->key));
  }
  EXPECT_EQ(n, b.keys);
  EXPECT_EQ(b.Outline(), "empty");
  EXPECT_EQ(b.Blocks(), 1u);
}

TEST(BTreeDelete, DamageIsReportedNotFollowed) {
  Built b(Index({Data(256), Data(256)}));
  auto& s = dynamic_cast<memBTreeStore&>(*b.t.TestOnlyStore());
  common::Buffer buf;
  int64_t rootPage = BytesToHandle(*s.Get(buf, b.t.Handle()));
  for (bool index : {true, false}) {
    SCOPED_TRACE(index ? "an empty index page as the root" : "an empty data page as the root");
    // The empty index page names itself as its only child, so a descent that followed it would
    // read the same page again. Both kinds must be refused by size, before a position is chosen in
    // them.
    ASSERT_TRUE(s.Realloc(
        rootPage, index ? btreeIndexPage::New(rootPage).b.span() : btreeDataPage::New().b.span()));
    auto del = b.t.Delete(Key(0));
    auto any = b.t.DeleteAny();
    ASSERT_FALSE(del);
    ASSERT_FALSE(any);
    for (const common::Error& e : {del.error(), any.error()}) {
      EXPECT_TRUE(e.Is(ErrOther)) << e.Message();
      EXPECT_EQ(e.Message(), common::Sprintf("Error, off: %#x, btree:empty page", h2off(rootPage)));
    }
  }

  // A small index page whose parent's other child handle is zero: it has no sibling to take an
  // entry from or merge with. Keys 1024 on lie under the second child.
  for (bool any : {false, true}) {
    SCOPED_TRACE(any ? "DeleteAny" : "Delete");
    Built c(Index({Index(2, 256), Index(2, 256)}));
    auto& cs = dynamic_cast<memBTreeStore&>(*c.t.TestOnlyStore());
    int64_t root = BytesToHandle(*cs.Get(buf, c.t.Handle()));
    btreeIndexPage r;
    ASSERT_TRUE(cs.Get(r.b, root));
    // Both calls still reach the second child. Key 1200 lies under it, and DeleteAny picks entry 1
    // / 2 = 0 of the root, whose data page has just 256 items and so cannot give one up at the
    // index level. The second child has one entry, needs repair, and finds a zero handle on its
    // left and nothing on its right. The error names the parent, here the root.
    r.setChild(0, 0);
    ASSERT_TRUE(cs.Realloc(root, r.b.span()));
    common::Status st = common::Ok();
    if (!any) {
      st = c.t.Delete(Key(2 * 600));
    } else if (auto r = c.t.DeleteAny(); !r) {
      st = common::Fail(r.error());
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrOther)) << st.error().Message();
    EXPECT_EQ(st.error().Message(),
              common::Sprintf("Error, off: %#x, btree:nil page", h2off(root)));
  }
}

// ---- model ------------------------------------------------------------------------------------

TEST(BTreeDeleteModel, RandomOperationsAgainstAMap) {
  const uint64_t seed = testing::Seed();
  SCOPED_TRACE(testing::SeedTrace(seed));
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  const int steps = btreetest::Steps(20000);
  for (bool onAllocator : {false, true}) {
    SCOPED_TRACE(onAllocator ? "allocator over OSFiler" : "memory store");
    btreetest::ModelRig rig(onAllocator);
    // Seeded afresh for each store, so both runs start from the same generator state.
    std::mt19937_64 rng(seed);
    std::map<Bytes, Bytes> model;
    ASSERT_NO_FATAL_FAILURE(rig.Run(rng, model, steps, /*deletionPhases=*/true));
    // Deleting everything leaves the table and the root-pointer block.
    while (!model.empty()) {
      // Taking the smallest key each time keeps the work in the leftmost data page, which has no
      // left sibling and must be repaired from the right.
      auto k = model.begin()->first;
      ASSERT_TRUE(rig.t.Delete(k));
      model.erase(model.begin());
    }
    ASSERT_NO_FATAL_FAILURE(rig.CheckAll(model));
    if (onAllocator) {
      EXPECT_EQ(rig.filer()->Size().value(), 128);
    }
  }
}

// A store that fails its k-th call during deletions inside an update level: after Rollback the
// tree passes the check and holds what it held before the call.
TEST(BTreeDelete, StoreFailuresRollBack) {
  auto db = NewMemFiler();
  // Changes made inside an update level can be undone by Rollback; the two callbacks are how the
  // filer truncates and writes the memory filer beneath it.
  auto rf = NewRollbackFiler(
                db.get(), [&](int64_t sz) { return db->Truncate(sz); },
                [&](std::span<const uint8_t> b, int64_t off) { return db->WriteAt(b, off); })
                .value();
  Options opts;
  auto a = NewAllocator(rf.get(), &opts).value();
  a->Compress = true;
  auto store = std::make_shared<CountingStore>(std::make_shared<allocatorBTreeStore>(a.get()));
  ASSERT_TRUE(rf->BeginUpdate());
  auto [t, h] = CreateBTree(store, nullptr).value();
  std::map<Bytes, Bytes> model;
  // A fixed seed keeps the run repeatable, which the failure count at the end relies on.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 3000; ++i) {
    Bytes k = Key(static_cast<int64_t>(rng() % 100000), 8 + rng() % 30);
    Bytes v(rng() % 60, 'v');
    ASSERT_TRUE(t.Set(k, v));
    model[k] = v;
  }
  ASSERT_TRUE(rf->EndUpdate());
  int failures = 0;
  for (int round = 0; round < 60 && !model.empty(); ++round) {
    // A batch of deletions of present keys, which merges and borrows along the way.
    std::vector<Bytes> batch;
    for (int i = 0; i < 40 && i < static_cast<int>(model.size()); ++i) {
      auto it = model.begin();
      // Picks may repeat within a batch. The second Delete of a key then finds it absent and
      // succeeds, and the second erase from the model does nothing.
      std::advance(it, rng() % model.size());
      batch.push_back(it->first);
    }
    ASSERT_TRUE(rf->BeginUpdate());
    // A batch that finishes in fewer store calls than this meets no failure, so both the rollback
    // and the commit path get used.
    store->failAt = 1 + static_cast<int>(rng() % 400);
    common::Status st = common::Ok();
    for (const auto& k : batch) {
      if (!(st = t.Delete(k))) break;
    }
    // Reset before the checks below, which read through the same store and must not run into the
    // injected failure.
    store->failAt = 0;
    if (!st) {
      ++failures;
      EXPECT_EQ(st.error().Message(), "store failure injected");
      // Undoes the whole batch, including deletions that succeeded before the failing one. The
      // model needs no repair, as it is changed only after EndUpdate.
      ASSERT_TRUE(rf->Rollback());
    } else {
      ASSERT_TRUE(rf->EndUpdate());
      for (const auto& k : batch) model.erase(k);
    }
    auto check = t.Check();
    ASSERT_TRUE(check) << check.error().Message();
    auto bitmap = NewMemFiler();
    AllocStats stats;
    // The allocator is verified along with the tree, since merges free blocks and a rollback has
    // to bring those back too.
    ASSERT_TRUE(a->Verify(*bitmap, nullptr, &stats));
    auto e = t.SeekFirst();
    auto it = model.begin();
    if (e) {
      for (;; ++it) {
        auto item = e->Next();
        if (!item) break;
        ASSERT_NE(it, model.end());
        ASSERT_EQ(item->key, it->first);
        ASSERT_EQ(item->value, it->second);
      }
    }
    // Catches an enumeration that stopped early, whether at the end or on an error, and a missing
    // enumerator while the model still holds keys.
    ASSERT_EQ(it, model.end());
  }
  // Guards against a test that passes without testing: more than 10 of the 60 rounds at most must
  // really have been rolled back.
  EXPECT_GT(failures, 10);
}

}  // namespace
}  // namespace strata
