#include "tethra/backoff.h"

#include <cmath>
#include <utility>

namespace tethra {

Backoff::Backoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max, double factor,
                 bool jitter, std::function<double()> random)
    : min_(min), max_(max), factor_(factor), jitter_(jitter), random_(std::move(random)) {}

std::chrono::nanoseconds Backoff::Duration() {
  auto d = ForAttempt(attempt_);
  ++attempt_;
  return d;
}

std::chrono::nanoseconds Backoff::ForAttempt(double attempt) const {
  if (min_ >= max_) return max_;
  double minf = static_cast<double>(min_.count());
  double dur = minf * std::pow(factor_, attempt);
  if (jitter_) dur = random_() * (dur - minf) + minf;
  // Past the range of a 64-bit count (or not a number at all): the cast would be undefined.
  if (!(dur < 0x1p63)) return max_;
  std::chrono::nanoseconds d(static_cast<int64_t>(dur));
  if (d < min_) return min_;
  if (d > max_) return max_;
  return d;
}

}  // namespace tethra
