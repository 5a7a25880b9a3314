#include "svcmain/account/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>

namespace svcmain::account {
namespace {

// A system that grants `threads` threads and refuses every later one, as a limit on a user's or a
// container's threads does once the list command has started a few fetches.
TaskGroup::Starter grantingOnly(int threads) {
  auto granted = std::make_shared<int>(0);
  return [granted, threads](std::function<void()> f) {
    if (++*granted > threads) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(f));
  };
}

TEST(TaskGroup, EveryTaskRunsAndTheErrorIsReportedWhenThreadsRunOut) {
  for (int threads : {0, 2, 100}) {
    SCOPED_TRACE(threads);
    TaskGroup group(grantingOnly(threads));
    std::atomic<int> ran = 0;
    for (int i = 0; i < 6; ++i) {
      group.Go([&ran, i]() -> common::Status {
        ++ran;
        if (i == 4) return common::Fail("fetch four failed");
        return common::Ok();
      });
    }
    common::Status done = group.Wait();
    EXPECT_EQ(ran.load(), 6);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "fetch four failed");
  }
}

// Of several failures the first one counts: tasks run one after another on the caller's thread.
TEST(TaskGroup, TheFirstErrorIsKept) {
  TaskGroup group(grantingOnly(0));
  for (const char* message : {"first failure", "second failure"}) {
    group.Go([message]() -> common::Status { return common::Fail(message); });
  }
  common::Status done = group.Wait();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "first failure");
}

// A task's exception is its error, on a thread of its own and on the caller's.
TEST(TaskGroup, AnExceptionIsTheTasksError) {
  for (int threads : {0, 1}) {
    SCOPED_TRACE(threads);
    TaskGroup group(grantingOnly(threads));
    group.Go([]() -> common::Status { throw std::runtime_error("fetch threw"); });
    common::Status done = group.Wait();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "fetch threw");
  }
}

TEST(TaskGroup, NoErrorWhenEveryTaskSucceeds) {
  TaskGroup group;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 3; ++i) {
    group.Go([&ran]() -> common::Status {
      ++ran;
      return common::Ok();
    });
  }
  EXPECT_TRUE(group.Wait());
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace svcmain::account
