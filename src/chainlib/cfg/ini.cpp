/*
 * Parses ini text into named sections of ordered keys and writes them back as text. Read walks the
 * text line by line: NewSection picks the section that the following keys go into and Set stores
 * their values; ReadFile loads a file and hands it to Read. Encode does the reverse, and quoted
 * must agree with plainValue and with Read's triple-quote branch, or written values would come
 * back changed. Section and File both keep their entries in order beside an index from name to
 * position, and the two have to grow together.
 */
#include "chainlib/cfg/ini.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/format.h"

namespace chainlib::cfg {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kTripleQuote = R"(""")";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

const std::string kEmpty;

std::string_view trimLeft(std::string_view s) {
  size_t start = s.find_first_not_of(kBlanks);
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

std::string_view trimRight(std::string_view s) {
  size_t end = s.find_last_not_of(kBlanks);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

std::string_view trim(std::string_view s) {
  return trimRight(trimLeft(s));
}

bool enclosedInQuotes(std::string_view v) {
  return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
}

// The value of a one-line key whose text after the delimiter is `rest` (blanks trimmed).
std::string plainValue(std::string_view rest) {
  // Backquotes are tried first, so "#" and ";" between them stay, and text after the closing one
  // is dropped. Without a closing one the value goes on as plain text: "`x ; y" gives "`x".
  if (rest.starts_with('`')) {
    size_t close = rest.find('`', 1);
    if (close != std::string_view::npos) return std::string(rest.substr(1, close - 1));
  }
  // The comment is cut before the quotes are looked at, so a quoted "x # y" shrinks to an opening
  // quote and x, and keeps that quote.
  size_t comment = rest.find_first_of("#;");
  if (comment != std::string_view::npos) rest = trimRight(rest.substr(0, comment));
  if (enclosedInQuotes(rest)) rest = rest.substr(1, rest.size() - 2);
  return std::string(rest);
}

// The form in which `value` reads back unchanged; none when no quoting carries it.
std::optional<std::string> quoted(const std::string& value) {
  if (value.find_first_of("\n`") != std::string::npos) {
    // With a quote at the value's end the closing three would make four in a row; the reader stops
    // at the first three and would lose the value's last character.
    if (value.find(kTripleQuote) != std::string::npos || value.ends_with('"')) return std::nullopt;
    return std::string(kTripleQuote) + value + std::string(kTripleQuote);
  }
  // No backquote is left in the value at this point, so backquotes can carry it. A value starting
  // with three double quotes needs them, since bare it would open a triple-quoted value.
  bool plain = value.find_first_of("#;") == std::string::npos && trim(value) == value &&
               !enclosedInQuotes(value) && !value.starts_with(kTripleQuote);
  return plain ? value : "`" + value + "`";
}

bool writableName(std::string_view name) {
  return name.find_first_of("\r\n") == std::string_view::npos && trim(name) == name;
}

bool writableKeyName(std::string_view name) {
  return !name.empty() && writableName(name) &&
         name.find_first_of("=:") == std::string_view::npos && name.front() != '[' &&
         name.front() != '#' && name.front() != ';';
}

}  // namespace

const std::pair<std::string, std::string>* Section::find(std::string_view key) const {
  auto it = places_.find(key);
  return it == places_.end() ? nullptr : &keys_[it->second];
}

const std::string& Section::Get(std::string_view key) const {
  const auto* kv = find(key);
  return kv ? kv->second : kEmpty;
}

void Section::Set(std::string_view key, std::string value) {
  if (auto* kv = const_cast<std::pair<std::string, std::string>*>(find(key))) {
    kv->second = std::move(value);
    return;
  }
  // keys_.size() is the place the new key is about to take, so it must be read before the append.
  places_.emplace(std::string(key), keys_.size());
  keys_.emplace_back(std::string(key), std::move(value));
}

File::File() {
  sections_.emplace_back(std::string(kDefaultSection));
  // Indexing the default section makes a "[]" header return to it instead of adding a second one.
  // Read also needs sections_ to be non-empty.
  places_.emplace(std::string(kDefaultSection), 0);
}

std::vector<std::string> File::SectionNames() const {
  std::vector<std::string> names;
  for (const auto& s : sections_) names.push_back(s.Name());
  return names;
}

const Section* File::GetSection(std::string_view name) const {
  auto it = places_.find(name);
  return it == places_.end() ? nullptr : &sections_[it->second];
}

Section* File::GetSection(std::string_view name) {
  return const_cast<Section*>(std::as_const(*this).GetSection(name));
}

Section& File::NewSection(std::string_view name) {
  if (Section* s = GetSection(name)) return *s;
  places_.emplace(std::string(name), sections_.size());
  return sections_.emplace_back(std::string(name));
}

const std::string& File::Get(std::string_view section, std::string_view key) const {
  const Section* s = GetSection(section);
  return s ? s->Get(key) : kEmpty;
}

common::Status File::Read(std::string_view text, std::string_view source) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  Section* current = &sections_.front();
  size_t pos = 0;
  int lineNo = 0;
  auto fail = [&](std::string_view what) {
    return common::Fail(common::Sprintf("%s:%d: %s", source, lineNo, what));
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // After a last line without a line feed this is one past the size, which still ends the loop.
    size_t next = end + 1;
    lineNo++;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view t = trim(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') {
      pos = next;
      continue;
    }
    if (t.front() == '[') {
      size_t close = t.rfind(']');
      if (close == std::string_view::npos) return fail("unclosed section header");
      current = &NewSection(trim(t.substr(1, close - 1)));
      pos = next;
      continue;
    }
    size_t delim = t.find_first_of("=:");
    if (delim == std::string_view::npos) return fail("key-value delimiter not found");
    std::string_view name = trimRight(t.substr(0, delim));
    if (name.empty()) return fail("empty key name");
    std::string_view rest = trimLeft(t.substr(delim + 1));
    // An empty rest may be a null view, which must not reach the offset arithmetic below; it goes
    // through plainValue and gives an empty value.
    if (!rest.starts_with(kTripleQuote)) {
      current->Set(name, plainValue(rest));
      pos = next;
      continue;
    }
    // The value runs from the opening quotes to the next three double quotes in the raw text;
    // whatever follows them on their line is ignored.
    size_t start = static_cast<size_t>(rest.data() - text.data()) + kTripleQuote.size();
    size_t close = text.find(kTripleQuote, start);
    if (close == std::string_view::npos) return fail("unterminated triple-quoted value");
    std::string_view value = text.substr(start, close - start);
    current->Set(name, std::string(value));
    lineNo += static_cast<int>(std::count(value.begin(), value.end(), '\n'));
    end = text.find('\n', close);
    pos = end == std::string_view::npos ? text.size() : end + 1;
  }
  return common::Ok();
}

common::Status File::ReadFile(const std::filesystem::path& path) {
  std::error_code ec;
  // On POSIX systems opening a directory can succeed and reading it fail, so a directory is
  // refused before the open.
  if (std::filesystem::is_directory(path, ec)) {
    return common::Fail(common::Sprintf("read %s: is a directory", path.string()));
  }
  // A stream need not set errno; clearing it keeps an older error out of the message, and EIO
  // stands in when none was set.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return common::Fail(
        common::Sprintf("open %s: %s", path.string(), std::strerror(errno ? errno : EIO)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return common::Fail(common::Sprintf("read %s: input/output error", path.string()));
  return Read(text.str(), path.string());
}

common::Result<std::string> File::Encode() const {
  std::string out;
  for (const auto& s : sections_) {
    bool isDefault = &s == &sections_.front();
    // An empty default section leaves no trace, while a named section without keys still gets its
    // header.
    if (isDefault && s.Keys().empty()) continue;
    if (!writableName(s.Name())) {
      return common::Fail(common::Sprintf("ini: section name %q cannot be written", s.Name()));
    }
    if (!isDefault) out += "[" + s.Name() + "]\r\n";
    // The width counts bytes, not characters, the same unit as the padding below.
    size_t width = 0;
    for (const auto& [key, value] : s.Keys()) width = std::max(width, key.size());
    for (const auto& [key, value] : s.Keys()) {
      if (!writableKeyName(key)) {
        return common::Fail(common::Sprintf("ini: key name %q cannot be written", key));
      }
      auto text = quoted(value);
      // The value itself stays out of the message: it may be a secret.
      if (!text) {
        return common::Fail(
            common::Sprintf("ini: value of %q in [%s] cannot be written", key, s.Name()));
      }
      out += "\t" + key + std::string(width - key.size(), ' ') + " = " + *text + "\r\n";
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace chainlib::cfg
