#pragma once
// Test support: runs the built program as a child process in a directory, with its standard
// output and standard error captured and its exit status reported.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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
  // SIGTERM blocked, so that a signal sent at once waits until the program's trap takes it. `env`
  // holds "NAME=VALUE" entries added to (or replacing those of) the test's environment. The
  // standard descriptors in `closed` (0, 1, 2) are closed in the child; what it would write there
  // is not captured.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::filesystem::path& dir, bool holdStops = false,
        const std::vector<std::string>& env = {}, const std::vector<int>& closed = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  void Signal(int signal) const;
  // Waits until `seen` holds for what the child has written so far to standard output and
  // standard error, or its streams have ended, or `timeout` has passed; gives `seen`'s last value.
  // The streams are read all the time, so a child that writes much never waits on a full pipe.
  bool WaitOutput(const std::function<bool(const std::string& out, const std::string& err)>& seen,
                  std::chrono::nanoseconds timeout = std::chrono::seconds(120));
  // Standard error holds `text`, as WaitOutput.
  bool WaitErr(const std::string& text,
               std::chrono::nanoseconds timeout = std::chrono::seconds(120));
  // Reads both streams to their end and reaps the child.
  Finished Wait();

 private:
  void read(int out, int err);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::condition_variable grew_;
  // Guarded by mu_.
  std::string out_, err_;
  bool ended_ = false;
  std::thread reader_;  // drains both pipes until the child closes them
};

// Runs the program to its end.
Finished RunProgram(const std::vector<std::string>& args, const std::filesystem::path& dir);

// A fresh directory of the test's own under `parent` (the test temporary directory when empty);
// removed by its owner.
std::filesystem::path MakeTempDir(const std::string& prefix,
                                  const std::filesystem::path& parent = {});

}  // namespace svcmain::testing
