#include "tethra/backoff.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tethra {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Backoff, WaitsForAttempts) {
  struct Case {
    nanoseconds min, max;
    double factor;
    double attempt;
    double draw;
    nanoseconds want;
  };
  const Case cases[] = {
      // The first wait is exactly the minimum, whatever the draw.
      {2s, 30s, 1.5, 0, 0.9, 2s},
      // Later waits lie between the minimum and min × factor^n.
      {2s, 30s, 1.5, 1, 0.5, 2500ms},
      {2s, 30s, 1.5, 2, 0.999999, nanoseconds(4'499'997'500)},
      {2s, 30s, 1.5, 3, 0, 2s},
      // Draws above the maximum become the maximum.
      {2s, 30s, 1.5, 8, 0.99, 30s},
      // Past the range of a 64-bit count, and at infinity.
      {2s, 30s, 1.5, 200, 0.5, 30s},
      {2s, 30s, 1e300, 2, 0.5, 30s},
      // A minimum not below the maximum gives the maximum every time.
      {1s, 1s, 1.5, 0, 0.5, 1s},
      {3s, 1s, 1.5, 4, 0.5, 1s},
  };
  for (const auto& c : cases) {
    Backoff b(c.min, c.max, c.factor, true, [&] { return c.draw; });
    EXPECT_EQ(b.ForAttempt(c.attempt), c.want) << c.attempt << " " << c.draw;
  }
}

TEST(Backoff, DurationCountsAttemptsFromZero) {
  double draw = 1.0 - 1e-12;
  Backoff b(100ms, 1s, 2, true, [&] { return draw; });
  EXPECT_EQ(b.Duration(), 100ms);
  EXPECT_NEAR(b.Duration().count(), nanoseconds(200ms).count(), 1000);
  EXPECT_NEAR(b.Duration().count(), nanoseconds(400ms).count(), 1000);
  EXPECT_EQ(b.Attempt(), 3);
  b.Reset();
  EXPECT_EQ(b.Duration(), 100ms);
  Backoff plain(100ms, 1s, 2, false, nullptr);
  EXPECT_EQ(plain.ForAttempt(2), 400ms);
}

// Without jitter: a factor below 1 never waits less than the minimum; exactly 2^63 ns, or a
// wait that is not a number, is the maximum.
TEST(Backoff, PlainWaitsStayInRange) {
  EXPECT_EQ(Backoff(10ns, 1h, 0.5, false, nullptr).ForAttempt(3), 10ns);
  EXPECT_EQ(Backoff(1ns, 1h, 2, false, nullptr).ForAttempt(63), 1h);
  EXPECT_EQ(Backoff(1ns, 1h, std::nan(""), false, nullptr).ForAttempt(1), 1h);
}

}  // namespace
}  // namespace tethra
