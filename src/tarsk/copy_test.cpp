#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "common/format.h"
#include "tarsk/db.h"
#include "tarsk/test_store.h"
#include "tarsk/tx.h"

namespace tarsk {
namespace {

class CopyTest : public testing::TempStore {
 protected:
  // Every key of every bucket, nested ones included, by its path of bucket names.
  static std::map<std::string, std::string> dump(Tx& tx) {
    std::map<std::string, std::string> out;
    std::function<void(Bucket*, const std::string&)> walk = [&](Bucket* b, const std::string& at) {
      EXPECT_TRUE(b->ForEach([&](ByteView k, std::optional<ByteView> v) -> common::Status {
        std::string path = at + "/" + std::string(AsText(k));
        if (v) {
          out[path] = std::string(AsText(*v));
        } else {
          out[path] = "<bucket>";
          walk(b->NestedBucket(k), path);
        }
        return common::Ok();
      }));
    };
    EXPECT_TRUE(tx.ForEach([&](ByteView name, Bucket* b) -> common::Status {
      std::string path = std::string(AsText(name));
      out[path] = "<bucket>";
      walk(b, path);
      return common::Ok();
    }));
    return out;
  }

  static std::vector<uint8_t> writeTo(Tx& tx) {
    std::vector<uint8_t> image;
    auto n = tx.WriteTo([&](ByteView b) -> common::Status {
      image.insert(image.end(), b.begin(), b.end());
      return common::Ok();
    });
    EXPECT_TRUE(n) << n.error().Message();
    EXPECT_EQ(n.value_or(-1), int64_t(image.size()));
    return image;
  }
};

TEST_F(CopyTest, NewStoreCopiesFourPagesWithRewrittenMetas) {
  open();
  auto tx = begin(false);
  std::vector<uint8_t> image = writeTo(*tx);
  const size_t P = 4096;
  ASSERT_EQ(image.size(), 4 * P);
  for (pgid id : {0, 1}) {
    PageHeader h = PageHeader::Decode(image.data() + id * P);
    EXPECT_EQ(h.id, id);
    EXPECT_EQ(h.flags, kMetaPageFlag);
    Meta m = Meta::Decode(image.data() + id * P + kPageHeaderSize);
    EXPECT_TRUE(m.Validate());
    EXPECT_NE(m.checksum, 0u);
    EXPECT_EQ(m.txid, uint64_t(tx->ID()) - id);
  }
  // The file's own pages follow unchanged.
  std::vector<uint8_t> file = readFile();
  EXPECT_TRUE(std::equal(image.begin() + 2 * P, image.end(), file.begin() + 2 * P));

  std::string dest = (dir_ / "copy.db").string();
  ASSERT_TRUE(tx->CopyFile(dest, 0600));
  uint64_t txid = uint64_t(tx->ID());
  ASSERT_TRUE(tx->Rollback());
  path_ = dest;
  open();
  EXPECT_EQ(db_->TestOnlyMeta()->txid, txid);
  EXPECT_EQ(PageHeader::Decode(readFile().data()).id, 0u);  // current meta on page 0
}

// A snapshot at transaction 0 (a new store whose meta page 1 is damaged) has no older id for
// the copy's page 1: both copy pages name transaction 0, page 0 current, and the copy takes
// writers. Page 1 one id "below" 0 would wrap to the largest id, outrank page 0, and leave a
// copy whose next commit cannot advance its txid.
TEST_F(CopyTest, SnapshotOfTransactionZeroCopiesToAWritableStore) {
  open();
  db_.reset();
  auto img = readFile();
  img[4096 + kPageHeaderSize] ^= 0xFF;  // meta 1's magic
  writeFile(img);
  open();
  auto tx = begin(false);
  ASSERT_EQ(tx->ID(), 0);
  std::string dest = (dir_ / "copy.db").string();
  ASSERT_TRUE(tx->CopyFile(dest, 0600));
  ASSERT_TRUE(tx->Rollback());
  path_ = dest;
  open();
  EXPECT_EQ(db_->TestOnlyMeta()->txid, 0u);
  auto st = db_->Update([](Tx& t) -> common::Status {
    auto b = TRY(t.CreateBucket("a"));
    return b->Put("k", "v");
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(db_->TestOnlyMeta()->txid, 1u);
  expectConsistent();
}

// (a) A writer commits without pause; (b) copies are taken from read transactions meanwhile;
// (c) each copy opens, holds exactly what its transaction saw, and passes the check.
TEST_F(CopyTest, HotCopyWhileWriterCommitsEqualsItsSnapshot) {
  open().NoSync = true;
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 300 && !HasFailure(); i++) {
      auto st = db_->Update([&](Tx& tx) -> common::Status {
        Bucket* b = TRY(tx.CreateBucketIfNotExists("b" + std::to_string(i % 3)));
        for (int k = 0; k < 20; k++) {
          std::string key = std::to_string((i * 37 + k * 11) % 500);
          TRY(b->Put(key, std::string(size_t(50 + (i + k) % 300), char('a' + i % 26))));
        }
        TRY(b->Delete(std::to_string(i % 500)));
        if (i % 50 == 0) {
          Bucket* n = TRY(TRY(tx.CreateBucketIfNotExists("n"))->CreateBucketIfNotExists("nested"));
          TRY(n->Put(std::to_string(i), std::string(5000, 'n')));  // an overflow page
        }
        return common::Ok();
      });
      EXPECT_TRUE(st) << st.error().Message();
    }
    done = true;
  });

  struct Taken {
    std::string path;
    int64_t txid;
    std::map<std::string, std::string> contents;
  };
  std::vector<Taken> copies;
  for (int c = 0; (!done || copies.empty()) && c < 40; c++) {
    auto tx = begin(false);
    Taken t{(dir_ / ("copy" + std::to_string(c) + ".db")).string(), tx->ID(), dump(*tx)};
    ASSERT_TRUE(tx->CopyFile(t.path, 0600));
    copies.push_back(std::move(t));
  }
  writer.join();
  ASSERT_TRUE(db_->Close());

  for (const Taken& t : copies) {
    path_ = t.path;
    open();
    EXPECT_EQ(db_->TestOnlyMeta()->txid, uint64_t(t.txid));
    auto tx = begin(false);
    EXPECT_EQ(dump(*tx), t.contents) << t.path;
    auto problems = tx->Check();
    while (auto e = problems->Take()) ADD_FAILURE() << t.path << ": " << e->Message();
  }
}

// WriteFlag is for flags such as O_DIRECT, which reads only into memory aligned to the device's
// blocks: the copy through such a handle is the same image as through a plain one.
TEST_F(CopyTest, DirectReadsCopyTheSameImage) {
  open();
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    for (int i = 0; i < 3000; i++) TRY(b->Put(common::Sprintf("k%05d", i), std::string(400, 'v')));
    return common::Ok();
  }));
  int probe = ::open(path_.c_str(), O_RDONLY | O_DIRECT);
  if (probe < 0) GTEST_SKIP() << "the file system refuses O_DIRECT";
  ::close(probe);
  auto tx = begin(false);
  ASSERT_GT(tx->Size(), 1 << 20);  // more than one read's worth
  std::vector<uint8_t> plain = writeTo(*tx);
  tx->WriteFlag = O_DIRECT;
  EXPECT_EQ(writeTo(*tx), plain);
}

TEST_F(CopyTest, SinkFailureNamesTheStep) {
  open();
  auto tx = begin(false);
  for (auto [failAt, want] : {std::pair{0, "meta 0 copy: disk full"},
                              std::pair{1, "meta 1 copy: disk full"}, std::pair{2, "disk full"}}) {
    int writes = 0;
    auto n = tx->WriteTo([&](ByteView) -> common::Status {
      if (writes++ == failAt) return common::Fail("disk full");
      return common::Ok();
    });
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), want);
  }
}

TEST_F(CopyTest, ErrorsOfAnEndedTransactionAndABadDestination) {
  open();
  auto tx = begin(false);
  EXPECT_FALSE(tx->CopyFile((dir_ / "missing" / "copy.db").string(), 0600));
  ASSERT_TRUE(tx->Rollback());
  auto st = tx->Copy([](ByteView) { return common::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTxClosed));
}

// A destination that exists is cut to the copy: no bytes of what it held stay behind it.
TEST_F(CopyTest, CopyFileReplacesALongerFile) {
  open();
  std::string dest = (dir_ / "copy.db").string();
  {
    std::ofstream old(dest, std::ios::binary);
    old << std::string(100000, 'o');
  }
  auto tx = begin(false);
  ASSERT_TRUE(tx->CopyFile(dest, 0600));
  EXPECT_EQ(std::filesystem::file_size(dest), uint64_t(tx->Size()));
}

// A destination naming the store's own file, by its path or through a link, must not empty it.
TEST_F(CopyTest, CopyOntoTheStoreItselfIsRefusedAndLeavesItWhole) {
  open();
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    Bucket* b = TRY(tx.CreateBucket("b"));
    return b->Put("k", "v");
  }));
  std::filesystem::create_hard_link(path_, dir_ / "hard.db");
  std::filesystem::create_symlink(path_, dir_ / "soft.db");
  const std::vector<uint8_t> before = readFile();
  for (std::string dest : {path_, (dir_ / "hard.db").string(), (dir_ / "soft.db").string()}) {
    SCOPED_TRACE(dest);
    auto tx = begin(false);
    auto st = tx->CopyFile(dest, 0600);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "copy onto the store's own file");
    EXPECT_EQ(testing::Str(tx->Bucket("b")->Get("k")), "v");
    ASSERT_TRUE(tx->Rollback());
    EXPECT_EQ(readFile(), before);
  }
}

// A write transaction copies the state it began from, not its uncommitted changes.
TEST_F(CopyTest, WriteTransactionCopiesCommittedState) {
  open();
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    Bucket* b = TRY(tx.CreateBucket("b"));
    return b->Put("k", "committed");
  }));
  const txid committed = db_->TestOnlyMeta()->txid;
  auto tx = begin(true);
  ASSERT_TRUE(tx->Bucket("b")->Put("k", "uncommitted"));
  std::string dest = (dir_ / "copy.db").string();
  ASSERT_TRUE(tx->CopyFile(dest, 0600));
  ASSERT_TRUE(tx->Rollback());
  path_ = dest;
  open();
  EXPECT_EQ(db_->TestOnlyMeta()->txid, committed);  // not the writer's own id
  auto rtx = begin(false);
  EXPECT_EQ(testing::Str(rtx->Bucket("b")->Get("k")), "committed");
  auto problems = rtx->Check();
  while (auto e = problems->Take()) ADD_FAILURE() << e->Message();
}

}  // namespace
}  // namespace tarsk
