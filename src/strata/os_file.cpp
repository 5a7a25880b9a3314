#include "strata/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/format.h"
#include "strata/errors.h"

namespace strata {
namespace {

common::Error platformError(std::string_view op, std::string_view name, int err) {
  return common::Error(common::Sprintf("%s %s: %s", op, name, std::strerror(err)));
}

class PlatformFile final : public OSFile {
 public:
  PlatformFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PlatformFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  common::Status Close() override {
    if (fd_ < 0) return common::Fail(closedError("close"));
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return common::Fail(platformError("close", name_, errno));
    return common::Ok();
  }

  std::string Name() const override { return name_; }

  IOResult Read(std::span<uint8_t> b) override {
    return readLoop("read", b, [&](uint8_t* p, size_t n, size_t) { return ::read(fd_, p, n); });
  }

  IOResult ReadAt(std::span<uint8_t> b, int64_t off) override {
    if (off < 0) return {0, common::Error(common::Sprintf("readat %s: negative offset", name_))};
    if (b.size() > static_cast<uint64_t>(INT64_MAX - off)) {
      return {0, platformError("read", name_, EFBIG)};
    }
    return readLoop("read", b, [&](uint8_t* p, size_t n, size_t done) {
      return ::pread(fd_, p, n, off + static_cast<int64_t>(done));
    });
  }

  common::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (fd_ < 0) return common::Fail(closedError("seek"));
    off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) return common::Fail(platformError("seek", name_, errno));
    return pos;
  }

  common::Result<FileInfo> Stat() override {
    if (fd_ < 0) return common::Fail(closedError("stat"));
    int64_t size = 0;
    if (int err = sizeOf(&size); err != 0) return common::Fail(platformError("stat", name_, err));
    return FileInfo{name_, size};
  }

  common::Status Sync() override {
    if (fd_ < 0) return common::Fail(closedError("sync"));
    // The data and the size (which fdatasync writes whenever it changed) are all that recovery
    // reads back; the times fsync would also write cost a second write per sync.
    if (::fdatasync(fd_) != 0) return common::Fail(platformError("sync", name_, errno));
    return common::Ok();
  }

  common::Status Truncate(int64_t size) override {
    if (fd_ < 0) return common::Fail(closedError("truncate"));
    // A commit truncates the database to the size it mostly has already; the file system would
    // still rewrite the inode's times and trim the blocks past the end, at a disk write per sync.
    int64_t now = 0;
    if (size >= 0 && sizeOf(&now) == 0 && now == size) return common::Ok();
    if (::ftruncate(fd_, size) != 0) return common::Fail(platformError("truncate", name_, errno));
    return common::Ok();
  }

  IOResult Write(std::span<const uint8_t> b) override {
    return writeLoop("write", b,
                     [&](const uint8_t* p, size_t n, size_t) { return ::write(fd_, p, n); });
  }

  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override {
    if (off < 0) return {0, common::Error(common::Sprintf("writeat %s: negative offset", name_))};
    if (b.size() > static_cast<uint64_t>(INT64_MAX - off)) {
      return {0, platformError("write", name_, EFBIG)};
    }
    return writeLoop("write", b, [&](const uint8_t* p, size_t n, size_t done) {
      return ::pwrite(fd_, p, n, off + static_cast<int64_t>(done));
    });
  }

  bool PunchHole(int64_t off, int64_t size) {
    if (fd_ < 0 || off < 0 || size <= 0) return false;
    return ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, size) == 0;
  }

 private:
  // The file's size, asking for nothing else: a file system with fine-grained times gives the
  // next write a new modification time whenever the times were read since the last one, and the
  // sync after it then writes the inode too, a disk round trip more on every commit. Returns 0 or
  // an errno.
  int sizeOf(int64_t* size) const {
    struct statx sx;
    if (::statx(fd_, "", AT_EMPTY_PATH, STATX_SIZE, &sx) == 0 && (sx.stx_mask & STATX_SIZE) != 0) {
      *size = static_cast<int64_t>(sx.stx_size);
      return 0;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) return errno;
    *size = st.st_size;
    return 0;
  }

  common::Error closedError(std::string_view op) const {
    return common::Error(common::Sprintf("%s %s: file already closed", op, name_));
  }

  template <typename Op>
  IOResult readLoop(std::string_view op, std::span<uint8_t> b, Op io) {
    if (fd_ < 0) return {0, closedError(op)};
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = io(b.data() + done, b.size() - done, done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, platformError(op, name_, errno)};
      }
      if (n == 0) return {done, kEOF};
      done += static_cast<size_t>(n);
    }
    return {done, std::nullopt};
  }

  template <typename Op>
  IOResult writeLoop(std::string_view op, std::span<const uint8_t> b, Op io) {
    if (fd_ < 0) return {0, closedError(op)};
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = io(b.data() + done, b.size() - done, done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, platformError(op, name_, errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, std::nullopt};
  }

  int fd_;
  const std::string name_;
};

}  // namespace

common::Result<std::unique_ptr<OSFile>> OpenOSFile(const std::string& name, int flags, int perm) {
  int fd;
  do {
    fd = ::open(name.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::Fail(platformError("open", name, errno));
  return std::make_unique<PlatformFile>(fd, name);
}

bool PunchOSFileHole(OSFile& f, int64_t off, int64_t size) {
  auto* platform = dynamic_cast<PlatformFile*>(&f);
  return platform != nullptr && platform->PunchHole(off, size);
}

}  // namespace strata
