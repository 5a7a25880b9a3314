#pragma once
// Aligner: the column aligner of the account tables.
//
// Text is held until Flush. A tab ends a cell; a newline ends a line. Within a block of
// consecutive lines that all have a given column, that column's cells are padded with blanks to
// the width of its widest cell plus one. A "|" is written between consecutive cells of a line, so
// a line whose text ends with a tab ends with a bar; the text after a line's last tab is written
// as it is. With dropEmpty, a column whose cells in a block are all empty takes no width (its
// bars are still written). Widths count UTF-8 characters.
//
// Thread safety: none; one writer at a time.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace svcmain::account {

class Aligner {
 public:
  Aligner(std::ostream& out, bool dropEmpty) : out_(out), dropEmpty_(dropEmpty) {}

  void Write(std::string_view text);
  // Writes every held line, aligned, and the partial line after them, then forgets them.
  void Flush();

 private:
  using Line = std::vector<std::string>;  // its cells; the last one is the text after the last tab

  size_t format(size_t line0, size_t line1);
  void writeLines(size_t line0, size_t line1);

  std::ostream& out_;
  bool dropEmpty_;
  std::vector<Line> lines_{Line{std::string()}};
  std::vector<size_t> widths_;
};

}  // namespace svcmain::account
