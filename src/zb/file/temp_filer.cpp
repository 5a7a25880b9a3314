#include "zb/file/temp_filer.h"

#include <algorithm>
#include <cstring>

#include "strata/errors.h"

namespace zb::file {

common::Status tempFiler::Close() {
  std::vector<uint8_t>().swap(buf_);
  return below_->Close();
}

common::Status tempFiler::PunchHole(int64_t off, int64_t size) {
  if (spilled_) return below_->PunchHole(off, size);
  return common::Ok();
}

strata::IOResult tempFiler::ReadAt(std::span<uint8_t> b, int64_t off) {
  // A negative offset gets the file's own refusal.
  if (spilled_ || off < 0) return below_->ReadAt(b, off);
  const auto size = static_cast<int64_t>(buf_.size());
  if (b.empty()) return {0, std::nullopt};
  if (off >= size) return {0, strata::kEOF};
  const size_t n = std::min(b.size(), static_cast<size_t>(size - off));
  std::memcpy(b.data(), buf_.data() + off, n);
  if (n < b.size()) return {n, strata::kEOF};
  return {n, std::nullopt};
}

common::Result<int64_t> tempFiler::Size() {
  if (spilled_) return below_->Size();
  return static_cast<int64_t>(buf_.size());
}

common::Status tempFiler::Sync() {
  if (!spilled_) TRY(spill());
  return below_->Sync();
}

common::Status tempFiler::Truncate(int64_t size) {
  if (!spilled_ && size > limit_) TRY(spill());
  if (spilled_ || size < 0) return below_->Truncate(size);
  buf_.resize(static_cast<size_t>(size));
  return common::Ok();
}

strata::IOResult tempFiler::WriteAt(std::span<const uint8_t> b, int64_t off) {
  if (spilled_) return below_->WriteAt(b, off);
  // An offset the file would refuse is refused by it, in its words.
  if (off < 0 || b.size() > static_cast<uint64_t>(INT64_MAX - off)) return below_->WriteAt(b, off);
  const int64_t end = off + static_cast<int64_t>(b.size());
  if (end > limit_) {
    if (auto s = spill(); !s) return {0, s.error()};
    return below_->WriteAt(b, off);
  }
  if (end > static_cast<int64_t>(buf_.size())) buf_.resize(static_cast<size_t>(end));
  if (!b.empty()) std::memcpy(buf_.data() + off, b.data(), b.size());
  return {b.size(), std::nullopt};
}

common::Status tempFiler::spill() {
  if (!buf_.empty()) {
    strata::IOResult r = below_->WriteAt(buf_, 0);
    if (!r.ok()) return common::Fail(*r.err);
  }
  // A failed spill before may have left a longer tail than the content has now.
  const auto size = static_cast<int64_t>(buf_.size());
  if (TRY(below_->Size()) != size) TRY(below_->Truncate(size));
  std::vector<uint8_t>().swap(buf_);
  spilled_ = true;
  return common::Ok();
}

}  // namespace zb::file
