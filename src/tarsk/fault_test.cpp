// The store under faults: concurrent readers while the writer grows and remaps the file, a crash
// at every point of a commit, failed writes and flushes, and bad bytes on disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "common/format.h"
#include "common/power_cut.h"
#include "tarsk/test_store.h"

namespace tarsk {
namespace {

using testing::Str;

class FaultTest : public testing::TempStore {
 protected:
  // Two buckets: "a" with a few small values, "big" with a two-level tree.
  void build() {
    open();
    ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
      auto a = TRY(tx.CreateBucket("a"));
      TRY(a->Put("x", "1"));
      auto big = TRY(tx.CreateBucket("big"));
      for (int i = 0; i < 300; i++)
        TRY(big->Put(common::Sprintf("k%04d", i), std::string(60, 'o')));
      return common::Ok();
    }));
  }
  // The change whose commit is interrupted.
  static common::Status change(Tx& tx) {
    TRY(tx.Bucket("a")->Put("x", "2"));
    auto big = tx.Bucket("big");
    for (int i = 0; i < 300; i += 3) TRY(big->Delete(common::Sprintf("k%04d", i)));
    for (int i = 0; i < 50; i++) TRY(big->Put(common::Sprintf("n%04d", i), std::string(90, 'n')));
    TRY(tx.CreateBucket("c"));
    return common::Ok();
  }
  // "old" or "new" when the store holds exactly one of the two states, else what it holds.
  std::string state() {
    auto tx = begin(false);
    if (!tx) return "no tx";
    Bucket* a = tx->Bucket("a");
    Bucket* big = tx->Bucket("big");
    if (a == nullptr || big == nullptr) return "buckets missing";
    size_t n = 0;
    bool olds = true, news = true;
    auto st = big->ForEach([&](ByteView k, std::optional<ByteView>) {
      n++;
      std::string key(AsText(k));
      if (key[0] == 'n') olds = false;
      if (key[0] == 'k' && std::stoi(key.substr(1)) % 3 == 0) news = false;
      return common::Ok();
    });
    if (!st) return st.error().Message();
    std::string x = Str(a->Get("x"));
    bool c = tx->Bucket("c") != nullptr;
    if (x == "1" && olds && !c && n == 300) return "old";
    if (x == "2" && news && c && n == 250) return "new";
    return common::Sprintf("mixed: x=%s keys=%d c=%t", x, n, c);
  }
};

// Readers keep their snapshot while a writer commits, grows the file and remaps it.
TEST_F(FaultTest, ReadersKeepSnapshotsAcrossRemaps) {
  open();
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto d = TRY(tx.CreateBucket("data"));
    return d->Put("version", "0");
  }));
  // Checks a snapshot: version v and exactly 20 keys per version, each tagged with its version.
  auto verify = [](Tx& tx) -> std::string {
    Bucket* d = tx.Bucket("data");
    int v = std::stoi(std::string(AsText(*d->Get("version"))));
    int n = 0;
    std::string bad;
    (void)d->ForEach([&](ByteView k, std::optional<ByteView> val) {
      if (AsText(k) == "version") return common::Ok();
      n++;
      int tag = std::stoi(std::string(AsText(*val).substr(0, 8)));
      if (tag > v) bad = common::Sprintf("tag %d above version %d", tag, v);
      return common::Ok();
    });
    if (n != 20 * v) bad = common::Sprintf("%d keys at version %d", n, v);
    return bad.empty() ? common::Sprintf("v%d", v) : bad;
  };

  auto holder = begin(false);  // held across every commit and remap below
  ASSERT_EQ(verify(*holder), "v0");
  uint64_t mappedBefore = db_->TestOnlyMappedSize();

  std::atomic<bool> done{false};
  std::atomic<int> checks{0};
  std::vector<std::string> failures(3);
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&, r] {
      do {
        auto tx = db_->Begin(false);
        if (!tx) {
          failures[size_t(r)] = tx.error().Message();
          return;
        }
        std::string first = verify(**tx);
        std::this_thread::yield();
        std::string again = verify(**tx);  // the writer has likely committed meanwhile
        if (first[0] != 'v' || first != again) {
          failures[size_t(r)] = first + " / " + again;
          return;
        }
        checks++;
      } while (!done.load());
    });
  }
  for (int v = 1; v <= 40; v++) {
    ASSERT_TRUE(db_->Update([&](Tx& tx) -> common::Status {
      Bucket* d = tx.Bucket("data");
      for (int j = 0; j < 20; j++) {
        TRY(d->Put(common::Sprintf("key%03d-%02d", v, j),
                   common::Sprintf("%08d", v) + std::string(3000, 'x')));
      }
      return d->Put("version", std::to_string(v));
    }));
  }
  done = true;
  for (auto& t : readers) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_GE(checks.load(), 3);
  EXPECT_GT(db_->TestOnlyMappedSize(), 8 * mappedBefore);  // remapped several times
  EXPECT_EQ(verify(*holder), "v0");
  holder.reset();
  auto now = begin(false);
  EXPECT_EQ(verify(*now), "v40");
  now.reset();
  expectConsistent();
}

// A commit that remaps several times while the writer's nodes still view keys and values of
// the mapping it began on (every old page is touched, few of its keys rewritten): nothing is
// read from a mapping that went away, and every old and new entry comes back.
TEST_F(FaultTest, WriterNodesOutliveTheMappingsOfTheirCommit) {
  open();
  auto oldValue = [](int i) { return common::Sprintf("old-%05d-", i) + std::string(200, 'o'); };
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    for (int i = 0; i < 2000; i++) TRY(b->Put(common::Sprintf("k%05d", i), oldValue(i)));
    return common::Ok();
  }));
  uint64_t mapped = db_->TestOnlyMappedSize();
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> common::Status {
    Bucket* b = tx.Bucket("b");
    // One put per old leaf materialises every old page as a node viewing the mapping.
    for (int i = 0; i < 2000; i += 10) TRY(b->Put(common::Sprintf("k%05d", i), "new"));
    for (int i = 0; i < 12000; i++) {
      TRY(b->Put(common::Sprintf("n%05d", i), std::string(1000, char('a' + i % 26))));
    }
    return common::Ok();
  }));
  EXPECT_GT(db_->TestOnlyMappedSize(), 2 * mapped);  // the commit remapped
  for (int pass = 0; pass < 2; pass++) {
    auto tx = begin(false);
    Bucket* b = tx->Bucket("b");
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 2000; i++) {
      std::string want = i % 10 == 0 ? "new" : oldValue(i);
      ASSERT_EQ(Str(b->Get(common::Sprintf("k%05d", i))), want) << i;
    }
    for (int i = 0; i < 12000; i++) {
      ASSERT_EQ(Str(b->Get(common::Sprintf("n%05d", i))), std::string(1000, char('a' + i % 26)));
    }
    tx.reset();
    expectConsistent();
    open();  // and again from the file
  }
}

// Records a commit's writes without applying them, then replays every prefix of them (and every
// write torn after 40 bytes) onto the old file, as a crash at that point would leave it.
TEST_F(FaultTest, CrashAtEveryPointOfACommit) {
  build();
  struct Write {
    std::vector<uint8_t> bytes;
    uint64_t offset;
  };
  std::vector<Write> writes;
  db_->TestOnlySetWriteAt([&](ByteView b, uint64_t off) -> common::Result<size_t> {
    writes.push_back({{b.begin(), b.end()}, off});
    return b.size();
  });
  db_->TestOnlySetSync([] { return common::Ok(); });
  ASSERT_TRUE(db_->Update(change));
  db_.reset();
  ASSERT_GE(writes.size(), 3u);
  auto base = readFile();

  for (size_t n = 0; n <= writes.size(); n++) {
    for (bool torn : {false, true}) {
      if (torn && n == writes.size()) continue;
      auto img = base;
      for (size_t i = 0; i < n + (torn ? 1 : 0); i++) {
        const Write& w = writes[i];
        // A tear inside the meta record (which lies in the page's first 80 bytes).
        size_t len = (torn && i == n) ? 40 : w.bytes.size();
        if (img.size() < w.offset + len) img.resize(w.offset + len);
        std::copy_n(w.bytes.begin(), len, img.begin() + ptrdiff_t(w.offset));
      }
      writeFile(img);
      open();
      std::string want = n == writes.size() ? "new" : "old";
      EXPECT_EQ(state(), want) << "after " << n << " writes" << (torn ? " and a torn one" : "");
      expectConsistent();
      db_.reset();
    }
  }
}

// Every top-level bucket's plain keys and values, in order.
std::string contents(Tx& tx) {
  std::string out;
  auto st = tx.ForEach([&](ByteView name, Bucket* b) -> common::Status {
    out += "[" + std::string(AsText(name)) + "]";
    if (b == nullptr) return common::Ok();
    return b->ForEach([&](ByteView k, std::optional<ByteView> v) {
      out += std::string(AsText(k)) + "=" + (v ? std::string(AsText(*v)) : "<bucket>") + ";";
      return common::Ok();
    });
  });
  return st ? out : st.error().Message();
}

// Commits of every kind (small changes, values over many pages, a deleted bucket, pages reused
// from the free list, the file grown) on a disk that a power cut may leave with any part of what
// was not yet flushed, in any order, and the file's new length or not (common/power_cut.h). A
// cut before every write and flush, several times over, opens to the state before or after the
// commit in flight, audited clean; every commit that returned stays.
TEST_F(FaultTest, PowerCutsLeaveOneSideOfTheCommitInFlight) {
  build();
  ASSERT_TRUE(db_->Sync());  // the length the open gave the file is on disk too
  common::testing::PowerCutLog disk;
  const int file = disk.AddFile(readFile());
  uint64_t length = readFile().size();
  const int fd = ::open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The store lengthens its file itself: each change first reports a new length.
  auto lengthen = [&] {
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    if (uint64_t(st.st_size) != length) disk.Resize(file, length = uint64_t(st.st_size));
  };
  db_->TestOnlySetWriteAt([&](ByteView b, uint64_t off) -> common::Result<size_t> {
    lengthen();
    EXPECT_EQ(::pwrite(fd, b.data(), b.size(), off_t(off)), ssize_t(b.size()));
    disk.Write(file, off, b);
    length = std::max<uint64_t>(length, off + b.size());
    return b.size();
  });
  db_->TestOnlySetSync([&]() -> common::Status {
    lengthen();
    disk.Sync(file);
    return common::Ok();
  });

  const std::function<common::Status(Tx&)> commits[] = {
      change,
      [](Tx& tx) -> common::Status {  // values over several pages each
        Bucket* a = tx.Bucket("a");
        for (int i = 0; i < 6; i++)
          TRY(a->Put(common::Sprintf("big%d", i), std::string(9000 + 100 * i, char('A' + i))));
        return common::Ok();
      },
      [](Tx& tx) -> common::Status { return tx.DeleteBucket("big"); },
      [](Tx& tx) -> common::Status {  // reuses the pages the deleted bucket freed
        auto d = TRY(tx.CreateBucket("d"));
        for (int i = 0; i < 400; i++)
          TRY(d->Put(common::Sprintf("d%04d", i), std::string(150, char('a' + i % 26))));
        return common::Ok();
      },
      [](Tx& tx) -> common::Status {  // grows the file past its mapping
        Bucket* d = tx.Bucket("d");
        for (int i = 0; i < 300; i++)
          TRY(d->Put(common::Sprintf("e%04d", i), std::string(700, 'e')));
        return tx.Bucket("a")->Delete("big3");
      },
  };
  auto now = [&] {
    auto tx = begin(false);
    return contents(*tx);
  };
  // states[i]: after i commits; commit i + 1 made changes [starts[i], ends[i]).
  std::vector<std::string> states{now()};
  std::vector<size_t> starts, ends;
  for (const auto& c : commits) {
    starts.push_back(disk.Changes());
    ASSERT_TRUE(db_->Update(c));
    ends.push_back(disk.Changes());
    states.push_back(now());
  }
  db_.reset();
  ::close(fd);
  ASSERT_GT(length, 32768u);  // the file grew

  const uint64_t seed = common::testing::PowerCutSeed(3);
  std::mt19937_64 rng(seed);
  const int rounds = common::testing::PowerCutRounds(4);
  const std::string cutPath = (dir_ / "cut.db").string();
  for (size_t at = 0; at <= disk.Changes(); at++) {
    size_t returned = 0;
    while (returned < ends.size() && ends[returned] <= at) returned++;
    const bool inFlight = returned < starts.size() && starts[returned] < at;
    for (int round = 0; round < rounds; round++) {
      const uint64_t grain = round % 2 == 0 ? 512 : 4096;
      SCOPED_TRACE(common::Sprintf("cut before change %d of %d, round %d, grain %d, seed %d", at,
                                   disk.Changes(), round, grain, seed));
      auto img = disk.Cut(at, rng, grain)[0];
      std::ofstream(cutPath, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
      auto db = DB::Open(cutPath, 0600);
      ASSERT_TRUE(db) << db.error().Message();
      auto tx = (*db)->Begin(false);
      ASSERT_TRUE(tx);
      const std::string got = contents(**tx);
      EXPECT_TRUE(got == states[returned] || (inFlight && got == states[returned + 1]))
          << "after " << returned << " commits" << (inFlight ? " and in the next" : "");
      for (const auto& e : (*tx)->TestOnlyCheck()) ADD_FAILURE() << e.Message();
    }
  }
}

// Fails the Nth write or flush of a commit: the commit reports it, the store keeps the old state
// (or the new one when only the flush after the meta write failed), and the audit passes.
TEST_F(FaultTest, FailedWriteOrFlushAtEachStep) {
  build();
  db_.reset();
  auto base = readFile();
  for (int failAt = 1;; failAt++) {
    writeFile(base);
    open();
    int ops = 0;
    bool metaAttempted = false;
    auto io = common::Error::Named("injected I/O error");
    int fd = ::open(path_.c_str(), O_RDWR);
    db_->TestOnlySetWriteAt([&](ByteView b, uint64_t off) -> common::Result<size_t> {
      if (off < 2 * 4096) metaAttempted = true;
      if (++ops == failAt) return common::Fail(io);
      EXPECT_EQ(::pwrite(fd, b.data(), b.size(), off_t(off)), ssize_t(b.size()));
      return b.size();
    });
    db_->TestOnlySetSync([&]() -> common::Status {
      if (++ops == failAt) return common::Fail(io);
      return common::Ok();
    });
    auto st = db_->Update(change);
    if (st) {  // every step passed: failAt went past the commit's I/O
      EXPECT_EQ(state(), "new");
      ::close(fd);
      break;
    }
    EXPECT_TRUE(st.error().Is(io)) << st.error().Message();
    if (metaAttempted) {
      // The meta page may hold either state: the handle refuses writers until reopened.
      auto w = db_->Begin(true);
      ASSERT_FALSE(w);
      EXPECT_TRUE(w.error().Is(ErrFailed)) << w.error().Message();
    } else {
      EXPECT_EQ(state(), "old") << "failing I/O " << failAt;
      ASSERT_TRUE(db_->Update(change)) << "retry after failing I/O " << failAt;
    }
    open();
    std::string s = state();
    EXPECT_TRUE(s == "old" || s == "new") << s << " after failing I/O " << failAt;
    expectConsistent();
    db_.reset();
    ::close(fd);
    ASSERT_LT(failAt, 100);
  }
}

// A meta record with a zero checksum is not checked: one whose high-water mark lies far past
// the file still reads (pages outside the file are damage), but no writer may start on it.
TEST_F(FaultTest, UncheckedMetaBeyondTheFile) {
  build();
  db_.reset();
  auto img = readFile();
  for (int page = 0; page < 2; page++) {
    Meta m = Meta::Decode(&img[size_t(page) * 4096 + 16]);
    m.pgid = 1ull << 61;
    m.checksum = 0;
    m.Encode(&img[size_t(page) * 4096 + 16]);
  }
  writeFile(img);
  open();
  auto w = db_->Begin(true);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrCorrupt)) << w.error().Message();
  EXPECT_EQ(state(), "old");
}

// Checksum-valid metas that no commit can follow: the largest txid (the next meta would carry
// txid 0 and lose to the older one), a root on a meta page (it reads as an empty root bucket),
// and a free list on meta page 0 under a high-water mark of 1. Reads still run; no writer
// starts, and the file is left as it was.
TEST_F(FaultTest, MetaThatNoWriterCanFollow) {
  build();
  db_.reset();
  const auto base = readFile();
  struct {
    const char* name;
    std::function<void(Meta&)> damage;
    bool pageZeroListsPages = false;  // meta page 0's header also carries the free-list flag
  } cases[] = {
      {"largest txid", [](Meta& m) { m.txid = m.txid % 2 == 1 ? ~txid(0) : ~txid(0) - 1; }},
      {"root on meta page 0", [](Meta& m) { m.root.root = 0; }},
      {"free list on meta page 0",
       [](Meta& m) {
         m.root.root = 0;
         m.freelist = 0;
         m.pgid = 1;
       },
       true},
  };
  for (const auto& c : cases) {
    auto img = base;
    for (size_t page = 0; page < 2; page++) {
      Meta m = Meta::Decode(&img[page * 4096 + 16]);
      c.damage(m);
      m.checksum = m.Sum64();
      m.Encode(&img[page * 4096 + 16]);
    }
    if (c.pageZeroListsPages) Store<uint16_t>(&img[8], kMetaPageFlag | kFreelistPageFlag);
    writeFile(img);
    open();
    ASSERT_TRUE(begin(false)) << c.name;
    auto st = db_->Update([](Tx& tx) -> common::Status {
      auto b = TRY(tx.CreateBucketIfNotExists("new"));
      for (int i = 0; i < 1000; i++)
        TRY(b->Put(common::Sprintf("k%04d", i), std::string(900, 'w')));
      return common::Ok();
    });
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(ErrCorrupt)) << c.name << ": " << st.error().Message();
    db_.reset();
    EXPECT_EQ(readFile(), img) << c.name << ": the file was written";
  }
}

// Meta page 0 is bad, so the pages are read with the system's page size, and the current meta 1
// names another page size: it still reads, but no writer may start on it. A commit would put
// that page size into meta page 0, and the file would no longer open.
TEST_F(FaultTest, CurrentMetaNamesAnotherPageSize) {
  build();
  ASSERT_TRUE(db_->Update([](Tx& tx) { return tx.Bucket("a")->Put("y", "1"); }));
  db_.reset();
  auto img = readFile();
  Meta m = Meta::Decode(&img[4096 + 16]);
  m.pageSize = 8192;
  m.checksum = m.Sum64();
  m.Encode(&img[4096 + 16]);
  img[16] ^= 0xFF;  // meta 0's magic
  writeFile(img);
  open();
  auto w = db_->Begin(true);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrCorrupt)) << w.error().Message();
  db_.reset();
  EXPECT_EQ(readFile(), img);
  open();
  EXPECT_EQ(state(), "old");
}

// Bad bytes on disk: Open refuses the file, or reads report the damage; nothing crashes and a
// writer that met the damage cannot commit over it.
TEST_F(FaultTest, DamagedPages) {
  build();
  pgid bigRoot, leaf, freelist, highWater;
  {
    auto tx = begin(false);
    bigRoot = tx->Bucket("big")->Root();
    leaf = tx->TestOnlyPage(bigRoot).Branch(1).child;
    freelist = db_->TestOnlyMeta()->freelist;
    highWater = db_->TestOnlyMeta()->pgid;
  }
  db_.reset();
  auto base = readFile();
  const uint64_t P = 4096;
  ASSERT_LT(highWater * P, base.size());
  struct {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"leaf names another page", [&](auto& f) { Store<uint64_t>(&f[leaf * P], leaf + 1); }},
      {"leaf count too large", [&](auto& f) { Store<uint16_t>(&f[leaf * P + 10], 9000); }},
      {"leaf key runs off the page",
       [&](auto& f) { Store<uint32_t>(&f[leaf * P + 16 + 8], 0x7FFFFFFF); }},
      {"leaf overflow past the file",
       [&](auto& f) { Store<uint32_t>(&f[leaf * P + 12], 1u << 30); }},
      // Inside the file, but over the first unallocated page: a commit that released the page
      // would free pages it allocates itself.
      {"leaf overflow past the high-water mark",
       [&](auto& f) { Store<uint32_t>(&f[leaf * P + 12], uint32_t(highWater - leaf)); }},
      {"free-list overflow past the high-water mark",
       [&](auto& f) { Store<uint32_t>(&f[freelist * P + 12], uint32_t(highWater - freelist)); }},
      {"branch child above the high-water mark",
       [&](auto& f) { Store<uint64_t>(&f[bigRoot * P + 16 + 8], 1u << 20); }},
      {"branch child is the branch itself",
       [&](auto& f) { Store<uint64_t>(&f[bigRoot * P + 16 + 8], bigRoot); }},
      // Every walk through it would branch in two at each of its levels.
      {"branch's first two children are the branch itself",
       [&](auto& f) {
         Store<uint64_t>(&f[bigRoot * P + 16 + 8], bigRoot);
         Store<uint64_t>(&f[bigRoot * P + 32 + 8], bigRoot);
       }},
      {"page kind is meta", [&](auto& f) { Store<uint16_t>(&f[leaf * P + 8], kMetaPageFlag); }},
      // Only a root is ever written empty; a child with no keys has no key its parent knows.
      {"leaf under a branch holds no keys",
       [&](auto& f) { Store<uint16_t>(&f[leaf * P + 10], 0); }},
      {"free list lists a meta page",
       [&](auto& f) {
         Store<uint16_t>(&f[freelist * P + 10], 1);
         Store<uint64_t>(&f[freelist * P + 16], 1);
       }},
  };
  for (const auto& c : cases) {
    auto img = base;
    c.damage(img);
    writeFile(img);
    auto db = DB::Open(path_, 0600);
    if (!db) {
      EXPECT_TRUE(db.error().Is(ErrCorrupt)) << c.name << ": " << db.error().Message();
      continue;
    }
    db_ = std::move(*db);
    {
      // Point reads check only what they touch: each finds its value or nothing, and the reads
      // that pass through the damage report it.
      auto tx = begin(false);
      Bucket* big = tx->Bucket("big");
      for (int i = 0; i < 300; i++) {
        auto v = big->Get(common::Sprintf("k%04d", i));
        if (v) {
          EXPECT_EQ(Str(v), std::string(60, 'o')) << c.name << " " << i;
        }
      }
      ASSERT_TRUE(tx->Damage().has_value()) << c.name;
      EXPECT_TRUE(tx->Damage()->Is(ErrCorrupt)) << c.name << ": " << tx->Damage()->Message();
    }
    {
      auto tx = begin(false);
      auto st = tx->Bucket("big")->ForEach(
          [](ByteView, std::optional<ByteView>) { return common::Ok(); });
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(ErrCorrupt)) << c.name << ": " << st.error().Message();
      EXPECT_EQ(Str(tx->Bucket("a")->Get("x")), "1") << c.name;  // undamaged parts still read
      // The backward walk and the page count end too, each key met at most once.
      auto cur = tx->Bucket("big")->Cursor();
      size_t n = 0;
      for (Entry e = cur.Last(); e; e = cur.Prev()) n++;
      EXPECT_LE(n, 300u) << c.name;
      EXPECT_LE(tx->Bucket("big")->Stats().KeyN, 300) << c.name;
    }
    {
      auto tx = begin(true);
      Bucket* big = tx->Bucket("big");
      (void)big->ForEach([](ByteView, std::optional<ByteView>) { return common::Ok(); });
      (void)big->Put("k0200", "v");
      auto st = tx->Commit();
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(ErrCorrupt)) << c.name << ": " << st.error().Message();
    }
    db_.reset();
    EXPECT_EQ(readFile(), img) << c.name << ": the damaged file was written";
  }
}

// A high-water mark past the end of the file (behind a valid checksum) lets a page claim
// overflow pages that are not there. A reader refuses such a page as damage instead of reading
// its keys where the file has no bytes.
TEST_F(FaultTest, ReaderRefusesAPageRunningPastTheFile) {
  build();
  pgid leaf;
  {
    auto tx = begin(false);
    PageView root = tx->TestOnlyPage(tx->Bucket("big")->Root());
    ASSERT_TRUE(root.IsBranch());
    leaf = root.Branch(root.Count() - 1).child;
  }
  db_.reset();
  auto img = readFile();
  const uint64_t P = 4096;
  const pgid pages = img.size() / P;
  ASSERT_LT(leaf, pages);
  for (size_t at : {kPageHeaderSize, P + kPageHeaderSize}) {
    Meta m = Meta::Decode(&img[at]);
    m.pgid = pgid{1} << 40;
    m.checksum = m.Sum64();
    m.Encode(&img[at]);
  }
  // The leaf runs one page past the file, and its last key lies in that page.
  uint8_t* page = &img[leaf * P];
  const uint16_t count = Load<uint16_t>(page + 10);
  Store<uint32_t>(page + 12, uint32_t(pages - leaf));
  uint8_t* last = page + kPageHeaderSize + (count - 1) * kLeafPageElementSize;
  Store<uint32_t>(last + 4, Load<uint32_t>(last + 4) + uint32_t((pages - leaf) * P));
  writeFile(img);
  Options o;
  o.ReadOnly = true;
  open(&o);
  auto tx = begin(false);
  EXPECT_FALSE(tx->Bucket("big")->Get("k0299"));
  ASSERT_TRUE(tx->Damage().has_value());
  EXPECT_TRUE(tx->Damage()->Is(ErrCorrupt)) << tx->Damage()->Message();
  auto st =
      tx->Bucket("big")->ForEach([](ByteView, std::optional<ByteView>) { return common::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCorrupt)) << st.error().Message();
}

// A store file cut short (a partial copy) and opened read-only is mapped past its end: the pages
// that are not in the file are damage, never read.
TEST_F(FaultTest, ReadOnlyStoreCutShortRefusesThePagesPastItsEnd) {
  build();
  // Rewrites move the root leaf and the free list to low pages, below the pages of "big".
  ASSERT_TRUE(db_->Update([](Tx&) { return common::Ok(); }));
  ASSERT_TRUE(db_->Update([](Tx& tx) { return tx.Bucket("a")->Put("x", "2"); }));
  ASSERT_TRUE(db_->Update([](Tx&) { return common::Ok(); }));
  Meta m = *db_->TestOnlyMeta();
  pgid bigRoot = begin(false)->Bucket("big")->Root();
  ASSERT_LT(std::max(m.root.root, m.freelist), bigRoot);
  db_.reset();
  // Cut at big's root page: the mapping, a power of two, reaches past the end of the file.
  const uint64_t cut = bigRoot * 4096;
  ASSERT_NE(cut & (cut - 1), 0u);
  std::filesystem::resize_file(path_, cut);
  Options o;
  o.ReadOnly = true;
  open(&o);
  auto tx = begin(false);
  EXPECT_EQ(Str(tx->Bucket("a")->Get("x")), "2");
  EXPECT_FALSE(tx->Bucket("big")->Get("k0001"));
  ASSERT_TRUE(tx->Damage().has_value());
  EXPECT_TRUE(tx->Damage()->Is(ErrCorrupt)) << tx->Damage()->Message();
}

// A value flagged as a nested bucket but shorter than a bucket header is damage, not a bucket.
TEST_F(FaultTest, BucketValueShorterThanAHeaderIsDamage) {
  build();
  const pgid root = db_->TestOnlyMeta()->root.root;
  db_.reset();
  auto img = readFile();
  uint8_t* a = &img[root * 4096 + kPageHeaderSize];  // element 0 of the root leaf: bucket "a"
  ASSERT_EQ(Load<uint32_t>(a), kBucketLeafFlag);
  Store<uint32_t>(a + 12, 8);
  writeFile(img);
  open();
  auto tx = begin(false);
  EXPECT_EQ(tx->Bucket("a"), nullptr);
  ASSERT_TRUE(tx->Damage().has_value());
  EXPECT_TRUE(tx->Damage()->Is(ErrCorrupt)) << tx->Damage()->Message();
  EXPECT_EQ(Str(tx->Bucket("big")->Get("k0001")), std::string(60, 'o'));
}

// A bucket whose tree names one page twice cannot be deleted: its pages are freed one by one
// until the page met again, and the delete fails there. The pages freed before it are still the
// bucket's, which the delete left in place: a commit must not hand them to the next writer.
TEST_F(FaultTest, DeleteOfABucketWithASharedPageCannotCommit) {
  build();
  pgid bigRoot;
  {
    auto tx = begin(false);
    bigRoot = tx->Bucket("big")->Root();
  }
  db_.reset();
  auto img = readFile();
  const uint64_t P = 4096;
  Store<uint64_t>(&img[bigRoot * P + 32 + 8], Load<uint64_t>(&img[bigRoot * P + 16 + 8]));
  writeFile(img);
  open();
  {
    auto tx = begin(true);
    ASSERT_FALSE(tx->DeleteBucket("big"));
    auto st = tx->Commit();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrCorrupt)) << st.error().Message();
  }
  db_.reset();
  EXPECT_EQ(readFile(), img) << "the damaged file was written";
}

// A leaf whose first key is not the key its parent names it by (a damaged key byte) would be
// entered in the parent beside its old entry when rewritten, or leave that entry in place when
// merged into its sibling: the entry would go on naming the released page, which the next writer
// reuses. Either commit fails.
TEST_F(FaultTest, LeafWhoseParentNamesAnotherKeyCannotCommit) {
  build();
  pgid leaf;
  std::string second;             // the damaged leaf's second key
  std::vector<std::string> left;  // the keys of the leaf before it
  {
    auto tx = begin(false);
    PageView root = tx->TestOnlyPage(tx->Bucket("big")->Root());
    leaf = root.Branch(1).child;
    ASSERT_EQ(AsText(tx->TestOnlyPage(leaf).Leaf(0).key).substr(0, 1), "k");
    second = AsText(tx->TestOnlyPage(leaf).Leaf(1).key);
    PageView first = tx->TestOnlyPage(root.Branch(0).child);
    for (size_t i = 0; i < first.Count(); i++) left.emplace_back(AsText(first.Leaf(i).key));
  }
  db_.reset();
  auto img = readFile();
  const uint64_t P = 4096;
  // The first key's first byte, "k" made "j": still in order, as the page's check wants it.
  uint32_t pos = Load<uint32_t>(&img[leaf * P + 16 + 4]);
  img[leaf * P + 16 + pos] = 'j';
  struct {
    const char* name;
    std::function<common::Status(Bucket*)> change;
  } cases[] = {
      {"the leaf rewritten", [&](Bucket* b) { return b->Put(second, "changed"); }},
      {"the leaf merged into the one before",
       [&](Bucket* b) -> common::Status {
         for (size_t i = 1; i < left.size(); i++) TRY(b->Delete(left[i]));
         return common::Ok();
       }},
  };
  for (const auto& c : cases) {
    writeFile(img);
    open();
    {
      auto tx = begin(true);
      Bucket* big = tx->Bucket("big");
      ASSERT_NE(big, nullptr) << c.name;
      ASSERT_TRUE(c.change(big)) << c.name;
      auto st = tx->Commit();
      ASSERT_FALSE(st) << c.name << ": the commit passed";
      EXPECT_TRUE(st.error().Is(ErrCorrupt)) << c.name << ": " << st.error().Message();
    }
    db_.reset();
    EXPECT_EQ(readFile(), img) << c.name << ": the damaged file was written";
  }
}

// A leaf that shrinks merges its right sibling when it is the first child. A sibling page with
// no keys (only a root is written empty) has no key its parent knows it by, so the parent's
// entry would stay and name the released page: the commit fails instead.
TEST_F(FaultTest, MergeWithAnEmptyChildPageCannotCommit) {
  build();
  pgid first, second;
  std::vector<std::string> keys;  // the first leaf's keys
  {
    auto tx = begin(false);
    PageView root = tx->TestOnlyPage(tx->Bucket("big")->Root());
    first = root.Branch(0).child;
    second = root.Branch(1).child;
    PageView leaf = tx->TestOnlyPage(first);
    for (size_t i = 0; i < leaf.Count(); i++) keys.emplace_back(AsText(leaf.Leaf(i).key));
  }
  db_.reset();
  auto img = readFile();
  Store<uint16_t>(&img[second * 4096 + 10], 0);
  writeFile(img);
  open();
  {
    auto tx = begin(true);
    Bucket* big = tx->Bucket("big");
    for (size_t i = 1; i < keys.size(); i++) ASSERT_TRUE(big->Delete(keys[i]));
    auto st = tx->Commit();
    ASSERT_FALSE(st) << "the commit passed";
    EXPECT_TRUE(st.error().Is(ErrCorrupt)) << st.error().Message();
  }
  db_.reset();
  EXPECT_EQ(readFile(), img) << "the damaged file was written";
}

// An inline bucket's page image names no page (its id is 0). One whose image names a page
// would have its node released over that page when it moves to pages of its own, so the next
// writer would reuse a page another bucket still holds: it is damage, and no commit passes it.
TEST_F(FaultTest, InlineBucketNamingAPageIsDamage) {
  build();
  pgid bigRoot;
  size_t idAt = 0;
  {
    auto tx = begin(false);
    bigRoot = tx->Bucket("big")->Root();
    pgid root = db_->TestOnlyMeta()->root.root;
    PageView page = tx->TestOnlyPage(root);
    for (size_t i = 0; i < page.Count(); i++) {
      LeafElement e = page.Leaf(i);
      if (AsText(e.key) == "a") {
        ASSERT_EQ(BucketHeader::Decode(e.value.data()).root, 0u) << "a is inline";
        idAt = root * 4096 + size_t(e.value.data() - page.data) + kBucketHeaderSize;
      }
    }
    ASSERT_NE(idAt, 0u);
  }
  db_.reset();
  auto img = readFile();
  Store<uint64_t>(&img[idAt], bigRoot);
  writeFile(img);
  open();
  {
    auto tx = begin(true);
    Bucket* a = tx->Bucket("a");
    if (a != nullptr) (void)a->Put("x", std::string(2000, 'x'));  // too large to stay inline
    auto st = tx->Commit();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrCorrupt)) << st.error().Message();
  }
  auto tx = begin(false);
  EXPECT_EQ(tx->Bucket("a"), nullptr);
  EXPECT_TRUE(tx->Damage().has_value());
  EXPECT_EQ(Str(tx->Bucket("big")->Get("k0007")), std::string(60, 'o'));
  ASSERT_TRUE(tx->Rollback());
  db_.reset();
  EXPECT_EQ(readFile(), img) << "the damaged file was written";
}

}  // namespace
}  // namespace tarsk
