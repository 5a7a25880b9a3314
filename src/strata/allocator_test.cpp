#include "strata/allocator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/format.h"
#include "compak/compak.h"
#include "strata/errors.h"
#include "strata/ilseq.h"
#include "strata/mem_filer.h"
#include "strata/os_filer.h"
#include "strata/rollback_filer.h"
#include "strata/testing.h"

namespace strata {
namespace {

using common::Bytes;

// The outcome of an operation without its value.
template <typename T>
common::Status Drop(const common::Result<T>& r) {
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

Bytes Pattern(size_t n, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// An allocator over an in-memory file, with raw access to the file's bytes for checking and
// damaging the layout.
struct Rig {
  Rig() { Open(); }
  void Open() {
    a_.reset();
    auto a = NewAllocator(&f_, &opts_);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    a_ = std::move(*a);
  }
  int64_t A(const Bytes& b) {
    auto h = a_->Alloc(b);
    EXPECT_TRUE(h.has_value()) << h.error().Message();
    return h.value_or(0);
  }
  Bytes G(int64_t h) {
    common::Buffer buf;
    auto got = a_->Get(buf, h);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    if (!got) return {};
    return Bytes(got->begin(), got->end());
  }
  void F(int64_t h) {
    auto r = a_->Free(h);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  void R(int64_t h, const Bytes& b) {
    auto r = a_->Realloc(h, b);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  Bytes Raw(int64_t off, int64_t n) {
    Bytes b(n);
    IOResult r = f_.ReadAt(b, off);
    EXPECT_TRUE(r.ok()) << off;
    return b;
  }
  void Poke(int64_t off, const Bytes& b) { ASSERT_TRUE(f_.WriteAt(b, off).ok()); }
  int64_t Size() { return f_.Size().value(); }
  int64_t Head(int slot) { return BytesToHandle(Raw(8 * slot + 1, 7)); }
  // The 7-byte form of a handle.
  static Bytes H7(int64_t h) {
    Bytes b(7);
    HandleToBytes(b, h);
    return b;
  }
  static Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  MemFiler f_;
  Options opts_;
  std::unique_ptr<Allocator> a_;
};

class Alloc : public ::testing::Test, protected Rig {};

TEST_F(Alloc, ANewFileIsTheTableAndTheFirstBlockIsHandleOne) {
  EXPECT_EQ(Size(), 112);
  EXPECT_EQ(Raw(0, 112), Bytes(112, 0));
  EXPECT_EQ(A(Bytes{'h', 'e', 'l', 'l', 'o'}), 1);
  EXPECT_EQ(Size(), 128);
  EXPECT_EQ(Raw(112, 16), Cat({{5, 'h', 'e', 'l', 'l', 'o'}, Bytes(10, 0)}));
  // Reopening reads the table and writes nothing.
  Open();
  EXPECT_EQ(Size(), 128);
  EXPECT_EQ(G(1), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(NewAllocator(&f_, nullptr).error().Message(), "NewAllocator: nil opts passed");
  MemFiler shortFile;
  ASSERT_TRUE(shortFile.WriteAt(Bytes(50), 0).ok());
  auto bad = NewAllocator(&shortFile, &opts_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(IsEOF(bad.error()));
}

TEST_F(Alloc, BlockFormsOfEachSize) {
  struct Case {
    size_t n;
    int64_t atoms;
    Bytes header;
    int64_t padding;
  } cases[] = {
      {0, 1, {0}, 14},
      {14, 1, {14}, 0},
      {15, 2, {15}, 15},
      {251, 16, {251}, 3},
      {252, 16, {252, 0, 252}, 0},
      {253, 17, {252, 0, 253}, 15},
      {1009, 64, {252, 3, 241}, 11},  // 1,024 bytes: the largest block written from one image
      {1021, 65, {252, 3, 253}, 15},  // written as head, content and tail
      {65536, 4097, {252, 0, 0}, 12},
      {65787, 4112, {252, 0, 251}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(n2atoms(c.n), c.atoms);
    EXPECT_EQ(n2padding(c.n), c.padding);
    const Bytes content = Pattern(c.n);
    const int64_t before = Size();
    const int64_t h = A(content);
    EXPECT_EQ(h2off(h), before);
    EXPECT_EQ(Size(), before + 16 * c.atoms);
    const Bytes block = Cat({c.header, content, Bytes(c.padding, 0), Bytes{0}});
    EXPECT_EQ(Raw(before, 16 * c.atoms), block);
    EXPECT_EQ(G(h), content);
    // A rewrite in place writes every byte after the head (which tells its size), whatever the
    // file held there.
    Poke(before + static_cast<int64_t>(c.header.size()),
         Bytes(16 * c.atoms - c.header.size(), 0xEE));
    a_->Realloc(h, content).value();  // also drops it from the cache: read it from the file
    EXPECT_EQ(Raw(before, 16 * c.atoms), block);
    Open();
    EXPECT_EQ(G(h), content);
  }
  auto big = a_->Alloc(Bytes(65788));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Is(ErrINVAL));
  EXPECT_EQ(big.error().Message(), "Allocator.makeUsedBlock: content size out of limits: 65788");
}

// A filer whose reads of bytes at or past `cut` fail: the bytes before it come back with an error
// that is not the end of the file.
class cutFiler final : public Filer {
 public:
  cutFiler(Filer* f, int64_t cut) : f_(f), cut_(cut) {}
  common::Status BeginUpdate() override { return f_->BeginUpdate(); }
  common::Status Close() override { return f_->Close(); }
  common::Status EndUpdate() override { return f_->EndUpdate(); }
  std::string Name() const override { return f_->Name(); }
  common::Status PunchHole(int64_t off, int64_t size) override { return f_->PunchHole(off, size); }
  IOResult ReadAt(std::span<uint8_t> b, int64_t off) override {
    if (off + static_cast<int64_t>(b.size()) <= cut_) return f_->ReadAt(b, off);
    const size_t n = off < cut_ ? static_cast<size_t>(cut_ - off) : 0;
    IOResult r = f_->ReadAt(b.first(n), off);
    return {r.n, common::Error("read past the cut")};
  }
  common::Status Rollback() override { return f_->Rollback(); }
  common::Result<int64_t> Size() override { return f_->Size(); }
  common::Status Sync() override { return f_->Sync(); }
  common::Status Truncate(int64_t size) override { return f_->Truncate(size); }
  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override { return f_->WriteAt(b, off); }

 private:
  Filer* f_;
  int64_t cut_;
};

// A block is read with one read of its first bytes when that holds all of it. Every size and form
// comes back whole from the file: as the file's last block (the read stops at the end) and
// followed by others, plain and compressed, relocated; without the content cache, so that each
// Get reads the file. A read failure past the block changes nothing; one inside it fails the Get.
TEST_F(Alloc, BlocksReadFromTheFileWhateverTheirSizeAndPlace) {
  const size_t sizes[] = {0, 1, 14, 15, 16, 200, 235, 236, 240, 251, 252, 253, 300, 4096, 65787};
  for (bool compress : {false, true}) {
    for (size_t n : sizes) {
      SCOPED_TRACE(common::Sprintf("size %d, compress %t", n, compress));
      f_.Truncate(0).value();
      Open();
      a_->Compress = compress;
      a_->CacheContents = false;
      // Half noise, half a run, so that compression saves atoms without hiding the bytes.
      Bytes content = Pattern(n, n + 1);
      std::fill(content.begin() + static_cast<ptrdiff_t>(n / 2), content.end(), 'r');
      const int64_t h = A(content);
      EXPECT_EQ(G(h), content) << "last in the file";
      const int64_t after = A(Pattern(40, 9));
      EXPECT_EQ(G(h), content) << "followed by another block";
      EXPECT_EQ(G(after), Pattern(40, 9));
      EXPECT_EQ(a_->GetCacheStats().buffersUsed, 0);

      // A block that must move when it grows is reached through its relocation.
      const int64_t moved = A(Bytes(1, 'm'));
      A(Bytes(1, 'x'));
      R(moved, content);
      EXPECT_EQ(G(moved), content) << "relocated";

      const int64_t end = h2off(after);  // the block's end, compressed or not
      {
        cutFiler cut(&f_, end);
        auto a = NewAllocator(&cut, &opts_).value();
        a->CacheContents = false;
        common::Buffer buf;
        auto got = a->Get(buf, h);
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_TRUE(std::equal(got->begin(), got->end(), content.begin(), content.end()));
      }
      {
        cutFiler cut(&f_, end - 1);
        auto a = NewAllocator(&cut, &opts_).value();
        a->CacheContents = false;
        common::Buffer buf;
        auto got = a->Get(buf, h);
        ASSERT_FALSE(got.has_value());
        EXPECT_NE(got.error().Message().find("read past the cut"), std::string::npos)
            << got.error().Message();
      }
    }
  }
}

TEST_F(Alloc, CompressionIsUsedOnlyWhenItSavesAnAtom) {
  a_->Compress = true;
  const Bytes fourteen(14, 'a'), fifteen(15, 'a'), noise = Pattern(300);
  int64_t h14 = A(fourteen), h15 = A(fifteen), hNoise = A(noise);
  EXPECT_EQ(Raw(h2off(h14), 16), Cat({{14}, fourteen, {0}}));
  common::Buffer packed;
  std::span<uint8_t> c = compak::Encode(packed, fifteen);
  ASSERT_LE(c.size(), 14u);
  EXPECT_EQ(Raw(h2off(h15), 16), Cat({{static_cast<uint8_t>(c.size())},
                                      Bytes(c.begin(), c.end()),
                                      Bytes(14 - c.size(), 0),
                                      {1}}));
  EXPECT_EQ(Raw(h2off(hNoise), 3), (Bytes{252, 1, 44}));
  EXPECT_EQ(Raw(h2off(hNoise) + 16 * n2atoms(300) - 1, 1), Bytes{0});
  Open();  // read back from the file, not the cache
  EXPECT_EQ(G(h14), fourteen);
  EXPECT_EQ(G(h15), fifteen);
  EXPECT_EQ(G(hNoise), noise);
  a_->Compress = true;
  const Bytes long1 = Bytes(5000, 'z');
  int64_t hl = A(long1);
  Open();
  EXPECT_EQ(G(hl), long1);
  EXPECT_EQ(Raw(h2off(hl) + 15, 1), Bytes{1});
}

// A 3-atom block between used ones is freed; a 1-atom request takes its first atom from slot 1
// and leaves a 2-atom long free block on slot 1.
TEST_F(Alloc, AFreedBlockIsSplitForASmallerRequest) {
  int64_t h1 = A(Bytes(1)), h2 = A(Bytes(40)), h3 = A(Bytes(1));
  ASSERT_EQ(h2, 2);
  F(h2);
  EXPECT_EQ(Head(1), 2);
  EXPECT_EQ(Raw(h2off(2), 22), Cat({{255}, H7(3), H7(0), H7(0)}));
  EXPECT_EQ(Raw(h2off(2) + 40, 8), Cat({H7(3), {255}}));
  int64_t h = A(Bytes{7});
  EXPECT_EQ(h, 2);
  EXPECT_EQ(Head(1), 3);
  EXPECT_EQ(Raw(h2off(3), 22), Cat({{255}, H7(2), H7(0), H7(0)}));
  EXPECT_EQ(Raw(h2off(3) + 24, 8), Cat({H7(2), {255}}));
  EXPECT_EQ(G(h1), Bytes(1));
  EXPECT_EQ(G(h3), Bytes(1));
  // Another one-atom request takes the 2-atom block whole? No: the remainder is a short free
  // block at the head of slot 0.
  EXPECT_EQ(A(Bytes{8}), 3);
  EXPECT_EQ(Head(1), 0);
  EXPECT_EQ(Head(0), 4);
  EXPECT_EQ(Raw(h2off(4), 16), Cat({{254}, H7(0), H7(0), {254}}));
}

// A free block goes on the list of the largest size class whose least size it reaches: 4112 atoms,
// the largest used block, on slot 13 with every longer one, 4096 to 4111 on slot 12. A request
// takes a block from the classes whose least size it does not pass, so a content of the same size
// takes the block back only when its size is a class's least.
TEST_F(Alloc, FreedBlocksGoToTheListOfTheirSizeClass) {
  const struct {
    size_t n;
    int64_t atoms;
    int slot;
    bool reused;
  } cases[] = {{1, 1, 0, true},         {20, 2, 1, true},         {40, 3, 1, false},
               {65520, 4096, 12, true}, {65772, 4111, 12, false}, {65787, 4112, 13, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Rig r;
    r.A(Bytes(1));
    const int64_t h = r.A(Pattern(c.n));
    const int64_t end = r.A(Bytes(1));
    ASSERT_EQ(end, h + c.atoms);
    r.F(h);
    for (int slot = 0; slot < 14; slot++) {
      EXPECT_EQ(r.Head(slot), slot == c.slot ? h : 0) << slot;
    }
    EXPECT_EQ(r.A(Pattern(c.n, 2)), c.reused ? h : end + 1);
  }
}

// The first block has the table before it, not a block: freeing it looks for no left neighbour,
// even when the table's last byte (of slot 13's head) reads as a long free block's tag.
TEST_F(Alloc, FreeingTheFirstBlockLooksForNoLeftNeighbour) {
  for (int i = 1; i <= 254; i++) A(Bytes(1));
  const int64_t big = A(Pattern(maxRq));
  ASSERT_EQ(big, 255);
  A(Bytes(1));
  F(big);
  ASSERT_EQ(Raw(104, 8), Cat({{0}, H7(255)}));
  F(1);
  EXPECT_EQ(Head(0), 1);
  EXPECT_EQ(Raw(h2off(1), 16), Cat({{254}, H7(0), H7(0), {254}}));
}

TEST_F(Alloc, FreeingAtTheEndTruncatesAndMergesWithAFreeLeftNeighbour) {
  int64_t h1 = A(Bytes(1)), h2 = A(Bytes(20)), h3 = A(Bytes(1));
  (void)h1;
  F(h2);
  EXPECT_EQ(Head(1), h2);
  F(h3);  // the last block, its left neighbour free: both go
  EXPECT_EQ(Size(), h2off(h2));
  EXPECT_EQ(Head(1), 0);
  int64_t h4 = A(Bytes(1));
  F(h4);
  EXPECT_EQ(Size(), h2off(h4));
}

TEST_F(Alloc, FreeingBetweenTwoFreeBlocksMergesAllThree) {
  int64_t used = A(Bytes(1));
  int64_t left = A(Bytes(20)), mid = A(Bytes(1)), right = A(Bytes(40));
  int64_t end = A(Bytes(1));
  (void)used;
  F(left);   // 2 atoms, slot 1
  F(right);  // 3 atoms, slot 1, at the head before left
  EXPECT_EQ(Head(1), right);
  F(mid);
  // One free block of 6 atoms on slot 2, the lists of slot 1 empty.
  EXPECT_EQ(Head(1), 0);
  EXPECT_EQ(Head(2), left);
  EXPECT_EQ(Raw(h2off(left), 22), Cat({{255}, H7(6), H7(0), H7(0)}));
  EXPECT_EQ(Raw(h2off(end) - 8, 8), Cat({H7(6), {255}}));
  EXPECT_EQ(G(end), Bytes(1));
}

TEST_F(Alloc, RefusalsAndTheirTexts) {
  int64_t h = A(Bytes(30));
  A(Bytes(1));
  struct Case {
    common::Status got;
    const char* message;
  } cases[] = {
      {a_->Free(0), "Allocator.Free: handle out of limits: 0"},
      {a_->Free(int64_t{1} << 56), "Allocator.Free: handle out of limits: 72057594037927936"},
      {a_->Free(h), ""},
      {a_->Free(h), "Allocator.Free: attempt to free a free block at off: 112"},
      {a_->Realloc(h, Bytes(3)), "Allocator.Realloc: invalid handle: 1"},
      {a_->Realloc(-1, Bytes(3)), "Realloc: handle out of limits: -1"},
      {a_->Realloc(3, Bytes(65788)), "Allocator.makeUsedBlock: content size out of limits: 65788"},
  };
  for (const auto& c : cases) {
    if (*c.message == 0) {
      EXPECT_TRUE(c.got.has_value());
      continue;
    }
    ASSERT_FALSE(c.got.has_value()) << c.message;
    EXPECT_TRUE(c.got.error().Is(ErrINVAL));
    EXPECT_EQ(c.got.error().Message(), c.message);
  }
  const int64_t misses = a_->GetCacheStats().misses;
  common::Buffer buf;
  auto g = a_->Get(buf, 0);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().Message(), "Allocator.Get: handle out of limits: 0");
  EXPECT_EQ(a_->GetCacheStats().misses, misses + 1);
  g = a_->Get(buf, h);  // the freed block
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().Is(ErrExpUsedTag));
}

// Damage on disk is reported with its kind and fields, never followed blindly.
TEST_F(Alloc, DamagedBlocksAreReported) {
  struct Case {
    const char* what;
    std::function<common::Status(Rig&)> run;
    const ErrType& kind;
    int64_t off, arg, arg2;
  } cases[] = {
      {"list head is a used block",
       [](Rig& t) {
         t.A(Bytes(1));
         t.Poke(1, H7(1));  // slot 0 names the used block 1
         t.Open();
         return Drop(t.a_->Alloc(Bytes(1)));
       },
       ErrExpFreeTag, 112, 1, 0},
      {"list head has a prev",
       [](Rig& t) {
         int64_t h = t.A(Bytes(1));
         t.A(Bytes(1));
         t.F(h);
         t.Poke(h2off(h) + 1, H7(2));
         t.Open();
         return Drop(t.a_->Alloc(Bytes(1)));
       },
       ErrHead, 112, 2, 0},
      {"list head too small for its class",
       [](Rig& t) {
         int64_t h = t.A(Bytes(1));
         t.A(Bytes(1));
         t.F(h);
         t.Poke(9, H7(h));  // the 1-atom block on slot 1
         t.Poke(1, H7(0));
         t.Open();
         return Drop(t.a_->Alloc(Bytes(20)));
       },
       ErrSmall, 112, 2, 1},
      {"compression byte neither 0 nor 1",
       [](Rig& t) {
         int64_t h = t.A(Bytes(40));
         t.Poke(h2off(h) + 47, Bytes{7});
         t.Open();
         common::Buffer buf;
         return Drop(t.a_->Get(buf, h));
       },
       ErrTailTag, 112, 7, 0},
      {"relocation to a relocation block",
       [](Rig& t) {
         int64_t h = t.A(Bytes(1));
         t.A(Bytes(1));
         t.Poke(h2off(1), Cat({{253}, H7(2), Bytes(8, 0)}));
         t.Poke(h2off(2), Cat({{253}, H7(1), Bytes(8, 0)}));
         t.Open();
         common::Buffer buf;
         return Drop(t.a_->Get(buf, h));
       },
       ErrUnexpReloc, 128, 112, 0},
      {"freeing through a relocation to a relocation block",
       [](Rig& t) {
         t.A(Bytes(1));
         t.A(Bytes(1));
         t.Poke(h2off(1), Cat({{253}, H7(2), Bytes(8, 0)}));
         t.Poke(h2off(2), Cat({{253}, H7(1), Bytes(8, 0)}));
         t.Open();
         return t.a_->Free(1);
       },
       ErrUnexpReloc, 128, 112, 0},
      {"freeing a relocation block without a target",
       [](Rig& t) {
         t.A(Bytes(1));
         t.A(Bytes(1));
         t.Poke(h2off(1), Cat({{253}, H7(0), Bytes(8, 0)}));
         t.Open();
         return t.a_->Free(1);
       },
       ErrNullReloc, 112, 0, 0},
      {"used block reaching past the end, in atoms",
       [](Rig& t) {
         t.A(Bytes(1));
         int64_t last = t.A(Bytes(1));
         t.Poke(h2off(last), Bytes{200});  // 13 atoms where one is left
         t.Open();
         return t.a_->Free(last);
       },
       ErrVerifyUsedSpan, 128, 13, 0},
      {"long free block beyond the end",
       [](Rig& t) {
         int64_t h = t.A(Bytes(40));
         t.A(Bytes(1));
         t.F(h);
         t.Poke(h2off(h) + 1, H7(1000));
         t.Open();
         return Drop(t.a_->Alloc(Bytes(1)));
       },
       ErrLongFreeBlkTooLong, 112, 1000, 0},
      {"free block of size 0",
       [](Rig& t) {
         int64_t h = t.A(Bytes(40));
         t.A(Bytes(1));
         t.F(h);
         t.Poke(h2off(h) + 1, H7(0));
         t.Open();
         return Drop(t.a_->Alloc(Bytes(1)));
       },
       ErrOther, 112, 0, 0},
      {"free block whose head and tail give different sizes",
       [](Rig& t) {
         t.A(Bytes(1));
         int64_t h = t.A(Bytes(40));  // 3 atoms
         int64_t right = t.A(Bytes(1));
         t.F(h);
         t.Poke(h2off(h) + 1, H7(2));
         t.Open();
         return t.a_->Free(right);
       },
       ErrVerifyTailSize, h2off(2), 2, 3},
      {"free block tail reaching the table",
       [](Rig& t) {
         t.A(Bytes(1));
         int64_t h = t.A(Bytes(40));
         int64_t right = t.A(Bytes(1));
         t.F(h);
         t.Poke(h2off(right) - 8, H7(right));
         t.Open();
         return t.a_->Free(right);
       },
       ErrOther, h2off(5) - 8, 0, 0},
      {"short read of a block",
       [](Rig& t) {
         common::Buffer buf;
         return Drop(t.a_->Get(buf, 5));
       },
       ErrOther, h2off(5), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig t;
    common::Status got = c.run(t);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(c.kind)) << got.error().Message();
    const ErrILSEQ* rec = AsILSEQ(got.error());
    ASSERT_NE(rec, nullptr) << got.error().Message();
    EXPECT_EQ(rec->Off, c.off);
    EXPECT_EQ(rec->Arg, c.arg);
    EXPECT_EQ(rec->Arg2, c.arg2);
  }
}

TEST_F(Alloc, ReallocShrinksGrowsAndRelocates) {
  int64_t h = A(Bytes(100, 1));  // 7 atoms
  int64_t next = A(Bytes(1));
  // Fewer atoms: the tail becomes a free block.
  R(h, Bytes(20, 2));
  EXPECT_EQ(Raw(h2off(h), 1), Bytes{20});
  EXPECT_EQ(Head(2), h + 2);  // 5 free atoms
  // Equal: in place.
  R(h, Bytes(30, 3));
  EXPECT_EQ(Raw(h2off(h), 1), Bytes{30});
  // More, into the free right neighbour.
  R(h, Bytes(90, 4));
  EXPECT_EQ(Raw(h2off(h), 1), Bytes{90});
  EXPECT_EQ(Head(2), 0);
  EXPECT_EQ(Head(0), h + 6);
  // More than the neighbours give: relocated.
  R(h, Bytes(1000, 5));
  EXPECT_EQ(Raw(h2off(h), 1), Bytes{253});
  const int64_t target = BytesToHandle(Raw(h2off(h) + 1, 7));
  EXPECT_GT(target, next);
  Open();
  EXPECT_EQ(G(h), Bytes(1000, 5));
  EXPECT_EQ(G(next), Bytes(1));
  // Relocated again: the old target is freed, the content lives in a new one.
  R(h, Bytes(2000, 6));
  Open();
  EXPECT_EQ(G(h), Bytes(2000, 6));
  // Fits one atom again: written in place, no relocation left; the target's space is gone from
  // the end of the file.
  R(h, Bytes(3, 7));
  EXPECT_EQ(Raw(h2off(h), 4), (Bytes{3, 7, 7, 7}));
  EXPECT_EQ(Size(), h2off(next) + 16);
  Open();
  EXPECT_EQ(G(h), Bytes(3, 7));
  // Free of a relocated handle frees both blocks.
  R(h, Bytes(500, 8));
  F(h);
  F(next);
  EXPECT_EQ(Size(), 112);
}

// A free right neighbour that gives exactly the atoms a longer content needs is taken whole.
TEST_F(Alloc, ReallocGrowsIntoAFreeNeighbourThatFitsExactly) {
  const int64_t h = A(Bytes(20, 1));   // 2 atoms
  const int64_t right = A(Bytes(40));  // 3 atoms
  const int64_t end = A(Bytes(1));
  F(right);
  R(h, Bytes(70, 2));  // 5 atoms
  EXPECT_EQ(Raw(h2off(h), 1), Bytes{70});
  EXPECT_EQ(Head(1), 0);
  EXPECT_EQ(Size(), h2off(end) + 16);
  EXPECT_EQ(G(h), Bytes(70, 2));
  EXPECT_EQ(G(end), Bytes(1));
}

TEST_F(Alloc, ReallocOfTheLastBlockGrowsAndShrinksTheFile) {
  A(Bytes(1));
  int64_t h = A(Bytes(1));
  R(h, Bytes(100));
  EXPECT_EQ(Size(), h2off(h) + 16 * 7);
  R(h, Bytes(10));
  EXPECT_EQ(Size(), h2off(h) + 16);
  EXPECT_EQ(G(h), Bytes(10));
}

// The last handle names the block at h2off(maxHandle): the file may run past it only with the
// tail of that block. A block appended after it would get a handle that its 7 bytes on disk cut
// to the handle 2^56 lower, an earlier block; it is refused and the file stays as it was. The
// file is sparse, so it is that large without holding much.
TEST_F(Alloc, NoBlockStartsPastTheLastHandle) {
  const int64_t first = A(Bytes(3, 1));
  ASSERT_TRUE(f_.Truncate(h2off(maxHandle)).has_value());
  EXPECT_EQ(A(Bytes(5, 2)), maxHandle);
  EXPECT_EQ(G(maxHandle), Bytes(5, 2));
  // The last block may still grow and shrink in place at the end of the file.
  R(maxHandle, Bytes(100, 3));
  EXPECT_EQ(Size(), h2off(maxHandle) + 16 * 7);
  EXPECT_EQ(G(maxHandle), Bytes(100, 3));
  R(maxHandle, Bytes(5, 4));
  const int64_t full = Size();
  EXPECT_EQ(full, h2off(maxHandle + 1));

  struct Case {
    const char* what;
    std::function<common::Status()> op;
  } cases[] = {
      {"alloc of one atom", [&] { return Drop(a_->Alloc(Bytes(1, 5))); }},
      {"alloc of many atoms", [&] { return Drop(a_->Alloc(Bytes(3000, 6))); }},
      // Does not fit its block, whose neighbours are used: it would be relocated past the end.
      {"realloc that relocates", [&] { return a_->Realloc(first, Bytes(40, 7)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    common::Status st = c.op();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrINVAL)) << st.error().Message();
    EXPECT_EQ(Size(), full);
  }
  // The relocation was refused before it wrote anything over the handle's block.
  EXPECT_EQ(G(first), Bytes(3, 1));
  EXPECT_EQ(G(maxHandle), Bytes(5, 4));
}

// A write that does not keep its content (the B-tree store's, whose page cache keeps it) leaves
// no content of that handle in the cache, neither the new one nor an older one; reads then come
// from the file and are cached as usual.
TEST_F(Alloc, AWriteThatKeepsNothingLeavesNoContentOfItsHandleCached) {
  constexpr auto kNo = Allocator::KeepWritten::kNo;
  const int64_t h = A(Pattern(300));
  ASSERT_TRUE(a_->TestOnlyCached(h));
  const Bytes next(300, 7);
  ASSERT_TRUE(a_->Realloc(h, next, kNo));
  EXPECT_FALSE(a_->TestOnlyCached(h));
  EXPECT_EQ(G(h), next);
  EXPECT_TRUE(a_->TestOnlyCached(h));
  const Bytes last = Pattern(40);
  ASSERT_TRUE(a_->Realloc(h, last, kNo));
  EXPECT_FALSE(a_->TestOnlyCached(h));
  EXPECT_EQ(G(h), last);

  auto made = a_->Alloc(Pattern(20), kNo);
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(a_->TestOnlyCached(*made));
  EXPECT_EQ(G(*made), Pattern(20));
}

TEST_F(Alloc, CacheHoldsTenAndEvictsTheLeastRecentlyUsed) {
  std::vector<int64_t> hs;
  for (int i = 0; i < 10; i++) hs.push_back(A(Bytes(1, static_cast<uint8_t>(i))));
  for (int64_t h : hs) EXPECT_TRUE(a_->TestOnlyCached(h));
  G(hs[0]);  // a hit: handle 1 to the front
  EXPECT_EQ(a_->GetCacheStats().hits, 1);
  int64_t eleventh = A(Bytes(1));
  EXPECT_TRUE(a_->TestOnlyCached(hs[0]));
  EXPECT_FALSE(a_->TestOnlyCached(hs[1]));
  EXPECT_TRUE(a_->TestOnlyCached(eleventh));
  CacheStats s = a_->GetCacheStats();
  // The evicted node went to the spare pool and came back for the new content.
  EXPECT_EQ(s.buffersUsed, 10);
  EXPECT_EQ(s.buffersTotal, 10);
  EXPECT_EQ(s.bytesUsed, 20);
  EXPECT_EQ(s.bytesTotal, 20);
  F(eleventh);
  EXPECT_FALSE(a_->TestOnlyCached(eleventh));
  s = a_->GetCacheStats();
  EXPECT_EQ(s.buffersUsed, 9);
  EXPECT_EQ(s.buffersTotal, 10);
}

TEST_F(Alloc, GetPrefixGivesTheStartAndTheLengthAndCachesAsGetDoes) {
  Bytes runs(3000, 7);
  for (size_t i = 0; i < runs.size(); i += 97) runs[i] = static_cast<uint8_t>(i);
  const Bytes contents[] = {Pattern(500), runs, Bytes{9}, Bytes{}};
  std::vector<int64_t> hs;
  for (const auto& c : contents) hs.push_back(A(c));
  for (bool cached : {true, false}) {
    if (!cached) {
      Open();  // a new allocator over the same file: the contents are read from the file
      EXPECT_FALSE(a_->TestOnlyCached(hs[0]));
    }
    for (size_t k = 0; k < hs.size(); k++) {
      for (size_t n : {size_t{0}, size_t{1}, size_t{53}, contents[k].size(), size_t{70000}}) {
        SCOPED_TRACE(common::Sprintf("content %d, n %d, cached %t", k, n, cached));
        const CacheStats before = a_->GetCacheStats();
        const bool miss = !a_->TestOnlyCached(hs[k]);
        common::Buffer buf;
        size_t whole = 12345;
        auto got = a_->GetPrefix(buf, hs[k], n, &whole);
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(whole, contents[k].size());
        const size_t want = std::min(n, contents[k].size());
        EXPECT_EQ(Bytes(got->begin(), got->end()),
                  Bytes(contents[k].begin(), contents[k].begin() + want));
        const CacheStats after = a_->GetCacheStats();
        // A miss leaves the content cached, whole.
        EXPECT_EQ(after.misses - before.misses, miss ? 1 : 0);
        EXPECT_EQ(after.hits - before.hits, miss ? 0 : 1);
        EXPECT_TRUE(a_->TestOnlyCached(hs[k]));
        EXPECT_EQ(G(hs[k]), contents[k]);
      }
    }
  }
  common::Buffer buf;
  size_t whole = 0;
  EXPECT_FALSE(a_->GetPrefix(buf, 1 << 20, 8, &whole).has_value());
}

TEST_F(Alloc, CacheGrowsByTheWindowRule) {
  struct Case {
    int hits;
    int grows;
  } cases[] = {{10, 1}, {11, 0}, {656, 1}, {700, 0}};
  for (const auto& c : cases) {
    Rig t;
    int64_t h = t.A(Bytes(1));
    for (int i = 0; i < c.hits; i++) t.G(h);
    const int before = t.a_->TestOnlyCacheSize();
    common::Buffer buf;
    for (int i = 0; i < 11; i++) (void)t.a_->Get(buf, 0);  // misses
    EXPECT_EQ(t.a_->TestOnlyCacheSize(), before + c.grows) << c.hits;
    CacheStats s = t.a_->GetCacheStats();
    EXPECT_EQ(s.hits, c.hits);
    EXPECT_EQ(s.misses, 11);
  }
}

// Rows are read at random over far more contents than the first few hundred the cache once held:
// it must grow until a working set of thousands hits, and its buffers must stay within the bound
// however long the contents are.
TEST_F(Alloc, CacheGrowsToAWorkingSetWithinItsByteBound) {
  struct Case {
    size_t count, len;
    bool allHit;  // the working set fits the bounds, so a whole round hits at last
  } cases[] = {{3000, 100, true}, {300, 65000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(common::Sprintf("%d contents of %d bytes", c.count, c.len));
    Rig t;
    std::vector<int64_t> hs;
    auto content = [&](size_t i) {
      Bytes b(c.len, static_cast<uint8_t>(i * 7));
      b[0] = static_cast<uint8_t>(i);
      b[1] = static_cast<uint8_t>(i >> 8);
      return b;
    };
    for (size_t i = 0; i < c.count; i++) hs.push_back(t.A(content(i)));
    std::mt19937_64 rng(c.count);
    int64_t roundMisses = -1;
    for (int round = 0; round < 12; round++) {
      std::vector<size_t> order(c.count);
      for (size_t i = 0; i < c.count; i++) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      const int64_t before = t.a_->GetCacheStats().misses;
      for (size_t i : order) {
        ASSERT_EQ(t.G(hs[i]), content(i)) << i;
        const CacheStats s = t.a_->GetCacheStats();
        ASSERT_LE(s.bytesTotal, static_cast<int64_t>(kCacheBytes));
        ASSERT_LE(s.buffersUsed, static_cast<int>(kCacheEntries));
      }
      roundMisses = t.a_->GetCacheStats().misses - before;
    }
    if (c.allHit) {
      EXPECT_EQ(roundMisses, 0);
      EXPECT_EQ(t.a_->GetCacheStats().buffersUsed, static_cast<int>(c.count));
    } else {
      // Every content read again still hits while the cache holds as many as the bound allows.
      EXPECT_GT(t.a_->GetCacheStats().buffersUsed, static_cast<int>(kCacheBytes / 65807 / 2));
    }
  }
}

// The content cache's table against a map: random handles collide and their probe runs wrap
// around the table's end, so erasing has to move later entries of a run back into the gap.
TEST(HandleTable, AgreesWithAMapThroughInsertsErasesAndGrowth) {
  const uint64_t seed = testing::Seed();
  SCOPED_TRACE(testing::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  int values[64];
  for (int size : {1, 7, 8, 9, 40, 1000}) {
    SCOPED_TRACE(common::Sprintf("up to %d entries", size));
    handleTable<int> t;
    std::map<int64_t, int*> model;
    t.erase(5);  // an empty table
    for (int step = 0; step < 200 * size; step++) {
      // Few distinct handles for small sizes, so that erases find what was inserted.
      int64_t h = static_cast<int64_t>(rng() % (4 * static_cast<uint64_t>(size)) + 1);
      if (rng() % 2 == 0) h = static_cast<int64_t>((rng() >> 8) % maxHandle) + 1;
      if (model.contains(h) || static_cast<int>(model.size()) >= size || rng() % 3 == 0) {
        t.erase(h);
        model.erase(h);
      } else {
        int* p = &values[rng() % 64];
        t.insert(h, p);
        model[h] = p;
      }
      ASSERT_EQ(t.size(), model.size());
      if (step % 7 == 0 || size < 50) {
        for (const auto& [k, p] : model) ASSERT_EQ(t.find(k), p) << k;
      }
      ASSERT_EQ(t.find(h), model.contains(h) ? model[h] : nullptr);
    }
    size_t seen = 0;
    t.forEach([&](int64_t k, int* p) {
      EXPECT_EQ(model[k], p);
      seen++;
    });
    EXPECT_EQ(seen, model.size());
    t.clear();
    EXPECT_EQ(t.size(), 0u);
    for (const auto& [k, p] : model) EXPECT_EQ(t.find(k), nullptr);
    t.insert(3, &values[0]);
    EXPECT_EQ(t.find(3), &values[0]);
  }
}

// A large cache forgets exactly the handles that Free and Realloc change, in any order and
// however their lookups collide, and keeps answering every other handle from memory.
TEST_F(Alloc, ALargeCacheForgetsExactlyWhatChanges) {
  constexpr size_t kCount = 2500;
  std::map<int64_t, Bytes> model;
  auto content = [](size_t i, uint8_t gen) {
    Bytes b(20 + i % 50, gen);
    b[0] = static_cast<uint8_t>(i);
    b[1] = static_cast<uint8_t>(i >> 8);
    return b;
  };
  std::vector<int64_t> hs;
  for (size_t i = 0; i < kCount; i++) {
    hs.push_back(A(content(i, 1)));
    model[hs.back()] = content(i, 1);
  }
  const uint64_t seed = testing::Seed();
  SCOPED_TRACE(testing::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  // Reads in shuffled rounds grow the cache until it holds every content.
  for (int round = 0; round < 12 && a_->GetCacheStats().buffersUsed < int(kCount); round++) {
    std::shuffle(hs.begin(), hs.end(), rng);
    for (int64_t h : hs) ASSERT_EQ(G(h), model[h]);
  }
  ASSERT_EQ(a_->GetCacheStats().buffersUsed, int(kCount));
  // A third freed, a fifth rewritten, then new contents that take freed blocks' handles.
  std::shuffle(hs.begin(), hs.end(), rng);
  std::set<int64_t> freed;
  for (size_t i = 0; i < kCount; i++) {
    if (i % 3 == 0) {
      F(hs[i]);
      model.erase(hs[i]);
      freed.insert(hs[i]);
    } else if (i % 5 == 0) {
      R(hs[i], content(i, 2));
      model[hs[i]] = content(i, 2);
    }
  }
  for (size_t i = 0; i < kCount / 10; i++) {
    int64_t h = A(content(i, 3));
    freed.erase(h);
    model[h] = content(i, 3);
  }
  ASSERT_FALSE(freed.empty());
  for (int64_t h : freed) EXPECT_FALSE(a_->TestOnlyCached(h)) << h;
  EXPECT_EQ(a_->GetCacheStats().buffersUsed, int(model.size()));
  const int64_t misses = a_->GetCacheStats().misses;
  for (const auto& [h, want] : model) {
    EXPECT_TRUE(a_->TestOnlyCached(h)) << h;
    EXPECT_EQ(G(h), want) << h;
  }
  EXPECT_EQ(a_->GetCacheStats().misses, misses);  // every one a hit
  // After an emptying everything is read from the file again, and right.
  Open();
  for (const auto& [h, want] : model) EXPECT_EQ(G(h), want) << h;
}

TEST_F(Alloc, SparePoolReusesBuffersBySize) {
  int64_t small = A(Bytes(100));
  EXPECT_EQ(a_->GetCacheStats().bytesUsed, 200);
  int64_t big = A(Bytes(40000));
  EXPECT_EQ(a_->GetCacheStats().bytesUsed, 200 + 65807);
  F(small);
  F(big);
  // 50 bytes take the 200-byte spare; 70000... too long; 300 bytes fit the large spare.
  A(Bytes(50));
  EXPECT_EQ(a_->GetCacheStats().bytesUsed, 200);
  A(Bytes(300));
  EXPECT_EQ(a_->GetCacheStats().bytesUsed, 200 + 65807);
  CacheStats s = a_->GetCacheStats();
  EXPECT_EQ(s.buffersTotal, 2);
  // Every spare smaller than the content: the largest spare gets a new buffer.
  Rig t;
  int64_t a = t.A(Bytes(10)), b = t.A(Bytes(20));
  t.F(a);
  t.F(b);
  t.A(Bytes(1000));
  s = t.a_->GetCacheStats();
  EXPECT_EQ(s.buffersTotal, 2);
  EXPECT_EQ(s.bytesUsed, 2000);
  EXPECT_EQ(s.bytesTotal, 2020);
}

// A rollback layer whose outermost level writes straight into `db`.
std::unique_ptr<RollbackFiler> rollbackOver(MemFiler& db) {
  return NewRollbackFiler(
             &db, [&db](int64_t sz) { return db.Truncate(sz); },
             [&db](std::span<const uint8_t> b, int64_t off) { return db.WriteAt(b, off); })
      .value();
}

// Over a rollback layer: a rollback empties the cache and brings back the free-list heads of the
// level below.
TEST(AllocRollback, RollbackResetsTheCacheAndTheHeads) {
  MemFiler db;
  auto rf = rollbackOver(db);
  Options opts;
  auto a = NewAllocator(rf.get(), &opts).value();
  EXPECT_EQ(db.Size().value(), 112);
  ASSERT_TRUE(rf->BeginUpdate().has_value());
  int64_t h1 = a->Alloc(Bytes(40, 1)).value();
  a->Alloc(Bytes(1)).value();
  ASSERT_TRUE(rf->EndUpdate().has_value());

  ASSERT_TRUE(rf->BeginUpdate().has_value());
  ASSERT_TRUE(a->Free(h1).has_value());
  int64_t h3 = a->Alloc(Bytes(5, 3)).value();
  EXPECT_EQ(h3, h1);  // reused from the list
  ASSERT_TRUE(rf->Rollback().has_value());

  EXPECT_FALSE(a->TestOnlyCached(h1));
  EXPECT_FALSE(a->TestOnlyCached(h3));
  const int64_t misses = a->GetCacheStats().misses;
  common::Buffer buf;
  EXPECT_EQ(Bytes(a->Get(buf, h1).value().begin(), a->Get(buf, h1).value().end()), Bytes(40, 1));
  EXPECT_EQ(a->GetCacheStats().misses, misses + 1);
  ASSERT_TRUE(rf->BeginUpdate().has_value());
  // The block freed in the dropped level is in use again: nothing on the lists, so appended.
  EXPECT_EQ(a->Alloc(Bytes(40)).value(), 5);
  ASSERT_TRUE(rf->EndUpdate().has_value());
  a.reset();
  ASSERT_TRUE(rf->BeginUpdate().has_value());
  ASSERT_TRUE(rf->Rollback().has_value());  // no hook of a gone allocator runs
}

// An allocator made over a filer whose earlier allocator then goes (a reopening) keeps its own
// reset: the earlier one's end must not take the hook away from it.
TEST(AllocRollback, AnEarlierAllocatorsEndLeavesTheLaterOnesHook) {
  MemFiler db;
  auto rf = rollbackOver(db);
  Options opts;
  auto first = NewAllocator(rf.get(), &opts).value();
  auto a = NewAllocator(rf.get(), &opts).value();
  first.reset();
  ASSERT_TRUE(rf->BeginUpdate().has_value());
  const int64_t h = a->Alloc(Bytes(40, 1)).value();
  ASSERT_TRUE(rf->EndUpdate().has_value());
  ASSERT_TRUE(rf->BeginUpdate().has_value());
  ASSERT_TRUE(a->Realloc(h, Bytes(20, 2)).has_value());
  ASSERT_TRUE(a->Free(a->Alloc(Bytes(300, 3)).value()).has_value());
  ASSERT_TRUE(rf->Rollback().has_value());
  EXPECT_FALSE(a->TestOnlyCached(h));
  common::Buffer buf;
  auto got = a->Get(buf, h);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Bytes(got->begin(), got->end()), Bytes(40, 1));
  ASSERT_TRUE(rf->BeginUpdate().has_value());
  // The heads came back too: the table of the committed file has every list empty.
  EXPECT_EQ(a->Alloc(Bytes(1)).value(), 4);
  ASSERT_TRUE(rf->EndUpdate().has_value());
}

// Mixed operations against a model, with compression off and on.
TEST(AllocModel, RandomOperationsAgreeWithAMap) {
  const uint64_t seed = testing::Seed();
  SCOPED_TRACE(testing::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    MemFiler f;
    Options opts;
    auto a = NewAllocator(&f, &opts).value();
    a->Compress = compress;
    std::map<int64_t, Bytes> model;
    auto content = [&] {
      static const size_t kSizes[] = {0, 14, 15, 251, 252, 253, 4096, 65535, 65536, 65787};
      size_t n = rng() % 4 == 0 ? kSizes[rng() % std::size(kSizes)]
                 : rng() % 3    ? rng() % 300
                                : rng() % 70000;
      n = std::min<size_t>(n, maxRq);
      Bytes b(n);
      const uint8_t alphabet = static_cast<uint8_t>(rng() % 2 ? 4 : 255);
      for (auto& x : b) x = static_cast<uint8_t>(rng() % alphabet);
      return b;
    };
    auto pick = [&] {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      return it;
    };
    for (int step = 0; step < 10000; step++) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 3 || model.empty()) {
        Bytes b = content();
        auto h = a->Alloc(b);
        ASSERT_TRUE(h.has_value()) << step << h.error().Message();
        ASSERT_FALSE(model.contains(*h)) << step;
        model[*h] = std::move(b);
      } else if (op < 5) {
        auto it = pick();
        Bytes b = content();
        auto r = a->Realloc(it->first, b);
        ASSERT_TRUE(r.has_value()) << step << r.error().Message();
        it->second = std::move(b);
      } else if (op < 7) {
        auto it = pick();
        auto r = a->Free(it->first);
        ASSERT_TRUE(r.has_value()) << step << r.error().Message();
        model.erase(it);
      } else {
        auto it = pick();
        common::Buffer buf;
        auto got = a->Get(buf, it->first);
        ASSERT_TRUE(got.has_value()) << step << got.error().Message();
        ASSERT_TRUE(std::equal(got->begin(), got->end(), it->second.begin(), it->second.end()))
            << step;
      }
      if (step % 1000 == 999) a = NewAllocator(&f, &opts).value(), a->Compress = compress;
    }
    for (const auto& [h, b] : model) {
      common::Buffer buf;
      auto got = a->Get(buf, h);
      ASSERT_TRUE(got.has_value());
      ASSERT_TRUE(std::equal(got->begin(), got->end(), b.begin(), b.end()));
    }
    for (const auto& [h, b] : model) ASSERT_TRUE(a->Free(h).has_value());
    EXPECT_EQ(f.Size().value(), 112);
    Bytes table(112);
    ASSERT_TRUE(f.ReadAt(table, 0).ok());
    EXPECT_EQ(table, Bytes(112, 0));
  }
}

// ---- verification ------------------------------------------------------------------------------

// Verify with a fresh bitmap; a finding must reach log exactly once, as returned.
common::Status V(Allocator& a, AllocStats* st = nullptr) {
  MemFiler bitmap;
  std::vector<common::Error> logged;
  auto r = a.Verify(
      bitmap,
      [&](const common::Error& e) {
        logged.push_back(e);
        return false;
      },
      st);
  if (r.has_value()) {
    EXPECT_TRUE(logged.empty());
  } else if (const ErrILSEQ* rec = AsILSEQ(r.error()); rec != nullptr && rec->Type >= 1) {
    EXPECT_EQ(logged, std::vector<common::Error>{r.error()});
  }
  return r;
}

// A short free block's 16 bytes, and a relocation block's.
Bytes ShortFree(int64_t prev, int64_t next) {
  Bytes b(16, 0);
  b[0] = b[15] = 254;
  HandleToBytes(std::span(b).subspan(1, 7), prev);
  HandleToBytes(std::span(b).subspan(8, 7), next);
  return b;
}
Bytes Reloc(int64_t target, uint8_t cc = 0) {
  Bytes b(16, 0);
  b[0] = 253;
  HandleToBytes(std::span(b).subspan(1, 7), target);
  b[15] = cc;
  return b;
}

TEST(AllocVerify, EachDamageIsFoundWithItsKindAndMessage) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> damage;
    const ErrType& kind;
    std::string message;  // "$" stands for the file's name
  } cases[] = {
      {"size not a whole number of atoms", [](Rig& t) { t.Poke(112, Bytes(8, 1)); }, ErrFileSize,
       "File \"$\" size (0x78) != 0 (mod 16)"},
      {"a free last block",
       [](Rig& t) {
         t.A(Bytes(1));
         t.A(Bytes(1));
         t.Poke(h2off(2), ShortFree(0, 0));
       },
       ErrFreeTailBlock, "Free block at offset 0x80: Cannot be last file block"},
      {"adjacent free blocks",
       [](Rig& t) {
         for (int i = 0; i < 4; i++) t.A(Bytes(1));
         t.Poke(h2off(2), ShortFree(0, 0));
         t.Poke(h2off(3), ShortFree(0, 0));
       },
       ErrAdjacentFree, "Adjacent free blocks at offset 0x80 and 0x90"},
      {"a free block on no list",
       [](Rig& t) {
         for (int i = 0; i < 3; i++) t.A(Bytes(1));
         t.Poke(h2off(2), ShortFree(0, 0));
       },
       ErrLostFreeBlock, "Free block at offset 0x80: not in any FLT list"},
      {"a list naming a used block",
       [](Rig& t) {
         t.A(Bytes(1));
         t.A(Bytes(1));
         t.Poke(1, Rig::H7(1));
       },
       ErrFLT, "Free block at offset 0x70 is invalid or referenced multiple times"},
      {"a list naming a block twice",
       [](Rig& t) {
         for (int i = 0; i < 5; i++) t.A(Bytes(1));
         t.F(2);
         t.F(4);  // slot 0: 4 -> 2
         t.Poke(h2off(2) + 8, Rig::H7(4));
       },
       ErrFLT, "Free block at offset 0xa0 is invalid or referenced multiple times"},
      {"a list whose prev link does not point back",
       [](Rig& t) {
         for (int i = 0; i < 5; i++) t.A(Bytes(1));
         t.F(2);
         t.F(4);
         t.Poke(h2off(2) + 1, Rig::H7(0));
       },
       ErrFreeChaining, "Free block at offset 0x80: .prev.next doesn point back here."},
      {"a 3-atom block on slot 2",
       [](Rig& t) {
         t.A(Bytes(1));
         t.A(Bytes(40));
         t.A(Bytes(1));
         t.F(2);
         t.Poke(9, Rig::H7(0));
         t.Poke(17, Rig::H7(2));
       },
       ErrFLTSize, "Free block at offset 0x80 has size (0x3) should be at least (0x4)"},
      {"non-zero padding",
       [](Rig& t) {
         t.A(Bytes(1));
         t.Poke(112 + 5, Bytes{9});
       },
       ErrVerifyPadding, "Used block at offset 0x70: Nonzero padding"},
      {"compression byte 2",
       [](Rig& t) {
         t.A(Bytes(1));
         t.Poke(112 + 15, Bytes{2});
       },
       ErrTailTag, "Block at offset 0x70: Invalid tail CC tag, got 0x2"},
      {"a relocation block with compression byte 1",
       [](Rig& t) {
         t.A(Bytes(1));
         t.A(Bytes(1));
         t.Poke(h2off(1), Reloc(2, 1));
       },
       ErrTailTag, "Block at offset 0x70: Invalid tail CC tag, got 0x1"},
      {"a relocation to nothing",
       [](Rig& t) {
         t.A(Bytes(1));
         t.Poke(h2off(1), Reloc(0));
       },
       ErrNullReloc, "Used reloc block at offset 0x70: Nil target"},
      {"a relocation beyond the file",
       [](Rig& t) {
         t.A(Bytes(1));
         t.Poke(h2off(1), Reloc(100));
       },
       ErrRelocBeyondEOF, "Used reloc block at offset 0x70: Link (0x64) points beyond EOF"},
      {"a relocation to a relocation block",
       [](Rig& t) {
         for (int i = 0; i < 3; i++) t.A(Bytes(1));
         t.Poke(h2off(1), Reloc(2));
         t.Poke(h2off(2), Reloc(3));
       },
       ErrInvalidRelocTarget,
       "Used reloc block at offset 0x70: Target (0x2) is not a short or long used block"},
      {"a relocation to a free block",
       [](Rig& t) {
         for (int i = 0; i < 4; i++) t.A(Bytes(1));
         t.F(3);
         t.Poke(h2off(1), Reloc(3));
       },
       ErrInvalidRelocTarget,
       "Used reloc block at offset 0x70: Target (0x3) is not a short or long used block"},
      {"undecodable compressed content",
       [](Rig& t) {
         t.A(Bytes(5, 0xFF));
         t.Poke(112 + 15, Bytes{1});
       },
       ErrDecompress, "Compressed block at offset 0x70: Corrupted compressed content"},
      {"a used block spanning the end",
       [](Rig& t) {
         t.A(Bytes(1));
         t.Poke(112, Bytes{200});
       },
       ErrVerifyUsedSpan, "Used block at offset 0x70: Size 0xd spans beyond EOF"},
      {"a short free block's tail tag",
       [](Rig& t) {
         for (int i = 0; i < 3; i++) t.A(Bytes(1));
         t.F(2);
         t.Poke(h2off(2) + 15, Bytes{0});
       },
       ErrShortFreeTailTag, "Block at offset 0x80: Expected short free tail tag, got 0x0"},
  };
  // Damage to a 3-atom long free block at handle 2, between used blocks.
  struct LongCase {
    const char* what;
    int64_t at;
    Bytes bytes;
    const ErrType& kind;
    const char* message;
  } longCases[] = {
      {"too long", 1, Rig::H7(1000), ErrLongFreeBlkTooLong,
       "Long free block at offset 0x80: Size (0x3e8) beyond EOF"},
      {"too short", 1, Rig::H7(1), ErrLongFreeBlkTooShort,
       "Long free block at offset 0x80: Size (0x1) too small"},
      {"prev beyond", 8, Rig::H7(500), ErrLongFreePrevBeyondEOF,
       "Long free block at offset 0x80: Prev (0x1f4) points beyond EOF"},
      {"next beyond", 15, Rig::H7(500), ErrLongFreeNextBeyondEOF,
       "Long free block at offset 0x80: Next (0x1f4) points beyond EOF"},
      {"tail tag", 47, Bytes{7}, ErrLongFreeTailTag,
       "Block at offset 0x80: Expected long free tail tag, got 0x7"},
      {"tail size", 40, Rig::H7(2), ErrVerifyTailSize,
       "Long free block at offset 0x80: Size 0x3, but tail size 0x2"},
  };
  auto check = [](Rig& t, const ErrType& kind, std::string message) {
    if (auto at = message.find('$'); at != std::string::npos) {
      message.replace(at, 1, t.f_.Name());
    }
    AllocStats st;
    st.Handles = -7;
    t.Open();
    auto r = V(*t.a_, &st);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kind)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), message);
    EXPECT_EQ(st.Handles, -7);  // untouched on failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig t;
    c.damage(t);
    check(t, c.kind, c.message);
  }
  for (const auto& c : longCases) {
    SCOPED_TRACE(c.what);
    Rig t;
    t.A(Bytes(1));
    t.A(Bytes(40));
    t.A(Bytes(1));
    t.F(2);
    ASSERT_TRUE(V(*t.a_).has_value());
    t.Poke(h2off(2) + c.at, c.bytes);
    check(t, c.kind, c.message);
  }
}

TEST(AllocVerify, BitmapMustStartEmpty) {
  Rig t;
  MemFiler bitmap;
  ASSERT_TRUE(bitmap.WriteAt(Bytes(1), 0).ok());
  auto r = t.a_->Verify(bitmap, nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrINVAL));
  EXPECT_EQ(r.error().Message(), "Allocator.Verify: bit map initial size non zero (%d): 1");
}

TEST(AllocVerify, StatisticsCountBlocksOnce) {
  Rig t;
  AllocStats st;
  ASSERT_TRUE(V(*t.a_, &st).has_value());
  EXPECT_EQ(st.TotalAtoms, 0);
  EXPECT_EQ(st.Handles + st.AllocAtoms + st.FreeAtoms + st.Relocations, 0);
  EXPECT_TRUE(st.AllocMap.empty() && st.FreeMap.empty());

  t.a_->Compress = true;
  int64_t a = t.A(Bytes(1000, 'a'));  // compressed
  int64_t b = t.A(Bytes(20, 'b'));
  int64_t c = t.A(Pattern(300));
  t.F(b);
  t.R(a, Pattern(2000));  // relocated: a's own block keeps one atom
  ASSERT_TRUE(V(*t.a_, &st).has_value());
  EXPECT_EQ(st.Handles, 2);
  EXPECT_EQ(st.Relocations, 1);
  EXPECT_EQ(st.AllocMap[1], 1);
  EXPECT_EQ(st.AllocBytes, 2000 + 300);
  EXPECT_EQ(st.AllocAtoms, 1 + n2atoms(2000) + n2atoms(300));
  EXPECT_EQ(st.AllocAtoms + st.FreeAtoms, st.TotalAtoms);
  EXPECT_EQ(st.Compression, 0);
  t.R(c, Bytes(300, 'c'));
  ASSERT_TRUE(V(*t.a_, &st).has_value());
  EXPECT_EQ(st.Compression, 1);
  EXPECT_EQ(st.AllocBytes, 2000 + 300);
  EXPECT_EQ(st.AllocAtoms + st.FreeAtoms, st.TotalAtoms);
}

// The allocator under random operations: every Get equals the model, and Verify passes with the
// model's figures after every 1,000 operations and after each rollback. Contents are shared
// between the model's levels, so opening a level copies handles, not bytes.
using Model = std::map<int64_t, std::shared_ptr<const Bytes>>;

enum class Layer { kMem, kOS, kRollback };

struct StressRun {
  uint64_t seed;
  Layer layer;
  bool compress;
  int ops;
  // Past this many live handles an allocation becomes a free, so that a long run keeps the file
  // (and Verify's walk) bounded instead of growing with the number of operations.
  size_t maxHandles;
};

// A private directory for a platform file, removed at the end.
struct TempDir {
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "strata-stress-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path = tmpl;
  }
  ~TempDir() {
    ::unlink((path + "/db").c_str());
    ::rmdir(path.c_str());
  }
  std::string path;
};

// Two pools of random bytes, each longer than the largest content.
const Bytes pools[2] = {
    [] {
      std::mt19937_64 r(3);
      Bytes b(2 * maxRq);
      for (auto& x : b) x = static_cast<uint8_t>(r() % 3);
      return b;
    }(),
    [] {
      std::mt19937_64 r(255);
      Bytes b(2 * maxRq);
      for (auto& x : b) x = static_cast<uint8_t>(r() % 255);
      return b;
    }(),
};

void Stress(const StressRun& run) {
  SCOPED_TRACE(testing::SeedTrace(run.seed));
  SCOPED_TRACE(common::Sprintf("layer %d compress %v", static_cast<int>(run.layer), run.compress));
  std::mt19937_64 rng(run.seed);
  MemFiler mem;
  TempDir dir;
  std::unique_ptr<Filer> os;
  std::unique_ptr<RollbackFiler> rf;
  Filer* f = &mem;
  if (run.layer == Layer::kOS) {
    auto file = OpenOSFile(dir.path + "/db");
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    os = NewOSFiler(std::move(*file));
    f = os.get();
  } else if (run.layer == Layer::kRollback) {
    rf = rollbackOver(mem);
    f = rf.get();
  }
  const bool levels = run.layer == Layer::kRollback;
  Options opts;
  auto a = NewAllocator(f, &opts).value();
  a->Compress = run.compress;
  std::vector<Model> models(1);  // the file's, then one per open level
  if (levels) {
    ASSERT_TRUE(rf->BeginUpdate().has_value());
    models.push_back(models.back());
  }
  auto content = [&] {
    static const size_t kSizes[] = {0, 14, 15, 251, 252, 253, 496, 4096, 65535, 65536, 65787};
    const int k = static_cast<int>(rng() % 16);
    size_t n = k < 3 ? kSizes[rng() % std::size(kSizes)] : k < 13 ? rng() % 400 : rng() % 70000;
    n = std::min<size_t>(n, maxRq);
    // A slice of one of two fixed random pools (three symbols: compressible; 255: not), so that
    // making contents costs little beside the operations under test.
    const Bytes& pool = rng() % 2 ? pools[0] : pools[1];
    const size_t at = rng() % (pool.size() - n + 1);
    return std::make_shared<const Bytes>(pool.begin() + at, pool.begin() + at + n);
  };
  auto same = [](std::span<const uint8_t> got, const Bytes& want) {
    return std::equal(got.begin(), got.end(), want.begin(), want.end());
  };
  auto verify = [&](int step) {
    AllocStats st;
    auto v = V(*a, &st);
    ASSERT_TRUE(v.has_value()) << step << ": " << v.error().Message();
    const auto& model = models.back();
    int64_t bytes = 0;
    for (const auto& [h, b] : model) bytes += static_cast<int64_t>(b->size());
    ASSERT_EQ(st.Handles, static_cast<int64_t>(model.size())) << step;
    ASSERT_EQ(st.AllocBytes, bytes) << step;
    ASSERT_EQ(st.AllocAtoms + st.FreeAtoms, st.TotalAtoms) << step;
  };
  for (int step = 0; step < run.ops; step++) {
    auto& model = models.back();
    const int op = static_cast<int>(rng() % 20);
    if (levels && op == 0) {
      if (models.size() < 5) {
        ASSERT_TRUE(rf->BeginUpdate().has_value());
        models.push_back(model);
      }
    } else if (levels && op == 1 && models.size() > 2) {
      ASSERT_TRUE(rf->EndUpdate().has_value());
      models[models.size() - 2] = std::move(models.back());
      models.pop_back();
    } else if (levels && op == 2 && models.size() > 1) {
      ASSERT_TRUE(rf->Rollback().has_value());
      models.pop_back();
      if (models.size() == 1) {
        ASSERT_TRUE(rf->BeginUpdate().has_value());
        models.push_back(models.back());
      }
      verify(step);
    } else if (levels && op == 3 && models.size() == 2) {
      ASSERT_TRUE(rf->EndUpdate().has_value());  // a commit
      models[0] = models[1];
      ASSERT_TRUE(rf->BeginUpdate().has_value());
    } else if ((op < 9 && model.size() < run.maxHandles) || model.empty()) {
      auto b = content();
      auto h = a->Alloc(*b);
      ASSERT_TRUE(h.has_value()) << step << h.error().Message();
      ASSERT_FALSE(model.contains(*h)) << step;
      model[*h] = std::move(b);
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      if (op < 9 || (op >= 13 && op < 16)) {
        ASSERT_TRUE(a->Free(it->first).has_value()) << step;
        model.erase(it);
      } else if (op < 13) {
        auto b = content();
        auto r = a->Realloc(it->first, *b);
        ASSERT_TRUE(r.has_value()) << step << r.error().Message();
        it->second = std::move(b);
      } else {
        common::Buffer buf;
        auto got = a->Get(buf, it->first);
        ASSERT_TRUE(got.has_value()) << step << got.error().Message();
        ASSERT_TRUE(same(*got, *it->second)) << step;
      }
    }
    if (step % 1000 == 999) verify(step);
    if (run.ops > 100000 && step % 100000 == 99999) {
      // A long run says how far it got.
      std::printf("AllocStress layer %d compress %d: %d operations, %zu handles\n",
                  static_cast<int>(run.layer), run.compress, step + 1, models.back().size());
      std::fflush(stdout);
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  verify(run.ops);
  for (const auto& [h, b] : models.back()) {
    common::Buffer buf;
    auto got = a->Get(buf, h);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(same(*got, *b));
  }
  if (os != nullptr) {
    ASSERT_TRUE(os->Close().has_value());
  }
}

// Each seed over a MemFiler, a platform file and a rollback layer with random nested levels,
// commits and rollbacks, compression off and on. CI runs a fixed table of seeds; STRATA_SEED
// replays one. STRATA_STRESS=1 runs ten million operations in all (one seed, printed).
TEST(AllocStress, RandomOperationsKeepTheFileWellFormed) {
  const bool longRun = std::getenv("STRATA_STRESS") != nullptr;
  std::vector<uint64_t> seeds = {0x5eed0001, 0x5eed0002, 0x5eed0003};
  if (longRun || std::getenv("STRATA_SEED") != nullptr) seeds = {testing::Seed()};
  const int ops = longRun ? 10'000'000 / 6 + 1 : 5600;
  for (uint64_t seed : seeds) {
    std::printf("AllocStress seed %llu\n", static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    for (Layer layer : {Layer::kMem, Layer::kOS, Layer::kRollback}) {
      for (bool compress : {false, true}) {
        Stress({seed, layer, compress, ops, longRun ? 1000u : 100000u});
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace strata
