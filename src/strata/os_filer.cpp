#include "strata/os_filer.h"

#include <algorithm>

#include "strata/errors.h"

namespace strata {

std::unique_ptr<OSFiler> NewOSFiler(std::unique_ptr<OSFile> f) {
  return std::make_unique<OSFiler>(std::move(f));
}

common::Status OSFiler::BeginUpdate() {
  nest_++;
  return common::Ok();
}

common::Status OSFiler::Close() {
  if (nest_ > 0) return common::Fail(NewErrPERM(Name() + ":Close"));
  return f_->Close();
}

common::Status OSFiler::EndUpdate() {
  if (nest_ == 0) return common::Fail(NewErrPERM(Name() + ":EndUpdate"));
  nest_--;
  return common::Ok();
}

std::string OSFiler::Name() const {
  return f_->Name();
}

common::Status OSFiler::PunchHole(int64_t off, int64_t size) {
  PunchOSFileHole(*f_, off, size);  // advisory: a file system without holes keeps the bytes
  return common::Ok();
}

IOResult OSFiler::ReadAt(std::span<uint8_t> b, int64_t off) {
  return f_->ReadAt(b, off);
}

// Each BeginUpdate is matched by one EndUpdate or Rollback, so a rolled-back level no longer
// holds Close off. Nothing is undone: the writes already reached the file.
common::Status OSFiler::Rollback() {
  if (nest_ > 0) nest_--;
  return common::Ok();
}

common::Result<int64_t> OSFiler::Size() {
  if (size_ < 0) size_ = TRY(f_->Stat()).size;
  return size_;
}

common::Status OSFiler::Sync() {
  return f_->Sync();
}

common::Status OSFiler::Truncate(int64_t size) {
  if (size < 0) return common::Fail(NewErrINVAL("Truncate size", size));
  // As after a failed write, the length of a file that refused the truncation is learned again.
  common::Status st = f_->Truncate(size);
  size_ = st ? size : -1;
  return st;
}

IOResult OSFiler::WriteAt(std::span<const uint8_t> b, int64_t off) {
  // The size comes from the open file, not its name: a temporary file is unlinked once opened.
  if (size_ < 0) {
    auto info = f_->Stat();
    if (!info) return {0, info.error()};
    size_ = info->size;
  }
  const int64_t before = size_;
  if (off >= 0 && b.size() <= static_cast<uint64_t>(INT64_MAX - off)) {
    size_ = std::max(size_, off + static_cast<int64_t>(b.size()));
  }
  // A positional write of no bytes leaves a platform file's length alone, where the cached size
  // now reaches off: the file is grown to it, or reads up to the size would end early and the
  // next open would learn a shorter file.
  if (b.empty() && off > before) {
    if (auto st = f_->Truncate(off); !st) {
      size_ = -1;
      return {0, st.error()};
    }
  }
  IOResult r = f_->WriteAt(b, off);
  // The size was raised before the write; after a failed or short one the file's real size is
  // not known, so it is learned again.
  if (!r.ok() || r.n != b.size()) size_ = -1;
  return r;
}

}  // namespace strata
