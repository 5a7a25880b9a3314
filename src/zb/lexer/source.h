#pragma once
// The character source of the SQL lexer: positions, the position table of one text, the error
// list that the lexer and the parser record into, and the reader that decodes the text.
//
// A position is 1 plus the byte offset of a character in the text; 0 means no position. The end
// of the text has the position 1 plus its length. Columns count bytes, not characters.
//
// Thread safety: none; one text is read by one compile on one thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zb::lexer {

// Where an error was found. `line` 0 marks an entry without a valid position.
struct Position {
  std::string filename;  // always empty here
  int offset = 0;        // byte offset from 0
  int line = 0;
  int column = 0;
};

// The position table of one text (the lexer's `file`): its size and the byte offsets at which
// lines start. Line 1 starts at 0; a later line starts after each line feed that has been read,
// unless that offset is the end of the text.
class File {
 public:
  explicit File(int size) : size_(size), lines_{0} {}

  int Size() const { return size_; }
  // Records the line feed at byte `offset`.
  void AddLineFeed(int offset);
  // The line and column of a position; `line` 0 for position 0 or one past the end.
  Position PositionOf(int pos) const;

 private:
  int size_;
  std::vector<int> lines_;  // ascending
};

struct ErrorEntry {
  Position pos;
  std::string msg;

  // "line:column: msg", or the message alone without a valid position.
  std::string String() const;
};

// The errors of one text in the order they were recorded; nothing sorts or merges them.
class ErrorList {
 public:
  void Add(Position pos, std::string msg) { entries_.push_back({std::move(pos), std::move(msg)}); }
  bool Empty() const { return entries_.empty(); }
  size_t Size() const { return entries_.size(); }
  const ErrorEntry& operator[](size_t i) const { return entries_[i]; }
  const std::vector<ErrorEntry>& Entries() const { return entries_; }

  // "no errors"; the first entry; or the first entry and " (and N more errors)".
  std::string String() const;
  common::Error Err() const { return common::Error(String()); }

 private:
  std::vector<ErrorEntry> entries_;
};

// Character classes the scanner's rules see (`runeClass`): ASCII code points stand for
// themselves, everything else is one of these.
inline constexpr int ccEOF = 128;
inline constexpr int ccLetter = 129;
inline constexpr int ccDigit = 130;
inline constexpr int ccOther = 131;

// The code point read at the end of the text, and the non-character past it.
inline constexpr int32_t kEndChar = -1;
inline constexpr int32_t kNoChar = -2;

int runeClass(int32_t r);

// One decoded character and its position.
struct Char {
  int32_t r = kNoChar;
  int pos = 0;
};

// Decodes the text lazily, character by character, into a buffer that the scanner can index:
// reading again a character that the longest match gave back is indexing it again, so a
// character is decoded (and its line feed or misplaced byte-order mark recorded) exactly once.
//
// Decoding: invalid UTF-8 is U+FFFD and consumes one byte; a byte-order mark U+FEFF is skipped,
// silently at offset 0 and with `onBOM(pos)` anywhere else; the end of the text is one character
// kEndChar at position size+1, after which there is nothing (kNoChar).
class Source {
 public:
  Source(std::string text, File* file, std::function<void(int pos)> onBOM)
      : text_(std::move(text)), file_(file), onBOM_(std::move(onBOM)) {}

  // The i-th character of the text (after skipped marks); kNoChar past the end.
  Char At(size_t i);
  const std::string& Text() const { return text_; }

 private:
  bool decodeNext();

  std::string text_;
  File* file_;
  std::function<void(int)> onBOM_;
  std::vector<Char> chars_;
  size_t off_ = 0;  // byte offset of the next character to decode
  bool ended_ = false;
};

// Decodes one UTF-8 character at the start of `s` (non-empty): the code point and the bytes it
// takes; an invalid sequence is U+FFFD taking one byte.
std::pair<int32_t, int> DecodeUTF8(std::string_view s);
// Appends the UTF-8 form of a code point (surrogates and values past U+10FFFF as U+FFFD).
void AppendUTF8(std::string& out, int32_t r);

}  // namespace zb::lexer
