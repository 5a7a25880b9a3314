#include "chainlib/rpc/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "common/format.h"

namespace chainlib::rpc {

void DebugTrace(std::string_view label, std::string_view value, std::source_location site) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  std::string path = (dir / "q").string();
  // O_NONBLOCK: a pipe planted there would otherwise hold the caller until someone reads it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
  if (fd < 0) return;
  // A file someone else made (or anything but a plain file) is not ours to write into, nor is one
  // with a second name: anyone may link a file of ours into the shared folder.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string entry = common::Sprintf("%02d:%02d:%02d %s:%d %s\n%s: %s\n", local.tm_hour,
                                      local.tm_min, local.tm_sec, site.file_name(), site.line(),
                                      site.function_name(), label, value);
  (void)!::write(fd, entry.data(), entry.size());
  ::close(fd);
}

}  // namespace chainlib::rpc
