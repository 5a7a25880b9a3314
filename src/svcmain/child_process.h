#pragma once
// Test support: runs the built program as a child process in a directory, with its standard
// output and standard error captured and its exit status reported.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace svcmain::testing {

struct Finished {
  int status = -1;  // exit status; -1 when the child ended by a signal
  int signal = 0;   // the signal that ended it, if one did
  std::string out;  // standard output
  std::string err;  // standard error
};

class Child {
 public:
  // Starts `program` with `args` in `dir`. With `holdStops`, the child starts with SIGINT and
  // SIGTERM blocked, so that a signal sent at once waits until the program's trap takes it.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::filesystem::path& dir, bool holdStops = false);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  void Signal(int signal) const;
  // Reads both streams to their end and reaps the child.
  Finished Wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

// Runs the program to its end.
Finished RunProgram(const std::vector<std::string>& args, const std::filesystem::path& dir);

// A fresh directory of the test's own under the test temporary directory; removed by its owner.
std::filesystem::path MakeTempDir(const std::string& prefix);

}  // namespace svcmain::testing
