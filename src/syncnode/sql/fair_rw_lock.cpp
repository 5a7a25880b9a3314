#include "syncnode/sql/fair_rw_lock.h"

namespace syncnode::sql {

void FairRwLock::lock() {
  std::unique_lock l(m_);
  const uint64_t ticket = writerNext_++;
  ++writersWaiting_;
  cv_.wait(l, [&] { return ticket == writerServed_ && !writer_ && readers_ == 0; });
  --writersWaiting_;
  ++writerServed_;
  writer_ = true;
}

void FairRwLock::unlock() {
  {
    std::lock_guard l(m_);
    writer_ = false;
    ++writes_;
    // The readers that waited for this write go in now, ahead of the next writer.
    readers_ += readersWaiting_;
    readersWaiting_ = 0;
  }
  cv_.notify_all();
}

void FairRwLock::lock_shared() {
  std::unique_lock l(m_);
  if (!writer_ && writersWaiting_ == 0) {
    ++readers_;
    return;
  }
  const uint64_t write = writes_;
  ++readersWaiting_;
  // Counted in readers_ by the writer that ends the wait.
  cv_.wait(l, [&] { return writes_ != write; });
}

void FairRwLock::unlock_shared() {
  bool last;
  {
    std::lock_guard l(m_);
    last = --readers_ == 0;
  }
  if (last) cv_.notify_all();
}

uint64_t FairRwLock::TEST_waiting() const {
  std::lock_guard l(m_);
  return readersWaiting_ + writersWaiting_;
}

}  // namespace syncnode::sql
