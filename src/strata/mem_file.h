#pragma once
// SparseFile: a byte store addressed by 64-bit offsets that reads, writes and truncates at any
// offset and holds only the 4 KiB pages that were written. Bytes below its size that were never
// written read as zero. It can be filled from a stream and dumped to one.
//
// Thread safety: none; whoever shares one serialises the calls.

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <span>

#include "common/buffer_pool.h"
#include "common/error.h"
#include "strata/filer.h"

namespace strata {

class SparseFile {
 public:
  // A read past the end returns the bytes before it and kEOF. Negative offsets are refused.
  IOResult ReadAt(std::span<uint8_t> b, int64_t off) const;
  IOResult WriteAt(std::span<const uint8_t> b, int64_t off);
  // Drops the pages past the new end; growing reads as zeros.
  common::Status Truncate(int64_t size);
  int64_t Size() const { return size_; }
  // The number of pages held, for tests of sparseness.
  size_t TestOnlyPages() const { return pages_.size(); }

  // Replaces the content with the whole of in; returns the bytes read.
  common::Result<int64_t> ReadFrom(std::istream& in);
  // Writes the whole content, holes as zeros; returns the bytes written.
  common::Result<int64_t> WriteTo(std::ostream& out) const;

 private:
  static constexpr int64_t kPageSize = 4096;

  std::map<int64_t, common::Buffer> pages_;  // page index -> its 4096 bytes
  int64_t size_ = 0;
};

}  // namespace strata
