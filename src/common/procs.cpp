/*
 * One relaxed atomic holds the bound; until it is set, each read asks for the processor count.
 */
#include "common/procs.h"

#include <atomic>
#include <thread>

namespace common {

namespace {

int processorCount() {
  unsigned n = std::thread::hardware_concurrency();
  // The library returns 0 when it cannot tell the count.
  return n == 0 ? 1 : static_cast<int>(n);
}

std::atomic<int> maxProcs{0};  // 0: not set, the processor count

}  // namespace

int MaxProcs() {
  int n = maxProcs.load(std::memory_order_relaxed);
  return n > 0 ? n : processorCount();
}

int SetMaxProcs(int n) {
  int previous = MaxProcs();
  maxProcs.store(n < 1 ? processorCount() : n, std::memory_order_relaxed);
  return previous;
}

}  // namespace common
