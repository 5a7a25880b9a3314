#include "common/std_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common {

bool OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower descriptor is open by now, so the lowest free one is fd itself. Not
    // close-on-exec: it stands for a standard stream, which a child inherits.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened == fd) continue;
    if (opened >= 0) ::close(opened);
    return false;
  }
  return true;
}

}  // namespace common
