/*
 * Gives a test its own directory, with helpers to name and write files in it, and collects
 * plain-log lines in logged from SetUp until TearDown.
 */
#pragma once
// A fresh directory per test for configuration files, and the plain log's lines captured.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/plainlog.h"

namespace chainlib::cfg {

class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("cfg_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The callback holds this, so TearDown must replace it before the fixture is destroyed.
    common::SetPlainLogOutput([this](std::string_view line) { logged.emplace_back(line); });
  }
  void TearDown() override {
    common::SetPlainLogOutput(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& text) const {
    // Binary mode keeps line ends as given. The temporary stream closes at the end of the
    // statement, so the file is complete when Write returns.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string Pattern() const { return (dir_ / "*.cfg").string(); }

  std::vector<std::string> logged;

 private:
  std::filesystem::path dir_;
};

}  // namespace chainlib::cfg
