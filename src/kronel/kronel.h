#pragma once
// kronel: the process-wide levelled logger.
//
// Five severities (DEBUG, INFO, WARNING, ERROR, FATAL), each with a print form (Info: operands
// concatenated, a space only between two operands that are both non-texts), a line form (Infoln:
// operands separated by spaces) and a format form (Infof: a printf-style format). A newline ends
// every line. Every line starts with a header naming severity, local time to the microsecond,
// process id and the calling source file and line:
//
//   I1213 18:29:31.004512    4242 sync.cpp:93] message
//
// Lines go to standard error and to per-severity log files according to the logging flags, which
// the logger registers on the process-wide flag set (common::CommandLine()) before main runs. Until
// that flag set is parsed, lines go to standard error only, behind a fixed prefix.
//
// Verbose lines are gated by V(level): true when the global level (-log_level) is at least `level`
// or, failing that, when a -log_vmodule pattern matching the call site's file gives such a level.
// Gate arguments off cheaply by testing the guard first:
//
//   if (auto v = kronel::V(2)) v.Infof("applied ledger %d", seq);
//
// Fatal writes its line, stack traces and flushes the log files, then ends the process with status
// 255.
//
// Thread safety: every operation may be called from any thread at any time.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/format.h"
#include "kronel/vmodule.h"

namespace kronel {

using severity = int32_t;
inline constexpr severity debugLog = 0;
inline constexpr severity infoLog = 1;
inline constexpr severity warningLog = 2;
inline constexpr severity errorLog = 3;
inline constexpr severity fatalLog = 4;
inline constexpr int numSeverity = 5;

// Lines and bytes written at one severity; updated after each line leaves the logger.
class OutputStats {
 public:
  int64_t Lines() const noexcept { return lines_.load(std::memory_order_relaxed); }
  int64_t Bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
  void add(int64_t bytes) noexcept {
    lines_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> lines_{0};
  std::atomic<int64_t> bytes_{0};
};

struct StatsT {
  OutputStats Debug, Info, Warning, Error, Fatal;
};
extern StatsT Stats;

// A log file is closed and a new one started before a write would bring it to this many bytes.
// Set it only while nothing logs (tests lower it).
extern uint64_t MaxSize;

// Flushes every open log file to the operating system and syncs it to disk.
void Flush();

namespace detail {

// Read without a lock by V; written only under the logger lock (global level first cleared,
// patterns installed, then the pattern count and last the level), so a non-zero count means the
// patterns are complete.
inline constinit std::atomic<int32_t> verbosity{0};
inline constinit std::atomic<int32_t> filterLength{0};

bool vmoduleEnabled(Level level, const std::source_location& site);

// Composes the header for `site` and routes header + text; a newline is added unless text ends
// with one. FATAL lines do not return.
void logText(severity s, const std::source_location& site, std::string_view text);
[[noreturn]] void fatalText(const std::source_location& site, std::string_view text);

// The first operand of a print or line form. It carries the call site, which a trailing defaulted
// argument cannot do after a parameter pack.
class Operand {
 public:
  template <typename T>
  Operand(const T& value, std::source_location site = std::source_location::current())
      : arg_(common::MakeFormatArg(value)), site_(site) {}

  common::FormatArg&& arg() { return std::move(arg_); }
  const std::source_location& site() const { return site_; }

 private:
  common::FormatArg arg_;  // refers to the caller's operand, which outlives the call
  std::source_location site_;
};

// The format text of a format form, carrying the call site.
class Format {
 public:
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& text, std::source_location site = std::source_location::current())
      : text_(text), site_(site) {}

  std::string_view text() const { return text_; }
  const std::source_location& site() const { return site_; }

 private:
  std::string_view text_;
  std::source_location site_;
};

template <typename... Rest>
std::string printText(Operand& first, bool line, const Rest&... rest) {
  const std::array<common::FormatArg, 1 + sizeof...(Rest)> list{first.arg(),
                                                                common::MakeFormatArg(rest)...};
  return common::PrintList(list, line);
}

}  // namespace detail

// The five severities in print, line and format form. Each takes at least one operand; the call
// site (file and line in the header) is that of the call.
#define KRONEL_SEVERITY_FORMS_(Name, sev)                                         \
  template <typename... Rest>                                                     \
  void Name(detail::Operand first, const Rest&... rest) {                         \
    detail::logText(sev, first.site(), detail::printText(first, false, rest...)); \
  }                                                                               \
  template <typename... Rest>                                                     \
  void Name##ln(detail::Operand first, const Rest&... rest) {                     \
    detail::logText(sev, first.site(), detail::printText(first, true, rest...));  \
  }                                                                               \
  template <typename... Args>                                                     \
  void Name##f(detail::Format format, const Args&... args) {                      \
    detail::logText(sev, format.site(), common::Sprintf(format.text(), args...)); \
  }

KRONEL_SEVERITY_FORMS_(Debug, debugLog)
KRONEL_SEVERITY_FORMS_(Info, infoLog)
KRONEL_SEVERITY_FORMS_(Warning, warningLog)
KRONEL_SEVERITY_FORMS_(Error, errorLog)
#undef KRONEL_SEVERITY_FORMS_

template <typename... Rest>
[[noreturn]] void Fatal(detail::Operand first, const Rest&... rest) {
  detail::fatalText(first.site(), detail::printText(first, false, rest...));
}
template <typename... Rest>
[[noreturn]] void Fatalln(detail::Operand first, const Rest&... rest) {
  detail::fatalText(first.site(), detail::printText(first, true, rest...));
}
template <typename... Args>
[[noreturn]] void Fatalf(detail::Format format, const Args&... args) {
  detail::fatalText(format.site(), common::Sprintf(format.text(), args...));
}

// The result of V: a line written through a true guard is routed like any line of its severity; a
// false guard writes nothing.
class Verbose {
 public:
  constexpr explicit Verbose(bool on) : on_(on) {}
  constexpr explicit operator bool() const { return on_; }

#define KRONEL_VERBOSE_FORMS_(Name, sev)                                                   \
  template <typename... Rest>                                                              \
  void Name(detail::Operand first, const Rest&... rest) const {                            \
    if (on_) detail::logText(sev, first.site(), detail::printText(first, false, rest...)); \
  }                                                                                        \
  template <typename... Rest>                                                              \
  void Name##ln(detail::Operand first, const Rest&... rest) const {                        \
    if (on_) detail::logText(sev, first.site(), detail::printText(first, true, rest...));  \
  }                                                                                        \
  template <typename... Args>                                                              \
  void Name##f(detail::Format format, const Args&... args) const {                         \
    if (on_) detail::logText(sev, format.site(), common::Sprintf(format.text(), args...)); \
  }
  KRONEL_VERBOSE_FORMS_(Debug, debugLog)
  KRONEL_VERBOSE_FORMS_(Info, infoLog)
#undef KRONEL_VERBOSE_FORMS_

 private:
  bool on_;
};

// True when verbose lines of `level` are wanted at the calling site. With no patterns set this is
// one or two relaxed atomic loads; with patterns, a level above the global one costs a lookup in
// the calling thread's cache of call sites (the logger lock only on a thread's first call at a
// site).
inline Verbose V(Level level, std::source_location site = std::source_location::current()) {
  if (detail::verbosity.load(std::memory_order_relaxed) >= level) return Verbose(true);
  if (detail::filterLength.load(std::memory_order_relaxed) == 0) return Verbose(false);
  return Verbose(detail::vmoduleEnabled(level, site));
}

// Test hooks. They change process-wide state: call them only while no other thread logs.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void TestOnlySetClock(Clock now);  // an empty function restores the system clock
void TestOnlySetPid(int pid);
// Flushes and closes every log file and forgets the log directories, then puts the logging flags
// back to their defaults, so that the next line starts new files.
void TestOnlyReset();

}  // namespace kronel
