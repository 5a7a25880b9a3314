/*
 * Implements the Filer operations on a SparseFile that exists until Close. Operations that touch
 * the content first go through checkOpen, then delegate. The nesting counter is separate from the
 * content: it is raised by BeginUpdate, lowered by EndUpdate or Rollback, and must be back at 0
 * before Close succeeds.
 */
#include "strata/mem_filer.h"

#include <cstdint>

#include "common/format.h"
#include "strata/errors.h"

namespace strata {

std::unique_ptr<MemFiler> NewMemFiler() {
  return std::make_unique<MemFiler>();
}

common::Status MemFiler::checkOpen() const {
  if (fi_ == nullptr) return common::Fail(Name() + ": file already closed");
  return common::Ok();
}

common::Status MemFiler::BeginUpdate() {
  nest_++;
  return common::Ok();
}

common::Status MemFiler::Close() {
  // Tested before checkOpen, so an open level is reported first, and the content stays untouched.
  if (nest_ > 0) return common::Fail(NewErrPERM(Name() + ":Close"));
  TRY(checkOpen());
  fi_.reset();
  return common::Ok();
}

common::Status MemFiler::EndUpdate() {
  if (nest_ == 0) return common::Fail(NewErrPERM(Name() + ": EndUpdate"));
  nest_--;
  return common::Ok();
}

std::string MemFiler::Name() const {
  // Built from the object's address, so two MemFilers alive at once have different names.
  return common::Sprintf("%#x.memfiler", reinterpret_cast<uintptr_t>(this));
}

common::Status MemFiler::PunchHole(int64_t, int64_t) {
  return common::Ok();
}

IOResult MemFiler::ReadAt(std::span<uint8_t> b, int64_t off) {
  if (auto open = checkOpen(); !open) return {0, open.error()};
  return fi_->ReadAt(b, off);
}

// As OSFiler::Rollback: the level ends, nothing is undone.
common::Status MemFiler::Rollback() {
  // Unlike EndUpdate, a call at depth 0 succeeds and leaves the counter at 0.
  if (nest_ > 0) nest_--;
  return common::Ok();
}

common::Result<int64_t> MemFiler::Size() {
  TRY(checkOpen());
  return fi_->Size();
}

common::Status MemFiler::Sync() {
  return common::Ok();
}

common::Status MemFiler::Truncate(int64_t size) {
  TRY(checkOpen());
  return fi_->Truncate(size);
}

IOResult MemFiler::WriteAt(std::span<const uint8_t> b, int64_t off) {
  if (auto open = checkOpen(); !open) return {0, open.error()};
  return fi_->WriteAt(b, off);
}

common::Result<int64_t> MemFiler::ReadFrom(std::istream& in) {
  // Without this check a closed MemFiler would dereference the null fi_.
  TRY(checkOpen());
  return fi_->ReadFrom(in);
}

common::Result<int64_t> MemFiler::WriteTo(std::ostream& out) {
  TRY(checkOpen());
  return fi_->WriteTo(out);
}

}  // namespace strata
