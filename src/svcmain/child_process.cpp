/*
 * Spawns a program with its output on two pipes and lets a test wait for text, send signals and
 * collect the exit result. A reader thread appends to out_ and err_ under mu_ and wakes waiters
 * through grew_. Wait joins that thread before copying the output, then reaps the process. Once
 * reaped_ is set, neither Signal nor the destructor touches the pid, which the system may have
 * reused.
 */
#include "svcmain/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace svcmain::testing {

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::filesystem::path& dir, bool holdStops, const std::vector<std::string>& env,
             const std::vector<int>& closed) {
  int outPipe[2], errPipe[2];
  // Close-on-exec leaves the child only the duplicates made below; a write end inherited by
  // another child would delay end of file here.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // File actions run in the order added, so these closes come after the redirections and can take
  // away a standard descriptor too.
  for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The mask is set explicitly so the child does not inherit the caller's. With holdStops, SIGINT
  // and SIGTERM stay pending until the program unblocks them.
  sigset_t mask;
  sigemptyset(&mask);
  if (holdStops) {
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
  }
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& added : env) {
      size_t eq = added.find('=');
      // The comparison includes the equals sign: an added "PATH=/x" replaces "PATH=/bin" but
      // leaves "PATHS=/y" alone.
      replaced = replaced || (eq != added.npos && entry.starts_with(added.substr(0, eq + 1)));
    }
    if (!replaced) entries.emplace_back(entry);
  }
  entries.insert(entries.end(), env.begin(), env.end());
  // These pointers refer into the strings of entries, so they are taken only after its last
  // insertion.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  int spawned = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the reader would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn " << program << ": " << std::strerror(spawned);
    pid_ = -1;
  }
  reader_ = std::thread([this, out = outPipe[0], err = errPipe[0]] { read(out, err); });
}

void Child::read(int out, int err) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A finished pipe has its descriptor set to -1, which poll ignores. Any event leads to a
      // read, so a hangup still drains the remaining bytes before read returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu_);
        sinks[i]->append(buf, static_cast<size_t>(n));
        grew_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close(out);
  close(err);
  std::lock_guard lock(mu_);
  ended_ = true;
  grew_.notify_all();
}

bool Child::WaitOutput(
    const std::function<bool(const std::string& out, const std::string& err)>& seen,
    std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held. The end of output also stops the wait, hence the second
  // check: text that never came gives false.
  grew_.wait_for(lock, timeout, [&] { return ended_ || seen(out_, err_); });
  return seen(out_, err_);
}

bool Child::WaitErr(const std::string& text, std::chrono::nanoseconds timeout) {
  return WaitOutput(
      [&](const std::string&, const std::string& err) { return err.find(text) != err.npos; },
      timeout);
}

Child::~Child() {
  // The kill precedes the join because the reader finishes only when the pipes' write ends are
  // closed.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void Child::Signal(int signal) const {
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

Finished Child::Wait() {
  Finished f;
  // Returns once both pipes have ended, so the copies below are complete.
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(mu_);
    f.out = out_;
    f.err = err_;
  }
  if (pid_ <= 0 || reaped_) return f;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (WIFEXITED(status)) f.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
  return f;
}

Finished RunProgram(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  Child child(TAVRIN_NODE_PROGRAM, args, dir);
  return child.Wait();
}

std::filesystem::path MakeTempDir(const std::string& prefix, const std::filesystem::path& parent) {
  std::string tmpl = ((parent.empty() ? std::filesystem::path(::testing::TempDir()) : parent) /
                      (prefix + "_XXXXXX"))
                         .string();
  // mkdtemp replaces the X characters in place, leaving the created directory's name in tmpl.
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  return tmpl;
}

}  // namespace svcmain::testing
