#pragma once
// FairRwLock: a readers/writer lock in which neither side starves the other, and a reader waits
// for one write at most. Readers share it. A writer waits for the readers already in, and readers
// that come while a writer is in or waits are let in together as soon as that writer leaves,
// before the next writer; writers go one at a time, in the order they came. So a steady stream of
// page reads cannot keep an insert out (std::shared_mutex over glibc lets a reader in while a
// writer waits), a steady stream of inserts cannot keep a page read out, and a page read waits
// for one insert, not for every insert queued before it.
//
// The members are spelled as the standard's lockable requirements want them, so std::unique_lock
// and std::shared_lock hold it. Thread safety: every call may come from any thread; an unlock
// comes from the thread that locked.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace syncnode::sql {

class FairRwLock {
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
  // Guarded by m_. readers_ counts the readers in, including those let in by the last writer
  // that have not woken yet. A writer takes ticket writerNext_ and gets in when its ticket is
  // writerServed_, no writer is in and no reader. A reader that has to wait notes writes_ and
  // is let in by the writer that raises it.
  uint64_t readers_ = 0;
  uint64_t readersWaiting_ = 0;
  uint64_t writersWaiting_ = 0;
  uint64_t writerNext_ = 0;
  uint64_t writerServed_ = 0;
  uint64_t writes_ = 0;
  bool writer_ = false;
};

}  // namespace syncnode::sql
