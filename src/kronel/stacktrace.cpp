// Stack traces of the calling thread and of every other thread.
//
// A thread can unwind only its own stack, so the other threads are asked with a signal: each one
// records its raw frame addresses from inside the signal handler (an async-signal-safe unwind into
// a preallocated slot), and the asking thread turns those addresses into text afterwards. A thread
// that blocks the signal, or does not run within the wait, is listed without frames.

#include "kronel/stacktrace.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace kronel {

namespace {

// Grown by doubling from 10,000 (calling thread) or 100,000 bytes (all threads), five sizes in all.
constexpr size_t kCallingLimit = size_t{10'000} << 4;
constexpr size_t kAllLimit = size_t{100'000} << 4;
constexpr int kMaxThreads = 256;
constexpr int kMaxFrames = 128;
constexpr auto kAnswerWait = std::chrono::seconds(1);

struct frameSlot {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  size_t frames = 0;
  std::array<boost::stacktrace::frame::native_frame_ptr_t, kMaxFrames> dump{};
};

std::array<frameSlot, kMaxThreads>& slots() {
  static auto* s = new std::array<frameSlot, kMaxThreads>;
  return *s;
}

pid_t currentTid() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

void onTraceSignal(int) {
  int savedErrno = errno;
  pid_t me = currentTid();
  for (frameSlot& slot : slots()) {
    if (slot.tid.load() == me && !slot.done.load()) {
      slot.frames = boost::stacktrace::safe_dump_to(0, slot.dump.data(), sizeof slot.dump);
      slot.done.store(true);
      break;
    }
  }
  errno = savedErrno;
}

int traceSignal() {
  return SIGRTMAX - 3;
}

std::string threadName(pid_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  ::closedir(dir);
  return ids;
}

std::string heading(pid_t tid, std::string_view state) {
  return "thread " + std::to_string(tid) + " (" + threadName(tid) + ") [" + std::string(state) +
         "]:\n";
}

std::string framesText(const boost::stacktrace::stacktrace& trace) {
  std::ostringstream out;
  out << trace;
  std::string text = out.str();
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

std::string cut(std::string text, size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

// The other threads' traces, in the order of the task directory.
std::string otherThreads(pid_t self) {
  std::vector<pid_t> ids;
  for (pid_t tid : threadIds()) {
    if (tid != self && ids.size() < kMaxThreads) ids.push_back(tid);
  }
  auto& table = slots();
  for (size_t i = 0; i < ids.size(); i++) {
    table[i].done = false;
    table[i].frames = 0;
    table[i].tid = ids[i];
  }
  struct sigaction action = {};
  action.sa_handler = onTraceSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Left installed afterwards: a late answer must not meet the signal's default action, which
  // would end the process before its files are flushed.
  ::sigaction(traceSignal(), &action, nullptr);
  std::vector<bool> asked(ids.size());
  for (size_t i = 0; i < ids.size(); i++) {
    asked[i] = ::syscall(SYS_tgkill, ::getpid(), ids[i], traceSignal()) == 0;
  }
  auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  for (size_t i = 0; i < ids.size(); i++) {
    while (asked[i] && !table[i].done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::string out;
  for (size_t i = 0; i < ids.size(); i++) {
    out += "\n";
    if (!table[i].done) {
      out += heading(ids[i], "no answer");
      continue;
    }
    out += heading(ids[i], "interrupted");
    out += framesText(boost::stacktrace::stacktrace::from_dump(
        table[i].dump.data(), table[i].frames * sizeof(table[i].dump[0])));
  }
  // A late answer must not find reused slots.
  for (size_t i = 0; i < ids.size(); i++) table[i].tid = 0;
  return out;
}

}  // namespace

std::string stackTraces(bool all) {
  pid_t self = currentTid();
  std::string out = heading(self, "calling") + framesText(boost::stacktrace::stacktrace(1, 200));
  if (!all) return cut(std::move(out), kCallingLimit);
  out += otherThreads(self);
  return cut(std::move(out), kAllLimit);
}

}  // namespace kronel
