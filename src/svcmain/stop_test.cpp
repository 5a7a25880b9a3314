#include "svcmain/stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace svcmain {
namespace {

class StopTest : public ::testing::Test {
 protected:
  // The logger's flush task runs in every test process: death tests must re-run the binary.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void say(const char* text) {
  (void)!write(STDERR_FILENO, text, strlen(text));
}

TEST_F(StopTest, TrapLineAndSignalNames) {
  auto when = std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + std::chrono::hours(13) +
              std::chrono::minutes(11) + std::chrono::seconds(25) + std::chrono::microseconds(4512);
  EXPECT_EQ(TrapLine(when, SignalName(SIGINT)),
            "2026/12/14 13:11:25.004512 shutdown: process received signal interrupt");
  // A clock set before 1970 still gives the date and a fraction of six digits.
  auto before = std::chrono::sys_days(std::chrono::year(1969) / 12 / 31) + std::chrono::hours(23) +
                std::chrono::minutes(59) + std::chrono::seconds(59) +
                std::chrono::microseconds(500000);
  EXPECT_EQ(TrapLine(before, "terminated"),
            "1969/12/31 23:59:59.500000 shutdown: process received signal terminated");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGUSR1), "signal 10");
}

TEST_F(StopTest, ExitPathRunsHandlersLastFirst) {
  EXPECT_EXIT(
      {
        RegisterExitHandler([] { say("first registered\n"); });
        RegisterExitHandler([] { say("second registered\n"); });
        ExitProcess(7);
      },
      ::testing::ExitedWithCode(7), "^second registered\nfirst registered\n$");
}

// A handler that never returns does not keep the process alive past the limit.
TEST_F(StopTest, WatchdogEndsAStuckExit) {
  EXPECT_EXIT(
      {
        TestOnlySetExitLimit(std::chrono::milliseconds(50));
        RegisterExitHandler([] {
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        });
        ExitProcess(0);
      },
      ::testing::ExitedWithCode(1),
      "^shutdown: 50ms elapsed since shutdown requested; exiting forcefully$");
}

// Without node mode a stop signal ends the process at once, with status 1, after one line.
TEST_F(StopTest, SignalInCommandModeExitsWithOne) {
  EXPECT_EXIT(
      {
        InstallStopTrap();
        raise(SIGINT);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      },
      ::testing::ExitedWithCode(1),
      "^[0-9/]{10} [0-9:]{8}\\.[0-9]{6} shutdown: process received signal interrupt\n$");
}

// In node mode a stop signal waits for the node's stop sequence; a start-up that never gets there
// (a store locked by another process) does not keep the process running past the limit, and one
// that gets there in time is left to finish its stop.
TEST_F(StopTest, StopSignalDuringAStuckStartUp) {
  EXPECT_EXIT(
      {
        TestOnlySetExitLimit(std::chrono::milliseconds(50));
        InstallStopTrap();
        EnterNodeMode();
        raise(SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        _exit(9);
      },
      ::testing::ExitedWithCode(1),
      "^[0-9/]{10} [0-9:]{8}\\.[0-9]{6} shutdown: process received signal terminated\n"
      "shutdown: 50ms elapsed since shutdown requested; exiting forcefully$");
  EXPECT_EXIT(
      {
        TestOnlySetExitLimit(std::chrono::milliseconds(50));
        InstallStopTrap();
        EnterNodeMode();
        std::thread stop([] {
          if (WaitForStopSignal() != "terminated") _exit(8);
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          _exit(0);
        });
        while (!TestOnlyStopSequenceWaiting()) std::this_thread::yield();
        raise(SIGTERM);
        stop.join();
      },
      ::testing::ExitedWithCode(0),
      "^[0-9/]{10} [0-9:]{8}\\.[0-9]{6} shutdown: process received signal terminated\n$");
}

// A hang-up (the terminal closed) stops the process as terminate does, unless it was started
// with hang-ups ignored: then it keeps ignoring them.
TEST_F(StopTest, HangUpStopsUnlessIgnored) {
  EXPECT_EXIT(
      {
        InstallStopTrap();
        raise(SIGHUP);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      },
      ::testing::ExitedWithCode(1),
      "^[0-9/]{10} [0-9:]{8}\\.[0-9]{6} shutdown: process received signal hangup\n$");
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        InstallStopTrap();
        raise(SIGHUP);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// A reader that has gone makes a write fail: output to a closed pipe or socket never ends the
// process (a node whose log reader quit would otherwise die without closing its stores).
TEST_F(StopTest, WriteToAGoneReaderFails) {
  EXPECT_EXIT(
      {
        InstallStopTrap();
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        close(fds[0]);
        ssize_t n = write(fds[1], "x", 1);
        _exit(n < 0 && errno == EPIPE ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// A write past the file-size limit fails as one on a full disk does, instead of ending the
// process half-way through a file (a key file left empty, a store's commit cut short).
TEST_F(StopTest, WritePastTheFileSizeLimitFails) {
  std::string path = ::testing::TempDir() + "stop_test_fsize_XXXXXX";
  EXPECT_EXIT(
      {
        InstallStopTrap();
        int fd = mkstemp(path.data());
        if (fd < 0) _exit(3);
        unlink(path.c_str());
        struct rlimit limit {};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
        ssize_t n = write(fd, "x", 1);
        _exit(n < 0 && errno == EFBIG ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace svcmain
