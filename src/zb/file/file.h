#pragma once
// The database file back end: a whole SQL database in one file, its commits made atomic and
// durable by a write-ahead log beside it, a lock file keeping a second opener out (lock.h).
//
// File format (offsets in bytes):
//   0   2   magic 60 DB
//   2   2   'z' 'b'
//   4   12  zero
//   16  ... the allocator's space; handles count from here
// Handle 1 is the catalogue's root record (empty in a new database); handle 2 holds the last
// issued row id as 8 raw big-endian bytes (not a scalar list).
//
// Thread safety: operations that change the allocator or the transaction state hold `mu`;
// record reads do not. Writers are serialised by the caller.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "strata/db_stack.h"
#include "strata/errors.h"
#include "strata/os_file.h"
#include "zb/file/lock.h"
#include "zb/file/records.h"
#include "zb/file/temp.h"

namespace zb::file {

// The error of every operation on a database whose commit failed where it may have landed (the
// log was synced, the database file not yet written): Close the database and open it again, which
// settles that commit, to use it further.
inline const common::Error& ErrReopen = strata::ErrReopen;

struct Options {
  bool CanCreate = false;
  std::unique_ptr<strata::OSFile> OSFile;  // an open file used in place of the name
  TempFileMaker TempFile;                  // maker of temporary tables' files; none: TempFile()
  int64_t Headroom = 0;                    // least size kept for the log
  bool RemoveEmptyWAL = false;             // remove an empty log at Close
  // Test hook: wraps the opened log file (fault injection).
  std::function<std::unique_ptr<strata::OSFile>(std::unique_ptr<strata::OSFile>)> TEST_wrapLog;
};

class file final : public ::zb::storage::storage {
 public:
  ~file() override;
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  bool Acid() const override { return stack_ != nullptr; }
  common::Status BeginTransaction() override;
  common::Status Commit() override;
  common::Status Rollback() override;
  // Forces and closes the database file, closes (and, when asked and empty, removes) the log,
  // releases the lock. Uncommitted levels are lost. Returns the first failure.
  common::Status Close() override;
  // The next row id; the counter in memory advances even when writing it fails.
  common::Result<int64_t> ID() override;
  common::Status ResetID() override;
  std::string Name() const override { return name_; }
  // The allocator's full check; the number of 16-byte atoms in use.
  common::Result<int64_t> Verify() override;

  // The record operations (records.h) on this file's allocator.
  common::Result<int64_t> Create(Values& data) override { return records_->Create(data); }
  common::Result<Values> Read(int64_t h, const std::vector<col>* cols) override {
    return records_->Read(h, cols);
  }
  common::Status Update(int64_t h, Values& data) override { return records_->Update(h, data); }
  common::Status UpdateRow(int64_t h, const std::vector<col>& blobCols, Values& data) override {
    return records_->UpdateRow(h, blobCols, data);
  }
  common::Status Delete(int64_t h, const std::vector<col>& blobCols) override {
    return records_->Delete(h, blobCols);
  }
  // A temporary sorted table in a file of its own (temp.h).
  common::Result<std::shared_ptr<::zb::storage::temp>> CreateTemp(bool asc) override {
    return newFileTemp(tempFile_, asc);
  }
  // Indices (index.h) in this file's allocator, ordered by the record store's key order.
  common::Result<std::pair<int64_t, std::shared_ptr<::zb::storage::btreeIndex>>> CreateIndex(
      bool unique) override;
  common::Result<std::shared_ptr<::zb::storage::btreeIndex>> OpenIndex(bool unique,
                                                                       int64_t handle) override;
  // The value of a cell head that Create or UpdateRow left in a row's list; other values as
  // they are.
  common::Result<Value> expandStored(const Value& v) override;

  recordStore& records() { return *records_; }
  strata::Allocator& allocator() { return *stack_->alloc; }

 private:
  friend common::Result<std::unique_ptr<file>> openFileBackend(std::string_view, Options);
  file() = default;

  std::unique_ptr<fileLock> lck_;
  std::unique_ptr<strata::DBStack> stack_;
  std::shared_ptr<recordStore> records_;
  std::mutex mu_;
  std::string name_;
  std::string walName_;
  TempFileMaker tempFile_;
  int64_t id_ = 0;
  // Per open transaction level, the highest counter that ResetID replaced in it (or in a level
  // committed into it), 0 when none: rolling the level back restores it.
  std::vector<int64_t> resetFrom_;
  bool removeEmptyWAL_ = false;
  bool closed_ = false;
};

// Opens (or, with CanCreate, creates) the database file `name` and builds the back end over it.
common::Result<std::unique_ptr<file>> openFileBackend(std::string_view name, Options opts);

}  // namespace zb::file
