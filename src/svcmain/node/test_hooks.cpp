// The test build of the program: sets the node's test hooks from the environment before main.
//
//   TAVRIN_TEST_CLOSE_LIMIT_MS=2000         Wait's close limit in milliseconds
//   TAVRIN_TEST_CLOSE=KvService=fail,SqlService=block
//                                           the Close of a service (by type name) fails with
//                                           "made to fail by the test build", or never returns
//   TAVRIN_TEST_SIGNAL_BEFORE=RemoteService a SIGTERM raised on the main thread just before that
//                                           service is registered
//
// Every registration and every Close the stop sequence calls is announced on standard error as
//   test hook: register syncnode/kv/KvService
//   test hook: Close syncnode/kv/KvService
// so that a test can see the order and count close sequences.

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "common/strings.h"
#include "svcmain/node/node.h"

namespace svcmain::node {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

void writeErr(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

[[noreturn]] void blockForever() {
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  for (;;) never.wait(lock);
}

[[gnu::constructor(150)]] void installFromEnvironment() {
  // Read without the project's parsers: their tables may not be made yet when this runs.
  if (std::string limit = env("TAVRIN_TEST_CLOSE_LIMIT_MS"); !limit.empty()) {
    char* end = nullptr;
    long long ms = std::strtoll(limit.c_str(), &end, 10);
    if (*end != '\0' || ms <= 0) {
      writeErr("test hook: TAVRIN_TEST_CLOSE_LIMIT_MS is not a positive number: " + limit);
      ::_exit(3);
    }
    TestOnlySetCloseLimit(std::chrono::milliseconds(ms));
  }
  std::map<std::string, std::string, std::less<>> closeModes;  // type name to "fail" or "block"
  std::string modes = env("TAVRIN_TEST_CLOSE");
  for (auto item : common::Split(modes, ',')) {
    auto parts = common::Split(item, '=');
    if (parts.size() == 2) closeModes[std::string(parts[0])] = std::string(parts[1]);
  }
  std::string signalBefore = env("TAVRIN_TEST_SIGNAL_BEFORE");

  TestHooks hooks;
  hooks.beforeRegister = [signalBefore](const Closable& c) {
    writeErr("test hook: register " + NameOf(c));
    if (c.typeName == signalBefore) {
      writeErr("test hook: SIGTERM before " + NameOf(c));
      ::raise(SIGTERM);
    }
  };
  hooks.close = [closeModes](const Closable& c,
                             const std::function<common::Status()>& close) -> common::Status {
    writeErr("test hook: Close " + NameOf(c));
    auto mode = closeModes.find(c.typeName);
    if (mode != closeModes.end() && mode->second == "block") blockForever();
    common::Status closed = close();
    if (mode != closeModes.end() && mode->second == "fail") {
      return common::Fail("made to fail by the test build");
    }
    return closed;
  };
  TestOnlySetHooks(std::move(hooks));
}

}  // namespace
}  // namespace svcmain::node
