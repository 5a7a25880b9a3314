#pragma once
// tempFiler: the plain file layer under a temporary table's allocator. It keeps the file's
// content in memory while the content is small and writes it to the file only when it would grow
// past a limit; from then on every call goes straight to the file layer below.
//
// Nobody else ever reads a temporary table's file, and it is removed when the table is dropped,
// so the bytes need to reach it only when memory would be too dear. A sort of a few rows thus
// costs no read or write system call. Over a lazyFiler (below) it costs no file either: the file
// is made only by the spill.
//
// The layer keeps the Filer contract of the layer it fronts: a read that reaches the end returns
// the bytes before it and kEOF, the size is the highest byte written or the last Truncate, and the
// update depth only guards EndUpdate and Close. In memory, PunchHole keeps the bytes (the contract
// allows that) and Sync first writes the content out.
//
// Invariants:
//   1. Until the first spill, the file below holds nothing and Size() is the buffer's size, which
//      never passes the limit.
//   2. After a spill the buffer is empty and unused.
//   3. A spill that fails leaves the layer in memory with its content whole; the failure is the
//      result of the call that asked for it.
//
// Thread safety: none; the table's one task makes every call.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "strata/filer.h"

namespace zb::file {

// What a temporary table keeps in memory before its bytes go to its file: the rows of a page of
// results sort in a few KiB, while a large sort, which pays for its I/O with its size anyway, does
// not hold much memory.
inline constexpr int64_t kTempMemory = 128 << 10;

class tempFiler final : public strata::Filer {
 public:
  // REQUIRES: below holds nothing yet (a new file); limit >= 0 (0 spills at the first write).
  tempFiler(std::unique_ptr<strata::Filer> below, int64_t limit)
      : below_(std::move(below)), limit_(limit) {}

  common::Status BeginUpdate() override { return below_->BeginUpdate(); }
  // The content in memory is dropped with the file.
  common::Status Close() override;
  common::Status EndUpdate() override { return below_->EndUpdate(); }
  std::string Name() const override { return below_->Name(); }
  common::Status PunchHole(int64_t off, int64_t size) override;
  strata::IOResult ReadAt(std::span<uint8_t> b, int64_t off) override;
  common::Status Rollback() override { return below_->Rollback(); }
  common::Result<int64_t> Size() override;
  common::Status Sync() override;
  common::Status Truncate(int64_t size) override;
  strata::IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override;

  // True once the content lives in the file below.
  bool spilled() const { return spilled_; }

 private:
  // Writes the buffer to the file below and hands every later call to it.
  common::Status spill();

  std::unique_ptr<strata::Filer> below_;
  const int64_t limit_;
  std::vector<uint8_t> buf_;  // the whole content while !spilled_
  bool spilled_ = false;
};

// lazyFiler: the file layer of a file that is made only when a call first needs it. A temporary
// table whose bytes never leave its tempFiler then makes no file at all: no create, no unlink.
//
// BeginUpdate, EndUpdate and Rollback only count the update depth until the file exists, and the
// depth is handed to the file when it is made; Close without a file closes nothing. Every other
// call, and an EndUpdate or Close the file would refuse (the refusal names it), makes the file
// first. A make that fails is that call's failure, in the maker's words, and the layer stays
// without a file, so a later call tries again and Close still succeeds.
//
// Name is empty until the file exists: there is nothing to name, and nothing to remove.
//
// Thread safety: none; the table's one task makes every call.
class lazyFiler final : public strata::Filer {
 public:
  // Makes the new, empty file layer.
  using Maker = std::function<common::Result<std::unique_ptr<strata::Filer>>()>;

  explicit lazyFiler(Maker make) : make_(std::move(make)) {}

  common::Status BeginUpdate() override;
  common::Status Close() override;
  common::Status EndUpdate() override;
  std::string Name() const override { return f_ ? f_->Name() : std::string(); }
  common::Status PunchHole(int64_t off, int64_t size) override;
  strata::IOResult ReadAt(std::span<uint8_t> b, int64_t off) override;
  common::Status Rollback() override;
  common::Result<int64_t> Size() override;
  common::Status Sync() override;
  common::Status Truncate(int64_t size) override;
  strata::IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override;

  // True once the file exists.
  bool made() const { return f_ != nullptr; }

 private:
  // The file, made (with the update depth counted so far) when there is none yet.
  common::Result<strata::Filer*> file();

  Maker make_;
  std::unique_ptr<strata::Filer> f_;
  int nest_ = 0;  // the update depth while there is no file
};

}  // namespace zb::file
