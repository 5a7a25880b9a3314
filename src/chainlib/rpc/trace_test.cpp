#include "chainlib/rpc/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

namespace chainlib::rpc {
namespace {

// Each case traces into a fresh directory of its own, named by TMPDIR.
class DebugTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::path(::testing::TempDir()) /
          ("trace_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
};

TEST_F(DebugTraceTest, NeverFollowsALinkAndKeepsToItsOwner) {
  // A link (symbolic or hard) planted where the trace goes is not written through: a hard link
  // made by anyone to a file this user owns passes the owner check.
  auto target = dir / "target";
  std::ofstream(target) << "untouched";
  using plant = void (*)(const std::filesystem::path&, const std::filesystem::path&);
  const plant plants[] = {
      [](const auto& to, const auto& at) { std::filesystem::create_symlink(to, at); },
      [](const auto& to, const auto& at) { std::filesystem::create_hard_link(to, at); },
  };
  for (plant link : plants) {
    std::filesystem::remove(dir / "q");
    link(target, dir / "q");
    DebugTrace("label", "value");
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "untouched");
  }

  std::filesystem::remove(dir / "q");
  DebugTrace("label", "value");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "q").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream trace(dir / "q");
  std::string written((std::istreambuf_iterator<char>(trace)), {});
  EXPECT_NE(written.find("label: value\n"), std::string::npos) << written;
}

// A pipe planted where the trace goes, with nobody reading it, must not hold the caller up: the
// trace is skipped.
TEST_F(DebugTraceTest, SkipsAPipeWithoutAReader) {
  auto fifo = dir / "q";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto traced = std::async(std::launch::async, [] { DebugTrace("label", "value"); });
  // Only a watchdog: a trace that waits for a reader is let go by opening one, so the test ends.
  bool returned = traced.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!returned) {
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    traced.wait();
    ::close(reader);
  }
  EXPECT_TRUE(returned) << "the trace waited for a reader of the pipe";
}

}  // namespace
}  // namespace chainlib::rpc
