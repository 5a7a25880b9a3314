// The stop trap and the exit path.
//
// A signal handler may do almost nothing safely, so the handler only writes the signal's number
// into a pipe; a watcher task reads the pipe and does the rest with ordinary code. Handlers are
// process-wide, so the trap holds whichever task the kernel delivers the signal to.

#include "svcmain/stop.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/std_fds.h"

namespace svcmain {

namespace {

constinit std::atomic<int> pipeWrite{-1};

struct trapState {
  std::atomic<bool> exiting{false};
  std::atomic<int64_t> limitNs{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};

  std::mutex mu;
  std::condition_variable signalled;
  // Guarded by mu.
  bool nodeMode = false;
  bool stopBegun = false;   // the node's stop sequence has reached WaitForStopSignal
  std::string firstSignal;  // "" until the first stop signal
  std::vector<std::function<void()>> handlers;
};

// Never destroyed: the watcher and the exit path may use it while the process ends.
trapState& state() {
  static trapState* s = new trapState;
  return *s;
}

void onSignal(int signal) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signal);
  int fd = pipeWrite.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

void forceExit(std::chrono::nanoseconds limit) {
  common::WriteStderr(
      common::Sprintf("shutdown: %v elapsed since shutdown requested; exiting forcefully", limit));
  ::_exit(1);
}

void watchdog(std::chrono::nanoseconds limit) {
  std::this_thread::sleep_for(limit);
  forceExit(limit);
}

// A node whose start-up never ends (its store is locked by another process, and the open waits
// for ever) would never reach its stop sequence, and a stop signal would leave it running for
// good: unless the stop sequence has reached WaitForStopSignal within the limit, the process ends
// here.
void startUpWatchdog(std::chrono::nanoseconds limit) {
  std::this_thread::sleep_for(limit);
  trapState& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.stopBegun) return;
  }
  forceExit(limit);
}

void watch(int fd) {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string name = SignalName(b);
    trapState& s = state();
    bool nodeMode = false;
    bool stopBegun = false;
    {
      std::lock_guard lock(s.mu);
      if (!s.firstSignal.empty()) continue;  // one stop, one line
      // The line is out before anyone can see the signal: a node that closes fast must not end
      // the process before it is written.
      common::WriteStderr(TrapLine(std::chrono::system_clock::now(), name) + "\n");
      s.firstSignal = name;
      nodeMode = s.nodeMode;
      stopBegun = s.stopBegun;
    }
    if (!nodeMode) ExitProcess(1);
    s.signalled.notify_all();
    if (stopBegun) continue;
    try {
      std::thread(startUpWatchdog, std::chrono::nanoseconds(s.limitNs.load())).detach();
    } catch (const std::system_error&) {
      // Without it only a start-up that never ends goes unbounded.
    }
  }
}

[[noreturn]] void waitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void InstallStopTrap() {
  static std::once_flag once;
  std::call_once(once, [] {
    // First of all: a process started without a standard descriptor would give it to the pipe
    // below or to a store, and its printed lines would then land there.
    if (!common::OpenStandardDescriptors()) {
      common::WriteStderr("tavrin.node: cannot open /dev/null for a closed standard descriptor\n");
      ::_exit(2);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      common::WriteStderr("tavrin.node: cannot make the stop trap's pipe\n");
      ::_exit(2);
    }
    pipeWrite.store(fds[1]);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A hang-up (the terminal closed) stops the process as terminate does, so that the node
    // closes its stores and flushes its log files rather than dying on the spot; a process
    // started with hang-ups ignored (nohup) keeps ignoring them.
    struct sigaction hangUp = {};
    if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN) {
      sigaction(SIGHUP, &action, nullptr);
    }
    // A reader of the process's output that has gone (a pipe, a client's socket) makes the write
    // fail instead of ending the process: the node keeps serving, and closes its stores when it
    // stops.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    // Likewise a write past the file-size limit fails with EFBIG, as one on a full disk fails
    // with ENOSPC: a key file is then reported and removed, a store's commit fails, instead of
    // the process dying half-way through a file.
    sigaction(SIGXFSZ, &ignore, nullptr);
    try {
      std::thread(watch, fds[0]).detach();
    } catch (const std::system_error&) {
      common::WriteStderr("tavrin.node: cannot start the stop trap's task\n");
      ::_exit(2);
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  });
}

void RegisterExitHandler(std::function<void()> handler) {
  trapState& s = state();
  std::lock_guard lock(s.mu);
  s.handlers.push_back(std::move(handler));
}

void ExitProcess(int status) {
  trapState& s = state();
  if (s.exiting.exchange(true)) waitForever();
  auto limit = std::chrono::nanoseconds(s.limitNs.load());
  try {
    std::thread(watchdog, limit).detach();
  } catch (const std::system_error&) {
    // Without a watchdog the handlers still run; only a stuck handler goes unbounded.
  }
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(s.mu);
    handlers = s.handlers;
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) (*it)();
  ::_exit(status);
}

void EnterNodeMode() {
  trapState& s = state();
  std::lock_guard lock(s.mu);
  s.nodeMode = true;
}

std::string WaitForStopSignal() {
  trapState& s = state();
  std::unique_lock lock(s.mu);
  // From here the signal is the stop sequence's, however late this thread wakes for it.
  s.stopBegun = true;
  s.signalled.wait(lock, [&] { return !s.firstSignal.empty(); });
  return s.firstSignal;
}

bool TestOnlyStopSequenceWaiting() {
  trapState& s = state();
  std::lock_guard lock(s.mu);
  return s.stopBegun;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return common::Sprintf("signal %d", signal);
  }
}

std::string TrapLine(std::chrono::system_clock::time_point when, const std::string& signalName) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
  std::time_t seconds = static_cast<std::time_t>(micros.count() / 1000000);
  int64_t fraction = micros.count() % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  std::tm t{};
  gmtime_r(&seconds, &t);
  return common::Sprintf("%04d/%02d/%02d %02d:%02d:%02d.%06d shutdown: process received signal %v",
                         t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                         fraction, signalName);
}

void TestOnlySetExitLimit(std::chrono::nanoseconds limit) {
  state().limitNs.store(limit.count());
}

}  // namespace svcmain
