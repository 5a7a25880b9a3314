/*
 * Runs each task on a thread obtained from start_, or inline when none can be had, and keeps the
 * first failure in first_. Go adds threads to tasks_, and Wait joins them before it reads the
 * result.
 */
#include "svcmain/account/task_group.h"

#include <exception>
#include <memory>
#include <system_error>

namespace svcmain::account {

TaskGroup::TaskGroup()
    : TaskGroup([](std::function<void()> f) { return std::thread(std::move(f)); }) {}

TaskGroup::TaskGroup(Starter start) : start_(std::move(start)) {}

TaskGroup::~TaskGroup() {
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

void TaskGroup::run(const std::function<common::Status()>& task) {
  common::Status status = common::Fail("task did not finish");
  try {
    status = task();
  } catch (const std::exception& e) {
    status = common::Fail(e.what());
  }
  if (status) return;
  std::lock_guard lock(mu_);
  if (!first_) first_ = status.error();
}

void TaskGroup::Go(std::function<common::Status()> task) {
  // Starting consumes the callable it is given, so shared ownership keeps the task available for
  // the inline run below.
  auto shared = std::make_shared<std::function<common::Status()>>(std::move(task));
  // Growing first means push_back cannot fail on allocation while holding a running thread, whose
  // destruction unjoined would terminate the process.
  tasks_.reserve(tasks_.size() + 1);
  try {
    tasks_.push_back(start_([this, shared] { run(*shared); }));
    return;
  } catch (const std::system_error&) {
    // No thread to be had: the caller's own does the work.
  }
  run(*shared);
}

common::Status TaskGroup::Wait() {
  for (auto& t : tasks_) t.join();
  tasks_.clear();
  std::lock_guard lock(mu_);
  if (first_) return std::unexpected(*first_);
  return common::Ok();
}

}  // namespace svcmain::account
