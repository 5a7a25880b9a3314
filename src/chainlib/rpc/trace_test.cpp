#include "chainlib/rpc/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace chainlib::rpc {
namespace {

TEST(DebugTrace, NeverFollowsALinkAndKeepsToItsOwner) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("trace_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);

  // A link planted where the trace goes is not written through.
  auto target = dir / "target";
  std::ofstream(target) << "untouched";
  std::filesystem::create_symlink(target, dir / "q");
  DebugTrace("label", "value");
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "untouched");

  std::filesystem::remove(dir / "q");
  DebugTrace("label", "value");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "q").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream trace(dir / "q");
  std::string written((std::istreambuf_iterator<char>(trace)), {});
  EXPECT_NE(written.find("label: value\n"), std::string::npos) << written;
  ::unsetenv("TMPDIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace chainlib::rpc
