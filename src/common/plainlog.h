#pragma once
// The plain line logger: one line per message on standard error, behind a settable prefix, with no
// time stamp. The program sets the prefix once at start-up ("tavrin.node: "); commands may change
// it for their own messages. A message that does not end with a newline gets one.
//
//   common::PlainLogf("Bad address: %s", text);   // "tavrin.node: Bad address: q...\n"
//
// Thread safety: every function may be called from any thread; a line is written whole.

#include <functional>
#include <string>
#include <string_view>

#include "common/format.h"

namespace common {

void SetPlainLogPrefix(std::string prefix);

// Where finished lines go (prefix and newline included); an empty function restores standard
// error. Tests capture lines with it.
void SetPlainLogOutput(std::function<void(std::string_view line)> output);

// Writes the prefix, the message and, unless the message ends with one, a newline.
void PlainLog(std::string_view message);

template <typename... Args>
void PlainLogf(std::string_view format, const Args&... args) {
  PlainLog(Sprintf(format, args...));
}

// The operands separated by blanks, as Sprintln makes them.
template <typename... Args>
void PlainLogln(const Args&... args) {
  PlainLog(Sprintln(args...));
}

}  // namespace common
