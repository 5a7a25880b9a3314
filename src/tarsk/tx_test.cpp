#include "tarsk/tx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include "common/format.h"
#include "tarsk/test_store.h"

namespace tarsk {
namespace {

using testing::Str;

class TxTest : public testing::TempStore {};

TEST_F(TxTest, EmptyCommitStillWritesFreeListAndMeta) {
  open();
  Meta before = *db_->TestOnlyMeta();
  auto tx = begin(true);
  EXPECT_EQ(tx->ID(), int64_t(before.txid + 1));
  ASSERT_TRUE(tx->Commit());
  Meta after = *db_->TestOnlyMeta();
  EXPECT_EQ(after.txid, before.txid + 1);
  EXPECT_NE(after.freelist, before.freelist);
  EXPECT_EQ(tx->Stats().Write, 2);  // one free-list page and the meta
  expectConsistent();
}

// Write counts each page the commit writes (one per chunk of a page) and the meta page, however
// the pages are grouped into writes to the file: every page allocated is written once, so a
// commit of pages below the chunk size counts one more write than allocations.
TEST_F(TxTest, WriteCountsEachPageAndTheMeta) {
  open();
  struct Case {
    const char* name;
    std::function<common::Status(Tx&)> fn;
  } cases[] = {
      {"one key: a leaf page and the free list",
       [](Tx& tx) -> common::Status { return TRY(tx.CreateBucket("b"))->Put("k", "v"); }},
      {"keys in order: a run of new pages",
       [](Tx& tx) -> common::Status {
         Bucket* b = tx.Bucket("b");
         for (int i = 0; i < 3000; i++) TRY(b->Put(common::Sprintf("k%05d", i), "value"));
         return common::Ok();
       }},
      {"every other key deleted: freed pages taken again",
       [](Tx& tx) -> common::Status {
         Bucket* b = tx.Bucket("b");
         for (int i = 0; i < 3000; i += 2) TRY(b->Delete(common::Sprintf("k%05d", i)));
         return common::Ok();
       }},
      {"a value larger than a run of pages",
       [](Tx& tx) -> common::Status {
         return tx.Bucket("b")->Put("big", std::string(DB::kRunBytes * 3 / 2, 'x'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = begin(true);
    ASSERT_TRUE(c.fn(*tx));
    ASSERT_TRUE(tx->Commit());
    EXPECT_GT(tx->Stats().PageCount, 1);
    EXPECT_EQ(tx->Stats().Write, tx->Stats().PageCount + 1);
  }
  expectConsistent();
}

// The free-list page is sized after the old one joins the list: 508 free ids and the two pages
// of the old list make 510, an image of 16 + 8 * 510 = 4096 bytes, which takes
// floor(4096 / 4096) + 1 = 2 pages.
TEST_F(TxTest, FreeListPageIsSizedWithTheOldListPages) {
  open();
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    for (int i = 0; i < 1200; i++) TRY(b->Put(common::Sprintf("k%05d", i), std::string(1900, 'v')));
    return common::Ok();
  }));
  ASSERT_TRUE(db_->Update([](Tx& tx) { return tx.DeleteBucket("b"); }));
  ASSERT_TRUE(db_->Update([](Tx&) { return common::Ok(); }));
  Meta m = *db_->TestOnlyMeta();
  db_.reset();
  std::vector<uint8_t> img = readFile();
  const uint64_t P = 4096;
  uint8_t* list = &img[m.freelist * P];
  ASSERT_EQ(PageHeader::Decode(list).overflow, 1u);
  ASSERT_GT(Load<uint16_t>(list + 10), 508);
  Store<uint16_t>(list + 10, 508);  // the ids past the first 508 are lost: no matter here
  writeFile(img);

  open();
  ASSERT_TRUE(db_->Update([](Tx&) { return common::Ok(); }));
  auto tx = begin(false);
  EXPECT_EQ(tx->TestOnlyPage(db_->TestOnlyMeta()->freelist).Header().overflow, 1u);
}

TEST_F(TxTest, ErrorsOfBeginCommitAndRollback) {
  open();
  auto rtx = begin(false);
  EXPECT_EQ(rtx->Commit().error().Message(), "tx not writable");
  ASSERT_TRUE(rtx->Rollback());
  EXPECT_EQ(rtx->Rollback().error().Message(), "tx closed");

  auto wtx = begin(true);
  ASSERT_TRUE(wtx->Commit());
  EXPECT_EQ(wtx->Commit().error().Message(), "tx closed");
  EXPECT_TRUE(wtx->Rollback().error().Is(ErrTxClosed));
  EXPECT_EQ(wtx->DB(), nullptr);

  ASSERT_TRUE(db_->Close());
  auto closed = db_->Begin(false);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "database not open");
  EXPECT_TRUE(db_->Begin(true).error().Is(ErrDatabaseNotOpen));

  Options ro;
  ro.ReadOnly = true;
  open(&ro);
  EXPECT_EQ(db_->Begin(true).error().Message(), "database is in read-only mode");
}

TEST_F(TxTest, UpdateCommitsOrReturnsTheFunctionsErrorUnchanged) {
  open();
  auto err = common::Error::Named("mine");
  auto st = db_->Update([&](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    TRY(b->Put("k", "v"));
    return common::Fail(err);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(err));
  EXPECT_EQ(db_->TestOnlyMeta()->txid, 1u);  // nothing written

  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    return b->Put("k", "v");
  }));
  ASSERT_TRUE(db_->View([](Tx& tx) -> common::Status {
    EXPECT_EQ(Str(tx.Bucket("b")->Get("k")), "v");
    return common::Ok();
  }));
}

TEST_F(TxTest, ManagedTransactionsRefuseCommitAndRollback) {
  open();
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    EXPECT_EQ(tx.Commit().error().Message(), "assertion failed: managed tx commit not allowed");
    EXPECT_EQ(tx.Rollback().error().Message(), "assertion failed: managed tx rollback not allowed");
    return common::Ok();
  }));
}

TEST_F(TxTest, ThrowingFunctionRollsBackAndTheNextWriterProceeds) {
  open();
  EXPECT_THROW((void)db_->Update([](Tx& tx) -> common::Status {
    (void)tx.CreateBucket("b");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  auto tx = begin(true);  // the writer lock was released
  EXPECT_EQ(tx->Bucket("b"), nullptr);
}

TEST_F(TxTest, DestroyedWithoutCommitRollsBack) {
  open();
  {
    auto tx = begin(true);
    ASSERT_TRUE(tx->CreateBucket("gone"));
  }
  auto tx = begin(false);
  EXPECT_EQ(tx->Bucket("gone"), nullptr);
  EXPECT_EQ(db_->Stats().OpenTxN, 1);
}

TEST_F(TxTest, ReadersKeepTheirSnapshot) {
  open();
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    return b->Put("k", "old");
  }));
  auto before = begin(false);
  Bucket* old = before->Bucket("b");
  ASSERT_TRUE(db_->Update([](Tx& tx) { return tx.Bucket("b")->Put("k", "new"); }));
  auto after = begin(false);
  EXPECT_EQ(Str(old->Get("k")), "old");
  EXPECT_EQ(Str(after->Bucket("b")->Get("k")), "new");
  EXPECT_EQ(db_->Stats().OpenTxN, 2);
}

TEST_F(TxTest, FreedPagesWaitForOlderReaders) {
  open();
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    return b->Put("k", std::string(2000, 'x'));
  }));
  auto reader = begin(false);
  pgid seenRoot = reader->Bucket("b")->Root();
  // Two commits rewrite the bucket; its old root page is pending for the reader.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(db_->Update(
        [&](Tx& tx) { return tx.Bucket("b")->Put("k", std::string(2000, char('a' + i))); }));
    EXPECT_TRUE(db_->TestOnlyFreelist().Freed(seenRoot));
    EXPECT_EQ(std::count(db_->TestOnlyFreelist().Ids().begin(), db_->TestOnlyFreelist().Ids().end(),
                         seenRoot),
              0);
  }
  // A writer that rolls back reloads the free list from its page, which lists the pending pages
  // as well: they stay pending, and the next writer does not take them.
  {
    auto rolled = begin(true);
    ASSERT_TRUE(rolled->Bucket("b")->Put("k", "rolled back"));
    ASSERT_TRUE(rolled->Rollback());
  }
  EXPECT_TRUE(db_->TestOnlyFreelist().Freed(seenRoot));
  EXPECT_EQ(std::count(db_->TestOnlyFreelist().Ids().begin(), db_->TestOnlyFreelist().Ids().end(),
                       seenRoot),
            0);
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    for (int i = 0; i < 20; i++)
      TRY(tx.Bucket("b")->Put("n" + std::to_string(i), std::string(900, 'n')));
    return common::Ok();
  }));
  EXPECT_EQ(Str(reader->Bucket("b")->Get("k")), std::string(2000, 'x'));
  ASSERT_TRUE(reader->Rollback());
  // With the reader gone, the next writer may reuse it.
  auto tx = begin(true);
  const auto& ids = db_->TestOnlyFreelist().Ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), seenRoot), ids.end());
}

TEST_F(TxTest, CommitHandlersRunAfterCommitInOrder) {
  open();
  std::vector<int> ran;
  auto tx = begin(true);
  tx->OnCommit([&] { ran.push_back(1); });
  tx->OnCommit([&] {
    ran.push_back(2);
    auto next = db_->Begin(true);  // the writer lock is already released
    EXPECT_TRUE(next);
  });
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  auto rolled = begin(true);
  rolled->OnCommit([&] { ran.push_back(3); });
  ASSERT_TRUE(rolled->Rollback());
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(TxTest, StatsAddUpAndSubtract) {
  open();
  Stats start = db_->Stats();
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    for (int i = 0; i < 300; i++) TRY(b->Put("key" + std::to_string(i), std::string(50, 'v')));
    return common::Ok();
  }));
  ASSERT_TRUE(db_->View([](Tx&) { return common::Ok(); }));
  Stats d = db_->Stats().Sub(&start);
  EXPECT_EQ(d.TxN, 1);
  EXPECT_EQ(d.OpenTxN, 0);
  EXPECT_GT(d.TxStats.Split, 0);
  EXPECT_GT(d.TxStats.Spill, 1);
  EXPECT_GT(d.TxStats.PageCount, 1);
  EXPECT_EQ(d.TxStats.PageAlloc % 4096, 0);
  EXPECT_GE(d.TxStats.CursorCount, 300);
  EXPECT_EQ(db_->Stats().FreelistInuse,
            int64_t(16 + 8 * (db_->Stats().FreePageN + db_->Stats().PendingPageN)));
  // The pages the commit released are pending; free and pending pages both count as allocated.
  Stats now = db_->Stats();
  EXPECT_GT(now.PendingPageN, 0);
  EXPECT_EQ(now.FreeAlloc, (now.FreePageN + now.PendingPageN) * 4096);
  // Open read transactions are counted as they begin and as they end.
  {
    auto r1 = begin(false);
    auto r2 = begin(false);
    EXPECT_EQ(db_->Stats().OpenTxN, 2);
    ASSERT_TRUE(r1->Rollback());
    EXPECT_EQ(db_->Stats().OpenTxN, 1);
  }
  EXPECT_EQ(db_->Stats().OpenTxN, 0);
}

TEST_F(TxTest, SizeAndForEachOverTopLevelKeys) {
  open();
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    TRY(tx.CreateBucket("b1"));
    TRY(tx.CreateBucket("b2"));
    return common::Ok();
  }));
  auto tx = begin(false);
  EXPECT_EQ(tx->Size(), int64_t(db_->TestOnlyMeta()->pgid * 4096));
  std::vector<std::string> names;
  ASSERT_TRUE(tx->ForEach([&](ByteView name, Bucket* b) -> common::Status {
    EXPECT_NE(b, nullptr);
    names.emplace_back(AsText(name));
    return common::Ok();
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"b1", "b2"}));
  auto stop = common::Error::Named("stop");
  int calls = 0;
  auto st = tx->ForEach([&](ByteView, Bucket*) -> common::Status {
    calls++;
    return common::Fail(stop);
  });
  EXPECT_TRUE(st.error().Is(stop));
  EXPECT_EQ(calls, 1);
}

// A thread holding a read transaction commits a write that must remap: it does not wait for
// itself, and its reader still reads the old mapping.
TEST_F(TxTest, WriterGrowsTheMappingUnderItsOwnReader) {
  open();
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    return b->Put("first", "1");
  }));
  auto reader = begin(false);
  uint64_t mapped = db_->TestOnlyMappedSize();
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = tx.Bucket("b");
    for (int i = 0; i < 64; i++) TRY(b->Put("big" + std::to_string(i), std::string(8000, 'z')));
    return common::Ok();
  }));
  EXPECT_GT(db_->TestOnlyMappedSize(), mapped);
  EXPECT_EQ(Str(reader->Bucket("b")->Get("first")), "1");
  EXPECT_FALSE(reader->Bucket("b")->Get("big0"));
  auto fresh = begin(false);
  EXPECT_EQ(fresh->Bucket("b")->Get("big63")->size(), 8000u);
  expectConsistent();
}

// A commit that raises the high-water mark flushes the file before its pages are written unless
// NoGrowSync is set; NoSync alone leaves that flush in place. A commit that stays below the mark
// does not flush for growth.
TEST_F(TxTest, GrowthFlushFollowsNoGrowSync) {
  for (bool noGrowSync : {false, true}) {
    std::filesystem::remove(path_);
    Options o;
    o.NoGrowSync = noGrowSync;
    open(&o);
    db_->NoSync = true;
    int syncs = 0;
    db_->TestOnlySetSync([&]() -> common::Status {
      syncs++;
      return common::Ok();
    });
    uint64_t before = db_->TestOnlyMeta()->pgid;
    ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
      auto b = TRY(tx.CreateBucket("b"));
      return b->Put("k", "v");
    }));
    ASSERT_GT(db_->TestOnlyMeta()->pgid, before);
    EXPECT_EQ(syncs, noGrowSync ? 0 : 1) << "growth, NoGrowSync " << noGrowSync;
    // The pages the last commit freed are reused: the high-water mark stays.
    syncs = 0;
    before = db_->TestOnlyMeta()->pgid;
    ASSERT_TRUE(db_->Update([](Tx&) { return common::Ok(); }));
    ASSERT_EQ(db_->TestOnlyMeta()->pgid, before);
    EXPECT_EQ(syncs, 0) << "no growth, NoGrowSync " << noGrowSync;
    db_.reset();
  }
}

// Sync flushes the store file and returns what the flush returns; a closed store has no file.
TEST_F(TxTest, SyncFlushesTheFile) {
  open();
  int syncs = 0;
  const common::Error full = common::Error::Named("no space left");
  db_->TestOnlySetSync([&]() -> common::Status {
    syncs++;
    return syncs == 2 ? common::Fail(full) : common::Ok();
  });
  ASSERT_TRUE(db_->Sync());
  EXPECT_EQ(syncs, 1);
  auto st = db_->Sync();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(full));
  ASSERT_TRUE(db_->Close());
  st = db_->Sync();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDatabaseNotOpen));
  EXPECT_EQ(syncs, 2);
}

}  // namespace
}  // namespace tarsk

namespace tarsk {
namespace {

// Page buffers are reused across commits and cleared only as far as they were written: every
// branch and leaf page of the file still ends in zeros after its last element's bytes, as a page
// written from fresh memory does, while pages shrink, grow and are rolled back.
TEST_F(TxTest, ReusedPageBuffersLeaveNoStaleBytes) {
  open();
  uint64_t seed = 7;
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
  for (int t = 0; t < 40; t++) {
    bool keep = t % 5 != 4;
    auto tx = begin(true);
    Bucket* b = tx->Bucket("b");
    if (b == nullptr) b = *tx->CreateBucket("b");
    for (int i = 0; i < 150; i++) {
      std::string k = common::Sprintf("k%03d", int(next() >> 33) % 400);
      if (next() % 3 == 0) {
        ASSERT_TRUE(b->Delete(k));
      } else {
        ASSERT_TRUE(b->Put(k, std::string(size_t(next() >> 40) % 300, char('a' + t % 26))));
      }
    }
    ASSERT_TRUE(keep ? tx->Commit() : tx->Rollback());
  }
  db_.reset();
  auto img = readFile();
  const uint64_t P = 4096;
  int checked = 0;
  for (uint64_t id = 2; (id + 1) * P <= img.size(); id++) {
    PageView p{&img[id * P], P};
    if (p.Header().id != id || (!p.IsLeaf() && !p.IsBranch())) continue;
    uint64_t span = (uint64_t(p.Header().overflow) + 1) * P;
    if (id * P + span > img.size()) continue;
    p.size = span;
    ASSERT_EQ(p.Check(), "") << "page " << id;
    size_t used = kPageHeaderSize;
    if (p.Count() > 0) {
      const uint8_t* last = p.data + kPageHeaderSize + (p.Count() - 1) * 16u;
      auto end = p.IsLeaf() ? Load<uint32_t>(last + 4) + Load<uint32_t>(last + 8) +
                                  Load<uint32_t>(last + 12)
                            : Load<uint32_t>(last) + Load<uint32_t>(last + 4);
      used = kPageHeaderSize + (p.Count() - 1) * 16u + end;
    }
    for (size_t i = used; i < span; i++) {
      ASSERT_EQ(p.data[i], 0) << "page " << id << " byte " << i << " past its " << used;
    }
    checked++;
  }
  EXPECT_GT(checked, 20);
}

// A commit writes its pages in runs of consecutive ids, one write each: every page once, a run
// cut only where the next page does not continue it or would pass the run's size, a page larger
// than a run alone. The store read back from the file holds every change.
TEST_F(TxTest, CommitWritesItsPagesOnceInRunsOfConsecutivePages) {
  struct Case {
    const char* name;
    int commits;
    int puts;
    size_t valueSize;
    bool random;  // random keys, a quarter of them deletes; else keys in order
  };
  const Case cases[] = {
      {"keys in order: new pages at the end", 2, 4000, 100, false},
      {"random puts and deletes: freed pages reused", 12, 300, 150, true},
      {"values larger than a run", 3, 2, (DB::kRunBytes * 3) / 2, true},
  };
  const uint64_t P = 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();
    std::filesystem::remove(path_);
    open();
    int fd = ::open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct Call {
      uint64_t off, size;
    };
    std::vector<Call> calls;
    db_->TestOnlySetWriteAt([&](ByteView b, uint64_t off) -> common::Result<size_t> {
      calls.push_back({off, b.size()});
      EXPECT_EQ(::pwrite(fd, b.data(), b.size(), off_t(off)), ssize_t(b.size()));
      return b.size();
    });
    std::map<std::string, std::string> model;
    uint64_t seed = 11;
    auto next = [&] {
      return (seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 33;
    };
    size_t pagesWritten = 0, largest = 0;
    for (int t = 0; t < c.commits; t++) {
      calls.clear();
      ASSERT_TRUE(db_->Update([&](Tx& tx) -> common::Status {
        Bucket* b = TRY(tx.CreateBucketIfNotExists("b"));
        for (int i = 0; i < c.puts; i++) {
          int n = c.random ? int(next() % 3000) : t * c.puts + i;
          std::string k = common::Sprintf("k%06d", n);
          if (c.random && next() % 4 == 0) {
            TRY(b->Delete(k));
            model.erase(k);
          } else {
            std::string v(c.valueSize, char('a' + next() % 26));
            TRY(b->Put(k, v));
            model[k] = v;
          }
        }
        return common::Ok();
      }));
      // The data pages, then the meta page last.
      ASSERT_GE(calls.size(), 2u);
      EXPECT_TRUE(calls.back().off < 2 * P && calls.back().size == P);
      std::set<uint64_t> pages;
      for (size_t i = 0; i + 1 < calls.size(); i++) {
        auto [off, size] = calls[i];
        ASSERT_TRUE(off % P == 0 && size % P == 0 && size > 0 && off >= 2 * P)
            << "write of " << size << " at " << off;
        for (uint64_t id = off / P; id < (off + size) / P; id++) {
          EXPECT_TRUE(pages.insert(id).second) << "page " << id << " written twice";
        }
        largest = std::max<size_t>(largest, size);
        const Call& after = calls[i + 1];
        if (i + 2 < calls.size() && after.off == off + size) {
          EXPECT_GT(size + after.size, DB::kRunBytes) << "run at " << off << " cut short";
        }
      }
      pagesWritten += pages.size();
      if (!c.random) {
        EXPECT_LT(calls.size() - 1, pages.size()) << "no page joined a run";
      }
    }
    if (c.valueSize > DB::kRunBytes) {
      EXPECT_GT(largest, DB::kRunBytes);
    }
    EXPECT_GT(pagesWritten, size_t(c.commits));
    ::close(fd);

    open();
    std::map<std::string, std::string> got;
    auto tx = begin(false);
    Bucket* b = tx->Bucket("b");
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->ForEach([&](ByteView k, std::optional<ByteView> v) -> common::Status {
      got[std::string(AsText(k))] = std::string(AsText(v.value_or(ByteView())));
      return common::Ok();
    }));
    EXPECT_TRUE(got == model) << got.size() << " keys read back, " << model.size() << " put";
    tx.reset();
    expectConsistent();
  }
}

// A writer's arena blocks serve the next writers once it ends, committed or rolled back: each
// writer's keys and values stay its own, a large value outside the arena included, and the
// store holds exactly the committed ones.
TEST_F(TxTest, ArenaBlocksOfOneWriterServeTheNext) {
  open();
  std::map<std::string, std::string> model;
  for (int t = 0; t < 8; t++) {
    bool commit = t % 3 != 1;
    std::map<std::string, std::string> mine;
    auto tx = begin(true);
    auto b = tx->CreateBucketIfNotExists("b");
    ASSERT_TRUE(b);
    // Enough bytes for several blocks, so that blocks are taken from the pool and made anew.
    for (int i = 0; i < 1500 + 700 * t; i++) {
      std::string k = common::Sprintf("k%05d", (i * 7 + t * 13) % 6000);
      std::string v = common::Sprintf("t%d-%d-", t, i) + std::string(size_t(i % 90), char('a' + t));
      if (i == 100) v = std::string(20000, char('A' + t));  // an allocation of its own
      ASSERT_TRUE((*b)->Put(k, v));
      mine[k] = v;
    }
    for (const auto& [k, v] : mine) ASSERT_EQ(Str((*b)->Get(k)), v) << "writer " << t;
    ASSERT_TRUE(commit ? tx->Commit() : tx->Rollback());
    if (commit) {
      for (auto& [k, v] : mine) model[k] = v;
    }
  }
  auto tx = begin(false);
  Bucket* b = tx->Bucket("b");
  ASSERT_NE(b, nullptr);
  size_t n = 0;
  ASSERT_TRUE(b->ForEach([&](ByteView k, std::optional<ByteView> v) -> common::Status {
    auto it = model.find(std::string(AsText(k)));
    EXPECT_TRUE(it != model.end() && v && it->second == AsText(*v)) << AsText(k);
    n++;
    return common::Ok();
  }));
  EXPECT_EQ(n, model.size());
}

}  // namespace
}  // namespace tarsk
