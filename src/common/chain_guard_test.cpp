#include "common/chain_guard.h"

#include <gtest/gtest.h>

#include <vector>

namespace common {
namespace {

// Walks the chain next[] from handle 1 (0 ends it) and reports after how many steps the guard
// saw a loop, or -1 when the walk reached the end.
int64_t stepsToLoop(const std::vector<int64_t>& next) {
  ChainGuard g;
  int64_t steps = 0;
  for (int64_t h = 1; h != 0; h = next[size_t(h)]) {
    if (g.Loops(h)) return steps;
    if (++steps > 10'000) return -2;  // the guard missed the loop
  }
  return -1;
}

// A chain 1 → 2 → … → n whose last link goes back to `back` (0: a sound chain).
std::vector<int64_t> chain(int64_t n, int64_t back) {
  std::vector<int64_t> next(size_t(n) + 1, 0);
  for (int64_t h = 1; h < n; ++h) next[size_t(h)] = h + 1;
  next[size_t(n)] = back;
  return next;
}

TEST(ChainGuard, SoundChainsPassAndLoopsEndWithinThreeTimesTheirMembers) {
  struct Case {
    int64_t n, back;
  };
  for (Case c : {Case{1, 0}, Case{2, 0}, Case{1000, 0}, Case{1, 1}, Case{2, 1}, Case{2, 2},
                 Case{7, 3}, Case{64, 1}, Case{65, 65}, Case{1000, 500}, Case{1000, 999}}) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " back " << c.back);
    int64_t steps = stepsToLoop(chain(c.n, c.back));
    if (c.back == 0) {
      EXPECT_EQ(steps, -1);
    } else {
      EXPECT_GE(steps, c.n);  // never before a member was met again
      EXPECT_LE(steps, 3 * c.n + 1);
    }
  }
}

}  // namespace
}  // namespace common
