// Hot copy: the store as one transaction sees it, written while other transactions go on.
//
// The image is the file's own bytes, read through a handle of its own, with the two meta pages
// rewritten: page 0 holds the transaction's meta record, page 1 the same state one transaction
// id older, so the copy opens on page 0. The copy is consistent because no page the
// transaction can reach is reused while it is open (the free list keeps them pending), and
// every page it can reach lies below its high-water mark: exactly the pages copied.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/format.h"
#include "tarsk/tx.h"

namespace tarsk {
namespace {

constexpr size_t kCopyChunk = 1 << 20;  // a multiple of every page size

std::string osText(int err) {
  return std::strerror(err);
}

// Owns a file descriptor; Close reports what closing says.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  common::Status Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return common::Fail(osText(errno));
    return common::Ok();
  }

 private:
  int fd_;
};

// A meta page image: header (kind meta, the given id) and the record with a fresh checksum.
std::vector<uint8_t> metaPage(Meta m, pgid id, uint64_t pageSize) {
  std::vector<uint8_t> page(pageSize);
  PageHeader{id, kMetaPageFlag, 0, 0}.Encode(page.data());
  m.checksum = m.Sum64();
  m.Encode(page.data() + kPageHeaderSize);
  return page;
}

}  // namespace

common::Result<int64_t> Tx::WriteTo(const ByteSink& w) {
  if (!open()) return common::Fail(ErrTxClosed);
  // A write transaction's own changes are not on disk yet; it copies the committed state.
  Meta m = writable_ ? TRY(db_->meta()) : meta_;
  if (m.pgid < 2) return common::Fail(ErrCorrupt.Wrap("high-water mark below the meta pages"));

  File f(::open(db_->Path().c_str(), O_RDONLY | O_CLOEXEC | WriteFlag));
  if (f.fd() < 0) return common::Fail(osText(errno));

  int64_t written = 0;
  if (auto st = w(metaPage(m, 0, pageSize_)); !st) {
    return common::Fail(common::Sprintf("meta 0 copy: %s", st.error().Message()));
  }
  written += int64_t(pageSize_);
  // Page 0 must stay the newer: at transaction 0 there is no older id, and equal ids choose
  // page 0.
  if (m.txid > 0) m.txid--;
  if (auto st = w(metaPage(m, 1, pageSize_)); !st) {
    return common::Fail(common::Sprintf("meta 1 copy: %s", st.error().Message()));
  }
  written += int64_t(pageSize_);

  if (::lseek(f.fd(), off_t(2 * pageSize_), SEEK_SET) < 0) {
    return common::Fail(common::Sprintf("seek: %s", osText(errno)));
  }
  // A handle opened with O_DIRECT (through WriteFlag) reads only into memory aligned to the
  // device's blocks, which the page size is a multiple of; the reads' offsets and lengths are
  // whole pages already.
  std::unique_ptr<uint8_t, decltype(&std::free)> buf(
      static_cast<uint8_t*>(std::aligned_alloc(pageSize_, kCopyChunk)), &std::free);
  if (!buf) return common::Fail(osText(ENOMEM));
  uint64_t left = (m.pgid - 2) * pageSize_;
  while (left > 0) {
    ssize_t n = ::read(f.fd(), buf.get(), std::min<uint64_t>(left, kCopyChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Fail(osText(errno));
    if (n == 0) return common::Fail("unexpected end of file");
    TRY(w(ByteView(buf.get(), size_t(n))));
    written += n;
    left -= uint64_t(n);
  }
  TRY(f.Close());
  return written;
}

common::Status Tx::Copy(const ByteSink& w) {
  TRY(WriteTo(w));
  return common::Ok();
}

common::Status Tx::CopyFile(std::string_view path, uint32_t mode) {
  if (!open()) return common::Fail(ErrTxClosed);
  // Truncating on open would empty the store itself when the path names it (under another name
  // or a link too), losing it and pulling its pages from under every mapping: the destination is
  // compared with the store's file first and only then cut.
  File f(::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode_t(mode)));
  if (f.fd() < 0) return common::Fail(osText(errno));
  struct stat dst{}, src{};
  if (::fstat(f.fd(), &dst) != 0) return common::Fail(osText(errno));
  if (::stat(db_->Path().c_str(), &src) != 0) return common::Fail(osText(errno));
  if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    return common::Fail("copy onto the store's own file");
  }
  if (::ftruncate(f.fd(), 0) != 0) return common::Fail(osText(errno));
  TRY(Copy([&](ByteView b) -> common::Status {
    while (!b.empty()) {
      ssize_t n = ::write(f.fd(), b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return common::Fail(osText(errno));
      b = b.subspan(size_t(n));
    }
    return common::Ok();
  }));
  return f.Close();
}

}  // namespace tarsk
