#include "tarsk/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/power_cut.h"
#include "tarsk/bucket.h"
#include "tarsk/tx.h"

namespace tarsk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarsk_db_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "store.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<uint8_t> readFile() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void writeFile(const std::vector<uint8_t>& bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(StoreFile, NewFileImage) {
  auto db = DB::Open(path_, 0600);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->TestOnlyMappedSize(), 32768u);
  ASSERT_TRUE((*db)->Close());
  auto img = readFile();
  ASSERT_EQ(img.size(), 32768u);  // the length follows the mapping
  const size_t P = 4096;

  for (txid i = 0; i < 2; i++) {
    PageHeader h = PageHeader::Decode(img.data() + i * P);
    EXPECT_EQ(h.id, i);
    EXPECT_EQ(h.flags, kMetaPageFlag);
    Meta m = Meta::Decode(img.data() + i * P + 16);
    EXPECT_TRUE(m.Validate());
    EXPECT_EQ(m.checksum, m.Sum64());
    EXPECT_EQ(m.pageSize, P);
    EXPECT_EQ(m.root.root, 3u);
    EXPECT_EQ(m.freelist, 2u);
    EXPECT_EQ(m.pgid, 4u);
    EXPECT_EQ(m.txid, i);
  }
  // The two meta pages differ only in page id, txid and checksum.
  std::vector<uint8_t> a(img.begin(), img.begin() + P), b(img.begin() + P, img.begin() + 2 * P);
  std::vector<size_t> differ;
  for (size_t i = 0; i < P; i++)
    if (a[i] != b[i]) differ.push_back(i);
  for (size_t i : differ) EXPECT_TRUE(i < 8 || (i >= 64 && i < 80)) << i;

  PageHeader fl = PageHeader::Decode(img.data() + 2 * P);
  EXPECT_EQ(fl.id, 2u);
  EXPECT_EQ(fl.flags, kFreelistPageFlag);
  EXPECT_EQ(fl.count, 0);
  PageHeader leaf = PageHeader::Decode(img.data() + 3 * P);
  EXPECT_EQ(leaf.id, 3u);
  EXPECT_EQ(leaf.flags, kLeafPageFlag);
  EXPECT_EQ(leaf.count, 0);
  for (size_t i = 4 * P; i < img.size(); i++) ASSERT_EQ(img[i], 0) << i;
}

TEST(MmapSize, DoublesThenStepsByGiB) {
  const uint64_t GiB = 1ull << 30;
  struct {
    uint64_t size, want;
  } cases[] = {
      {0, 32768},           {32768, 32768},     {40000, 65536},           {1048576, 1048576},
      {GiB, GiB},           {GiB + 1, 2 * GiB}, {GiB + GiB / 2, 2 * GiB}, {5 * GiB, 5 * GiB},
      {kMaxMapSize - 5, 0},
  };
  for (const auto& c : cases) {
    auto got = MmapSize(c.size, 4096);
    if (c.want == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "mmap too large");
    } else {
      ASSERT_TRUE(got) << c.size;
      EXPECT_EQ(*got, c.want) << c.size;
    }
  }
}

TEST_F(StoreFile, MappingFollowsFileSizeAndInitialSize) {
  {
    Options o;
    o.InitialMmapSize = 1 << 20;
    auto db = DB::Open(path_, 0600, &o);
    ASSERT_TRUE(db);
    EXPECT_EQ((*db)->TestOnlyMappedSize(), 1u << 20);
  }
  EXPECT_EQ(fs::file_size(path_), 1u << 20);
  fs::resize_file(path_, 40000);  // shorter file of a valid store
  auto db = DB::Open(path_, 0600);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->TestOnlyMappedSize(), 65536u);
  ASSERT_TRUE((*db)->Close());
  // A file one page short of its mapping is lengthened to it all the same.
  fs::resize_file(path_, 28672);
  auto again = DB::Open(path_, 0600);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->TestOnlyMappedSize(), 32768u);
  EXPECT_EQ(fs::file_size(path_), 32768u);
}

TEST_F(StoreFile, MetaFallsBackToTheOtherPage) {
  { ASSERT_TRUE(DB::Open(path_, 0600)); }
  auto img = readFile();
  // Meta 1 (txid 1, the newer) gets a bad checksum: meta 0 becomes current.
  img[4096 + 16 + 56] ^= 0xFF;
  writeFile(img);
  {
    auto db = DB::Open(path_, 0600);
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_EQ((*db)->TestOnlyMeta()->txid, 0u);
  }
  // Both damaged: Open fails with meta page 0's error.
  img[16] ^= 0xFF;  // magic of meta 0
  writeFile(img);
  auto db = DB::Open(path_, 0600);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Is(ErrInvalid)) << db.error().Message();
  EXPECT_FALSE(fs::exists(path_ + ".lock"));
}

TEST_F(StoreFile, EqualTxidsPreferMetaZero) {
  { ASSERT_TRUE(DB::Open(path_, 0600)); }
  auto img = readFile();
  Meta m = Meta::Decode(img.data() + 4096 + 16);
  m.txid = 0;
  m.freelist = 3;  // distinguishable, checksum kept valid
  m.root.root = 2;
  m.checksum = m.Sum64();
  m.Encode(img.data() + 4096 + 16);
  writeFile(img);
  auto db = DB::Open(path_, 0600);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->TestOnlyMeta()->freelist, 2u);
}

// A store made where memory pages are larger keeps its page size: it is read, written and opened
// again with the size its meta records name, not this system's.
TEST_F(StoreFile, StoreOfALargerPageSizeKeepsIt) {
  const uint64_t P = 8192;
  std::vector<uint8_t> img(4 * P);
  for (txid i = 0; i < 2; i++) {
    Meta m;
    m.magic = kMagic;
    m.version = kVersion;
    m.pageSize = uint32_t(P);
    m.root = {3, 0};
    m.freelist = 2;
    m.pgid = 4;
    m.txid = i;
    ASSERT_TRUE(m.Write(img.data() + i * P));
  }
  PageHeader{2, kFreelistPageFlag, 0, 0}.Encode(img.data() + 2 * P);
  PageHeader{3, kLeafPageFlag, 0, 0}.Encode(img.data() + 3 * P);
  writeFile(img);
  for (int round = 0; round < 2; round++) {
    auto db = DB::Open(path_, 0600);
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_EQ((*db)->Info().PageSize, int(P));
    auto st = (*db)->Update([&](Tx& tx) -> common::Status {
      auto b = TRY(tx.CreateBucketIfNotExists("b"));
      for (int i = 0; i < 40; i++) {
        TRY(b->Put("r" + std::to_string(round) + "k" + std::to_string(i), std::string(500, 'v')));
      }
      return common::Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*db)->View([&](Tx& tx) -> common::Status {
      EXPECT_TRUE(tx.TestOnlyCheck().empty());
      EXPECT_EQ(tx.Bucket("b")->Stats().KeyN, 40 * (round + 1));
      EXPECT_EQ(tx.Bucket("b")->Get("r0k7")->size(), 500u);
      return common::Ok();
    }));
  }
  img = readFile();
  EXPECT_EQ(Meta::Decode(img.data() + 16).pageSize, P);
  EXPECT_EQ(Meta::Decode(img.data() + P + 16).pageSize, P);
}

TEST_F(StoreFile, FilesThatAreNotStores) {
  struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;
  } cases[] = {
      {"short garbage", std::vector<uint8_t>(100, 'x'), "invalid database"},
      {"one page of zeros", std::vector<uint8_t>(4096, 0), "file size too small"},
      {"zeros", std::vector<uint8_t>(16384, 0), "invalid database"},
      {"text", std::vector<uint8_t>(20000, 't'), "invalid database"},
  };
  for (const auto& c : cases) {
    writeFile(c.bytes);
    auto db = DB::Open(path_, 0600);
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(db.error().Message(), c.want) << c.name;
    EXPECT_EQ(readFile(), c.bytes) << c.name << ": the file was changed";
  }
  // Version 3 with a valid checksum.
  fs::remove(path_);
  { ASSERT_TRUE(DB::Open(path_, 0600)); }
  auto img = readFile();
  for (int page = 0; page < 2; page++) {
    Meta m = Meta::Decode(img.data() + page * 4096 + 16);
    m.version = 3;
    m.checksum = m.Sum64();
    m.Encode(img.data() + page * 4096 + 16);
  }
  writeFile(img);
  auto db = DB::Open(path_, 0600);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Is(ErrVersionMismatch));
}

// A new file is written as four pages in one write, which a kill can end after any whole page and
// a full disk after any whole block of the file system (1 KiB on a small ext4, 512 bytes at the
// least) and a file-size limit after any byte: a file holding such a start of a new store is one
// whose creation was cut short, and it opens as a new store. A file of other bytes is still
// refused and left alone.
TEST_F(StoreFile, NewStoreCutShortOpensAsANewStore) {
  { ASSERT_TRUE(DB::Open(path_, 0600)); }
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  auto img = readFile();
  ASSERT_GE(img.size(), 4 * page);
  img.resize(4 * page);
  for (uint64_t size : {page, 2 * page, 3 * page, uint64_t(512), uint64_t(1024), page + 1024,
                        3 * page + 3072, uint64_t(100), page + 904, 2 * page + 1, 4 * page - 1}) {
    SCOPED_TRACE(size);
    writeFile(std::vector<uint8_t>(img.begin(), img.begin() + int64_t(size)));
    {
      auto db = DB::Open(path_, 0600);
      ASSERT_TRUE(db) << db.error().Message();
      EXPECT_EQ((*db)->TestOnlyMeta().value().txid, 1u);
      ASSERT_TRUE((*db)->Update([](Tx& tx) -> common::Status {
        Bucket* b = TRY(tx.CreateBucket("b"));
        return b->Put("k", "v");
      }));
    }
    auto db = DB::Open(path_, 0600);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->View([](Tx& tx) -> common::Status {
      Bucket* b = tx.Bucket("b");
      EXPECT_NE(b, nullptr);
      auto v = b != nullptr ? b->Get("k") : std::nullopt;
      EXPECT_TRUE(v && std::string(v->begin(), v->end()) == "v");
      return common::Ok();
    }));
  }
  // The same length of other bytes is not the start of a new store: it is not written anew.
  std::vector<uint8_t> other(img.begin(), img.begin() + int64_t(2 * page));
  other[2 * page - 1] ^= 1;
  writeFile(other);
  EXPECT_FALSE(DB::Open(path_, 0600));
  auto after = readFile();
  after.resize(other.size());
  EXPECT_EQ(after, other);
}

// A new store's whole first image, with nothing behind it (a copy, or a file cut at its last
// page), is a store and no cut-short one: a read-only open reads it as it is and writes nothing.
TEST_F(StoreFile, ReadOnlyOpenOfANewStoreThatEndsAtItsLastPage) {
  { ASSERT_TRUE(DB::Open(path_, 0600)); }
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  auto img = readFile();
  ASSERT_GE(img.size(), 4 * page);
  img.resize(4 * page);
  writeFile(img);
  Options o;
  o.ReadOnly = true;
  o.Timeout = 60ms;
  auto db = DB::Open(path_, 0600, &o);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->TestOnlyMeta().value().txid, 1u);
  ASSERT_TRUE((*db)->Close());
  EXPECT_EQ(readFile(), img);
}

// A power cut before the new file's flush keeps any of its write's blocks, in any order, and the
// file's new length or not (common/power_cut.h): every such file that holds some block of the
// new store opens as a new store and takes a commit. One that holds none is empty (a new store
// too) or zeros, which tell nothing and are refused as before.
TEST_F(StoreFile, NewStoreCutByAPowerCutOpensAsANewStore) {
  { ASSERT_TRUE(DB::Open(path_, 0600)); }
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  auto img = readFile();
  img.resize(4 * page);
  common::testing::PowerCutLog disk;
  const int file = disk.AddFile({});
  disk.Write(file, 0, img);
  std::mt19937_64 rng(common::testing::PowerCutSeed(5));
  int partial = 0;
  const int rounds = 16 * common::testing::PowerCutRounds(4);
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    const std::vector<uint8_t> cut = disk.Cut(1, rng, round % 2 == 0 ? 512 : 4096)[0];
    writeFile(cut);
    auto db = DB::Open(path_, 0600);
    if (!cut.empty() && std::all_of(cut.begin(), cut.end(), [](uint8_t b) { return b == 0; })) {
      EXPECT_FALSE(db);
      continue;
    }
    ASSERT_TRUE(db) << db.error().Message();
    partial += !cut.empty() && cut != img;
    EXPECT_EQ((*db)->TestOnlyMeta().value().txid, 1u);
    ASSERT_TRUE((*db)->Update([](Tx& tx) -> common::Status {
      Bucket* b = TRY(tx.CreateBucket("b"));
      return b->Put("k", "v");
    }));
    db->reset();
    db = DB::Open(path_, 0600);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->View([](Tx& tx) -> common::Status {
      Bucket* b = tx.Bucket("b");
      EXPECT_TRUE(b != nullptr && b->Get("k").has_value());
      return common::Ok();
    }));
  }
  EXPECT_GT(partial, rounds / 4);
}

TEST_F(StoreFile, DamagedFreeListFailsOpen) {
  { ASSERT_TRUE(DB::Open(path_, 0600)); }
  auto img = readFile();
  Store<uint16_t>(img.data() + 2 * 4096 + 10, 1);  // one id...
  Store<uint64_t>(img.data() + 2 * 4096 + 16, 0);  // ...naming meta page 0
  writeFile(img);
  auto db = DB::Open(path_, 0600);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Is(ErrCorrupt)) << db.error().Message();
}

// Both metas name a page of another kind as the free list: the empty root leaf, or a meta page.
// Either reads as an empty list, and the next commit would release that page while it is in
// use, so a later writer would write over the root bucket.
TEST_F(StoreFile, FreeListOfAnotherKindFailsOpen) {
  { ASSERT_TRUE(DB::Open(path_, 0600)); }
  const auto base = readFile();
  for (pgid named : {pgid(3), pgid(0)}) {
    auto img = base;
    for (size_t page = 0; page < 2; page++) {
      Meta m = Meta::Decode(img.data() + page * 4096 + 16);
      m.freelist = named;
      m.checksum = m.Sum64();
      m.Encode(img.data() + page * 4096 + 16);
    }
    writeFile(img);
    auto db = DB::Open(path_, 0600);
    ASSERT_FALSE(db) << named;
    EXPECT_TRUE(db.error().Is(ErrCorrupt)) << db.error().Message();
    EXPECT_EQ(readFile(), img) << named;
  }
}

TEST_F(StoreFile, SecondWriterTimesOutInTheSameProcess) {
  auto first = DB::Open(path_, 0600);
  ASSERT_TRUE(first);
  Options o;
  o.Timeout = 120ms;
  auto second = DB::Open(path_, 0600, &o);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrTimeout));
  EXPECT_EQ(second.error().Message(), "timeout");
  o.ReadOnly = true;
  auto reader = DB::Open(path_, 0600, &o);
  ASSERT_FALSE(reader);
  EXPECT_TRUE(reader.error().Is(ErrTimeout));
  // The failed attempts left the writer's lock file alone.
  EXPECT_TRUE(fs::exists(path_ + ".lock"));
}

TEST_F(StoreFile, WaitingWriterGetsTheLockWhenTheFirstCloses) {
  auto first = DB::Open(path_, 0600);
  ASSERT_TRUE(first);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE((*first)->Close());
  });
  auto second = DB::Open(path_, 0600);  // no timeout: waits
  closer.join();
  ASSERT_TRUE(second) << second.error().Message();
  // The waiter locked the file the path names, not the removed one: a third handle conflicts.
  Options o;
  o.Timeout = 60ms;
  auto third = DB::Open(path_, 0600, &o);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrTimeout));
}

TEST_F(StoreFile, ReadOnlyHandlesShareTheLock) {
  { ASSERT_TRUE(DB::Open(path_, 0600)); }
  EXPECT_FALSE(fs::exists(path_ + ".lock"));  // a writer removes it at close
  Options o;
  o.ReadOnly = true;
  o.Timeout = 60ms;
  auto a = DB::Open(path_, 0600, &o);
  auto b = DB::Open(path_, 0600, &o);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_TRUE((*a)->IsReadOnly());
  Options w;
  w.Timeout = 60ms;
  auto writer = DB::Open(path_, 0600, &w);
  ASSERT_FALSE(writer);
  EXPECT_TRUE(writer.error().Is(ErrTimeout));
  ASSERT_TRUE((*a)->Close());
  EXPECT_TRUE(fs::exists(path_ + ".lock"));  // read-only handles leave it in place
}

// A FIFO at the lock's name held a read-only open for good, waiting for a writer to open it too.
// The open runs in a child process that an alarm ends if it hangs, so that the test fails
// instead of waiting with it.
TEST_F(StoreFile, ReadOnlyOpenBesideAFIFOAtTheLockName) {
  { ASSERT_TRUE(DB::Open(path_, 0600)); }
  ASSERT_EQ(::mkfifo((path_ + ".lock").c_str(), 0600), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(120);
    Options o;
    o.ReadOnly = true;
    o.Timeout = 60ms;
    auto db = DB::Open(path_, 0600, &o);
    std::string m = db ? "opened" : db.error().Message();
    if (db && !(*db)->Close()) m = "close failed";
    (void)!::write(fds[1], m.data(), m.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(got, "opened");
  EXPECT_TRUE(fs::is_fifo(path_ + ".lock"));  // a read-only handle leaves it in place
}

TEST_F(StoreFile, ReadOnlyOpenOfAMissingFileFails) {
  Options o;
  o.ReadOnly = true;
  auto db = DB::Open(path_, 0600, &o);
  ASSERT_FALSE(db);
}

TEST_F(StoreFile, CloseTwiceAndTextForms) {
  auto db = DB::Open(path_, 0600);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->String(), "DB<\"" + path_ + "\">");
  EXPECT_EQ((*db)->DebugString(), "tarsk.DB{path:\"" + path_ + "\"}");
  EXPECT_EQ((*db)->Info().PageSize, 4096);
  EXPECT_NE((*db)->Info().Data, 0u);
  ASSERT_TRUE((*db)->Close());
  EXPECT_TRUE((*db)->Close());
  EXPECT_EQ((*db)->Path(), "");
}

}  // namespace
}  // namespace tarsk
