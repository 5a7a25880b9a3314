#include "zb/file/lock.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include "common/format.h"
#include "common/json/json.h"

namespace zb::file {

namespace fs = std::filesystem;
using common::Result;
using common::Status;

namespace {

std::string sha1Hex(std::string_view text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  for (unsigned char c : d) out += common::Sprintf("%02x", c);
  return out;
}

// The companion named by the digest of `text`, in the folder of `name`.
std::string companion(std::string_view name, std::string_view suffix) {
  fs::path p = fs::path(name).lexically_normal();
  std::string base = p.filename().string();
  return (p.parent_path() / ("." + sha1Hex(base + std::string(suffix)))).string();
}

std::mutex heldMu;
std::set<std::string>& held() {
  static std::set<std::string> names;  // guarded by heldMu
  return names;
}

std::string errnoText(int err) {
  return std::strerror(err);
}

// The owner a lock file names (0 when the object names none); nullopt when the content is not a
// JSON object or its OwnerPID is not a whole number. Other members are no concern of the lock.
std::optional<int64_t> ownerOf(const std::string& content) {
  auto v = common::json::Parse(content);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& obj = v->as_object();
  auto it = obj.find("OwnerPID");
  if (it == obj.end()) return 0;
  if (!it->value().is_double()) return std::nullopt;
  double pid = it->value().as_double();
  // 2^63 is the first double past the 64-bit range.
  if (!(pid >= -9223372036854775808.0 && pid < 9223372036854775808.0) ||
      pid != double(int64_t(pid))) {
    return std::nullopt;
  }
  return int64_t(pid);
}

// Whether the operating system knows a process with this id; a negative id, or one no process id
// can be, names none.
bool processExists(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// Steps that may find the file taken by another process; errors here are wrapped by the caller.
Status clearStale(const std::string& name) {
  // A lock file holds one short line. Another kind of file at its name (a FIFO, whose open waits
  // for a writer, or a device such as /dev/zero, which never ends) is no lock file to read.
  std::error_code ec;
  auto type = fs::status(name, ec).type();
  if (!ec && type != fs::file_type::regular && type != fs::file_type::directory &&
      type != fs::file_type::not_found) {
    return common::Fail(common::Sprintf("can't Lock file %q: has invalid contents", name));
  }
  std::ifstream in(name, std::ios::binary);
  if (!in) return common::Ok();
  std::stringstream ss;
  ss << in.rdbuf();
  std::string content = ss.str();
  if (content.empty()) return common::Ok();
  auto owner = ownerOf(content);
  if (!owner || *owner == 0) {
    return common::Fail(common::Sprintf("can't Lock file %q: has invalid contents", name));
  }
  // A file naming this process was left by an earlier process that had the same id (killed, and
  // the process started again got that id back): the locks this process holds are in held().
  if (*owner != getpid() && processExists(*owner)) {
    return common::Fail(common::Sprintf("file %q already locked", name));
  }
  fs::remove(name, ec);
  return common::Ok();
}

Result<int> create(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return common::Fail(
        common::Sprintf("failed to create lock file %s %s", name, errnoText(errno)));
  }
  std::string line = common::Sprintf("{\"OwnerPID\":%d}\n", int(getpid()));
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return common::Fail(common::Sprintf("cannot write owner pid: %s", errnoText(err)));
    }
    done += size_t(n);
  }
  return fd;
}

}  // namespace

std::string walName(std::string_view name) {
  return companion(name, "");
}

std::string lockName(std::string_view name) {
  return companion(name, "lockfile");
}

Result<std::unique_ptr<fileLock>> acquireLock(std::string_view lockFile) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(lockFile), ec);
  if (ec) return common::Fail(common::Sprintf("cannot acquire lock: %s", ec.message()));
  const std::string name = abs.lexically_normal().string();
  std::lock_guard lock(heldMu);
  if (held().contains(name)) return common::Fail(common::Sprintf("file %q already locked", name));
  if (auto s = clearStale(name); !s) return common::Wrap("cannot acquire lock", s.error());
  auto fd = create(name);
  if (!fd) return common::Wrap("cannot acquire lock", fd.error());
  held().insert(name);
  return std::make_unique<fileLock>(name, *fd);
}

Status fileLock::Release() {
  if (released_) return result_;
  released_ = true;
  {
    std::lock_guard lock(heldMu);
    held().erase(name_);
  }
  Status closed = common::Ok();
  if (::close(fd_) != 0)
    closed = common::Fail(common::Sprintf("close %s: %s", name_, errnoText(errno)));
  if (::unlink(name_.c_str()) != 0) {
    result_ = common::Fail(common::Sprintf("remove %s: %s", name_, errnoText(errno)));
  } else {
    result_ = closed;
  }
  return result_;
}

fileLock::~fileLock() {
  (void)Release();
}

}  // namespace zb::file
