#include "strata/btree_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "strata/allocator.h"
#include "strata/btree.h"
#include "strata/btree_page.h"
#include "strata/btree_testing.h"
#include "strata/db_stack.h"
#include "strata/errors.h"
#include "strata/mem_filer.h"
#include "strata/rollback_filer.h"
#include "strata/testing.h"

namespace strata {
namespace {

Bytes Str(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes Filled(size_t n, uint8_t c) {
  return Bytes(n, c);
}

TEST(BTreePageCache, KeepsCopiesWithinTheBudget) {
  constexpr size_t kEntry = 100 + btreePageCache::kEntryOverhead;
  btreePageCache c(3 * kEntry);
  Bytes one = Filled(100, 1);
  c.Put(1, one);
  one[0] = 9;  // the cache holds a copy
  c.Put(2, Filled(100, 2));
  c.Put(3, Filled(100, 3));
  ASSERT_NE(c.Find(1), nullptr);
  EXPECT_EQ(*c.Find(1), Filled(100, 1));
  EXPECT_EQ(c.BytesHeld(), 3 * kEntry);

  // Over the budget one entry goes, not the one used since it was added.
  c.Put(4, Filled(100, 4));
  EXPECT_EQ(c.Entries(), 3u);
  EXPECT_EQ(c.BytesHeld(), 3 * kEntry);
  EXPECT_NE(c.Find(1), nullptr);
  EXPECT_NE(c.Find(4), nullptr);
  EXPECT_NE(c.Find(2) == nullptr, c.Find(3) == nullptr);
  const int64_t kept = c.Find(2) != nullptr ? 2 : 3;

  // A handed-out entry stays as it was when its handle is replaced or forgotten.
  auto held = c.Find(kept);
  c.Put(kept, Filled(40, 7));
  EXPECT_EQ(*held, Filled(100, static_cast<uint8_t>(kept)));
  EXPECT_EQ(*c.Find(kept), Filled(40, 7));
  EXPECT_EQ(c.BytesHeld(), 2 * kEntry + 40 + btreePageCache::kEntryOverhead);
  Bytes out = Str("x");
  ASSERT_TRUE(c.AppendTo(kept, out));
  Bytes want = Filled(41, 7);
  want[0] = 'x';
  EXPECT_EQ(out, want);
  common::Buffer b;
  std::span<uint8_t> got;
  size_t whole = 0;
  ASSERT_TRUE(c.CopyTo(kept, b, 5, &got, &whole));
  EXPECT_EQ(Bytes(got.begin(), got.end()), Filled(5, 7));
  EXPECT_EQ(whole, 40u);
  EXPECT_FALSE(c.CopyTo(99, b, 5, &got, &whole));
  EXPECT_FALSE(c.AppendTo(99, out));

  // A content larger than the budget is not kept, and its older content goes.
  c.Put(4, Filled(4 * kEntry, 5));
  EXPECT_EQ(c.Find(4), nullptr);
  c.Forget(1);
  EXPECT_EQ(c.Find(1), nullptr);
  EXPECT_EQ(c.Entries(), 1u);
  c.ForgetAll();
  EXPECT_EQ(c.Entries(), 0u);
  EXPECT_EQ(c.BytesHeld(), 0u);
  EXPECT_EQ(*held, Filled(100, static_cast<uint8_t>(kept)));

  // Long contents replaced again and again, with and without someone holding the last one.
  for (int round = 0; round < 6; ++round) {
    const Bytes want = Filled(round % 2 == 0 ? 300 : 150, static_cast<uint8_t>(round));
    auto before = c.Find(7);
    const Bytes seen = before ? *before : Bytes();
    if (round % 3 == 2) before.reset();
    c.Put(7, want);
    ASSERT_NE(c.Find(7), nullptr);
    EXPECT_EQ(*c.Find(7), want) << round;
    if (before) {
      EXPECT_EQ(*before, seen) << round;
    }
    EXPECT_EQ(c.BytesHeld(), want.size() + btreePageCache::kEntryOverhead);
  }
}

// Entries used between additions outlive a stream of entries that are not.
TEST(BTreePageCache, EntriesInUseSurviveAStreamOfOthers) {
  constexpr size_t kEntry = 10 + btreePageCache::kEntryOverhead;
  btreePageCache c(20 * kEntry);
  for (int64_t h = 1; h <= 5; ++h) c.Put(h, Filled(10, static_cast<uint8_t>(h)));
  for (int64_t h = 100; h < 1100; ++h) {
    for (int64_t u = 1; u <= 5; ++u) ASSERT_NE(c.Find(u), nullptr) << "used " << u << " at " << h;
    c.Put(h, Filled(10, 0));
    ASSERT_LE(c.BytesHeld(), 20 * kEntry);
  }
  EXPECT_EQ(c.Entries(), 20u);
}

// A page rewritten through a store is forgotten and then put again: its new content goes into the
// vector of the old one, unless a reader still holds that content, which must stay as it was; a
// put of another handle never takes it.
TEST(BTreePageCache, AForgottenPageLendsItsVectorOnlyToItsOwnNextContent) {
  btreePageCache c;
  c.Put(1, Filled(4000, 1));
  const uint8_t* first = c.Find(1)->data();
  c.Forget(1);
  EXPECT_EQ(c.Find(1), nullptr);
  c.Put(2, Filled(4000, 2));  // another handle in between
  EXPECT_NE(c.Find(2)->data(), first);
  c.Put(1, Filled(3900, 3));
  EXPECT_EQ(c.Find(1)->data(), first);
  EXPECT_EQ(*c.Find(1), Filled(3900, 3));
  EXPECT_EQ(*c.Find(2), Filled(4000, 2));

  // A held content is left alone, through the forgetting and the next put.
  std::shared_ptr<const Bytes> held = c.Find(1);
  c.Forget(1);
  c.Put(1, Filled(4000, 4));
  EXPECT_EQ(*held, Filled(3900, 3));
  EXPECT_EQ(*c.Find(1), Filled(4000, 4));
  EXPECT_NE(c.Find(1)->data(), held->data());
}

// Random additions, replacements and removals against a map, with a budget that never binds:
// every handle is found exactly when the map holds it, with its latest content.
TEST(BTreePageCache, LookupsAgainstAMap) {
  const uint64_t seed = testing::Seed();
  SCOPED_TRACE(testing::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  btreePageCache c(size_t{1} << 40);
  std::map<int64_t, Bytes> model;
  for (int i = 0; i < 200000; ++i) {
    // Few distinct handles, many of them neighbours: long probe runs and many removals inside them.
    const int64_t h = 1 + static_cast<int64_t>(rng() % 3000) * (rng() % 2 == 0 ? 1 : 4096);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        Bytes v = Filled(rng() % 50, static_cast<uint8_t>(rng()));
        c.Put(h, v);
        model[h] = v;
        break;
      }
      case 3:
      case 4:
        c.Forget(h);
        model.erase(h);
        break;
      case 5:
        if (rng() % 5000 == 0) {
          c.ForgetAll();
          model.clear();
        }
        break;
      default: {
        auto got = c.Find(h);
        auto it = model.find(h);
        if (it == model.end()) {
          ASSERT_EQ(got, nullptr) << h;
        } else {
          ASSERT_NE(got, nullptr) << h;
          ASSERT_EQ(*got, it->second) << h;
        }
      }
    }
  }
  ASSERT_EQ(c.Entries(), model.size());
  for (const auto& [h, v] : model) {
    auto got = c.Find(h);
    ASSERT_NE(got, nullptr) << h;
    ASSERT_EQ(*got, v);
  }
  auto handles = c.TestOnlyHandles();
  EXPECT_EQ(handles.size(), model.size());
}

// Removing the entry in the table's last slot keeps the run that wraps round to its start
// reachable: an entry whose home is slot 0 stays there, one whose home is the last slot moves
// back into it. In the first table, of 64 slots, handles 69 and 128 have their home in slot 63
// and handle 59 in slot 0.
TEST(BTreePageCache, ARemovalAtTheTableEndKeepsTheRunThatWraps) {
  for (int64_t other : {59, 128}) {
    SCOPED_TRACE(other);
    btreePageCache c;
    c.Put(69, Bytes{1});
    c.Put(other, Bytes{2});
    c.Forget(69);
    EXPECT_EQ(c.Find(69), nullptr);
    auto got = c.Find(other);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, Bytes{2});
    c.Forget(other);
    EXPECT_EQ(c.Entries(), 0u);
  }
}

// A table large enough to be mapped on its own (from 32,768 slots): growing into it and within
// it, forgetting inside it, emptying it and growing it again keep every answer.
TEST(BTreePageCache, ALargeTableKeepsEveryAnswer) {
  btreePageCache c(size_t{1} << 40);
  auto content = [](int64_t h, int gen) {
    // Inline and shared contents alike.
    Bytes b(h % 7 == 0 ? 200 + h % 50 : h % 90, static_cast<uint8_t>(h + gen));
    if (!b.empty()) b[0] = static_cast<uint8_t>(h >> 8);
    return b;
  };
  constexpr int64_t kCount = 40000;
  for (int gen = 0; gen < 2; ++gen) {
    SCOPED_TRACE(gen);
    for (int64_t h = 1; h <= kCount; ++h) c.Put(h * 3, content(h, gen));
    ASSERT_EQ(c.Entries(), size_t(kCount));
    for (int64_t h = 1; h <= kCount; h += 2) c.Forget(h * 3);
    for (int64_t h = 1; h <= kCount; ++h) {
      auto got = c.Find(h * 3);
      if (h % 2 == 1) {
        ASSERT_EQ(got, nullptr) << h;
      } else {
        ASSERT_NE(got, nullptr) << h;
        ASSERT_EQ(*got, content(h, gen)) << h;
      }
      ASSERT_EQ(c.Find(h * 3 + 1), nullptr);
    }
    EXPECT_EQ(c.TestOnlyHandles().size(), size_t(kCount / 2));
    c.ForgetAll();
    EXPECT_EQ(c.Entries(), 0u);
    EXPECT_EQ(c.Find(6), nullptr);
  }
}

// An allocator over a rollback layer on a memory file whose write-out can be made to fail.
struct Stack {
  Stack() {
    db = NewMemFiler();
    rf = NewRollbackFiler(
             db.get(), [this](int64_t sz) { return db->Truncate(sz); },
             [this](std::span<const uint8_t> b, int64_t off) -> IOResult {
               if (failWrites) return IOResult{0, common::Error("write-out failure injected")};
               return db->WriteAt(b, off);
             })
             .value();
    Options opts;
    a = NewAllocator(rf.get(), &opts).value();
    a->Compress = true;
  }
  std::unique_ptr<MemFiler> db;
  std::unique_ptr<RollbackFiler> rf;
  std::unique_ptr<Allocator> a;
  bool failWrites = false;
};

// The content a store sees for h through each of its reads, which must agree.
common::Result<Bytes> ReadAll(btreeStore& s, int64_t h) {
  common::Buffer b;
  auto got = TRY(s.Get(b, h));
  Bytes whole(got.begin(), got.end());
  common::Buffer p;
  auto [prefix, len] = TRY(s.GetPrefix(p, h, 10));
  EXPECT_EQ(len, whole.size());
  EXPECT_EQ(Bytes(prefix.begin(), prefix.end()),
            Bytes(whole.begin(), whole.begin() + std::min<size_t>(10, whole.size())));
  auto view = TRY(s.View(h));
  EXPECT_EQ(*view, whole);
  return whole;
}

// A store reads a cached content of h; then someone changes h (or rolls back); every read of the
// store must show the allocator's content.
TEST(BTreePageCache, StoreReadsFollowEveryChangeOfTheAllocator) {
  const Bytes old = Filled(3000, 'o');  // compressed by the allocator
  struct Case {
    const char* name;
    std::function<void(Stack&, btreeStore&, int64_t h)> change;
    std::optional<Bytes> want;  // none: h no longer names a content
  };
  const std::vector<Case> cases = {
      {"allocator realloc",
       [](Stack& s, btreeStore&, int64_t h) {
         ASSERT_TRUE(s.rf->BeginUpdate());
         ASSERT_TRUE(s.a->Realloc(h, Str("new")));
         ASSERT_TRUE(s.rf->EndUpdate());
       },
       Str("new")},
      {"allocator free",
       [](Stack& s, btreeStore&, int64_t h) {
         ASSERT_TRUE(s.rf->BeginUpdate());
         ASSERT_TRUE(s.a->Free(h));
         ASSERT_TRUE(s.rf->EndUpdate());
       },
       std::nullopt},
      {"freed and allocated again",
       [](Stack& s, btreeStore&, int64_t h) {
         ASSERT_TRUE(s.rf->BeginUpdate());
         ASSERT_TRUE(s.a->Free(h));
         ASSERT_EQ(s.a->Alloc(Filled(3000, 'a')).value(), h);
         ASSERT_TRUE(s.rf->EndUpdate());
       },
       Filled(3000, 'a')},
      {"another store on the allocator",
       [](Stack& s, btreeStore&, int64_t h) {
         allocatorBTreeStore other(s.a.get());
         ASSERT_TRUE(s.rf->BeginUpdate());
         ASSERT_TRUE(other.Realloc(h, Str("other")));
         ASSERT_TRUE(s.rf->EndUpdate());
       },
       Str("other")},
      {"store write rolled back",
       [](Stack& s, btreeStore& st, int64_t h) {
         ASSERT_TRUE(s.rf->BeginUpdate());
         ASSERT_TRUE(st.Realloc(h, Str("level")));
         ASSERT_EQ(ReadAll(st, h).value(), Str("level"));
         ASSERT_TRUE(s.rf->Rollback());
       },
       Filled(3000, 'o')},
      {"nested levels rolled back one by one",
       [](Stack& s, btreeStore& st, int64_t h) {
         ASSERT_TRUE(s.rf->BeginUpdate());
         ASSERT_TRUE(st.Realloc(h, Str("outer")));
         ASSERT_TRUE(s.rf->BeginUpdate());
         ASSERT_TRUE(st.Realloc(h, Str("inner")));
         ASSERT_EQ(ReadAll(st, h).value(), Str("inner"));
         ASSERT_TRUE(s.rf->Rollback());
         ASSERT_EQ(ReadAll(st, h).value(), Str("outer"));
         ASSERT_TRUE(s.rf->Rollback());
       },
       Filled(3000, 'o')},
      {"inner level kept, outer rolled back",
       [](Stack& s, btreeStore& st, int64_t h) {
         ASSERT_TRUE(s.rf->BeginUpdate());
         ASSERT_TRUE(s.rf->BeginUpdate());
         ASSERT_TRUE(st.Realloc(h, Str("inner")));
         ASSERT_TRUE(s.rf->EndUpdate());
         ASSERT_EQ(ReadAll(st, h).value(), Str("inner"));
         ASSERT_TRUE(s.rf->Rollback());
       },
       Filled(3000, 'o')},
      {"free rolled back",
       [](Stack& s, btreeStore& st, int64_t h) {
         ASSERT_TRUE(s.rf->BeginUpdate());
         ASSERT_TRUE(st.Free(h));
         ASSERT_TRUE(s.rf->Rollback());
       },
       Filled(3000, 'o')},
      {"failed commit",
       [](Stack& s, btreeStore& st, int64_t h) {
         ASSERT_TRUE(s.rf->BeginUpdate());
         ASSERT_TRUE(st.Realloc(h, Str("lost")));
         s.failWrites = true;
         ASSERT_FALSE(s.rf->EndUpdate());
         s.failWrites = false;
       },
       Filled(3000, 'o')},
      {"store write committed",
       [](Stack& s, btreeStore& st, int64_t h) {
         ASSERT_TRUE(s.rf->BeginUpdate());
         ASSERT_TRUE(st.Realloc(h, Filled(5000, 'c')));
         ASSERT_TRUE(s.rf->EndUpdate());
       },
       Filled(5000, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    auto store = std::make_shared<allocatorBTreeStore>(s.a.get());
    ASSERT_TRUE(s.rf->BeginUpdate());
    int64_t h = store->Alloc(old).value();
    ASSERT_TRUE(s.rf->EndUpdate());
    ASSERT_EQ(ReadAll(*store, h).value(), old);
    // The read was served by the cache, not by the allocator.
    ASSERT_NE(store->TestOnlyCache()->Find(h), nullptr);
    CacheStats before = s.a->GetCacheStats();
    ASSERT_EQ(ReadAll(*store, h).value(), old);
    CacheStats after = s.a->GetCacheStats();
    EXPECT_EQ(after.hits + after.misses, before.hits + before.misses);

    ASSERT_NO_FATAL_FAILURE(c.change(s, *store, h));
    auto got = ReadAll(*store, h);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
    // The allocator reads the same.
    common::Buffer b;
    auto direct = s.a->Get(b, h).value();
    EXPECT_EQ(Bytes(direct.begin(), direct.end()), *c.want);
  }
}

// Handle 0 marks an empty slot of the table, and an emptied slot keeps its old length. A damaged
// page may name handle 0 as an overflow block: a lookup of it must miss, so that the store asks
// the allocator, which refuses it, instead of serving an empty slot's stale bytes.
TEST(BTreePageCache, HandleZeroIsNeverFound) {
  btreePageCache c;
  for (int64_t h = 1; h <= 40; ++h) c.Put(h, Filled(h % 2 == 0 ? 4000 : 50, 7));
  for (int64_t h = 1; h <= 40; ++h) c.Forget(h);
  c.Put(41, Filled(10, 8));
  EXPECT_EQ(c.Find(0), nullptr);
  Bytes out = Str("x");
  EXPECT_FALSE(c.AppendTo(0, out));
  EXPECT_EQ(out, Str("x"));
  common::Buffer dst;
  std::span<uint8_t> got;
  size_t whole = 0;
  EXPECT_FALSE(c.CopyTo(0, dst, SIZE_MAX, &got, &whole));

  // A tree whose value names handle 0 as its overflow block reports it, with and without the
  // contents in the page cache.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "not cached");
    Stack s;
    ASSERT_TRUE(s.rf->BeginUpdate());
    auto [tree, root] = CreateBTree(s.a.get(), nullptr).value();
    ASSERT_TRUE(tree.Set(Str("a"), Filled(4000, 1)));
    ASSERT_TRUE(tree.Set(Str("b"), Filled(100, 2)));
    btreeStore& store = *tree.TestOnlyStore();
    common::Buffer b;
    const int64_t page = BytesToHandle(store.Get(b, root).value());
    auto got = store.Get(b, page);
    ASSERT_TRUE(got);
    Bytes damaged(got->begin(), got->end());
    ASSERT_EQ(damaged.size(), 15u + 2 * 38);
    const size_t valueB = 15 + 38 + kKV;  // the value field of the second item
    ASSERT_GE(damaged[valueB], kKV);      // overflowed
    std::fill_n(damaged.begin() + valueB + kH, 7, 0);
    ASSERT_TRUE(store.Realloc(page, damaged));
    if (!cached) s.a->UpperCacheOr([] { return nullptr; })->ForgetAll();
    auto v = tree.Get(Str("b"));
    EXPECT_FALSE(v) << "a value of " << (v && *v ? (*v)->size() : 0) << " bytes";
    auto e = tree.SeekFirst();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->Next());
    EXPECT_FALSE(e->Next());
    ASSERT_TRUE(s.rf->Rollback());
  }
}

// Random tree operations in update levels, nested at times, a third of them rolled back, while a
// second record on the same tree reads beside the first: both always agree with the model, and
// after every rollback and now and then the tree passes its check, equals the model as its level
// began, every cached content equals the allocator's and the allocator's verification is clean.
// In the second half the tree shrinks, at times to empty by deleting each item a walk returns.
void TreeOperationsAcrossRollbacks(Filer& f, Allocator& a, size_t longContents, int rounds) {
  const uint64_t seed = testing::Seed();
  SCOPED_TRACE(testing::SeedTrace(seed));
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  ASSERT_TRUE(f.BeginUpdate());
  auto [tree, root] = CreateBTree(&a, nullptr).value();
  ASSERT_TRUE(f.EndUpdate());
  BTree reader = OpenBTree(&a, nullptr, root).value();
  btreetest::ModelRig rig(tree);
  rig.longContents = longContents;
  std::map<Bytes, Bytes> model;
  std::vector<std::map<Bytes, Bytes>> saved;  // the model as each open level began
  auto* cache = dynamic_cast<btreePageCache*>(
      a.UpperCacheOr([]() -> std::shared_ptr<UpperCache> { return nullptr; }).get());
  ASSERT_NE(cache, nullptr);

  auto checkAll = [&] {
    ASSERT_NO_FATAL_FAILURE(rig.CheckAll(model));
    // Every content a tree would be served from the cache is the allocator's own.
    for (int64_t h : cache->TestOnlyHandles()) {
      auto hit = cache->Find(h);
      ASSERT_NE(hit, nullptr);
      common::Buffer b;
      auto got = a.Get(b, h);
      ASSERT_TRUE(got) << h;
      ASSERT_EQ(Bytes(got->begin(), got->end()), *hit) << h;
    }
    auto bitmap = NewMemFiler();
    AllocStats stats;
    auto v = a.Verify(*bitmap, nullptr, &stats);
    ASSERT_TRUE(v) << v.error().Message();
  };
  // Deletes each item a walk in either direction returns, right after it is returned.
  auto drain = [&] {
    const bool forward = rng() % 2 == 0;
    auto e = forward ? tree.SeekFirst() : tree.SeekLast();
    if (!e) {
      ASSERT_TRUE(IsEOF(e.error())) << e.error().Message();
      ASSERT_TRUE(model.empty());
      return;
    }
    for (;;) {
      auto it = forward ? e->Next() : e->Prev();
      if (!it) {
        ASSERT_TRUE(IsEOF(it.error())) << it.error().Message();
        break;
      }
      ASSERT_FALSE(model.empty());
      auto want = forward ? model.begin() : std::prev(model.end());
      ASSERT_EQ(it->key, want->first);
      ASSERT_EQ(it->value, want->second);
      ASSERT_TRUE(tree.Delete(it->key));
      model.erase(want);
    }
    ASSERT_TRUE(model.empty());
    auto first = tree.First();
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->has_value());
  };

  int rollbacks = 0, drains = 0;
  for (int round = 0; round < rounds; ++round) {
    // Grow the tree in the first half, then let it shrink.
    const bool deletions = round >= rounds / 2;
    if (saved.empty() || (saved.size() < 3 && rng() % 3 == 0)) {
      ASSERT_TRUE(f.BeginUpdate());
      saved.push_back(model);
    }
    const int steps = 20 + static_cast<int>(rng() % 200);
    for (int i = 0; i < steps; ++i) {
      ASSERT_NO_FATAL_FAILURE(rig.Step(rng, model, deletions));
      if (rng() % 8 == 0 && !model.empty()) {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        auto got = reader.Get(it->first);
        ASSERT_TRUE(got) << got.error().Message();
        ASSERT_EQ(got->value_or(Bytes{0xEE}), it->second);
      }
    }
    // The last round drains when no earlier one did, so that every seed walks a drain.
    if (deletions && (rng() % 6 == 0 || (round == rounds - 1 && drains == 0))) {
      ASSERT_NO_FATAL_FAILURE(drain());
      ++drains;
    }
    bool rolledBack = false;
    // Likewise the last round rolls back when no earlier one did.
    const bool mustRollBack = round == rounds - 1 && rollbacks == 0;
    if (saved.size() == 3 || rng() % 2 == 0 || mustRollBack) {
      if (rng() % 3 == 0 || mustRollBack) {
        ASSERT_TRUE(f.Rollback());
        model = saved.back();
        rolledBack = true;
        ++rollbacks;
      } else {
        ASSERT_TRUE(f.EndUpdate());
      }
      saved.pop_back();
    }
    if (rolledBack || saved.empty() || rng() % 4 == 0) {
      ASSERT_NO_FATAL_FAILURE(checkAll());
    }
  }
  while (!saved.empty()) {
    ASSERT_TRUE(f.Rollback());
    model = saved.back();
    saved.pop_back();
    ASSERT_NO_FATAL_FAILURE(checkAll());
  }
  EXPECT_GT(rollbacks, 0);
  EXPECT_GT(drains, 0);
}

TEST(BTreePageCache, TreeOperationsAcrossRollbacksAgainstAMap) {
  Stack s;
  TreeOperationsAcrossRollbacks(*s.rf, *s.a, 0, btreetest::Steps(400) / 4);
}

// The same over the layers of a database file (platform files, the write-ahead log), with keys
// and values long enough for overflow blocks that grow, move and shrink.
TEST(BTreePageCache, LongContentsAcrossRollbacksOnADatabaseFile) {
  std::string dir = ::testing::TempDir() + "btree-db-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string dbPath = dir + "/db", logPath = dir + "/db.wal";
  {
    auto db = OpenOSFile(dbPath);
    ASSERT_TRUE(db);
    const Bytes header(kDBHeaderSize, 0);  // the SQL engine's header, which the stack skips
    ASSERT_TRUE((*db)->WriteAt(header, 0).ok());
    auto log = OpenOSFile(logPath);
    ASSERT_TRUE(log);
    auto s = OpenDBStack(std::move(*db), std::move(*log));
    ASSERT_TRUE(s) << s.error().Message();
    TreeOperationsAcrossRollbacks(*(*s)->filer, *(*s)->alloc, 20000, btreetest::Steps(240) / 4);
    EXPECT_TRUE((*s)->Close());
  }
  ::unlink(dbPath.c_str());
  ::unlink(logPath.c_str());
  ::rmdir(dir.c_str());
}

// The allocator as a block store without the cache (and so without kept encoder states).
class plainStore final : public btreeStore {
 public:
  explicit plainStore(Allocator* a) : a_(a) {}
  common::Result<int64_t> Alloc(std::span<const uint8_t> b) override { return a_->Alloc(b); }
  common::Status Free(int64_t h) override { return a_->Free(h); }
  common::Result<std::span<uint8_t>> Get(common::Buffer& dst, int64_t h) override {
    return a_->Get(dst, h);
  }
  common::Status Realloc(int64_t h, std::span<const uint8_t> b) override {
    return a_->Realloc(h, b);
  }

 private:
  Allocator* a_;
};

Bytes FileBytes(MemFiler& f) {
  Bytes out(static_cast<size_t>(f.Size().value()));
  if (!out.empty()) {
    EXPECT_TRUE(f.ReadAt(out, 0).ok());
  }
  return out;
}

// Pages that grow at their end are compressed from a kept encoder state. The same operations on
// a tree whose store keeps no cache must leave the file byte for byte the same, at every commit
// and after rollbacks, for keys that grow pages at their ends, at their fronts and anywhere.
TEST(BTreePageCache, EncoderStatesLeaveTheFileAsWithoutThem) {
  const uint64_t seed = testing::Seed();
  SCOPED_TRACE(testing::SeedTrace(seed));
  struct Workload {
    const char* name;
    // The key of the i-th insertion of n.
    std::function<uint64_t(uint64_t i, uint64_t n, std::mt19937_64& rng)> key;
  } workloads[] = {
      {"ascending", [](uint64_t i, uint64_t, std::mt19937_64&) { return i; }},
      {"descending", [](uint64_t i, uint64_t n, std::mt19937_64&) { return n - i; }},
      {"random", [](uint64_t, uint64_t, std::mt19937_64& rng) { return rng() % 1000000; }},
      // Runs of ascending keys starting anywhere: pages grow at their ends, then elsewhere.
      {"runs", [](uint64_t i, uint64_t,
                  std::mt19937_64&) { return (i / 300 * 7919 % 1000) * 1000000 + i % 300; }},
  };
  for (const auto& w : workloads) {
    SCOPED_TRACE(w.name);
    Stack ours, plain;
    auto [t1, r1] = [&] {
      EXPECT_TRUE(ours.rf->BeginUpdate());
      auto t = CreateBTree(ours.a.get(), nullptr).value();
      EXPECT_TRUE(ours.rf->EndUpdate());
      return t;
    }();
    ASSERT_TRUE(plain.rf->BeginUpdate());
    auto [t2, r2] = CreateBTree(std::make_shared<plainStore>(plain.a.get()), nullptr).value();
    ASSERT_TRUE(plain.rf->EndUpdate());
    ASSERT_EQ(r1, r2);
    std::mt19937_64 rng(seed);
    const uint64_t n = static_cast<uint64_t>(btreetest::Steps(6000));
    uint64_t i = 0;
    for (int tx = 0; i < n; ++tx) {
      ASSERT_TRUE(ours.rf->BeginUpdate());
      ASSERT_TRUE(plain.rf->BeginUpdate());
      for (int k = 0; k < 500 && i < n; ++k, ++i) {
        uint64_t key = w.key(i, n, rng);
        uint8_t kb[8];
        for (int j = 0; j < 8; ++j) kb[j] = static_cast<uint8_t>(key >> (56 - 8 * j));
        // Values of every length class: inline, overflowed, empty.
        Bytes v(rng() % 3 == 0 ? 40 : rng() % 19, static_cast<uint8_t>(key));
        ASSERT_TRUE(t1.Set(kb, v));
        ASSERT_TRUE(t2.Set(kb, v));
        if (rng() % 16 == 0) {
          ASSERT_TRUE(t1.Delete(kb));
          ASSERT_TRUE(t2.Delete(kb));
        }
      }
      // Every fifth transaction is rolled back: the trees go back, kept states do not.
      if (tx % 5 == 4) {
        ASSERT_TRUE(ours.rf->Rollback());
        ASSERT_TRUE(plain.rf->Rollback());
      } else {
        ASSERT_TRUE(ours.rf->EndUpdate());
        ASSERT_TRUE(plain.rf->EndUpdate());
      }
      ASSERT_EQ(FileBytes(*ours.db), FileBytes(*plain.db)) << "after transaction " << tx;
    }
    EXPECT_GT(FileBytes(*ours.db).size(), size_t{50000});
  }
}

}  // namespace
}  // namespace strata
