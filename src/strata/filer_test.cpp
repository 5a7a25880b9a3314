#include "strata/filer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "strata/errors.h"
#include "strata/inner_filer.h"
#include "strata/mem_filer.h"
#include "strata/os_filer.h"
#include "strata/testing.h"

namespace strata {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

void Write(Filer& f, const Bytes& b, int64_t off) {
  IOResult r = f.WriteAt(b, off);
  ASSERT_TRUE(r.ok()) << r.err->Message();
  ASSERT_EQ(r.n, b.size());
}

// A fresh platform file in a private directory, removed at the end.
class OSFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "strata-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/db";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::unique_ptr<OSFiler> Open() {
    auto f = OpenOSFile(path_);
    EXPECT_TRUE(f.has_value()) << f.error().Message();
    return NewOSFiler(std::move(*f));
  }

  std::string dir_, path_;
};

TEST(Handles, SevenBytesMostSignificantFirst) {
  Bytes b(9, 0xEE);
  HandleToBytes(b, (int64_t{1} << 56) + 5);
  EXPECT_EQ(b, (Bytes{0, 0, 0, 0, 0, 0, 5, 0xEE, 0xEE}));
  EXPECT_EQ(BytesToHandle(Bytes(7, 0xFF)), (int64_t{1} << 56) - 1);
  EXPECT_EQ(HandleToBytes(b, 0x0102030405060708).size(), 9u);
  EXPECT_EQ(BytesToHandle(b), 0x02030405060708);
}

TEST_F(OSFileTest, LearnsTheSizeOnTheFirstWriteAndKeepsItCurrent) {
  auto f = Open();
  Write(*f, Bytes(10, 1), 100);
  EXPECT_EQ(f->Size().value(), 110);
  ASSERT_TRUE(f->Truncate(50).has_value());
  EXPECT_EQ(f->Size().value(), 50);
  ASSERT_TRUE(f->Truncate(200).has_value());
  EXPECT_EQ(f->Size().value(), 200);
  ASSERT_TRUE(f->Sync().has_value());

  // A second filer over the same file learns its size from the file's status.
  auto g = Open();
  EXPECT_EQ(g->Size().value(), 200);
}

// A write of no bytes past the end grows the file to its offset, as a longer one grows it to its
// end: the platform file as the in-memory one, so that what is read there and the size a later
// open learns agree with the size the filer reports.
TEST_F(OSFileTest, AnEmptyWritePastTheEndGrowsTheFile) {
  auto os = Open();
  auto mem = NewMemFiler();
  for (Filer* f : {static_cast<Filer*>(os.get()), static_cast<Filer*>(mem.get())}) {
    SCOPED_TRACE(f->Name());
    Write(*f, Bytes(10, 7), 0);
    Write(*f, Bytes(), 100);
    EXPECT_EQ(f->Size().value(), 100);
    Bytes b(95, 1);
    IOResult r = f->ReadAt(b, 5);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.n, 95u);
    Bytes want(95, 0);
    std::fill_n(want.begin(), 5, 7);
    EXPECT_EQ(b, want);
    // Within the file a write of no bytes changes nothing.
    Write(*f, Bytes(), 40);
    EXPECT_EQ(f->Size().value(), 100);
  }
  EXPECT_EQ(Open()->Size().value(), 100);
}

// The platform file asks the file system for its size every time (nothing cached), so a change
// made through another descriptor shows, and a truncation to the size the file already has
// leaves its bytes alone.
TEST_F(OSFileTest, APlatformFileReadsItsSizeFromTheFileSystem) {
  auto f = OpenOSFile(path_);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  OSFile& file = **f;
  ASSERT_TRUE(file.WriteAt(B("0123456789"), 0).ok());
  EXPECT_EQ(file.Stat().value().size, 10);

  const int other = ::open(path_.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::pwrite(other, "tail", 4, 8000), 4);
  ::close(other);
  EXPECT_EQ(file.Stat().value().size, 8004);

  ASSERT_TRUE(file.Truncate(8004).has_value());
  Bytes b(4);
  ASSERT_TRUE(file.ReadAt(b, 8000).ok());
  EXPECT_EQ(b, B("tail"));
  ASSERT_TRUE(file.Truncate(5).has_value());
  EXPECT_EQ(file.Stat().value().size, 5);
  ASSERT_TRUE(file.Truncate(0).has_value());
  const FileInfo info = file.Stat().value();
  EXPECT_EQ(info.name, path_);
  EXPECT_EQ(info.size, 0);
}

TEST_F(OSFileTest, ReadPastTheEndReturnsTheBytesBeforeItAndEOF) {
  auto f = Open();
  Write(*f, B("hello"), 0);
  Bytes b(8, 0xAA);
  IOResult r = f->ReadAt(b, 2);
  EXPECT_EQ(r.n, 3u);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsEOF(*r.err));
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), B("llo"));
  r = f->ReadAt(b, 5);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(IsEOF(*r.err));
  EXPECT_TRUE(f->ReadAt(std::span(b).first(5), 0).ok());
}

TEST_F(OSFileTest, UpdateDepthGuardsEndUpdateAndClose) {
  auto f = Open();
  const std::string perm = path_ + ":EndUpdate: Operation not permitted";
  auto end = f->EndUpdate();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrPERM));
  EXPECT_EQ(end.error().Message(), perm);

  ASSERT_TRUE(f->BeginUpdate().has_value());
  auto close = f->Close();
  ASSERT_FALSE(close.has_value());
  EXPECT_EQ(close.error().Message(), path_ + ":Close: Operation not permitted");
  Write(*f, B("still open"), 0);  // the refused Close left the file open

  ASSERT_TRUE(f->EndUpdate().has_value());
  EXPECT_EQ(f->EndUpdate().error().Message(), perm);
  // Rollback ends the level as EndUpdate does; at depth 0 it changes nothing.
  ASSERT_TRUE(f->Rollback().has_value());
  ASSERT_TRUE(f->BeginUpdate().has_value());
  ASSERT_TRUE(f->Rollback().has_value());
  EXPECT_EQ(f->EndUpdate().error().Message(), perm);
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_FALSE(f->WriteAt(B("x"), 0).ok());
}

// A platform file that fails its k-th positional write, after writing half of it.
class FailingFile final : public testing::WrappedFile {
 public:
  FailingFile(std::unique_ptr<OSFile> f, int failAt) : WrappedFile(std::move(f)), failAt_(failAt) {}
  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override {
    if (++writes_ != failAt_) return f_->WriteAt(b, off);
    IOResult r = f_->WriteAt(b.first(b.size() / 2), off);
    return {r.n, common::Error("write " + Name() + ": No space left on device")};
  }

 private:
  int failAt_;
  int writes_ = 0;
};

TEST_F(OSFileTest, AFailedWriteLeavesTheSizeOfTheRealFile) {
  auto f = OpenOSFile(path_);
  ASSERT_TRUE(f.has_value());
  OSFiler filer(std::make_unique<FailingFile>(std::move(*f), 2));
  Write(filer, Bytes(100, 1), 0);
  IOResult r = filer.WriteAt(Bytes(100, 2), 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.n, 50u);
  EXPECT_EQ(filer.Size().value(), 1050);  // what the file holds, not the 1100 asked for
  Write(filer, Bytes(10, 3), 0);
  EXPECT_EQ(filer.Size().value(), 1050);
}

// A truncation the platform file refused leaves its length as it was, and so the size the filer
// reports.
TEST_F(OSFileTest, AFailedTruncateLeavesTheSizeOfTheRealFile) {
  auto f = OpenOSFile(path_);
  ASSERT_TRUE(f.has_value());
  OSFiler filer(std::make_unique<testing::FaultyFile>(std::move(*f), 2));
  Write(filer, Bytes(100, 1), 0);
  ASSERT_FALSE(filer.Truncate(10).has_value());
  EXPECT_EQ(filer.Size().value(), 100);
  Bytes b(100);
  ASSERT_TRUE(filer.ReadAt(b, 0).ok());
  EXPECT_EQ(b, Bytes(100, 1));
  ASSERT_TRUE(filer.Truncate(10).has_value());
  EXPECT_EQ(filer.Size().value(), 10);
}

TEST(MemFiler, RollbackEndsTheLevelSoCloseIsAllowed) {
  auto f = NewMemFiler();
  ASSERT_TRUE(f->Rollback().has_value());
  ASSERT_TRUE(f->BeginUpdate().has_value());
  Write(*f, B("kept"), 0);
  ASSERT_TRUE(f->Rollback().has_value());
  EXPECT_EQ(f->Size().value(), 4);  // nothing is undone
  EXPECT_TRUE(f->EndUpdate().error().Is(ErrPERM));
  ASSERT_TRUE(f->Close().has_value());
}

TEST_F(OSFileTest, RefusesANegativeTruncateKeepingTheCachedSize) {
  auto f = Open();
  Write(*f, B("abc"), 0);
  auto r = f->Truncate(-1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrINVAL));
  EXPECT_EQ(r.error().Message(), "Truncate size: -1");
  EXPECT_EQ(f->Size().value(), 3);
}

TEST_F(OSFileTest, AnUnlinkedFileStillTakesWritesAndKnowsItsSize) {
  auto f = Open();
  Write(*f, B("xy"), 10);
  auto g = Open();  // a second layer over the same file, whose size is not yet known
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  IOResult r = g->WriteAt(B("abc"), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(g->Size().value(), 12);
}

TEST_F(OSFileTest, PunchedRangesKeepTheSizeAndTheBytesAround) {
  auto f = Open();
  Write(*f, Bytes(3 * 4096, 7), 0);
  ASSERT_TRUE(f->PunchHole(4096, 4096).has_value());
  EXPECT_EQ(f->Size().value(), 3 * 4096);
  Bytes b(3 * 4096);
  ASSERT_TRUE(f->ReadAt(b, 0).ok());
  EXPECT_EQ(b[4095], 7);
  EXPECT_EQ(b[2 * 4096], 7);
  EXPECT_TRUE(b[4096] == 0 || b[4096] == 7);  // forgotten or kept: both allowed
}

TEST(InnerFiler, ShowsTheOuterFileFromItsOffset) {
  struct Case {
    int64_t outer, inner;
  } sizes[] = {{0, 0}, {10, 0}, {16, 0}, {17, 1}, {4112, 4096}};
  for (auto c : sizes) {
    auto mem = NewMemFiler();
    ASSERT_TRUE(mem->Truncate(c.outer).has_value());
    auto inner = NewInnerFiler(std::move(mem), 16);
    EXPECT_EQ(inner->Size().value(), c.inner) << c.outer;
  }

  auto mem = NewMemFiler();
  MemFiler* outer = mem.get();
  auto inner = NewInnerFiler(std::move(mem), 16);
  Write(*inner, B("abc"), 4);
  Bytes b(3);
  ASSERT_TRUE(outer->ReadAt(b, 20).ok());
  EXPECT_EQ(b, B("abc"));
  ASSERT_TRUE(inner->Truncate(5).has_value());
  EXPECT_EQ(outer->Size().value(), 21);
  EXPECT_EQ(inner->Name(), outer->Name());
  ASSERT_TRUE(inner->BeginUpdate().has_value());
  ASSERT_TRUE(outer->EndUpdate().has_value());  // the depth is the outer's
}

TEST(InnerFiler, RefusesNegativeOffsetsWithoutTouchingTheOuterFile) {
  auto mem = NewMemFiler();
  MemFiler* outer = mem.get();
  auto inner = NewInnerFiler(std::move(mem), 16);
  Bytes b(4);
  IOResult r = inner->ReadAt(b, -1);
  EXPECT_EQ(r.n, 0u);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->Is(ErrINVAL));
  EXPECT_EQ(r.err->Message(), outer->Name() + ":ReadAt invalid off: -1");
  r = inner->WriteAt(b, -16);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(), outer->Name() + ":WriteAt invalid off: -16");
  // Offsets that would pass the largest one once shifted by the inner filer's start.
  r = inner->ReadAt(b, INT64_MAX - 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(), outer->Name() + ":ReadAt invalid off: 9223372036854775799");
  r = inner->WriteAt(b, INT64_MAX - 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->Message(), outer->Name() + ":WriteAt invalid off: 9223372036854775799");
  EXPECT_EQ(outer->Size().value(), 0);
}

TEST(MemFiler, NameAndRefusalsAreItsOwn) {
  auto f = NewMemFiler();
  const std::string name = f->Name();
  EXPECT_EQ(name, common::Sprintf("%#x.memfiler", reinterpret_cast<uintptr_t>(f.get())));
  EXPECT_EQ(name.substr(0, 2), "0x");
  auto end = f->EndUpdate();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrPERM));
  EXPECT_EQ(end.error().Message(), name + ": EndUpdate: Operation not permitted");
  ASSERT_TRUE(f->BeginUpdate().has_value());
  EXPECT_EQ(f->Close().error().Message(), name + ":Close: Operation not permitted");
  Write(*f, B("x"), 0);
  ASSERT_TRUE(f->EndUpdate().has_value());
  ASSERT_TRUE(f->Close().has_value());
  Bytes one(1);
  EXPECT_FALSE(f->ReadAt(one, 0).ok());
  EXPECT_FALSE(f->Close().has_value());
}

TEST(MemFiler, HoldsOnlyWrittenPagesAndReadsHolesAsZero) {
  SparseFile f;
  const int64_t far = int64_t{1} << 40;
  IOResult w = f.WriteAt(B("end"), far);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(f.Size(), far + 3);
  EXPECT_EQ(f.TestOnlyPages(), 1u);
  Bytes b(4, 0xAA);
  ASSERT_TRUE(f.ReadAt(b, 12345).ok());
  EXPECT_EQ(b, Bytes(4, 0));

  // Shrinking drops pages and clears the tail of the last one; growing shows zeros.
  ASSERT_TRUE(f.WriteAt(Bytes(5000, 9), 0).ok());
  ASSERT_TRUE(f.Truncate(10).has_value());
  EXPECT_EQ(f.TestOnlyPages(), 1u);
  ASSERT_TRUE(f.Truncate(8192).has_value());
  Bytes page(8192);
  ASSERT_TRUE(f.ReadAt(page, 0).ok());
  EXPECT_EQ(page[9], 9);
  EXPECT_EQ(std::count(page.begin(), page.end(), 0), 8192 - 10);

  EXPECT_TRUE(f.WriteAt(B("x"), -1).err->Is(ErrINVAL));
  EXPECT_TRUE(f.Truncate(-1).error().Is(ErrINVAL));
}

TEST(MemFiler, StreamsInAndOut) {
  auto f = NewMemFiler();
  std::istringstream in(std::string("0123456789", 10) + std::string(5000, 'z'));
  EXPECT_EQ(f->ReadFrom(in).value(), 5010);
  EXPECT_EQ(f->Size().value(), 5010);
  ASSERT_TRUE(f->Truncate(6000).has_value());
  std::ostringstream out;
  EXPECT_EQ(f->WriteTo(out).value(), 6000);
  EXPECT_EQ(out.str(), "0123456789" + std::string(5000, 'z') + std::string(990, '\0'));
}

// The in-memory file and the platform file give the same answers to the same operations.
TEST_F(OSFileTest, MemFilerBehavesAsTheOSFiler) {
  const uint64_t seed = 42;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto os = Open();
  auto mem = NewMemFiler();
  Filer* both[] = {os.get(), mem.get()};
  for (int step = 0; step < 2000; step++) {
    int64_t off = static_cast<int64_t>(rng() % 20000);
    size_t len = rng() % 9000;
    switch (rng() % 4) {
      case 0: {
        Bytes b(len);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        for (Filer* f : both) Write(*f, b, off);
        break;
      }
      case 1:
        for (Filer* f : both) ASSERT_TRUE(f->Truncate(off).has_value());
        break;
      default: {
        Bytes a(len, 1), b(len, 2);
        IOResult ra = os->ReadAt(a, off), rb = mem->ReadAt(b, off);
        ASSERT_EQ(ra.n, rb.n) << step;
        ASSERT_EQ(ra.ok(), rb.ok()) << step;
        if (!ra.ok()) {
          ASSERT_TRUE(IsEOF(*ra.err) && IsEOF(*rb.err));
        }
        ASSERT_TRUE(std::equal(a.begin(), a.begin() + ra.n, b.begin())) << step;
      }
    }
    ASSERT_EQ(os->Size().value(), mem->Size().value()) << step;
  }
  // The platform file itself agrees with the cached size.
  auto fresh = Open();
  EXPECT_EQ(fresh->Size().value(), mem->Size().value());
}

}  // namespace
}  // namespace strata
