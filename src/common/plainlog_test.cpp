/*
 * Swaps the log's output for a callback that collects lines, then checks the exact text of each
 * message, prefix and newline included.
 */
#include "common/plainlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common {
namespace {

class PlainLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPlainLogOutput([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    // The callback captures this, so it must be replaced before the fixture is destroyed.
    SetPlainLogOutput(nullptr);
    SetPlainLogPrefix("");
  }
  std::vector<std::string> lines;
};

TEST_F(PlainLogTest, PrefixAndOneNewlinePerMessage) {
  SetPlainLogPrefix("tavrin.node: ");
  PlainLogf("Bad address %s in [%s]", "x", "x");
  // Brings its own newline; the expected line still ends in just one.
  PlainLogf("Bad address: %s\n", "y");
  PlainLogln(std::vector<std::string>{"10", "CNY", "alice"});
  PlainLog("");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "tavrin.node: Bad address x in [x]\n");
  EXPECT_EQ(lines[1], "tavrin.node: Bad address: y\n");
  EXPECT_EQ(lines[2], "tavrin.node: [10 CNY alice]\n");
  EXPECT_EQ(lines[3], "tavrin.node: \n");
}

}  // namespace
}  // namespace common
