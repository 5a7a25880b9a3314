#pragma once
// OSFiler: a Filer over an open platform file. It keeps the file's size in memory so that Size
// costs no system call after the first; the cache stays current through its own WriteAt and
// Truncate, so nothing else may change the file's size behind it.
//
// The update depth only guards EndUpdate and Close: it does not delay, gather or undo any write.
// Rollback ends the innermost level (lowering a depth above 0) and undoes nothing. A failed or
// short write forgets the cached size, which is then learned again from the open file.
//
// Thread safety: none; whoever shares one serialises the calls.

#include <memory>

#include "strata/filer.h"
#include "strata/os_file.h"

namespace strata {

class OSFiler final : public Filer {
 public:
  explicit OSFiler(std::unique_ptr<OSFile> f) : f_(std::move(f)) {}

  common::Status BeginUpdate() override;
  // Refused while an update level is open; the file stays open.
  common::Status Close() override;
  common::Status EndUpdate() override;
  std::string Name() const override;
  // Frees the range's disk space where the file system can; never fails.
  common::Status PunchHole(int64_t off, int64_t size) override;
  IOResult ReadAt(std::span<uint8_t> b, int64_t off) override;
  common::Status Rollback() override;
  common::Result<int64_t> Size() override;
  common::Status Sync() override;
  common::Status Truncate(int64_t size) override;
  // Until the size is known, learns it from the file system by the file's name first.
  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override;

 private:
  std::unique_ptr<OSFile> f_;
  int nest_ = 0;
  int64_t size_ = -1;  // -1: not yet learned
};

// An OSFiler with depth 0 whose size is not yet learned.
std::unique_ptr<OSFiler> NewOSFiler(std::unique_ptr<OSFile> f);

}  // namespace strata
