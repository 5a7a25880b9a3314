// Commits under power cuts and I/O failures, over many commits of nested buckets and large
// values, with readers held across them. Every commit's writes are recorded; their prefixes (cut
// after each write and at a few pages inside writes) laid over the file as it stood before the
// commit must open to the old or the new state, audit clean and take a further commit. No write
// may touch a page of the state before the commit or of an open reader's snapshot. Some commits
// get a failing (or half-done) write or flush; one frees enough pages that the free list spans
// two pages.
// TARSK_SEED=<n> replays a run; the seed is printed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "common/format.h"
#include "tarsk/test_store.h"

namespace tarsk {
namespace {

// A store's content: "path/key" -> value, with a bucket as "path/name" -> kBucket.
using Dump = std::map<std::string, std::string>;
const std::string kBucket("\0bucket", 7);

void dumpBucket(Bucket* b, const std::string& path, Dump& out) {
  auto c = b->Cursor();
  for (Entry e = c.First(); e; e = c.Next()) {
    std::string k = path + "/" + std::string(AsText(e.key));
    if (e.isBucket) {
      out[k] = kBucket;
      if (Bucket* child = b->NestedBucket(e.key)) dumpBucket(child, k, out);
    } else {
      out[k] = std::string(AsText(e.value));
    }
  }
}

Dump dump(Tx& tx) {
  Dump out;
  (void)tx.ForEach([&](ByteView name, Bucket* b) {
    std::string k(AsText(name));
    out[k] = kBucket;
    if (b != nullptr) dumpBucket(b, k, out);
    return common::Ok();
  });
  return out;
}

// Pages the snapshot uses (tree pages with their overflow, the free-list page), metas excluded.
std::set<pgid> usedPages(Tx& tx) {
  std::set<pgid> used;
  for (int64_t id = 2; id < tx.Size() / 4096;) {
    auto info = tx.Page(id);
    if (!info || !*info) break;
    if ((*info)->Type == "free") {
      id++;
      continue;
    }
    for (int64_t i = 0; i <= (*info)->OverflowCount; i++) used.insert(pgid(id + i));
    id += (*info)->OverflowCount + 1;
  }
  return used;
}

struct Write {
  std::vector<uint8_t> bytes;
  uint64_t offset;
};

struct Reader {
  std::unique_ptr<Tx> tx;
  Dump want;
  std::set<pgid> used;
};

class DurabilityTest : public testing::TempStore {
 protected:
  void SetUp() override {
    TempStore::SetUp();
    seed_ = testSeed("durability");
    rng_.seed(seed_);
    crashPath_ = (dir_ / "crash.db").string();
  }
  void TearDown() override {
    readers_.clear();
    db_.reset();
    if (fd_ >= 0) ::close(fd_);
    TempStore::TearDown();
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return int(pick(100)) < percent; }

  // Opens the store with every write recorded and applied, and the failAt_-th I/O failed (a
  // failing write lands half its bytes or none).
  void openStore() {
    readers_.clear();
    open();
    ASSERT_EQ(db_->Info().PageSize, 4096);
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
    db_->TestOnlySetWriteAt([this](ByteView b, uint64_t off) -> common::Result<size_t> {
      size_t len = b.size();
      if (off < 2 * 4096) metaAttempted_ = true;
      bool fail = ++ops_ == failAt_;
      if (fail) len = chance(50) ? len / 2 : 0;
      if (len > 0) {
        EXPECT_EQ(::pwrite(fd_, b.data(), len, off_t(off)), ssize_t(len));
        // Kept page by page: a cut inside a long write leaves some of its pages.
        for (size_t at = 0; at < len; at += 4096) {
          size_t n = std::min<size_t>(4096, len - at);
          writes_.push_back({{b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + n)}, off + at});
        }
        ends_.push_back(writes_.size());
      }
      if (fail) return common::Fail(io_);
      return b.size();
    });
    db_->TestOnlySetSync([this]() -> common::Status {
      if (++ops_ == failAt_) return common::Fail(io_);
      return common::Ok();
    });
  }

  Dump current() {
    auto tx = begin(false);
    return tx ? dump(*tx) : Dump{{"", "no tx"}};
  }

  std::string value() {
    size_t n = chance(60) ? pick(60) : chance(70) ? 60 + pick(1500) : 4000 + pick(14000);
    std::string v(n, 0);
    for (char& c : v) c = char('a' + pick(26));
    return v;
  }

  // A random change: puts (some overflowing), deletes, nested buckets made and dropped, and now
  // and then a run of puts or deletes large enough to split or merge nodes.
  common::Status change(Tx& tx) {
    for (const char* top : {"t0", "t1"}) TRY(tx.CreateBucketIfNotExists(top));
    std::vector<Bucket*> all;
    std::function<void(Bucket*, int)> collect = [&](Bucket* b, int depth) {
      all.push_back(b);
      if (depth == 3) return;
      auto c = b->Cursor();
      for (Entry e = c.First(); e; e = c.Next()) {
        if (e.isBucket) collect(b->NestedBucket(e.key), depth + 1);
      }
    };
    // Once per run a bucket of some 700 pages comes and then goes, so that the free list
    // outgrows one page.
    if (bulk_ == 1) {
      Bucket* b = TRY(tx.CreateBucketIfNotExists("t2"));
      for (int j = 0; j < 700; j++)
        TRY(b->Put(common::Sprintf("k%03d", j), std::string(3000, 'v')));
    } else if (bulk_ == 2 && tx.Bucket("t2") != nullptr) {
      TRY(tx.DeleteBucket("t2"));
    }
    collect(tx.Bucket("t0"), 1);
    collect(tx.Bucket("t1"), 1);
    int n = 1 + int(pick(25));
    for (int i = 0; i < n; i++) {
      Bucket* b = all[pick(all.size())];
      std::string key = common::Sprintf("k%03d", pick(300));
      size_t op = pick(100);
      if (op < 55) {
        if (b->NestedBucket(key) == nullptr) TRY(b->Put(key, value()));
      } else if (op < 80) {
        if (b->NestedBucket(key) == nullptr) TRY(b->Delete(key));
      } else if (op < 88) {
        std::string name = common::Sprintf("b%d", pick(3));
        if (!b->Get(name) && b->NestedBucket(name) == nullptr && all.size() < 40) {
          Bucket* child = TRY(b->CreateBucket(name));
          TRY(child->Put("seed", value()));
        }
      } else if (op < 92) {
        std::string name = common::Sprintf("b%d", pick(3));
        if (b->NestedBucket(name) != nullptr) return b->DeleteBucket(name);  // others are stale
      } else if (op < 96) {
        for (int j = 0; j < 120; j++) {
          std::string k = common::Sprintf("k%03d", pick(300));
          if (b->NestedBucket(k) == nullptr) TRY(b->Put(k, std::string(20 + pick(200), 'r')));
        }
      } else {
        for (int j = 0; j < 300; j++) {
          std::string k = common::Sprintf("k%03d", j);
          if (b->NestedBucket(k) == nullptr) TRY(b->Delete(k));
        }
      }
    }
    return common::Ok();
  }

  // Lays the first n writes (the last one torn to 40 bytes when torn) over base, padded to size,
  // opens it, and checks it holds old or new (new only when newAllowed) and audits clean; then,
  // if thenCommit, that a commit on it passes the audit.
  void replay(const std::vector<uint8_t>& base, size_t n, bool torn, uint64_t size, const Dump& old,
              const Dump& now, bool newAllowed, bool thenCommit, const std::string& step) {
    auto img = base;
    if (img.size() < size) img.resize(size);
    for (size_t i = 0; i < n; i++) {
      const Write& w = writes_[i];
      size_t len = torn && i + 1 == n ? std::min<size_t>(40, w.bytes.size()) : w.bytes.size();
      if (img.size() < w.offset + len) img.resize(w.offset + len);
      std::copy_n(w.bytes.begin(), len, img.begin() + ptrdiff_t(w.offset));
    }
    {
      std::ofstream out(crashPath_, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    }
    std::string at = common::Sprintf("%s, crash after %d of %d writes%s (seed %d)", step, n,
                                     writes_.size(), torn ? " torn" : "", seed_);
    // Images that take no commit are opened read-only: nothing lengthens them first.
    Options o;
    o.ReadOnly = !thenCommit;
    auto db = DB::Open(crashPath_, 0600, &o);
    ASSERT_TRUE(db) << at << ": " << db.error().Message();
    {
      auto tx = (*db)->Begin(false);
      ASSERT_TRUE(tx) << at;
      Dump got = dump(**tx);
      bool isNew = got == now && newAllowed;
      EXPECT_TRUE(got == old || isNew) << at << ": neither state";
      for (const auto& e : (*tx)->TestOnlyCheck()) ADD_FAILURE() << at << ": " << e.Message();
    }
    if (!thenCommit) return;
    // The free list read from the image must not hand out a live page.
    (*db)->StrictMode = true;
    auto st = (*db)->Update([&](Tx& tx) -> common::Status {
      auto b = TRY(tx.CreateBucketIfNotExists("after"));
      return b->Put("x", std::string(9000, 'x'));
    });
    EXPECT_TRUE(st) << at << ": " << st.error().Message();
  }

  // Where a power cut falls: before the commit, after each write, and inside a few writes.
  std::set<size_t> cuts() {
    std::set<size_t> at(ends_.begin(), ends_.end());
    at.insert(0);
    for (int i = 0; i < 3 && !writes_.empty(); i++) at.insert(pick(writes_.size()));
    return at;
  }

  void commitOnce(int step) {
    std::string name = common::Sprintf("commit %d", step);
    Dump old = current();
    std::set<pgid> oldUsed;
    {
      auto tx = begin(false);
      oldUsed = usedPages(*tx);
    }
    auto base = readFile();
    writes_.clear();
    ends_.clear();
    metaAttempted_ = false;
    ops_ = 0;
    failAt_ = chance(25) ? 1 + int(pick(12)) : -1;

    auto tx = begin(true);
    ASSERT_TRUE(tx);
    if (auto st = change(*tx); !st) FAIL() << name << ": " << st.error().Message();
    Dump now = dump(*tx);
    auto st = tx->Commit();
    tx.reset();
    bool metaWritten = metaAttempted_;
    for (const Write& w : writes_) {
      pgid first = w.offset / 4096, last = (w.offset + w.bytes.size() - 1) / 4096;
      for (pgid p = first; p <= last; p++) {
        EXPECT_FALSE(oldUsed.contains(p)) << name << " wrote page " << p << " of the state before";
        for (const Reader& r : readers_) {
          EXPECT_FALSE(r.used.contains(p)) << name << " wrote page " << p << " of a reader";
        }
      }
    }
    for (const Reader& r : readers_) {
      EXPECT_TRUE(dump(*r.tx) == r.want) << name << ": a reader's snapshot changed";
    }
    uint64_t size = readFile().size();

    if (st) {
      ASSERT_TRUE(current() == now) << name;
      ASSERT_FALSE(writes_.empty());
      size_t commitAt = pick(writes_.size());
      for (size_t n : cuts()) {
        replay(base, n, false, n % 2 == 1 ? size : base.size(), old, now, n == writes_.size(),
               n == commitAt || n == writes_.size(), name);
      }
      replay(base, writes_.size(), true, size, old, now, false, true, name);
    } else {
      ASSERT_TRUE(st.error().Is(io_)) << name << ": " << st.error().Message();
      for (size_t n : cuts()) {
        replay(base, n, false, size, old, now, metaWritten, n == writes_.size(), name);
      }
      if (metaWritten) {
        auto w = db_->Begin(true);
        ASSERT_FALSE(w) << name;
        ASSERT_TRUE(w.error().Is(ErrFailed)) << name << ": " << w.error().Message();
        failAt_ = -1;
        openStore();
        Dump got = current();
        ASSERT_TRUE(got == old || got == now) << name << ": neither state after reopening";
      } else {
        ASSERT_TRUE(current() == old) << name << ": a failed commit changed the store";
      }
    }
    failAt_ = -1;
    expectConsistent();
  }

  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  std::string crashPath_;
  int fd_ = -1;
  std::vector<Write> writes_;  // each write's pages, in order
  std::vector<size_t> ends_;   // how many pages had been written at the end of each write
  int ops_ = 0;
  bool metaAttempted_ = false;
  int failAt_ = -1;
  common::Error io_ = common::Error::Named("injected I/O error");
  std::vector<Reader> readers_;
  int bulk_ = 0;  // 1: fill bucket t2, 2: drop it
};

TEST_F(DurabilityTest, PowerCutsAndFailuresAcrossCommitsKeepOneStateAndReadersPages) {
  openStore();
  for (int i = 0; i < 30 && !HasFailure(); i++) {
    // Readers come and go: each holds the snapshot of the state it began on.
    if (!readers_.empty() && chance(35))
      readers_.erase(readers_.begin() + ptrdiff_t(pick(readers_.size())));
    if (readers_.size() < 3 && chance(40)) {
      Reader r;
      r.tx = begin(false);
      r.want = dump(*r.tx);
      r.used = usedPages(*r.tx);
      readers_.push_back(std::move(r));
    }
    bulk_ = i == 20 ? 1 : i >= 22 ? 2 : 0;
    commitOnce(i);
  }
}

}  // namespace
}  // namespace tarsk
