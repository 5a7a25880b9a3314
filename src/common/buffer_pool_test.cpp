#include "common/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace common {
namespace {

TEST(BufferPool, TakeGivesTheLengthAskedInAPowerOfTwoCapacity) {
  struct Case {
    size_t n, cap;
  } cases[] = {{0, 64}, {1, 64}, {64, 64}, {65, 128}, {4096, 4096}, {4097, 8192}, {65787, 131072}};
  for (auto c : cases) {
    Buffer b = TakeBuffer(c.n);
    EXPECT_EQ(b.size(), c.n);
    EXPECT_EQ(b.capacity(), c.cap) << c.n;
  }
}

TEST(BufferPool, AReleasedBufferIsReusedAndZeroedOnlyWhenAsked) {
  uint8_t* first;
  {
    Buffer b = TakeBuffer(1000);
    std::fill(b.begin(), b.end(), 0xAB);
    first = b.data();
  }
  Buffer dirty = TakeBuffer(1000);
  EXPECT_EQ(dirty.data(), first);
  EXPECT_EQ(dirty[999], 0xAB);
  dirty.Release();
  EXPECT_EQ(dirty.capacity(), 0u);

  Buffer clean = TakeBuffer(1000, /*zeroed=*/true);
  EXPECT_EQ(clean.data(), first);
  EXPECT_TRUE(std::all_of(clean.begin(), clean.end(), [](uint8_t v) { return v == 0; }));
}

TEST(BufferPool, MoveHandsOverTheStorageAndAssignmentReleasesTheOld) {
  Buffer a = TakeBuffer(10);
  uint8_t* p = a.data();
  Buffer b = std::move(a);
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  b = TakeBuffer(5000);
  EXPECT_EQ(b.size(), 5000u);
  b.SetSize(b.capacity());
  EXPECT_EQ(b.span().size(), 8192u);
  // The storage the assignment replaced went back to the pool.
  EXPECT_EQ(TakeBuffer(20).data(), p);
}

// The largest capacity the pool keeps is 4 MiB. (Under the address sanitizer a freed block is not
// handed out again at once, so a block freed instead of kept could not come back here.)
TEST(BufferPool, FourMiBBuffersAreKept) {
  constexpr size_t k4MiB = size_t{4} << 20;
  uint8_t* first;
  {
    Buffer b = TakeBuffer(k4MiB);
    EXPECT_EQ(b.capacity(), k4MiB);
    first = b.data();
  }
  Buffer again = TakeBuffer(k4MiB - 100);
  EXPECT_EQ(again.data(), first);
}

// Storage that one thread wrote and gave back reaches another thread through the pool, and a
// zeroed take there sees only zeros.
TEST(BufferPool, AZeroedTakeSeesZerosAfterAnotherThreadWrote) {
  constexpr size_t kSize = 1500;  // capacity 2048, which no other test here takes
  constexpr int kBuffers = 8;
  std::vector<uint8_t*> written;
  std::thread([&] {
    std::vector<Buffer> held;
    for (int i = 0; i < kBuffers; i++) {
      held.push_back(TakeBuffer(kSize));
      held.back().SetSize(held.back().capacity());
      std::fill(held.back().begin(), held.back().end(), 0xAB);
      written.push_back(held.back().data());
    }
  }).join();

  std::thread([&] {
    std::vector<Buffer> held;
    for (int i = 0; i < kBuffers; i++) {
      held.push_back(TakeBuffer(kSize, /*zeroed=*/true));
      const Buffer& b = held.back();
      EXPECT_NE(std::find(written.begin(), written.end(), b.data()), written.end())
          << "buffer " << i << " is not one the other thread wrote";
      EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; })) << i;
    }
  }).join();

  // The same with threads taking and writing at once.
  std::atomic<int> dirty{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &dirty] {
      for (int i = 0; i < 1000; i++) {
        Buffer b = TakeBuffer(kSize, /*zeroed=*/true);
        if (!std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; })) dirty++;
        std::fill(b.begin(), b.end(), static_cast<uint8_t>(t + 1));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(dirty.load(), 0);
}

}  // namespace
}  // namespace common
