/*
 * Forwards file operations to an outer Filer with positions moved up by a fixed offset, and takes
 * that offset off the reported size. Reads and writes check the position before shifting it, while
 * hole punching and truncation shift with wrapping arithmetic.
 */
#include "strata/inner_filer.h"

#include "strata/errors.h"

namespace strata {
namespace {

// Shifted positions wrap rather than overflow; the layer below refuses what makes no sense.
int64_t shift(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

std::unique_ptr<InnerFiler> NewInnerFiler(std::unique_ptr<Filer> outer, int64_t off) {
  return std::make_unique<InnerFiler>(std::move(outer), off);
}

common::Status InnerFiler::PunchHole(int64_t off, int64_t size) {
  return outer_->PunchHole(shift(off, off_), size);
}

IOResult InnerFiler::ReadAt(std::span<uint8_t> b, int64_t off) {
  // off_ is not negative, so the subtraction can't overflow, and passing the test means off + off_
  // can't either.
  if (off < 0 || off > INT64_MAX - off_) {
    return {0, NewErrINVAL(outer_->Name() + ":ReadAt invalid off", off)};
  }
  return outer_->ReadAt(b, off + off_);
}

common::Result<int64_t> InnerFiler::Size() {
  int64_t size = TRY(outer_->Size());
  // With off_ = 16, an outer size of 100 gives 84, and one of 10 gives 0 rather than -6.
  return size > off_ ? size - off_ : 0;
}

common::Status InnerFiler::Truncate(int64_t size) {
  return outer_->Truncate(shift(size, off_));
}

IOResult InnerFiler::WriteAt(std::span<const uint8_t> b, int64_t off) {
  if (off < 0 || off > INT64_MAX - off_) {
    return {0, NewErrINVAL(outer_->Name() + ":WriteAt invalid off", off)};
  }
  return outer_->WriteAt(b, off + off_);
}

}  // namespace strata
