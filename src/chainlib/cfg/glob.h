#pragma once
// File-name wildcards, as the configuration's file pattern uses them ("cfg/*.cfg").
//
// Pattern grammar (a name is matched as a whole; "/" is the separator):
//   '*'                  any sequence of characters other than '/'
//   '?'                  any one character other than '/'
//   '[' ['^'] range+ ']' one character in (with '^': not in) the ranges; a range is c, '\' c, or
//                        lo '-' hi with lo <= hi
//   '\' c                the character c
//   c                    the character c
// Characters are UTF-8 code points. A pattern that breaks the grammar is kBadPattern.
//
// Thread safety: stateless.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace chainlib::cfg {

inline const common::Error kBadPattern = common::Error::Named("syntax error in pattern");

// Whether `name` matches `pattern` as a whole.
common::Result<bool> Match(std::string_view pattern, std::string_view name);

// The existing paths that match `pattern`, in ascending order of name within each directory;
// wildcards may appear in directory parts too. A pattern without wildcards gives itself when the
// path exists. Directories that cannot be read contribute nothing.
common::Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace chainlib::cfg
