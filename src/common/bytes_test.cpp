/*
 * Fixes the exact results of the hex, splitting, trimming, joining and processor-count helpers.
 * Error texts are compared whole, so rewording one breaks a test. The last test changes a setting
 * that the others do not touch.
 */
#include "common/bytes.h"

#include <gtest/gtest.h>

#include "common/procs.h"
#include "common/strings.h"

namespace common {
namespace {

TEST(BytesTest, HexRoundTripAndErrors) {
  Bytes bytes{0x00, 0x1f, 0xa0, 0xff};
  EXPECT_EQ(HexEncode(bytes), "001FA0FF");
  EXPECT_EQ(HexEncode(bytes, true), "001fa0ff");
  // One string may mix upper and lower case digits, though encoding writes a single case.
  EXPECT_EQ(*HexDecode("001fA0Ff"), bytes);
  // Every digit's own value, at both ends of each range.
  EXPECT_EQ(*HexDecode("0919afAF"), (Bytes{0x09, 0x19, 0xaf, 0xaf}));
  EXPECT_TRUE(HexDecode("")->empty());
  EXPECT_EQ(HexDecode("abc").error().Message(), "odd length hex string");
  EXPECT_EQ(HexDecode("0g").error().Message(), "invalid byte in hex string: 'g'");
  // A bad character is reported before an odd length.
  EXPECT_EQ(HexDecode("x12").error().Message(), "invalid byte in hex string: 'x'");
}

TEST(StringsTest, SplitAndTrim) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a/b", {"a", "b"}},
      {"/a//", {"", "a", "", ""}},
  };
  // Three separators give four parts, so "/a//" keeps its empty ends, and empty text still gives
  // one empty part.
  for (const auto& c : cases) EXPECT_EQ(Split(c.text, '/'), c.parts) << c.text;
  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(Trim(" \n "), "");
  EXPECT_EQ(Trim("x"), "x");
}

TEST(StringsTest, Join) {
  const std::vector<std::string> none, one = {"a"}, three = {"a", "", "c"};
  EXPECT_EQ(Join(none, ", "), "");
  EXPECT_EQ(Join(one, ", "), "a");
  EXPECT_EQ(Join(three, ", "), "a, , c");
}

TEST(ProcsTest, BelowOneMeansEveryProcessor) {
  // The value returned here is what MaxProcs() must report once -1 has replaced the 3.
  int machine = SetMaxProcs(3);
  EXPECT_EQ(MaxProcs(), 3);
  SetMaxProcs(-1);
  EXPECT_EQ(MaxProcs(), machine);
  SetMaxProcs(0);
}

}  // namespace
}  // namespace common
