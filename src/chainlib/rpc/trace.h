#pragma once
// The debug trace: labelled values appended to the file "q" in the temporary folder (TMPDIR, or
// /tmp), each behind a header of the time of day, the source location and the function.
//
// The file is made with mode 0600 and never opened through a symbolic link; a file that is not a
// plain file owned by this user with no other name (a pipe among them: the open never waits for a
// reader) is left alone. Failures to write it are ignored: the trace is for a developer, never for
// the program's own use.
//
// Thread safety: each entry is one append.

#include <source_location>
#include <string_view>

namespace chainlib::rpc {

void DebugTrace(std::string_view label, std::string_view value,
                std::source_location site = std::source_location::current());

}  // namespace chainlib::rpc
