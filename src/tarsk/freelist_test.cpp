/*
 * Checks how free page ids are handed out, held back for a transaction, and stored on a page. An
 * id passed to Free waits in its transaction's pending list until Release moves it to the free ids
 * or Rollback drops it; Allocate draws on the free ids alone. Hand-picked cases fix the rules one
 * by one, and a seeded random run compares longer histories with a plain model. The page tests
 * cover the round trip, where pending ids come back as free, and the input that Read must refuse.
 */
#include "tarsk/freelist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>

namespace tarsk {
namespace {

using Ids = std::vector<pgid>;

TEST(Freelist, AllocateTakesTheLowestRun) {
  struct {
    Ids ids;
    size_t n;
    pgid want;
    // What stays free, in order. A want of 0 means no run is long enough, and the list must then
    // be unchanged: {3, 5, 6, 9} holds no three neighbours.
    Ids left;
  } cases[] = {
      {{3, 4, 5}, 1, 3, {4, 5}},
      {{3, 5, 6, 9}, 2, 5, {3, 9}},
      {{3, 5, 6, 9}, 3, 0, {3, 5, 6, 9}},
      {{}, 1, 0, {}},
      {{3, 4, 7, 8, 9, 10}, 3, 7, {3, 4, 10}},
      {{2}, 1, 2, {}},
  };
  for (const auto& c : cases) {
    Freelist f;
    f.SetIds(c.ids);
    EXPECT_EQ(f.Allocate(c.n), c.want);
    EXPECT_EQ(f.Ids(), c.left);
    for (pgid id : c.ids) {
      // Freed must turn false for just the ids handed out: want 5 with n 2 takes 5 and 6, while 3
      // and 9 stay freed.
      bool taken = c.want != 0 && id >= c.want && id < c.want + c.n;
      EXPECT_EQ(f.Freed(id), !taken) << id;
    }
  }
}

// Single pages are taken from the front without moving the rest: every operation after any
// mix of takes must see the list a plain model holds (free ids as a sorted set, pending lists
// per transaction), the written page included.
TEST(Freelist, MixedOperationsMatchAPlainModel) {
  // A fixed seed, used through plain remainders, repeats the same operations on each run, so a
  // failing step number can be replayed.
  std::mt19937_64 rng(54);
  Freelist f;
  std::set<pgid> free;
  std::map<txid, Ids> pending;
  Ids start;
  // Gaps of one to three leave both single ids and short runs, so requests for two or three pages
  // must skip some entries.
  for (pgid id = 2; id < 400; id += 1 + rng() % 3) start.push_back(id);
  f.SetIds(start);
  free.insert(start.begin(), start.end());
  // The first id not used yet. It also serves as the high-water mark when the page is read back,
  // so it must stay above every id in the lists.
  pgid next = 400;
  txid tx = 1;
  std::vector<uint8_t> page(64 * 1024);
  for (int step = 0; step < 3000; step++) {
    int op = int(rng() % 100);
    if (op < 45) {
      size_t n = rng() % 4 == 0 ? 1 + rng() % 3 : 1;
      pgid want = 0;  // the lowest run of n
      for (auto it = free.begin(); it != free.end() && want == 0; ++it) {
        auto end = std::next(it);
        size_t run = 1;
        while (run < n && end != free.end() && *end == *it + run) ++end, ++run;
        if (run == n) want = *it;
      }
      ASSERT_EQ(f.Allocate(n), want) << step;
      for (pgid p = want; want != 0 && p < want + n; p++) free.erase(p);
    } else if (op < 70) {
      // Half the frees use a new id, the others one from 2 to 399 that may be free, pending or in
      // use. Only the last kind may be accepted.
      pgid id = rng() % 2 == 0 ? next++ : 2 + rng() % 398;
      bool known = free.contains(id);
      for (auto& [t, ids] : pending) known = known || std::count(ids.begin(), ids.end(), id) > 0;
      ASSERT_EQ(bool(f.Free(tx, id, 0)), !known) << step;
      if (!known) pending[tx].push_back(id);
    } else if (op < 80) {
      // Reaching back up to two transactions leaves newer pending lists in place, so Release is
      // also seen to stop at its bound.
      txid upTo = tx - rng() % 3;
      f.Release(upTo);
      for (auto it = pending.begin(); it != pending.end() && it->first <= upTo;) {
        free.insert(it->second.begin(), it->second.end());
        it = pending.erase(it);
      }
    } else if (op < 85) {
      f.Rollback(tx);
      // The ids end up in neither list, as if still in use, so a later Free may name them again.
      pending.erase(tx);
    } else {
      tx++;
    }
    // The free count leaves out pending ids; CopyAll below covers both.
    ASSERT_EQ(f.FreeCount(), free.size()) << step;
    if (step % 10 == 0 || op >= 85) {
      ASSERT_EQ(f.Ids(), Ids(free.begin(), free.end())) << step;
      Ids all(free.begin(), free.end());
      for (auto& [t, ids] : pending) all.insert(all.end(), ids.begin(), ids.end());
      std::sort(all.begin(), all.end());
      ASSERT_EQ(f.CopyAll(), all) << step;
      // Write is given no buffer length, so the size has to be checked before it runs.
      ASSERT_LE(f.Size(), page.size());
      f.Write(page.data());
      Freelist back;
      ASSERT_TRUE(back.Read(PageView{page.data(), page.size()}, next)) << step;
      ASSERT_EQ(back.Ids(), all) << step;
      for (pgid id = 2; id < next; id++) {
        ASSERT_EQ(f.Freed(id), std::binary_search(all.begin(), all.end(), id)) << id;
      }
    }
  }
}

TEST(Freelist, ReleaseFreesPendingListsUpToTheTransaction) {
  Freelist f;
  // The last argument counts the pages that follow the first.
  ASSERT_TRUE(f.Free(5, 10, 1));  // pages 10 and 11
  ASSERT_TRUE(f.Free(7, 12, 0));
  EXPECT_EQ(f.PendingCount(), 3u);
  // Transaction 5 is within the bound and 7 is not, so 12 stays pending yet still counts as freed.
  f.Release(6);
  EXPECT_EQ(f.Ids(), (Ids{10, 11}));
  ASSERT_EQ(f.Pending().size(), 1u);
  EXPECT_EQ(f.Pending().at(7), (Ids{12}));
  EXPECT_TRUE(f.Freed(12));
  EXPECT_EQ(f.Count(), 3u);
}

TEST(Freelist, RollbackForgetsTheTransactionsPages) {
  Freelist f;
  f.SetIds({3});
  ASSERT_TRUE(f.Free(9, 20, 0));
  f.Rollback(9);
  EXPECT_FALSE(f.Freed(20));
  EXPECT_TRUE(f.Freed(3));
  EXPECT_EQ(f.PendingCount(), 0u);
}

TEST(Freelist, FreeRefusesMetaPagesAndDoubleFrees) {
  Freelist f;
  f.SetIds({4});
  EXPECT_EQ(f.Free(3, 1, 0).error().Message(), "cannot free page 0 or 1: 1");
  EXPECT_EQ(f.Free(3, 4, 0).error().Message(), "page 4 already freed");
  ASSERT_TRUE(f.Free(3, 6, 0));
  // Covers pages 5, 6 and 7. Page 6 is already pending under transaction 3, and page 5, though
  // checked before it, must not be kept.
  EXPECT_EQ(f.Free(4, 5, 2).error().Message(), "page 6 already freed");
  EXPECT_EQ(f.PendingCount(), 1u);  // the refused call changed nothing
}

// Writes n ids (pending ones included) and reads them back.
void roundTrip(size_t n, uint16_t wantCount) {
  Freelist f;
  Ids ids(n);
  std::iota(ids.begin(), ids.end(), pgid(2));
  // The last three ids, or all when there are fewer, go in as pending, so the written page has to
  // merge both lists.
  Ids pending(ids.end() - std::min<size_t>(n, 3), ids.end());
  ids.resize(n - pending.size());
  f.SetIds(ids);
  for (pgid p : pending) ASSERT_TRUE(f.Free(100, p, 0));
  std::vector<uint8_t> page(f.Size());
  // A 16-byte header and 8 bytes an id, plus one more slot once the 16-bit count cannot hold n:
  // 65534 ids take 524288 bytes, 65535 take 524304.
  EXPECT_EQ(page.size(), 16 + 8 * (n + (n >= 0xFFFF ? 1 : 0)));
  f.Write(page.data());
  PageView v{page.data(), page.size()};
  EXPECT_EQ(v.Flags(), kFreelistPageFlag);
  EXPECT_EQ(v.Count(), wantCount);
  // 0xFFFF in the count field is an escape: the true count fills the first slot and the ids follow
  // it.
  if (wantCount == 0xFFFF) {
    EXPECT_EQ(Load<uint64_t>(page.data() + 16), n);
  }

  Freelist back;
  // The ids run from 2 to n + 1, so n + 2 is the lowest mark that admits them all.
  ASSERT_TRUE(back.Read(v, n + 2));
  ASSERT_EQ(back.FreeCount(), n);  // a file read afresh treats pending ids as free
  if (n > 0) {
    EXPECT_EQ(back.Ids().front(), 2u);
    EXPECT_EQ(back.Ids().back(), pgid(n + 1));
  }
}

TEST(Freelist, EscapeBoundary) {
  roundTrip(0, 0);
  roundTrip(1, 1);
  roundTrip(65534, 65534);
  roundTrip(65535, 0xFFFF);
  roundTrip(70000, 0xFFFF);
}

TEST(Freelist, ReloadKeepsPendingIdsOutOfTheFreeIds) {
  Freelist written;
  written.SetIds({3, 4, 5});
  std::vector<uint8_t> page(written.Size());
  written.Write(page.data());

  Freelist f;
  ASSERT_TRUE(f.Free(8, 4, 0));  // still pending for an open reader
  // The page lists 4 as free, but this list still holds it as pending, and that must win or the
  // page could be handed out too early.
  ASSERT_TRUE(f.Reload({page.data(), page.size()}, 10));
  EXPECT_EQ(f.Ids(), (Ids{3, 5}));
  EXPECT_TRUE(f.Freed(4));
}

TEST(Freelist, ReadRejectsDamagedPages) {
  struct {
    const char* name;
    Ids ids;
    // Exclusive: with a mark of 10, id 10 is already refused.
    pgid highWater;
    // Bytes hidden from the end of the view: two ids need 32 bytes, and the reader gets 24.
    size_t shrink;
    uint16_t flags = kFreelistPageFlag;
  } cases[] = {
      {"meta page listed", {1, 3}, 10, 0},
      {"id above the high-water mark", {3, 10}, 10, 0},
      {"id twice", {3, 3}, 10, 0},
      {"count overruns the page", {3, 4}, 10, 8},
      // An empty leaf or a meta page would otherwise read as an empty list.
      {"empty leaf page", {}, 10, 0, kLeafPageFlag},
      {"meta page", {}, 10, 0, kMetaPageFlag},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> page(16 + 8 * c.ids.size());
    PageHeader{2, c.flags, uint16_t(c.ids.size()), 0}.Encode(page.data());
    // An empty vector may return a null pointer, which memcpy does not accept even for zero bytes.
    if (!c.ids.empty()) std::memcpy(page.data() + 16, c.ids.data(), 8 * c.ids.size());
    Freelist f;
    auto st = f.Read({page.data(), page.size() - c.shrink}, c.highWater);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(ErrCorrupt)) << c.name << ": " << st.error().Message();
  }
}

TEST(Freelist, MergeKeepsDuplicates) {
  // Both inputs are sorted, and 4 stands in each, so it comes out twice.
  EXPECT_EQ(MergePgids({4, 9}, {3, 4, 12}), (Ids{3, 4, 4, 9, 12}));
  EXPECT_EQ(MergePgids({}, {5}), (Ids{5}));
  EXPECT_EQ(MergePgids({5}, {}), (Ids{5}));
}

}  // namespace
}  // namespace tarsk
