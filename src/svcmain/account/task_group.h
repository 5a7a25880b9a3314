#pragma once
// TaskGroup: runs functions in tasks of their own and waits for all of them, giving the first error
// any of them returned. A function whose task cannot be started (the system refuses another thread,
// as a limit on a user's or a container's threads does) runs at once on the caller's thread
// instead: every function still runs, only fewer of them at the same time.
//
// Thread safety: Go and Wait are called from one thread; the functions run concurrently.

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.h"

namespace svcmain::account {

class TaskGroup {
 public:
  // Starts a thread that runs its argument, or throws std::system_error.
  using Starter = std::function<std::thread(std::function<void()>)>;

  TaskGroup();
  explicit TaskGroup(Starter start);
  ~TaskGroup();  // waits for the tasks still running
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<common::Status()> task);
  // Waits for every task and gives the first error reported, if any.
  common::Status Wait();

 private:
  void run(const std::function<common::Status()>& task);

  Starter start_;
  std::vector<std::thread> tasks_;
  std::mutex mu_;
  std::optional<common::Error> first_;  // Guarded by mu_.
};

}  // namespace svcmain::account
