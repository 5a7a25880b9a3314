#pragma once
// Test support for kronel's own tests: a fixture with a fresh log directory of its own, a fixed
// clock and process id, and helpers to set the logging flags and read the log files.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "kronel/kronel.h"

namespace kronel::testing {

// The broken-down time of a civil date and time, the month counted from 1.
std::tm Civil(int year, int month, int day, int hour, int minute, int second);

// A time in the test's time zone (UTC, set by the fixture).
std::chrono::system_clock::time_point At(int year, int month, int day, int hour, int minute,
                                         int second, int micros = 0);

common::Status SetFlag(const std::string& name, const std::string& value);
std::string FlagString(const std::string& name);

class LogDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The contents of the newest file of a severity, through its link; "" when there is none.
  std::string Logged(std::string_view tag);
  // Severity tags whose link exists, highest first ("ERROR WARNING INFO DEBUG").
  std::string Linked();
  // Names of the log files of one severity in the directory, sorted.
  std::vector<std::string> FilesOf(std::string_view tag);

  std::filesystem::path dir_;  // the test's own directory, the log_dir flag
  std::chrono::system_clock::time_point now_;

 private:
  bool ownsDir_ = false;  // made here (not inherited by a death-test child): removed at the end
};

}  // namespace kronel::testing
