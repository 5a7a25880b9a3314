#pragma once
// Exponential back-off with jitter: the waits between two dial attempts of a reconnecting
// connection.
//
// The wait for attempt n (from 0) is base = min × factor^n; with jitter a uniform draw r in [0, 1)
// gives r × (base − min) + min. A value of 2^63 ns or more gives max; a value below min gives min,
// above max gives max; when min is not below max every wait is max. So attempt 0 always waits
// exactly min.
//
// Thread safety: none; one owner.

#include <chrono>
#include <functional>

namespace tethra {

class Backoff {
 public:
  // `random` draws from [0, 1); only read when jitter is on.
  Backoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max, double factor, bool jitter,
          std::function<double()> random);

  // The wait for the current attempt; the attempt counter then grows by one.
  std::chrono::nanoseconds Duration();
  std::chrono::nanoseconds ForAttempt(double attempt) const;
  void Reset() { attempt_ = 0; }
  int Attempt() const { return attempt_; }

 private:
  // Immutable after construction.
  const std::chrono::nanoseconds min_, max_;
  const double factor_;
  const bool jitter_;
  const std::function<double()> random_;

  int attempt_ = 0;
};

}  // namespace tethra
