#include "syncnode/sql/fifo_rw_lock.h"

namespace syncnode::sql {

void FifoRwLock::lock() {
  std::unique_lock l(m_);
  const uint64_t ticket = next_++;
  cv_.wait(l, [&] { return ticket == served_ && !writer_ && readers_ == 0; });
  writer_ = true;
  ++served_;  // the next caller waits for this writer anyway: nobody to wake
}

void FifoRwLock::unlock() {
  {
    std::lock_guard l(m_);
    writer_ = false;
  }
  cv_.notify_all();
}

void FifoRwLock::lock_shared() {
  std::unique_lock l(m_);
  const uint64_t ticket = next_++;
  cv_.wait(l, [&] { return ticket == served_ && !writer_; });
  ++readers_;
  ++served_;
  l.unlock();
  // The next in line may be a reader that can come in beside this one.
  cv_.notify_all();
}

void FifoRwLock::unlock_shared() {
  bool last;
  {
    std::lock_guard l(m_);
    last = --readers_ == 0;
  }
  if (last) cv_.notify_all();
}

uint64_t FifoRwLock::TEST_waiting() const {
  std::lock_guard l(m_);
  return next_ - served_;
}

}  // namespace syncnode::sql
