#pragma once
// MemFiler: a Filer kept in memory over a SparseFile, used as scratch space (the allocator's
// verification bitmap). Its name is "<address>.memfiler". The update depth only guards EndUpdate
// and Close; Rollback ends the innermost level (lowering a depth above 0) and undoes nothing.
// PunchHole and Sync do nothing.
//
// Thread safety: none; whoever shares one serialises the calls.

#include <istream>
#include <memory>
#include <ostream>

#include "strata/filer.h"
#include "strata/mem_file.h"

namespace strata {

class MemFiler final : public Filer {
 public:
  common::Status BeginUpdate() override;
  // Refused while an update level is open. A closed MemFiler has dropped its content and
  // refuses reads and writes.
  common::Status Close() override;
  common::Status EndUpdate() override;
  std::string Name() const override;
  common::Status PunchHole(int64_t off, int64_t size) override;
  IOResult ReadAt(std::span<uint8_t> b, int64_t off) override;
  common::Status Rollback() override;
  common::Result<int64_t> Size() override;
  common::Status Sync() override;
  common::Status Truncate(int64_t size) override;
  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override;

  // Replaces the content with the whole of in; returns the bytes moved.
  common::Result<int64_t> ReadFrom(std::istream& in);
  // Copies the content to out; returns the bytes moved.
  common::Result<int64_t> WriteTo(std::ostream& out);

 private:
  common::Status checkOpen() const;

  std::unique_ptr<SparseFile> fi_ = std::make_unique<SparseFile>();  // null once closed
  int nest_ = 0;
};

// A MemFiler over a new, empty in-memory file.
std::unique_ptr<MemFiler> NewMemFiler();

}  // namespace strata
