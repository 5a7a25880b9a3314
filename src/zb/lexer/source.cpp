/*
 * Turns bytes into positioned characters on demand and maps positions back to lines and columns. A
 * request for a character decodes forward until the buffer reaches it, and each line feed met on
 * the way extends the line table. A position is therefore resolved only against the lines read so
 * far.
 */
#include "zb/lexer/source.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "common/format.h"
#include "common/utf8.h"

namespace zb::lexer {

void File::AddLineFeed(int offset) {
  int next = offset + 1;
  // Keeps the starts strictly ascending for the binary search. With size 12, a feed at 4 adds
  // start 5; one at 11 adds nothing.
  if (next >= size_ || next <= lines_.back()) return;
  lines_.push_back(next);
}

Position File::PositionOf(int pos) const {
  if (pos < 1 || pos > size_ + 1) return {};
  int offset = pos - 1;
  auto it = std::upper_bound(lines_.begin(), lines_.end(), offset);
  int line = int(it - lines_.begin());
  return {"", offset, line, offset - lines_[line - 1] + 1};
}

std::string ErrorEntry::String() const {
  if (pos.line <= 0) return msg;
  return common::Sprintf("%d:%d: %s", pos.line, pos.column, msg);
}

std::string ErrorList::String() const {
  switch (entries_.size()) {
    case 0:
      return "no errors";
    case 1:
      return entries_[0].String();
    default:
      return common::Sprintf("%s (and %d more errors)", entries_[0].String(), entries_.size() - 1);
  }
}

int runeClass(int32_t r) {
  if (r == kEndChar) return ccEOF;
  if (r >= 0 && r < 128) return r;
  // From 128 up a code point must not stand for itself: U+0080 would equal ccEOF.
  if (u_isalpha(UChar32(r))) return ccLetter;  // general category L
  if (u_isdigit(UChar32(r))) return ccDigit;   // general category Nd
  return ccOther;
}

std::pair<int32_t, int> DecodeUTF8(std::string_view s) {
  constexpr std::pair<int32_t, int> kBad{0xFFFD, 1};
  auto b = [&](size_t i) { return uint8_t(s[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  int n;
  int32_t r;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return kBad;
  }
  // Must precede the reads of the later bytes, which a cut sequence lacks.
  if (s.size() < size_t(n)) return kBad;
  if (b(1) < lo || b(1) > hi) return kBad;
  // Each further byte adds six bits: E2 82 AC goes 2, 130, 8364 (U+20AC).
  r = (r << 6) | (b(1) & 0x3F);
  for (int i = 2; i < n; i++) {
    if (b(i) < 0x80 || b(i) > 0xBF) return kBad;
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, n};
}

void AppendUTF8(std::string& out, int32_t r) {
  common::AppendRune(out, r < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(r));
}

Char Source::At(size_t i) {
  while (chars_.size() <= i) {
    if (!decodeNext()) return {kNoChar, 0};
  }
  return chars_[i];
}

bool Source::decodeNext() {
  for (;;) {
    if (ended_) return false;
    int pos = int(off_) + 1;
    if (off_ >= text_.size()) {
      ended_ = true;
      chars_.push_back({kEndChar, pos});
      return true;
    }
    auto [r, n] = DecodeUTF8(std::string_view(text_).substr(off_));
    off_ += size_t(n);
    // A mark yields no character, so the loop goes on to the next one.
    if (r == 0xFEFF) {
      if (pos != 1) onBOM_(pos);
      continue;
    }
    if (r == '\n') file_->AddLineFeed(pos - 1);
    chars_.push_back({r, pos});
    return true;
  }
}

}  // namespace zb::lexer
