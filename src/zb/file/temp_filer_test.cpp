#include "zb/file/temp_filer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "strata/errors.h"
#include "strata/os_file.h"
#include "strata/os_filer.h"
#include "strata/testing.h"

namespace zb::file {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class TempFilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zb_tempfiler_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<strata::Filer> plain(const std::string& base, int flags = O_RDWR | O_CREAT) {
    auto f = strata::OpenOSFile(dir_ + "/" + base, flags, 0600);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? strata::NewOSFiler(std::move(*f)) : nullptr;
  }

  Bytes onDisk(const std::string& base) const {
    std::ifstream in(dir_ + "/" + base, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

// Runs the same seeded mix of writes (inside, at and past the end), reads (some past the end) and
// truncations on the layer and on a plain file layer, and checks that every answer agrees; the
// limits cover spilling at the first write, somewhere in the middle and never.
TEST_F(TempFilerTest, AnswersAsThePlainFileLayerAcrossTheSpill) {
  struct Case {
    int64_t limit;
    bool spills;
  };
  const Case cases[] = {{0, true}, {1, true}, {3000, true}, {1 << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::string name = "t" + std::to_string(c.limit);
    auto ref = plain("ref" + std::to_string(c.limit));
    tempFiler t(plain(name), c.limit);
    std::mt19937_64 rng(42);
    bool passed = false;  // a write's end or a new size went past the limit
    for (int step = 0; step < 600; step++) {
      const int64_t size = *ref->Size();
      ASSERT_EQ(*t.Size(), size);
      const int op = int(rng() % 10);
      if (op < 5) {
        Bytes b(rng() % 300);
        for (auto& x : b) x = uint8_t(rng());
        // Mostly near the end, where the allocator writes; sometimes with a gap past it.
        int64_t off = size > 0 ? int64_t(rng() % uint64_t(size + 400)) : int64_t(rng() % 50);
        passed = passed || off + int64_t(b.size()) > c.limit;
        auto want = ref->WriteAt(b, off);
        auto got = t.WriteAt(b, off);
        ASSERT_TRUE(want.ok() && got.ok());
        ASSERT_EQ(got.n, want.n);
      } else if (op < 9) {
        Bytes want(rng() % 400), got(want.size());
        int64_t off = int64_t(rng() % uint64_t(size + 100));
        auto rw = ref->ReadAt(want, off);
        auto rg = t.ReadAt(got, off);
        ASSERT_EQ(rg.n, rw.n) << "read " << got.size() << " at " << off << " of " << size;
        ASSERT_EQ(rg.ok(), rw.ok());
        if (!rw.ok()) {
          EXPECT_TRUE(strata::IsEOF(*rg.err)) << rg.err->Message();
        }
        want.resize(rw.n);
        got.resize(rg.n);
        ASSERT_EQ(got, want);
      } else {
        int64_t to = int64_t(rng() % uint64_t(size + 200));
        passed = passed || to > c.limit;
        ASSERT_TRUE(ref->Truncate(to));
        ASSERT_TRUE(t.Truncate(to));
      }
      // The content moves to the file exactly when it would pass the limit; nothing reaches the
      // file before.
      ASSERT_EQ(t.spilled(), passed);
      if (!passed) {
        ASSERT_EQ(fs::file_size(dir_ + "/" + name), 0u);
      }
    }
    EXPECT_EQ(passed, c.spills);
    // Sync puts everything in the file, spilled or not.
    ASSERT_TRUE(t.Sync());
    EXPECT_TRUE(t.spilled());
    EXPECT_EQ(onDisk(name), onDisk("ref" + std::to_string(c.limit)));
    EXPECT_TRUE(t.Close());
    EXPECT_TRUE(ref->Close());
  }
}

// A negative offset or size, which the file refuses, is refused in memory too, in the same words,
// and changes nothing.
TEST_F(TempFilerTest, NegativeOffsetsAndSizesAreRefusedAsTheFileRefusesThem) {
  auto ref = plain("ref");
  tempFiler t(plain("neg"), 1 << 20);
  const Bytes first{1, 2, 3};
  ASSERT_TRUE(ref->WriteAt(first, 0).ok());
  ASSERT_TRUE(t.WriteAt(first, 0).ok());
  // The plain layer's words, naming this layer's file.
  auto named = [&](std::string m) {
    const std::string from = dir_ + "/ref", to = dir_ + "/neg";
    if (auto at = m.find(from); at != std::string::npos) m.replace(at, from.size(), to);
    return m;
  };
  auto refused = ref->Truncate(-1);
  ASSERT_FALSE(refused.has_value());
  auto truncated = t.Truncate(-1);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().Message(), named(refused.error().Message()));
  Bytes b(2);
  auto rr = ref->ReadAt(b, -1);
  auto rt = t.ReadAt(b, -1);
  ASSERT_FALSE(rr.ok() || rt.ok());
  EXPECT_EQ(rt.err->Message(), named(rr.err->Message()));
  auto wr = ref->WriteAt(first, -1);
  auto wt = t.WriteAt(first, -1);
  ASSERT_FALSE(wr.ok() || wt.ok());
  EXPECT_EQ(wt.err->Message(), named(wr.err->Message()));
  EXPECT_FALSE(t.spilled());
  EXPECT_EQ(*t.Size(), 3);
  Bytes back(3);
  ASSERT_TRUE(t.ReadAt(back, 0).ok());
  EXPECT_EQ(back, first);
}

// A file that refuses writes: the write that would spill fails with the file's error, and the
// layer goes on answering from memory with everything it held.
TEST_F(TempFilerTest, FailedSpillKeepsTheContentInMemory) {
  ASSERT_TRUE(plain("ro"));  // made empty, then opened read-only
  tempFiler t(plain("ro", O_RDONLY), 16);
  const Bytes first{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(t.WriteAt(first, 0).ok());

  const Bytes more(10, 0xee);
  auto w = t.WriteAt(more, 10);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(w.err->Message().starts_with("write " + dir_ + "/ro: ")) << w.err->Message();
  EXPECT_FALSE(t.spilled());

  EXPECT_EQ(*t.Size(), 10);
  Bytes back(10);
  auto r = t.ReadAt(back, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(back, first);
  // Growing past the limit by Truncate, and Sync, meet the same refusal.
  EXPECT_FALSE(t.Truncate(100));
  EXPECT_FALSE(t.Sync());
  EXPECT_EQ(*t.Size(), 10);
  // Within the limit the layer still works.
  ASSERT_TRUE(t.WriteAt(Bytes{42}, 15).ok());
  EXPECT_EQ(*t.Size(), 16);
  EXPECT_TRUE(onDisk("ro").empty());
}

// A spill that fails after its bytes reached the file (a write that reports a failure it did not
// fully have) leaves them there; a later, shorter content is spilled without that tail.
TEST_F(TempFilerTest, SpillAfterAFailedOneLeavesNoOldTail) {
  struct failsOnce final : strata::testing::WrappedFile {
    using WrappedFile::WrappedFile;
    strata::IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override {
      auto r = f_->WriteAt(b, off);
      if (failed_++ == 0) return {r.n, common::Error("injected write failure")};
      return r;
    }
    int failed_ = 0;
  };
  auto f = strata::OpenOSFile(dir_ + "/tail", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f) << f.error().Message();
  tempFiler t(strata::NewOSFiler(std::make_unique<failsOnce>(std::move(*f))), 16);
  const Bytes first{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(t.WriteAt(first, 0).ok());
  ASSERT_FALSE(t.WriteAt(Bytes(10, 0xee), 10).ok());
  EXPECT_FALSE(t.spilled());
  EXPECT_EQ(onDisk("tail"), first);

  ASSERT_TRUE(t.Truncate(4));
  ASSERT_TRUE(t.Sync());
  EXPECT_TRUE(t.spilled());
  EXPECT_EQ(*t.Size(), 4);
  EXPECT_EQ(onDisk("tail"), (Bytes{1, 2, 3, 4}));
}

// Under the layer, a lazily made file: no call before the spill makes it (the update depth is
// counted meanwhile and handed over), a spill whose make fails keeps the content in memory with
// the maker's error, and the next spill makes the file and writes it all.
TEST_F(TempFilerTest, LazyFileIsMadeByTheSpillOnly) {
  int makes = 0;
  auto lazy = std::make_unique<lazyFiler>([&]() -> common::Result<std::unique_ptr<strata::Filer>> {
    if (++makes == 1) return common::Fail("make: no room");
    return plain("lazy", O_RDWR | O_CREAT | O_EXCL);
  });
  lazyFiler* below = lazy.get();
  tempFiler t(std::move(lazy), 16);
  ASSERT_TRUE(t.BeginUpdate());
  const Bytes first{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(t.WriteAt(first, 0).ok());
  ASSERT_TRUE(t.Truncate(12));
  ASSERT_TRUE(t.PunchHole(0, 4));
  Bytes back(12);
  ASSERT_TRUE(t.ReadAt(back, 0).ok());
  ASSERT_TRUE(t.BeginUpdate());
  ASSERT_TRUE(t.EndUpdate());
  EXPECT_EQ(makes, 0);
  EXPECT_FALSE(below->made());
  EXPECT_EQ(t.Name(), "");
  EXPECT_FALSE(fs::exists(dir_ + "/lazy"));

  const Bytes more(10, 0xee);
  auto w = t.WriteAt(more, 10);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err->Message(), "make: no room");
  EXPECT_EQ(makes, 1);
  EXPECT_FALSE(t.spilled());
  EXPECT_EQ(*t.Size(), 12);

  ASSERT_TRUE(t.WriteAt(more, 10).ok());
  EXPECT_EQ(makes, 2);
  EXPECT_TRUE(t.spilled());
  EXPECT_EQ(t.Name(), dir_ + "/lazy");
  Bytes want = first;
  want.resize(10);
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(onDisk("lazy"), want);
  // The level opened before the file existed still holds Close off, in the file's words.
  auto refused = t.Close();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), dir_ + "/lazy:Close: Operation not permitted");
  ASSERT_TRUE(t.EndUpdate());
  EXPECT_TRUE(t.Close());
  EXPECT_EQ(makes, 2);
}

// A lazy layer that never needed its file closes without making one.
TEST_F(TempFilerTest, LazyFileNeverNeededIsNeverMade) {
  int makes = 0;
  tempFiler t(std::make_unique<lazyFiler>([&]() -> common::Result<std::unique_ptr<strata::Filer>> {
                makes++;
                return plain("never");
              }),
              kTempMemory);
  ASSERT_TRUE(t.BeginUpdate());
  ASSERT_TRUE(t.WriteAt(Bytes(100, 7), 0).ok());
  ASSERT_TRUE(t.Rollback());
  EXPECT_TRUE(t.Close());
  EXPECT_EQ(makes, 0);
  EXPECT_TRUE(fs::is_empty(dir_));
}

// A Close that the file would refuse, with an update still open, is refused by the file, made for
// it, in the file's words.
TEST_F(TempFilerTest, LazyFileRefusesACloseWithAnOpenUpdate) {
  int makes = 0;
  lazyFiler lazy([&]() -> common::Result<std::unique_ptr<strata::Filer>> {
    makes++;
    return plain("open");
  });
  ASSERT_TRUE(lazy.BeginUpdate());
  auto closed = lazy.Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_NE(closed.error().Message().find(dir_ + "/open"), std::string::npos)
      << closed.error().Message();
  EXPECT_EQ(makes, 1);
}

}  // namespace
}  // namespace zb::file
