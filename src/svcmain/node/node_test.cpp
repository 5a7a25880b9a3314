#include "svcmain/node/node.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "svcmain/stop.h"

namespace svcmain::node {
namespace {

// A service that records its calls. Close waits until Start has run (both run in tasks of the
// registry's), then returns `closeError` or, with `blockClose`, never returns. Start returns
// `startError`. A Start run on the thread that made the service makes Close fail unless
// `inlineStart` allows it: it should have had a task of its own.
class FakeService : public syncnode::core::Service {
 public:
  FakeService(std::string initError, std::string closeError, bool blockClose = false,
              std::string startError = "", bool inlineStart = false)
      : initError_(std::move(initError)),
        closeError_(std::move(closeError)),
        startError_(std::move(startError)),
        blockClose_(blockClose),
        inlineStart_(inlineStart) {}

  common::Status Init(const syncnode::core::ParamT&) override {
    inited_ = true;
    if (!initError_.empty()) return common::Fail(initError_);
    return common::Ok();
  }
  common::Status Start() override {
    std::lock_guard lock(mu_);
    started_ = true;
    startedInline_ = std::this_thread::get_id() == maker_;
    cv_.notify_all();
    if (!startError_.empty()) return common::Fail(startError_);
    return common::Ok();
  }
  common::Status Close() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
    while (blockClose_) cv_.wait(lock);
    if (startedInline_ && !inlineStart_) return common::Fail("Start ran on the registering thread");
    if (closeError_.empty()) return common::Ok();
    return common::Fail(closeError_ + (inited_ ? " (after Init and Start)" : ""));
  }
  bool Inited() const { return inited_; }

 private:
  std::string initError_, closeError_, startError_;
  bool blockClose_, inlineStart_;
  const std::thread::id maker_ = std::this_thread::get_id();
  bool inited_ = false;  // written by Init before Start's task exists
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;        // guarded by mu_
  bool startedInline_ = false;  // guarded by mu_
};

// A service each of whose calls throws: Init and Start a standard exception, Close a standard one
// or, without `standardClose`, something that is not one.
class ThrowingService : public syncnode::core::Service {
 public:
  explicit ThrowingService(bool standardClose) : standardClose_(standardClose) {}
  common::Status Init(const syncnode::core::ParamT&) override {
    throw std::runtime_error("no config");
  }
  common::Status Start() override { throw std::runtime_error("no socket"); }
  common::Status Close() override {
    if (standardClose_) throw std::runtime_error("disk gone");
    throw 7;
  }

 private:
  bool standardClose_;
};

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in the death test's child: node mode, the services registered, a stop signal, Wait. The
// close lines go to standard output, which is sent to standard error for the matcher.
[[noreturn]] void stopWith(std::vector<syncnode::core::Service*> services) {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  InstallStopTrap();
  EnterNodeMode();
  const char* types[] = {"KvService", "SqlService", "SyncService"};
  for (size_t i = 0; i < services.size(); ++i) {
    registerService(*services[i], "syncnode/test", types[i]);
  }
  raise(SIGTERM);
  Wait(closeList());
}

constexpr const char* kTrap =
    "^[0-9/]{10} [0-9:]{8}\\.[0-9]{6} shutdown: process received signal terminated\n";

TEST_F(NodeTest, AllClosedGivesOnlyTheTrapLine) {
  EXPECT_EXIT(stopWith({new FakeService("", ""), new FakeService("", "")}),
              ::testing::ExitedWithCode(1), std::string(kTrap) + "$");
}

// A failing Init does not stop registration: the service is still started and closed.
TEST_F(NodeTest, CloseErrorsAreListed) {
  EXPECT_EXIT(stopWith({new FakeService("", ""), new FakeService("no database", "disk gone")}),
              ::testing::ExitedWithCode(1),
              std::string(kTrap) +
                  "errors from closers: syncnode/test/SqlService: disk gone \\(after Init and "
                  "Start\\)\n$");
}

TEST_F(NodeTest, ServicesStillClosingAtTheLimitAreNamed) {
  EXPECT_EXIT(
      {
        TestOnlySetCloseLimit(std::chrono::milliseconds(50));
        stopWith({new FakeService("", "", true), new FakeService("", "", true)});
      },
      ::testing::ExitedWithCode(1),
      std::string(kTrap) +
          "failed to close:  syncnode/test/(KvService, syncnode/test/SqlService|SqlService, "
          "syncnode/test/KvService)\n$");
}

// The test build's register hook runs before the service's Init, so that a signal it raises comes
// before anything of that service has run.
TEST_F(NodeTest, RegisterHookRunsBeforeInit) {
  EXPECT_EXIT(
      {
        TestHooks hooks;
        hooks.beforeRegister = [](const Closable& c) {
          bool inited = static_cast<FakeService*>(c.service)->Inited();
          std::fprintf(stderr, "hook %s %s Init\n", NameOf(c).c_str(), inited ? "after" : "before");
        };
        TestOnlySetHooks(std::move(hooks));
        stopWith({new FakeService("", ""), new FakeService("", "")});
      },
      ::testing::ExitedWithCode(1),
      "^hook syncnode/test/KvService before Init\nhook syncnode/test/SqlService before Init\n" +
          std::string(kTrap + 1) + "$");
}

// An exception out of a service is its error: a throwing Init or Start does not end the process,
// and a throwing Close is listed like a failed one, whatever was thrown.
TEST_F(NodeTest, ExceptionsFromServicesAreTheirErrors) {
  const std::string kv = "KvService: syncnode/test/KvService Close: disk gone";
  const std::string sql = "SqlService: syncnode/test/SqlService Close: unknown exception";
  EXPECT_EXIT(stopWith({new ThrowingService(true), new ThrowingService(false)}),
              ::testing::ExitedWithCode(1),
              "errors from closers: syncnode/test/(" + kv + ", syncnode/test/" + sql + "|" + sql +
                  ", syncnode/test/" + kv + ")\n");
}

// Out of threads, every service is still started and closed, on the main thread, and the close
// lines are as always, where the failed thread start used to end the process. A Start that fails
// is logged, here before the signal is raised.
TEST_F(NodeTest, ServicesStartAndCloseWhenNoThreadCanStart) {
  EXPECT_EXIT(
      {
        InstallStopTrap();  // its watch task starts while threads still can
        // Root is not held to the thread limit, so the child gives up root first.
        if (::geteuid() == 0 && ::setuid(65534) != 0) std::exit(3);
        struct rlimit none;
        none.rlim_cur = none.rlim_max = 0;
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::exit(4);
        stopWith({new FakeService("", "", false, "no socket", true),
                  new FakeService("", "disk gone", false, "", true)});
      },
      ::testing::ExitedWithCode(1),
      "^[^\n]*\\] no socket\n" + std::string(kTrap + 1) +
          "errors from closers: syncnode/test/SqlService: disk gone \\(after Init and Start\\)\n$");
}

// A soft descriptor limit below the hard one is raised to it, so that the servers' lines cannot use
// up the descriptors the stores and log files need.
TEST(DescriptorLimitTest, SoftLimitIsRaisedToTheHardLimit) {
  struct rlimit before = {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GT(before.rlim_max, 64u);
  struct rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const uint64_t raised = RaiseDescriptorLimit();
  struct rlimit after = {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(raised, before.rlim_max);
}

}  // namespace
}  // namespace svcmain::node
