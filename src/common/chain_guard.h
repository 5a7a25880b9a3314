#pragma once

#include <cstdint>

namespace common {

// Brent's cycle check for a walk along a chain of stored links: the walk shows it each handle
// before reading what lies there. A sound chain never meets a handle twice; one whose links a
// damaged file made loop is caught within about three times as many steps as it has distinct
// members. It holds one handle and two counters, so every step of a scan can pass through it.
// Handle 0 ends every chain, so no walk shows it.
class ChainGuard {
 public:
  // True when h closes a loop.
  bool Loops(int64_t h) {
    if (h == mark_) return true;
    if (++steps_ == window_) {
      mark_ = h;
      window_ *= 2;
      steps_ = 0;
    }
    return false;
  }

 private:
  int64_t mark_ = 0;
  uint64_t window_ = 1;
  uint64_t steps_ = 0;
};

}  // namespace common
