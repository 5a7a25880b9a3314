#pragma once
// FifoRwLock: a readers/writer lock that lets callers in in the order they came. Readers that
// come one after another share it; a writer waits for the readers before it and holds back the
// readers after it. So neither side starves the other: a steady stream of page reads cannot keep
// an insert out (std::shared_mutex over glibc lets a reader in while a writer waits), and a steady
// stream of inserts cannot keep a page read out.
//
// The members are spelled as the standard's lockable requirements want them, so std::unique_lock
// and std::shared_lock hold it. Thread safety: every call may come from any thread; an unlock
// comes from the thread that locked.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace syncnode::sql {

class FifoRwLock {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // For tests: how many callers wait to get in.
  uint64_t TEST_waiting() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_. Each caller takes ticket next_ and gets in when its ticket is served_ and
  // the lock lets it (no writer in; for a writer, no reader in either).
  uint64_t next_ = 0;
  uint64_t served_ = 0;
  uint64_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace syncnode::sql
