/*
 * Keeps a sparse byte store as a map from page index to page buffer plus a separate size. Reads
 * and writes walk the range page by page; a page is created by the first write that touches it,
 * and a missing one reads as zeros. Truncation keeps bytes past the end from reappearing, and the
 * stream functions copy in page-sized chunks through the same read and write paths.
 */
#include "strata/mem_file.h"

#include <algorithm>
#include <cstring>

#include "strata/errors.h"

namespace strata {

IOResult SparseFile::ReadAt(std::span<uint8_t> b, int64_t off) const {
  if (off < 0) return {0, NewErrINVAL("memfile: ReadAt negative offset", off)};
  size_t want = b.size();
  if (off >= size_) {
    want = 0;
  } else {
    // With size_ = 5000, a read of 100 bytes at 4950 is cut to 50 and ends with kEOF.
    want = static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(size_ - off)));
  }
  for (size_t done = 0; done < want;) {
    int64_t pos = off + static_cast<int64_t>(done);
    int64_t in = pos % kPageSize;
    size_t n = std::min<size_t>(want - done, static_cast<size_t>(kPageSize - in));
    auto page = pages_.find(pos / kPageSize);
    if (page == pages_.end()) {
      std::memset(b.data() + done, 0, n);
    } else {
      std::memcpy(b.data() + done, page->second.data() + in, n);
    }
    done += n;
  }
  // An empty read is never short, so it succeeds even past the end.
  if (want < b.size()) return {want, kEOF};
  return {want, std::nullopt};
}

IOResult SparseFile::WriteAt(std::span<const uint8_t> b, int64_t off) {
  if (off < 0) return {0, NewErrINVAL("memfile: WriteAt negative offset", off)};
  if (b.size() > static_cast<uint64_t>(INT64_MAX - off)) {
    return {0, NewErrINVAL("memfile: WriteAt offset too large", off)};
  }
  for (size_t done = 0; done < b.size();) {
    int64_t pos = off + static_cast<int64_t>(done);
    int64_t in = pos % kPageSize;
    size_t n = std::min<size_t>(b.size() - done, static_cast<size_t>(kPageSize - in));
    common::Buffer& page = pages_[pos / kPageSize];
    // A capacity of 0 marks an entry that operator[] has just inserted. The buffer must start
    // zeroed, since the write may cover only part of it and the rest has to read as zeros.
    if (page.capacity() == 0) page = common::TakeBuffer(kPageSize, /*zeroed=*/true);
    std::memcpy(page.data() + in, b.data() + done, n);
    done += n;
  }
  // An empty write beyond the end still raises the size, without creating a page.
  size_ = std::max(size_, off + static_cast<int64_t>(b.size()));
  return {b.size(), std::nullopt};
}

common::Status SparseFile::Truncate(int64_t size) {
  if (size < 0) return common::Fail(NewErrINVAL("memfile: Truncate size", size));
  // Pages wholly past the new end go; the page holding it is cleared past it, so that growing
  // the file again shows zeros there.
  int64_t keep = size / kPageSize + (size % kPageSize != 0);
  // Size 5000 gives keep = 2, so pages 0 and 1 stay and page 1 is cleared from byte 904 on.
  pages_.erase(pages_.lower_bound(keep), pages_.end());
  if (size % kPageSize != 0) {
    auto last = pages_.find(size / kPageSize);
    if (last != pages_.end()) {
      int64_t in = size % kPageSize;
      std::memset(last->second.data() + in, 0, static_cast<size_t>(kPageSize - in));
    }
  }
  size_ = size;
  return common::Ok();
}

common::Result<int64_t> SparseFile::ReadFrom(std::istream& in) {
  TRY(Truncate(0));
  uint8_t chunk[kPageSize];
  int64_t total = 0;
  while (in) {
    in.read(reinterpret_cast<char*>(chunk), kPageSize);
    auto n = static_cast<size_t>(in.gcount());
    // The last chunk is usually short and sets the stream's fail state, so the count, not the
    // state, decides whether there are bytes to store.
    if (n == 0) break;
    auto w = WriteAt(std::span<const uint8_t>(chunk, n), total);
    if (!w.ok()) return common::Fail(*w.err);
    total += static_cast<int64_t>(n);
  }
  if (in.bad()) return common::Fail("memfile: ReadFrom: read error");
  return total;
}

common::Result<int64_t> SparseFile::WriteTo(std::ostream& out) const {
  uint8_t chunk[kPageSize];
  int64_t total = 0;
  while (total < size_) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kPageSize, size_ - total));
    // The result can be ignored: n is cut to the bytes left, so the read is neither refused nor
    // short.
    ReadAt(std::span<uint8_t>(chunk, n), total);
    out.write(reinterpret_cast<const char*>(chunk), static_cast<std::streamsize>(n));
    if (!out) return common::Fail("memfile: WriteTo: write error");
    total += static_cast<int64_t>(n);
  }
  return total;
}

}  // namespace strata
