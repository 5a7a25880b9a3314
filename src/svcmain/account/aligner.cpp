#include "svcmain/account/aligner.h"

#include <algorithm>

#include "common/utf8.h"

namespace svcmain::account {
namespace {

// Each byte of a broken sequence counts as one character, as a terminal shows it (one
// replacement character each) and as the program's formatted widths count it.
size_t characters(std::string_view text) {
  size_t n = 0;
  for (size_t at = 0; at < text.size(); at += common::DecodeRune(text.substr(at)).second) ++n;
  return n;
}

}  // namespace

void Aligner::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      lines_.back().emplace_back();
    } else if (c == '\n') {
      lines_.push_back(Line{std::string()});
    } else {
      lines_.back().back() += c;
    }
  }
}

void Aligner::Flush() {
  widths_.clear();
  format(0, lines_.size());
  lines_.assign(1, Line{std::string()});
}

// Formats lines [line0, line1) from the column widths_.size() on: each run of lines that has
// that column is a block whose width is fixed before its lines' later columns are formatted.
size_t Aligner::format(size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t i = line0; i < line1; ++i) {
    if (column + 1 >= lines_[i].size()) continue;
    writeLines(line0, i);
    line0 = i;
    size_t width = 0;
    bool empty = true;
    for (; i < line1 && column + 1 < lines_[i].size(); ++i) {
      const std::string& cell = lines_[i][column];
      width = std::max(width, characters(cell) + 1);
      if (!cell.empty()) empty = false;
    }
    if (empty && dropEmpty_) width = 0;
    widths_.push_back(width);
    format(line0, i);
    widths_.pop_back();
    line0 = i;
    --i;  // the loop's step lands on the first line after the block
  }
  writeLines(line0, line1);
  return line1;
}

void Aligner::writeLines(size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      if (j > 0) out_ << '|';
      out_ << line[j];
      if (j < widths_.size()) {
        size_t n = characters(line[j]);
        if (n < widths_[j]) out_ << std::string(widths_[j] - n, ' ');
      }
    }
    // The last held line is the text after the final newline: it gets none.
    if (i + 1 < lines_.size()) out_ << '\n';
  }
}

}  // namespace svcmain::account
