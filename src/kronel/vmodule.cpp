/*
 * Turns the verbosity option's text into a list of patterns with levels and back, reads a trace
 * location, and cuts source paths down to file and module names. parseModuleSpec and
 * parseTraceLocation both read their number through parseInt32 but replace its message with their
 * own syntax error. One bad item refuses the whole list, so a caller gets either a complete result
 * or an error.
 */
#include "kronel/vmodule.h"

#include <fnmatch.h>

#include <cstdint>

#include "common/strings.h"

namespace kronel {

namespace {

// A backslash counts too: fnmatch reads it as an escape, so a plain comparison would give a
// different answer.
bool hasWildcard(std::string_view pattern) {
  return pattern.find_first_of("\\*?[]") != std::string_view::npos;
}

}  // namespace

bool modulePat::match(std::string_view file) const {
  if (literal) return file == pattern;
  // fnmatch needs terminated strings; a malformed class simply does not match.
  return fnmatch(pattern.c_str(), std::string(file).c_str(), 0) == 0;
}

common::Result<int32_t> parseInt32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return common::Fail("parsing \"" + std::string(text) + "\": invalid syntax");
  }
  // Magnitudes up to 2^31 fit; anything longer is out of range whatever its digits.
  uint64_t magnitude = 0;
  // The magnitude is at most 2^31 before each step, so the next one is at most 10 * 2^31 + 9 and
  // cannot wrap 64 bits.
  for (char c : digits) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    if (magnitude > (uint64_t{1} << 31)) break;
  }
  if (magnitude > (negative ? (uint64_t{1} << 31) : (uint64_t{1} << 31) - 1)) {
    return common::Fail("parsing \"" + std::string(text) + "\": value out of range");
  }
  // Negated in 64 bits because a magnitude of 2^31 has no positive int32_t.
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                  : static_cast<int32_t>(magnitude);
}

common::Result<moduleSpec> parseModuleSpec(std::string_view text) {
  moduleSpec spec;
  for (std::string_view item : common::Split(text, ',')) {
    if (item.empty()) continue;
    auto parts = common::Split(item, '=');
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty())
      return common::Fail(kVmoduleSyntax);
    auto level = parseInt32(parts[1]);
    if (!level) return common::Fail(kVmoduleSyntax);
    if (*level < 0) return common::Fail("negative value for vmodule level");
    if (*level == 0) continue;  // level 0 is the default: no pattern needed
    // Wildcards are looked for once here, so that match can skip fnmatch for plain names.
    spec.push_back(modulePat{std::string(parts[0]), !hasWildcard(parts[0]), *level});
  }
  return spec;
}

std::string moduleSpecString(const moduleSpec& spec) {
  std::string out;
  for (const modulePat& pat : spec) {
    if (!out.empty()) out += ',';
    out += pat.pattern;
    out += '=';
    out += std::to_string(pat.level);
  }
  return out;
}

common::Result<traceLocation> parseTraceLocation(std::string_view text) {
  auto parts = common::Split(text, ':');
  if (text.empty() || parts.size() != 2 || parts[0].find('.') == std::string_view::npos) {
    return common::Fail(kTraceSyntax);
  }
  auto line = parseInt32(parts[1]);
  if (!line) return common::Fail(kTraceSyntax);
  if (*line <= 0) return common::Fail("negative or zero value for level");
  return traceLocation{std::string(parts[0]), *line};
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view moduleName(std::string_view path) {
  // Directories go first, so that a dot in one of them is not taken for the extension:
  // "src/a.b/Makefile" gives "Makefile".
  std::string_view base = baseName(path);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? base : base.substr(0, dot);
}

}  // namespace kronel
