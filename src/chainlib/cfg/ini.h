#pragma once
// The ini files of the configuration: reading and merging, and writing in the key-file form.
//
// Reading (line by line; a UTF-8 byte-order mark at the start is skipped, a CR before the LF is
// dropped):
//   - "[" name "]" opens a section; the name is the text between "[" and the last "]", blanks
//     around it dropped. Keys before the first header belong to the default section, named "".
//   - A line whose first non-blank character is "#" or ";" is a comment; blank lines are ignored.
//   - A key line is name, then the first "=" or ":", then the value; blanks around both dropped.
//   - A value between backquotes is taken literally without them. A value opened by three double
//     quotes runs to the next three double quotes, across lines if need be, and is taken
//     literally. Otherwise a "#" or ";" starts a comment, dropped with the blanks before it, and a
//     value then enclosed in a pair of single or double quotes loses them.
//   - Names are compared exactly. A section met again (in the same text or a later one) adds its
//     keys to the first; a key met again replaces its value in place.
// Any other line (no "=" or ":", an unclosed "[", an empty key name, an unterminated triple
// quote) is an error naming the source and line number. Error texts never quote the line: a key
// line may hold a secret.
//
// Writing (Encode), the form of the key files, CR LF line ends: the default section's keys without
// a header, then each other section as "[" name "]"; each key as a tab, the name padded with blanks
// to the longest key name of its section, " = " and the value; an empty line after each section.
// A value holding a line feed or a backquote is written between three double quotes; otherwise a
// value that would not read back as it is ("#" or ";", blanks at either end, enclosing quotes) is
// written between backquotes. So every value the reader gives back reads back unchanged.
//
// Thread safety: a File is a plain value; concurrent reads are safe, writes need the caller's
// exclusion.

#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace chainlib::cfg {

// Hashes a name given as a string or a view alike, for the name indexes below.
struct nameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Section {
 public:
  explicit Section(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  bool HasKey(std::string_view key) const { return find(key) != nullptr; }
  // The key's value; the empty text when the key is absent.
  const std::string& Get(std::string_view key) const;
  // Replaces the key's value in place, or appends the key.
  void Set(std::string_view key, std::string value);
  // Name and value of every key, in the order first met.
  const std::vector<std::pair<std::string, std::string>>& Keys() const { return keys_; }

 private:
  const std::pair<std::string, std::string>* find(std::string_view key) const;

  std::string name_;
  std::vector<std::pair<std::string, std::string>> keys_;
  // Each key's place in keys_: a scan per key made reading a section of n keys cost n^2.
  std::unordered_map<std::string, size_t, nameHash, std::equal_to<>> places_;
};

class File {
 public:
  static constexpr std::string_view kDefaultSection = "";

  // An empty file: the default section alone, without keys.
  File();

  // Reads ini text and merges it in. `source` names the text in error messages. On an error the
  // file keeps what the lines before the bad one added.
  common::Status Read(std::string_view text, std::string_view source);
  // Reads a file and merges it in. A file that cannot be read fails with "open %s: %s".
  common::Status ReadFile(const std::filesystem::path& path);

  // Every section in the order first met, the default section first.
  const std::deque<Section>& Sections() const { return sections_; }
  std::vector<std::string> SectionNames() const;
  // The named section, or null. References stay valid while the file lives.
  const Section* GetSection(std::string_view name) const;
  Section* GetSection(std::string_view name);
  // The named section, added at the end when missing.
  Section& NewSection(std::string_view name);
  // A key's value; the empty text when the section or the key is absent.
  const std::string& Get(std::string_view section, std::string_view key) const;

  // The text of the file in the key-file form. Fails for a name that cannot be written (empty key
  // names, line breaks, a key name that would read as a header or comment) and for a value that
  // no quoting carries (a multi-line value holding three double quotes or ending with one).
  common::Result<std::string> Encode() const;

 private:
  std::deque<Section> sections_;  // a deque: sections keep their address as others are added
  // Each section's place in sections_, so that a file of many sections (one per account) is read
  // in linear time.
  std::unordered_map<std::string, size_t, nameHash, std::equal_to<>> places_;
};

}  // namespace chainlib::cfg
