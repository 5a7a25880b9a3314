#pragma once
// Parsing and matching of the verbosity patterns ("pattern=N,...") and of the trace location
// ("file.cpp:N"). Pure functions and plain values; the logger keeps the parsed values under its
// lock.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kronel {

// Verbosity level of V lines.
using Level = int32_t;

// One verbosity pattern: a file-name wildcard matched against the base name of a call site's source
// file without its extension.
struct modulePat {
  std::string pattern;
  bool literal = false;  // no wildcard characters: compared as plain text
  Level level = 0;

  bool match(std::string_view file) const;
};

using moduleSpec = std::vector<modulePat>;

// Where a stack trace is added to a line; unset while line is 0.
struct traceLocation {
  std::string file;
  int line = 0;

  bool isSet() const { return line > 0; }
  bool match(std::string_view callerFile, int callerLine) const {
    return isSet() && callerLine == line && callerFile == file;
  }
};

inline const common::Error kVmoduleSyntax =
    common::Error("syntax error: expect comma-separated list of filename=N");
inline const common::Error kTraceSyntax = common::Error("syntax error: expect file.cpp:234");

// Parses a comma-separated pattern list. Empty items are skipped and items with level 0 dropped.
common::Result<moduleSpec> parseModuleSpec(std::string_view text);

// Formats a pattern list as the option shows it: "pattern=N" items joined by commas.
std::string moduleSpecString(const moduleSpec& spec);

// Parses "file.ext:N" with N > 0. An empty text is refused like any malformed one.
common::Result<traceLocation> parseTraceLocation(std::string_view text);

// The base name of a source path without its extension: "src/sync/sync.cpp" gives "sync".
std::string_view moduleName(std::string_view path);

// The text after the last '/': the file name shown in line headers.
std::string_view baseName(std::string_view path);

// A decimal integer with an optional sign that fits in 32 bits.
common::Result<int32_t> parseInt32(std::string_view text);

}  // namespace kronel
