#pragma once
// Internal to kronel: the logger state shared by the line router (kronel.cpp) and the log files
// (files.cpp). Nothing outside this module includes it.

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/flags.h"
#include "kronel/kronel.h"
#include "kronel/vmodule.h"

namespace kronel {

inline constexpr std::array<std::string_view, numSeverity> severityName = {
    "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};

// Where the log lines of one severity are written. Every call is made under loggingT::mu.
class flushSyncWriter {
 public:
  virtual ~flushSyncWriter() = default;
  virtual common::Status Flush() = 0;
  virtual common::Status Sync() = 0;
  virtual common::Status Write(std::string_view bytes) = 0;
};

// A line being composed: header, then message. Spare buffers are kept on a free list.
struct buffer {
  std::string text;
  char tmp[64];  // header digits are composed here
  buffer* next = nullptr;
};

// The logger state; one instance for the process, never destroyed (the flush task and late log
// calls from static destructors may still use it while the process ends).
struct loggingT {
  // Set by the logging flags.
  std::atomic<bool> toStderr{false};
  std::atomic<bool> alsoToStderr{false};
  std::atomic<bool> alsoToFile{false};
  std::atomic<severity> stderrThreshold{0};
  std::atomic<severity> fileThreshold{0};
  std::string logDir;  // written by flag parsing, read at the first file creation
  std::vector<std::unique_ptr<common::FlagValue>> flagValues;  // the flag set refers to them

  // Guarded by freeListMu, which may be taken while holding mu but never the other way round.
  std::mutex freeListMu;
  buffer* freeList = nullptr;

  std::mutex mu;
  // Guarded by mu: the writers (absent until first needed), the trace location, the patterns and
  // the call-site cache. Every write to standard error and to the files also happens under mu.
  std::array<std::unique_ptr<flushSyncWriter>, numSeverity> file;
  traceLocation trace;
  moduleSpec vmodule;
  struct siteKey {
    const char* file;
    uint32_t line;
    uint32_t column;
    bool operator==(const siteKey&) const = default;
  };
  struct siteHash {
    size_t operator()(const siteKey& k) const noexcept {
      return std::hash<const void*>()(k.file) ^ (size_t{k.line} << 20) ^ k.column;
    }
  };
  std::unordered_map<siteKey, Level, siteHash> vmap;
  std::atomic<uint64_t> vmapGeneration{0};  // changed under mu whenever vmap is emptied
  bool logDirsMade = false;
  std::vector<std::string> logDirs;
  bool exiting = false;  // the fatal path has begun: exitWith only reports
};

loggingT& logging();

// Process facts recorded at start-up.
int pid();
const std::string& program();
const std::string& host();
const std::string& userName();

std::chrono::system_clock::time_point now();
std::tm localTime(std::chrono::system_clock::time_point t);

// Writes the line header into b->text (replacing its contents).
void formatHeader(buffer* b, severity s, std::chrono::system_clock::time_point t, int pid,
                  std::string_view file, int line);

// Reports err on standard error and, unless the fatal path has begun, flushes the files and ends
// the process with status 2. Requires: mu held.
void exitWith(const common::Error& err);

// Flushes and syncs every writer, FATAL's first. Requires: mu held.
void flushAll(loggingT& l);

// Files (files.cpp). Requires: mu held.
common::Status createFiles(loggingT& l, severity s);
std::string logName(std::string_view tag, const std::tm& t, std::string_view program,
                    std::string_view host, std::string_view user, int pid);
std::string shortHostname(std::string_view reported);
std::string sanitizedUser(std::string_view name);
std::string openingLines(const std::tm& t, std::string_view host);

}  // namespace kronel
