#include "zb/lexer/source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zb::lexer {
namespace {

// Invalid UTF-8 is U+FFFD taking one byte; valid sequences decode whole.
TEST(Source, DecodesUTF8) {
  struct Case {
    std::string bytes;
    int32_t r;
    int n;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\x80", 0xFFFD, 1},          // overlong
      {"\xe0\x80\x80", 0xFFFD, 1},      // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},      // a surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // past U+10FFFF
      {"\xe2\x82", 0xFFFD, 1},          // cut short
      {"\x80", 0xFFFD, 1},
      {"\xff", 0xFFFD, 1},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc1\xbf", 0xFFFD, 1},          // overlong
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},  // overlong
      {"\xf5\x80\x80\x80", 0xFFFD, 1},  // past U+10FFFF
      {"\xc3\xc0", 0xFFFD, 1},          // no continuation byte
      {"\xe2\x82\xc0", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    auto [r, n] = DecodeUTF8(c.bytes);
    EXPECT_EQ(r, c.r) << c.bytes;
    EXPECT_EQ(n, c.n) << c.bytes;
    if (r != 0xFFFD) {
      std::string back;
      AppendUTF8(back, r);
      EXPECT_EQ(back, c.bytes);
    }
  }
  std::string out;
  AppendUTF8(out, 0);
  AppendUTF8(out, -1);
  AppendUTF8(out, 0xD800);
  EXPECT_EQ(out, std::string("\0\xef\xbf\xbd\xef\xbf\xbd", 7));
  // The classes the scanner's rules see.
  EXPECT_EQ(runeClass('a'), 'a');
  EXPECT_EQ(runeClass(0x7F), 0x7F);
  EXPECT_EQ(runeClass(0x80), ccOther);
  EXPECT_EQ(runeClass(kEndChar), ccEOF);
  EXPECT_EQ(runeClass(0xE9), ccLetter);
  EXPECT_EQ(runeClass(0x663), ccDigit);
}

// Positions count bytes; a line feed that ends the text starts no line; a byte-order mark is
// skipped, silently only at the start.
TEST(Source, PositionsAndMarks) {
  std::string text =
      "\xef\xbb\xbf"
      "a\n\xc3\xa9\xef\xbb\xbf"
      "b\n";
  File file(int(text.size()));
  std::vector<int> marks;
  Source src(text, &file, [&](int pos) { marks.push_back(pos); });
  std::vector<std::pair<int32_t, int>> chars;
  for (size_t i = 0;; i++) {
    Char c = src.At(i);
    if (c.r == kNoChar) break;
    chars.push_back({c.r, c.pos});
  }
  EXPECT_EQ(chars, (std::vector<std::pair<int32_t, int>>{
                       {'a', 4}, {'\n', 5}, {0xE9, 6}, {'b', 11}, {'\n', 12}, {kEndChar, 13}}));
  EXPECT_EQ(marks, std::vector<int>{8});
  struct Want {
    int pos, line, column;
  } wants[] = {{4, 1, 4}, {5, 1, 5}, {6, 2, 1}, {11, 2, 6}, {12, 2, 7}, {13, 2, 8}, {0, 0, 0}};
  for (const auto& w : wants) {
    Position p = file.PositionOf(w.pos);
    EXPECT_EQ(p.line, w.line) << w.pos;
    EXPECT_EQ(p.column, w.column) << w.pos;
  }
}

}  // namespace
}  // namespace zb::lexer
