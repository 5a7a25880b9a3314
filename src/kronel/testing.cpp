#include "kronel/testing.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/flags.h"
#include "kronel/logger.h"

namespace kronel::testing {

namespace {

// Every header and file name in these tests is in UTC, whatever the machine's zone.
const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::tm Civil(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return tm;
}

std::chrono::system_clock::time_point At(int year, int month, int day, int hour, int minute,
                                         int second, int micros) {
  std::tm tm = Civil(year, month, day, hour, minute, second);
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

common::Status SetFlag(const std::string& name, const std::string& value) {
  return common::CommandLine().Set(name, value);
}

std::string FlagString(const std::string& name) {
  const common::Flag* flag = common::CommandLine().Lookup(name);
  return flag != nullptr ? flag->value->String() : "no flag " + name;
}

// The fixture's directory while a test runs. A death-test child ("threadsafe" style) runs the test
// again in a new process, fixture included; it inherits this variable and so writes where its
// parent then looks.
constexpr const char* kDirVariable = "KRONEL_TEST_LOG_DIR";

void LogDirTest::SetUp() {
  (void)kUtc;
  // A directory of the test's own, made by mkdtemp: tests that run at the same time in other
  // processes (ctest -j) share no directory, not even a parent that one of them could remove.
  if (const char* inherited = std::getenv(kDirVariable); inherited != nullptr) {
    dir_ = inherited;
    ownsDir_ = false;
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "kronel_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern << ": " << std::strerror(errno);
    dir_ = pattern;
    ownsDir_ = true;
    setenv(kDirVariable, dir_.c_str(), 1);
  }
  TestOnlyReset();
  ASSERT_TRUE(common::CommandLine().Parse(std::span<const std::string>()));
  ASSERT_TRUE(SetFlag("log_dir", dir_.string()));
  now_ = At(2026, 12, 13, 18, 29, 31, 4512);
  TestOnlySetClock([this] { return now_; });
  TestOnlySetPid(4242);
}

void LogDirTest::TearDown() {
  TestOnlyReset();
  TestOnlySetClock({});
  TestOnlySetPid(static_cast<int>(getpid()));
  if (!ownsDir_) return;
  unsetenv(kDirVariable);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string LogDirTest::Logged(std::string_view tag) {
  Flush();
  auto link = dir_ / (program() + "." + std::string(tag));
  if (!std::filesystem::is_symlink(link)) return "";
  return readFile(link);
}

std::string LogDirTest::Linked() {
  std::string tags;
  for (int s = fatalLog; s >= debugLog; s--) {
    std::string tag(severityName[s]);
    if (!std::filesystem::is_symlink(dir_ / (program() + "." + tag))) continue;
    if (!tags.empty()) tags += ' ';
    tags += tag;
  }
  return tags;
}

std::vector<std::string> LogDirTest::FilesOf(std::string_view tag) {
  std::vector<std::string> names;
  std::string marker = ".log." + std::string(tag) + ".";
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    if (!entry.is_symlink() && name.find(marker) != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kronel::testing
