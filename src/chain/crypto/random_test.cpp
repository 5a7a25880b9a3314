#include "chain/crypto/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace chain::crypto {
namespace {

bool allZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Every byte asked for is written: of a zeroed buffer, neither end stays zero (a run of 16 random
// bytes is all zero with a chance of 2^-128), and two fills differ. Asking for nothing succeeds.
TEST(Random, FillsTheWholeBuffer) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  for (const auto& filled : {a, b}) {
    EXPECT_FALSE(allZero(std::span(filled).first(16)));
    EXPECT_FALSE(allZero(std::span(filled).last(16)));
  }
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes({}));
}

}  // namespace
}  // namespace chain::crypto
