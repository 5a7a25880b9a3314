/*
 * Two stacked file layers that put off disk work. tempFiler answers from a vector until a write or
 * truncation would end past the limit, or Sync is called; spill then copies the vector down, and
 * later calls are forwarded. Offsets and sizes that the vector cannot represent go below even
 * before that, so the refusal is the lower layer's. lazyFiler can be that lower layer: its calls
 * reach the file through file(), which runs the maker on first need and replays the open update
 * levels.
 */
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
  // Tested before the end check, so an empty read at or past the end succeeds instead of giving
  // kEOF.
  if (b.empty()) return {0, std::nullopt};
  if (off >= size) return {0, strata::kEOF};
  // With 12 bytes held, a read of 10 at offset 8 copies 4 and reports kEOF.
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
  // Growth is filled with zeros, and a cut tail is gone, so growing again does not bring its old
  // bytes back.
  buf_.resize(static_cast<size_t>(size));
  return common::Ok();
}

strata::IOResult tempFiler::WriteAt(std::span<const uint8_t> b, int64_t off) {
  if (spilled_) return below_->WriteAt(b, off);
  // An offset the file would refuse is refused by it, in its words.
  if (off < 0 || b.size() > static_cast<uint64_t>(INT64_MAX - off)) return below_->WriteAt(b, off);
  // The check above keeps this sum within INT64_MAX. With a limit of 16, 10 bytes at offset 6 end
  // at 16 and stay in memory; at offset 7 they end at 17 and spill.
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
  // If a failed spill left 10 bytes below and the content was since cut to 4, the write covers
  // only the first 4 and this removes the other 6.
  if (TRY(below_->Size()) != size) TRY(below_->Truncate(size));
  std::vector<uint8_t>().swap(buf_);
  // Set last, after every step that can fail, so an early return leaves the buffer in charge.
  spilled_ = true;
  return common::Ok();
}

// ---- lazyFiler ----------------------------------------------------------------------------------

common::Result<strata::Filer*> lazyFiler::file() {
  if (f_) return f_.get();
  // A failed make returns before the assignment, so f_ stays null and the next call runs the maker
  // again.
  f_ = TRY(make_());
  // Named from here on, so that the file is removed with the table whatever happens next.
  for (; nest_ > 0; nest_--) TRY(f_->BeginUpdate());
  return f_.get();
}

common::Status lazyFiler::BeginUpdate() {
  if (f_) return f_->BeginUpdate();
  nest_++;
  return common::Ok();
}

common::Status lazyFiler::Close() {
  if (f_ || nest_ > 0) return TRY(file())->Close();
  return common::Ok();
}

common::Status lazyFiler::EndUpdate() {
  if (f_ || nest_ == 0) return TRY(file())->EndUpdate();
  nest_--;
  return common::Ok();
}

common::Status lazyFiler::PunchHole(int64_t off, int64_t size) {
  return TRY(file())->PunchHole(off, size);
}

strata::IOResult lazyFiler::ReadAt(std::span<uint8_t> b, int64_t off) {
  // The error is unpacked by hand because this returns an IOResult, which also carries a byte
  // count.
  auto f = file();
  if (!f) return {0, f.error()};
  return (*f)->ReadAt(b, off);
}

common::Status lazyFiler::Rollback() {
  if (f_) return f_->Rollback();
  // Unlike EndUpdate, a rollback at depth zero succeeds without making the file.
  if (nest_ > 0) nest_--;
  return common::Ok();
}

common::Result<int64_t> lazyFiler::Size() {
  return TRY(file())->Size();
}

common::Status lazyFiler::Sync() {
  return TRY(file())->Sync();
}

common::Status lazyFiler::Truncate(int64_t size) {
  return TRY(file())->Truncate(size);
}

strata::IOResult lazyFiler::WriteAt(std::span<const uint8_t> b, int64_t off) {
  auto f = file();
  if (!f) return {0, f.error()};
  return (*f)->WriteAt(b, off);
}

}  // namespace zb::file
