// The line router: composes each line's header, routes the line to standard error and the log
// files, gates V lines, runs the fatal path and the flush task.
//
// Line header layout (byte offsets):
//
//   0       severity letter, one of DIWEF
//   1-4     month and day, mmdd
//   5       ' '
//   6-20    hh:mm:ss.uuuuuu, local time
//   21      ' '
//   22-28   process id, right-aligned in seven columns (a longer id keeps its last seven digits)
//   29      ' '
//   30-     file:line] then the message

#include "kronel/kronel.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/chan.h"
#include "common/duration.h"
#include "common/std_fds.h"
#include "kronel/flags.h"
#include "kronel/logger.h"
#include "kronel/stacktrace.h"

namespace kronel {

StatsT Stats;
uint64_t MaxSize = 1800ull * 1024 * 1024;

namespace {

constexpr auto kFlushInterval = std::chrono::seconds(30);
constexpr auto kFatalFlushLimit = std::chrono::seconds(10);
constexpr size_t kMaxSpareBuffer = 256;

struct processFacts {
  std::atomic<int> pid{0};
  std::string program, host, user;
};

processFacts& facts() {
  static processFacts* f = new processFacts;
  return *f;
}

// Guarded by the logger lock once the process runs; set by test hooks while nothing logs.
Clock& testClock() {
  static Clock* c = new Clock;
  return *c;
}

OutputStats& statsOf(severity s) {
  switch (s) {
    case debugLog:
      return Stats.Debug;
    case infoLog:
      return Stats.Info;
    case warningLog:
      return Stats.Warning;
    case errorLog:
      return Stats.Error;
    default:
      return Stats.Fatal;
  }
}

// Sets the global level and, when `filter` is given, replaces the patterns. The order of the stores
// lets V read both counters without the lock. Requires: mu held.
void setVState(loggingT& l, Level level, const moduleSpec* filter) {
  detail::verbosity.store(0);
  detail::filterLength.store(0);
  if (filter != nullptr) {
    l.vmodule = *filter;
    l.vmap.clear();
    l.vmapGeneration.fetch_add(1);
  }
  detail::filterLength.store(static_cast<int32_t>(l.vmodule.size()));
  detail::verbosity.store(level);
}

void flushDaemon() {
  for (;;) {
    std::this_thread::sleep_for(kFlushInterval);
    Flush();
  }
}

// The flush task starts with the first log file, the only thing it flushes. A process that never
// writes a log file thus keeps no thread of the logger's, so it may still fork a child that runs
// on (a fork copies only the forking thread, and locks another thread held stay held for good).
// The task never stops: it runs until the process ends and touches only state that is never
// destroyed. Requires: mu held.
void startFlushTask() {
  static bool started = false;
  if (started) return;
  try {
    std::thread(flushDaemon).detach();
    started = true;
  } catch (const std::system_error&) {
    // Out of threads: the line still goes to its files, and a later new file tries again.
  }
}

loggingT* start() {
  auto* l = new loggingT;
  facts().pid = static_cast<int>(getpid());
  facts().program = program_invocation_short_name;
  registerFlags(*l);
  l->stderrThreshold = infoLog;
  l->fileThreshold = infoLog;
  {
    std::lock_guard lock(l->mu);
    setVState(*l, 0, nullptr);
  }
  char name[256] = {};
  facts().host = shortHostname(gethostname(name, sizeof name - 1) == 0 ? name : "");
  facts().user = sanitizedUser(currentUserName());
  // Lines still buffered when the process exits normally would be lost otherwise.
  std::atexit([] { Flush(); });
  return l;
}

// Start-up runs before main, so the flags exist before the program parses its command line.
const loggingT& startupRun = logging();

void twoDigits(char* p, int d) {
  p[0] = static_cast<char>('0' + d / 10 % 10);
  p[1] = static_cast<char>('0' + d % 10);
}

// Writes the last n digits of d right-aligned in n bytes, padded on the left with pad.
void nDigits(char* p, int n, uint64_t d, char pad) {
  int j = n - 1;
  for (; j >= 0 && d > 0; j--) {
    p[j] = static_cast<char>('0' + d % 10);
    d /= 10;
  }
  for (; j >= 0; j--) p[j] = pad;
}

void appendDecimal(std::string& out, uint64_t d) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + d % 10);
    d /= 10;
  } while (d > 0);
  while (n > 0) out += digits[--n];
}

buffer* getBuffer(loggingT& l) {
  buffer* b;
  {
    std::lock_guard lock(l.freeListMu);
    b = l.freeList;
    if (b != nullptr) l.freeList = b->next;
  }
  if (b == nullptr) b = new buffer;
  b->next = nullptr;
  b->text.clear();
  return b;
}

void putBuffer(loggingT& l, buffer* b) {
  if (b->text.size() >= kMaxSpareBuffer) {
    delete b;
    return;
  }
  std::lock_guard lock(l.freeListMu);
  b->next = l.freeList;
  l.freeList = b;
}

// Flushes on another thread so that a stuck file system cannot hold the exit beyond the limit.
void timeoutFlush(std::chrono::nanoseconds limit) {
  auto done = std::make_shared<common::Chan<bool>>(1);
  try {
    std::thread([done] {
      Flush();
      std::fflush(nullptr);
      (void)done->Put(true);
    }).detach();
  } catch (const std::system_error&) {
    // Out of threads, perhaps the very reason for the fatal line: flushing here, without a limit,
    // beats letting the exception end the process with its files unflushed.
    Flush();
    std::fflush(nullptr);
    return;
  }
  if (!done->TakeFor(limit)) {
    common::WriteStderr("kronel: Flush took longer than " + common::FormatDuration(limit) + "\n");
  }
}

// Requires: mu held (released here).
[[noreturn]] void fatalPath(loggingT& l, std::unique_lock<std::mutex>& lock) {
  if (!l.toStderr) common::WriteStderr(stackTraces(false));
  std::string all = stackTraces(true);
  l.exiting = true;
  for (int s = fatalLog; s >= debugLog; s--) {
    if (l.file[s]) (void)l.file[s]->Write(all);
  }
  lock.unlock();
  timeoutFlush(kFatalFlushLimit);
  _exit(255);
}

// Routes a composed line; FATAL lines end the process. Consumes b.
void output(loggingT& l, severity s, buffer* b, std::string_view file, int line) {
  std::unique_lock lock(l.mu);
  if (l.trace.match(file, line)) b->text += stackTraces(false);
  const std::string& data = b->text;
  if (!commandLineParsed()) {
    common::WriteStderr(std::string(kUnparsedPrefix) + data);
  } else if (l.toStderr) {
    common::WriteStderr(data);
  } else {
    if (l.alsoToStderr || s >= l.stderrThreshold.load()) common::WriteStderr(data);
    if (l.alsoToFile || s >= l.fileThreshold.load()) {
      if (!l.file[s]) {
        if (auto created = createFiles(l, s); !created) {
          common::WriteStderr(data);
          exitWith(created.error());
        }
        startFlushTask();
      }
      for (int i = s; i >= debugLog; i--) {
        if (l.file[i]) (void)l.file[i]->Write(data);
      }
    }
  }
  if (s == fatalLog) fatalPath(l, lock);
  int64_t length = static_cast<int64_t>(data.size());
  putBuffer(l, b);
  lock.unlock();
  statsOf(s).add(length);
}

void logLine(severity s, const std::source_location& site, std::string_view text) {
  loggingT& l = logging();
  if (s > fatalLog) s = infoLog;
  std::string_view file = site.file_name() != nullptr && *site.file_name() != '\0'
                              ? baseName(site.file_name())
                              : std::string_view("???");
  int line = file == "???" ? 1 : static_cast<int>(site.line());
  buffer* b = getBuffer(l);
  formatHeader(b, s, now(), pid(), file, line);
  b->text += text;
  if (b->text.back() != '\n') b->text += '\n';
  output(l, s, b, file, line);
}

}  // namespace

loggingT& logging() {
  static loggingT* l = start();
  return *l;
}

int pid() {
  return facts().pid.load(std::memory_order_relaxed);
}
const std::string& program() {
  return facts().program;
}
const std::string& host() {
  return facts().host;
}
const std::string& userName() {
  return facts().user;
}

std::chrono::system_clock::time_point now() {
  const Clock& c = testClock();
  return c ? c() : std::chrono::system_clock::now();
}

std::tm localTime(std::chrono::system_clock::time_point t) {
  // Converting is the costly part of a header; lines come in bursts within one second. Every
  // time_t is a second some clock may show (-1 is the last one of 1969): a flag, not a value,
  // says that nothing is kept yet.
  thread_local bool kept = false;
  thread_local time_t cachedSecond = 0;
  thread_local std::tm cached{};
  time_t second = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  if (!kept || second != cachedSecond) {
    localtime_r(&second, &cached);
    cachedSecond = second;
    kept = true;
  }
  return cached;
}

void formatHeader(buffer* b, severity s, std::chrono::system_clock::time_point t, int pid,
                  std::string_view file, int line) {
  if (s > fatalLog || s < debugLog) s = infoLog;
  std::tm tm = localTime(t);
  auto sinceSecond = t - std::chrono::floor<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceSecond).count();
  char* p = b->tmp;
  p[0] = "DIWEF"[s];
  twoDigits(p + 1, tm.tm_mon + 1);
  twoDigits(p + 3, tm.tm_mday);
  p[5] = ' ';
  twoDigits(p + 6, tm.tm_hour);
  p[8] = ':';
  twoDigits(p + 9, tm.tm_min);
  p[11] = ':';
  twoDigits(p + 12, tm.tm_sec);
  p[14] = '.';
  nDigits(p + 15, 6, static_cast<uint64_t>(micros), '0');
  p[21] = ' ';
  nDigits(p + 22, 7, static_cast<uint64_t>(pid < 0 ? 0 : pid), ' ');
  p[29] = ' ';
  b->text.assign(p, 30);
  b->text += file;
  b->text += ':';
  appendDecimal(b->text, static_cast<uint64_t>(line < 0 ? 0 : line));
  b->text += "] ";
}

void flushAll(loggingT& l) {
  for (int s = fatalLog; s >= debugLog; s--) {
    if (l.file[s]) {
      (void)l.file[s]->Flush();
      (void)l.file[s]->Sync();
    }
  }
}

void exitWith(const common::Error& err) {
  common::WriteStderr("log: exiting because of error: " + err.Message() + "\n");
  loggingT& l = logging();
  if (l.exiting) return;
  flushAll(l);
  std::fflush(nullptr);
  _exit(2);
}

void Flush() {
  loggingT& l = logging();
  std::lock_guard lock(l.mu);
  flushAll(l);
}

void setVerbosity(loggingT& l, Level level) {
  std::lock_guard lock(l.mu);
  setVState(l, level, nullptr);
}

void setModuleSpec(loggingT& l, const moduleSpec& spec) {
  std::lock_guard lock(l.mu);
  setVState(l, detail::verbosity.load(), &spec);
}

namespace detail {

// Each thread keeps its own copy of the levels it has looked up, so that a site's second and later
// calls take no lock; the copy is dropped when the patterns change. The logger's own cache under
// the lock computes each site once for all threads.
bool vmoduleEnabled(Level level, const std::source_location& site) {
  if (site.file_name() == nullptr || *site.file_name() == '\0') return false;
  struct threadCache {
    uint64_t generation = ~uint64_t{0};
    std::unordered_map<loggingT::siteKey, Level, loggingT::siteHash> levels;
  };
  thread_local threadCache local;
  loggingT& l = logging();
  loggingT::siteKey key{site.file_name(), site.line(), site.column()};
  uint64_t generation = l.vmapGeneration.load();
  if (local.generation != generation) {
    local.levels.clear();
    local.generation = generation;
  }
  if (auto hit = local.levels.find(key); hit != local.levels.end()) return hit->second >= level;
  std::lock_guard lock(l.mu);
  auto it = l.vmap.find(key);
  if (it == l.vmap.end()) {
    std::string_view name = moduleName(site.file_name());
    Level v = 0;
    for (const modulePat& pat : l.vmodule) {
      if (pat.match(name)) {
        v = pat.level;
        break;
      }
    }
    it = l.vmap.emplace(key, v).first;
  }
  local.levels.emplace(key, it->second);
  return it->second >= level;
}

void logText(severity s, const std::source_location& site, std::string_view text) {
  logLine(s, site, text);
}

void fatalText(const std::source_location& site, std::string_view text) {
  logLine(fatalLog, site, text);
  _exit(255);  // not reached: the fatal path ends the process
}

}  // namespace detail

void TestOnlySetClock(Clock clock) {
  testClock() = std::move(clock);
}

void TestOnlySetPid(int pid) {
  facts().pid = pid;
}

void TestOnlyReset() {
  loggingT& l = logging();
  std::lock_guard lock(l.mu);
  flushAll(l);
  for (auto& f : l.file) f.reset();
  l.logDirsMade = false;
  l.logDirs.clear();
  l.exiting = false;
  l.trace = traceLocation{};
  resetFlags(l);
  const moduleSpec none;
  setVState(l, 0, &none);
}

}  // namespace kronel
