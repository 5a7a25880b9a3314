#pragma once
// The companion files of a database file, both in its folder: the write-ahead log and the lock
// file that keeps a second opener out.
//
//   log   "." + lower-case hex SHA-1 of the file's base name           (a.zb: .0e68ab94…c147)
//   lock  "." + lower-case hex SHA-1 of the base name + "lockfile"     (a.zb: .2faf51cb…eb11)
//
// While held, the lock file holds {"OwnerPID":<pid>} and a newline. A lock file whose owner no
// longer runs is stale and replaced; a reused process id keeps the file locked, which is safe.
// Within one process a set of held lock names refuses a second lock of the same name.
//
// Thread safety: acquireLock may be called from any thread; one fileLock is used by one owner.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zb::file {

std::string walName(std::string_view name);
std::string lockName(std::string_view name);

// A held lock; released by Release or, failing that, when destroyed.
class fileLock {
 public:
  fileLock(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~fileLock();
  fileLock(const fileLock&) = delete;
  fileLock& operator=(const fileLock&) = delete;

  // Leaves the process-wide set, closes and deletes the file. Only the first call acts; later
  // ones return its result: the deletion's failure, else the closing's.
  common::Status Release();
  const std::string& Name() const { return name_; }

 private:
  std::string name_;  // absolute
  int fd_;
  bool released_ = false;
  common::Status result_;
};

// Takes the lock file `name` (made absolute first).
common::Result<std::unique_ptr<fileLock>> acquireLock(std::string_view name);

}  // namespace zb::file
