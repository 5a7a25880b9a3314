/*
 * Checks the aligner's exact output bytes, padding and bars included, by writing text into a
 * string stream. One test runs a table of inputs, each through a fresh aligner, while the other
 * reuses a single aligner to show that a flush leaves no text or widths behind. Both must flush
 * before reading the stream, since writing only stores cells.
 */
#include "svcmain/account/aligner.h"

#include <gtest/gtest.h>

#include <sstream>

namespace svcmain::account {
namespace {

std::string Aligned(std::string_view text, bool dropEmpty) {
  std::ostringstream out;
  // The aligner keeps a reference to the stream, so `out` has to outlive it.
  Aligner a(out, dropEmpty);
  a.Write(text);
  a.Flush();
  return out.str();
}

TEST(Aligner, ColumnsBlocksAndBars) {
  struct Case {
    const char* name;
    std::string_view in;
    bool dropEmpty;
    std::string_view want;
  };
  // A width is the block's widest cell plus one: in "a\tb\tc\nxx\ty\n" column 0 gets 2 + 1 = 3,
  // while column 1 exists only in the first line and gets 1 + 1 = 2.
  const Case cases[] = {
      {"trailing tab ends with a bar", "Nick\t Account\t\nalice\t qX\t\n", false,
       "Nick  | Account |\nalice | qX      |\n"},
      {"an empty line ends the block", "a\tb\n\nccc\td\n", false, "a |b\n\nccc |d\n"},
      {"a later column's block is the lines that have it", "a\tb\tc\nxx\ty\n", false,
       "a  |b |c\nxx |y\n"},
      {"empty column kept", "n\t\tx\t\nm\t\ty\t\n", false, "n | |x |\nm | |y |\n"},
      {"empty column dropped, bars kept", "n\t\tx\t\nm\t\ty\t\n", true, "n ||x |\nm ||y |\n"},
      {"a non-empty cell keeps the column", "n\t\tx\nm\tz\ty\n", true, "n |  |x\nm |z |y\n"},
      {"widths count characters", "\xC3\xA9\tb\nab\tc\n", false, "\xC3\xA9  |b\nab |c\n"},
      {"three- and four-byte characters count once", "\xE2\x82\xAC\xF0\x9F\x98\x80\tb\nabc\tc\n",
       false, "\xE2\x82\xAC\xF0\x9F\x98\x80  |b\nabc |c\n"},
      // Each byte of a broken sequence shows as one replacement character.
      {"each byte of a broken sequence counts once", "ab\x80\x80\tb\nx\xE2\x82y\tc\nabcdef\td\n",
       false, "ab\x80\x80   |b\nx\xE2\x82y   |c\nabcdef |d\n"},
      {"text after the last tab is not padded", "a\tlong text\nbb\tc\n", false,
       "a  |long text\nbb |c\n"},
      {"a partial line is written without a newline", "a\tb", false, "a |b"},
      {"no tabs at all", "one\ntwo\n", false, "one\ntwo\n"},
      {"nothing", "", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Aligned(c.in, c.dropEmpty), c.want) << c.name;
}

TEST(Aligner, EachFlushIsATableOfItsOwn) {
  std::ostringstream out;
  Aligner a(out, false);
  // This 18-character cell makes a column 19 wide; if that width survived the flush, the next
  // table's "a" would be padded to 19 instead of 3.
  a.Write("a much longer cell\tx\n");
  a.Flush();
  // Written in pieces, split inside cells and lines.
  a.Write("a\t");
  a.Write("y\nb");
  a.Write("c\tz\n");
  a.Flush();
  EXPECT_EQ(out.str(), "a much longer cell |x\na  |y\nbc |z\n");
}

}  // namespace
}  // namespace svcmain::account
