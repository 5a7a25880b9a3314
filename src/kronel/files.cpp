// Per-severity log files: directory, names, opening lines, 256 KiB buffers and size rotation.
//
// A file is named program.host.user.log.SEVERITY.yyyymmdd-hhmmss.pid after its start time, and a
// symbolic link program.SEVERITY beside it points to the newest one. Each file begins with four
// opening lines:
//
//   Log file created at: yyyy/mm/dd hh:mm:ss
//   Running on machine: host
//   Binary: Built with <compiler> <version> for <os>/<arch>
//   Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg
//
// Every function here runs under the logger lock.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/std_fds.h"
#include "kronel/flags.h"
#include "kronel/logger.h"

namespace kronel {

namespace {

constexpr size_t bufferSize = 256 * 1024;

#if defined(__clang__)
constexpr std::string_view kCompiler = "clang++";
#elif defined(__GNUC__)
constexpr std::string_view kCompiler = "g++";
#else
constexpr std::string_view kCompiler = "c++";
#endif

#if defined(__linux__)
constexpr std::string_view kOS = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#elif defined(__FreeBSD__)
constexpr std::string_view kOS = "freebsd";
#else
constexpr std::string_view kOS = "unknown";
#endif

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#else
constexpr std::string_view kArch = "unknown";
#endif

std::string systemError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Writes all of text to fd, retrying after interrupted and partial writes.
common::Status writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Fail(systemError("write", path, errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return common::Ok();
}

// Creates dir and its missing parents, each with mode 0700.
common::Status makeDirs(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); at++) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string prefix = dir.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    int err = errno;
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return common::Fail(systemError("mkdir", prefix, err));
  }
  return common::Ok();
}

// Computed once per process, at the first file creation. A log directory that cannot be made ends
// the process: there is nowhere else the lines should go.
const std::vector<std::string>& logDirs(loggingT& l) {
  if (l.logDirsMade) return l.logDirs;
  l.logDirsMade = true;
  std::string dir = logDirFlag(l);
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    l.logDirs.push_back(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    return l.logDirs;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto made = makeDirs(dir); !made) {
      common::WriteStderr(made.error().Message() + "\n");
      std::fflush(nullptr);  // what the program printed so far would be lost with _exit
      _exit(2);
    }
  }
  l.logDirs.push_back(dir);
  return l.logDirs;
}

// Opens path for writing: made new, or emptied when it is a plain file of this user alone; -1 with
// lastError set otherwise. The name is predictable and the directory may be the shared temporary
// one, so what someone planted there is left alone: a link (symbolic or hard) whose target would
// be emptied and written, a pipe another process reads (O_NONBLOCK: nor does the open wait for a
// reader), a file another user can read. A file made here needs no check, which matters where the
// file system gives new files another owner (a root-squashing network mount).
int openOwn(const std::string& path, std::string& lastError) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  if (errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    lastError = systemError("open", path, errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    lastError = "open " + path + ": not a plain file of this user";
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0) {
    lastError = systemError("open", path, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

struct createdFile {
  int fd;
  std::string path;
};

common::Result<createdFile> create(loggingT& l, std::string_view tag, const std::tm& t) {
  std::string name = logName(tag, t, program(), host(), userName(), pid());
  std::string link = program() + "." + std::string(tag);
  std::string lastError;
  for (const std::string& dir : logDirs(l)) {
    std::string path = dir + "/" + name;
    int fd = openOwn(path, lastError);
    if (fd < 0) continue;
    std::string linkPath = dir + "/" + link;
    (void)::unlink(linkPath.c_str());
    (void)!::symlink(name.c_str(), linkPath.c_str());
    return createdFile{fd, std::move(path)};
  }
  return common::Fail("log: cannot create log: " + lastError);
}

// The file writer of one severity: a 256 KiB buffer in front of the current file, and the count of
// bytes the file holds so far (opening lines included) for rotation.
class syncBuffer : public flushSyncWriter {
 public:
  explicit syncBuffer(loggingT& l, severity sev) : logger_(l), sev_(sev) {
    buf_.reserve(bufferSize);
  }
  ~syncBuffer() override {
    (void)Flush();
    if (fd_ >= 0) ::close(fd_);
  }

  // A failed write is remembered until the next file: the flush task and Flush ignore the error,
  // so without it every later line would be buffered and dropped at the next flush, and the
  // process would go on losing its log without a word. The next line's Write reports it instead.
  common::Status Flush() override {
    if (failed_) return common::Fail(*failed_);
    if (buf_.empty()) return common::Ok();
    auto written = writeAll(fd_, buf_, path_);
    buf_.clear();
    if (!written) failed_ = written.error();
    return written;
  }

  common::Status Sync() override {
    if (fd_ >= 0 && ::fsync(fd_) != 0) return common::Fail(systemError("sync", path_, errno));
    return common::Ok();
  }

  common::Status Write(std::string_view bytes) override {
    if (nbytes_ + bytes.size() >= MaxSize) {
      if (auto rotated = rotateFile(now()); !rotated) exitWith(rotated.error());
    }
    auto written = buffered(bytes);
    if (!written) {
      exitWith(written.error());
      return written;
    }
    nbytes_ += bytes.size();
    return common::Ok();
  }

  // Closes the current file, if any, and starts a new one named after t.
  common::Status rotateFile(std::chrono::system_clock::time_point t) {
    if (fd_ >= 0) {
      (void)Flush();
      ::close(fd_);
      fd_ = -1;
    }
    buf_.clear();
    failed_.reset();
    nbytes_ = 0;
    std::tm tm = localTime(t);
    auto made = create(logger_, severityName[sev_], tm);
    if (!made) return common::Fail(made.error());
    fd_ = made->fd;
    path_ = std::move(made->path);
    // The opening lines go straight into the file, not through the buffer.
    std::string opening = openingLines(tm, host());
    nbytes_ += opening.size();
    return writeAll(fd_, opening, path_);
  }

 private:
  common::Status buffered(std::string_view bytes) {
    if (failed_) return common::Fail(*failed_);
    if (buf_.size() + bytes.size() > bufferSize) {
      TRY(Flush());
      if (bytes.size() >= bufferSize) {
        auto written = writeAll(fd_, bytes, path_);
        if (!written) failed_ = written.error();
        return written;
      }
    }
    buf_.append(bytes);
    return common::Ok();
  }

  loggingT& logger_;
  const severity sev_;
  int fd_ = -1;
  std::string path_;
  std::string buf_;
  uint64_t nbytes_ = 0;
  std::optional<common::Error> failed_;  // the current file's first failed write
};

}  // namespace

std::string logName(std::string_view tag, const std::tm& t, std::string_view program,
                    std::string_view host, std::string_view user, int pid) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string name;
  name.append(program).append(".").append(host).append(".").append(user).append(".log.");
  name.append(tag).append(".").append(stamp).append(".").append(std::to_string(pid));
  return name;
}

std::string shortHostname(std::string_view reported) {
  if (reported.empty()) return "unknownhost";
  return std::string(reported.substr(0, reported.find('.')));
}

std::string sanitizedUser(std::string_view name) {
  if (name.empty()) return "unknownuser";
  std::string user(name);
  for (char& c : user) {
    if (c == '\\') c = '_';
  }
  return user;
}

std::string openingLines(const std::tm& t, std::string_view host) {
  char created[64];
  std::snprintf(created, sizeof created, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string lines;
  lines.append("Log file created at: ").append(created).append("\n");
  lines.append("Running on machine: ").append(host).append("\n");
  lines.append("Binary: Built with ").append(kCompiler).append(" ").append(__VERSION__);
  lines.append(" for ").append(kOS).append("/").append(kArch).append("\n");
  lines.append("Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n");
  return lines;
}

std::string currentUserName() {
  struct passwd entry;
  struct passwd* found = nullptr;
  char scratch[4096];
  if (::getpwuid_r(::getuid(), &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr) {
    return "";
  }
  return entry.pw_name;
}

common::Status createFiles(loggingT& l, severity s) {
  auto t = now();
  for (severity sev = s; sev >= debugLog && !l.file[sev]; sev--) {
    auto writer = std::make_unique<syncBuffer>(l, sev);
    TRY(writer->rotateFile(t));
    l.file[sev] = std::move(writer);
  }
  return common::Ok();
}

}  // namespace kronel
