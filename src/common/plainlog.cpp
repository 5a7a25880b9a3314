/*
 * Joins prefix and message into one line and hands it to the set output or standard error, under
 * one mutex shared with the setters.
 */
#include "common/plainlog.h"

#include <cstdio>
#include <mutex>

namespace common {
namespace {

struct plainLog {
  std::mutex mu;
  // Guarded by mu.
  std::string prefix;
  std::function<void(std::string_view)> output;
};

plainLog& state() {
  // Built on first use, so logging works even during static initialisation.
  static plainLog log;
  return log;
}

}  // namespace

void SetPlainLogPrefix(std::string prefix) {
  std::lock_guard lock(state().mu);
  state().prefix = std::move(prefix);
}

void SetPlainLogOutput(std::function<void(std::string_view line)> output) {
  std::lock_guard lock(state().mu);
  state().output = std::move(output);
}

void PlainLog(std::string_view message) {
  auto& log = state();
  std::lock_guard lock(log.mu);
  std::string line = log.prefix;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (log.output) {
    // Runs with mu held, so the output must not log or call a setter itself.
    log.output(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace common
