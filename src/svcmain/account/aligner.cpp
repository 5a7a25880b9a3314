#include "svcmain/account/aligner.h"

#include <algorithm>

namespace svcmain::account {
namespace {

size_t characters(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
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
