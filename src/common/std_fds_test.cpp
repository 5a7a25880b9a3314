#include "common/std_fds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace common {
namespace {

// What a child started with `closed` shut finds after OpenStandardDescriptors; 0 when all is as
// it should be, else the first thing wrong.
enum Outcome {
  kSound = 0,
  kReportedFailure = 1,
  kStillClosed = 10,    // + descriptor
  kNotNullDevice = 20,  // + descriptor: a closed one got something else
  kReplaced = 30,       // + descriptor: an open one no longer is the file it was
  kNextFileLow = 40,    // the next file opened took a standard descriptor
};

int runChild(const std::vector<int>& closed) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only async-signal-safe calls from here: the test process may have other threads.
    struct stat null {};
    if (::stat("/dev/null", &null) != 0) ::_exit(kReportedFailure);
    struct stat before[3] = {};
    for (int fd = 0; fd <= 2; ++fd) (void)::fstat(fd, &before[fd]);
    for (int fd : closed) ::close(fd);
    if (!OpenStandardDescriptors()) ::_exit(kReportedFailure);
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat now {};
      if (::fstat(fd, &now) != 0) ::_exit(kStillClosed + fd);
      bool wasClosed = false;
      for (int c : closed) wasClosed = wasClosed || c == fd;
      if (wasClosed && !(S_ISCHR(now.st_mode) && now.st_rdev == null.st_rdev)) {
        ::_exit(kNotNullDevice + fd);
      }
      if (!wasClosed && (now.st_dev != before[fd].st_dev || now.st_ino != before[fd].st_ino)) {
        ::_exit(kReplaced + fd);
      }
    }
    int next = ::open("/dev/null", O_RDONLY);
    ::_exit(next > STDERR_FILENO ? kSound : kNextFileLow);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OpenStandardDescriptors, FillsTheClosedOnesAndLeavesTheOthers) {
  const std::vector<std::vector<int>> cases = {
      {}, {0}, {1}, {2}, {0, 1}, {1, 2}, {0, 2}, {0, 1, 2},
  };
  for (const auto& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    EXPECT_EQ(runChild(closed), kSound) << "closed: " << name;
  }
}

}  // namespace
}  // namespace common
