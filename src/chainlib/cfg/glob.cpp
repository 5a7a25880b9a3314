/*
 * Matches wildcard patterns against names and expands them to existing paths. Pattern and name are
 * decoded to code points, so '?' and class ranges count characters, not bytes. Glob splits off the
 * last path part, expands the directory part by calling itself when that has wildcards, and lets
 * globDir match the entries of each directory found. A pattern has to pass valid() before match()
 * runs on it.
 */
#include "chainlib/cfg/glob.h"

#include <algorithm>
#include <filesystem>
#include <optional>

namespace chainlib::cfg {
namespace {

namespace fs = std::filesystem;

// Decodes UTF-8; a byte that starts no valid sequence stands for itself.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    // The lead byte gives the sequence length, and 0 marks a byte that cannot start one: 0xC3 >> 5
    // is 6, so n is 2.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) ok = (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80;
    if (!ok || n == 1) {
      // Only one byte is consumed, so the bytes after a broken lead are tried again on their own.
      out.push_back(b);
      i++;
      continue;
    }
    // Keeps the payload bits of the lead byte. For C3 A9 the mask is 0x1F: 3, then (3 << 6) | 0x29
    // = 0xE9.
    char32_t c = b & (0x7F >> n);
    for (size_t k = 1; k < n; k++) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Keeps the decoded pattern. match() reads past a backslash and dereferences classEnd() without
// checks, relying on valid().
class matcher {
 public:
  explicit matcher(std::u32string pattern) : p_(std::move(pattern)) {}

  // Checks the whole pattern against the grammar.
  bool valid() const {
    for (size_t i = 0; i < p_.size();) {
      if (p_[i] == '\\') {
        if (i + 1 >= p_.size()) return false;
        i += 2;
      } else if (p_[i] == '[') {
        auto end = classEnd(i);
        if (!end) return false;
        i = *end;
      } else {
        i++;
      }
    }
    return true;
  }

  // Requires: valid().
  bool match(size_t pi, std::u32string_view name) const {
    while (pi < p_.size()) {
      char32_t c = p_[pi];
      if (c == '*') {
        while (pi < p_.size() && p_[pi] == '*') pi++;
        // Tries the rest of the pattern at each position, the empty match first, and stops at the
        // end of the name or at a '/'. "a*c" on "abc" fails with "bc" left and succeeds with "c".
        for (size_t k = 0;; k++) {
          if (match(pi, name.substr(k))) return true;
          if (k == name.size() || name[k] == '/') return false;
        }
      }
      if (name.empty()) return false;
      if (c == '?') {
        if (name.front() == '/') return false;
        pi++;
      } else if (c == '[') {
        if (!inClass(pi, name.front())) return false;
        pi = *classEnd(pi);
      } else {
        if (c == '\\') c = p_[++pi];
        if (name.front() != c) return false;
        pi++;
      }
      name.remove_prefix(1);
    }
    return name.empty();
  }

 private:
  // The character at i (unescaped) and the index after it; none at the end of the pattern.
  std::optional<std::pair<char32_t, size_t>> classChar(size_t i) const {
    if (i >= p_.size()) return std::nullopt;
    if (p_[i] == '\\') {
      if (i + 1 >= p_.size()) return std::nullopt;
      return std::pair{p_[i + 1], i + 2};
    }
    // Unescaped, these two cannot be a range end, so "[]a]" and "[-a]" break the grammar.
    if (p_[i] == '-' || p_[i] == ']') return std::nullopt;
    return std::pair{p_[i], i + 1};
  }

  // Walks the class opened at i, calling f(lo, hi) per range; the index after its ']', or none
  // when the class breaks the grammar.
  template <typename F>
  std::optional<size_t> walkClass(size_t i, F f) const {
    i++;
    if (i < p_.size() && p_[i] == '^') i++;
    bool any = false;
    while (true) {
      // A ']' closes the class only after at least one range, which makes "[]" and "[^]"
      // malformed.
      if (i < p_.size() && p_[i] == ']' && any) return i + 1;
      auto lo = classChar(i);
      if (!lo) return std::nullopt;
      i = lo->second;
      char32_t hi = lo->first;
      if (i < p_.size() && p_[i] == '-') {
        auto h = classChar(i + 1);
        if (!h || h->first < lo->first) return std::nullopt;
        hi = h->first;
        i = h->second;
      }
      f(lo->first, hi);
      any = true;
    }
  }

  std::optional<size_t> classEnd(size_t i) const {
    return walkClass(i, [](char32_t, char32_t) {});
  }

  bool inClass(size_t i, char32_t c) const {
    bool negated = i + 1 < p_.size() && p_[i + 1] == '^';
    bool in = false;
    walkClass(i, [&](char32_t lo, char32_t hi) { in = in || (lo <= c && c <= hi); });
    return in != negated;
  }

  std::u32string p_;
};

bool hasMeta(std::string_view s) {
  return s.find_first_of("*?[\\") != std::string_view::npos;
}

// The matches of the name pattern `file` among the entries of `dir`, sorted by name.
void globDir(const std::string& dir, bool bareNames, const matcher& file,
             std::vector<std::string>& out) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<std::string> names;
  // An error while listing ends the loop and keeps the names read so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!file.match(0, decode(name))) continue;
    out.push_back(bareNames ? name : (dir.ends_with('/') ? dir : dir + "/") + name);
  }
}

}  // namespace

common::Result<bool> Match(std::string_view pattern, std::string_view name) {
  matcher m(decode(pattern));
  if (!m.valid()) return common::Fail(kBadPattern);
  return m.match(0, decode(name));
}

common::Result<std::vector<std::string>> Glob(std::string_view pattern) {
  std::vector<std::string> out;
  if (!hasMeta(pattern)) {
    std::error_code ec;
    // symlink_status does not follow the link, so a dangling link counts as existing.
    if (fs::exists(fs::symlink_status(std::string(pattern), ec))) out.emplace_back(pattern);
    return out;
  }
  size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : pattern.substr(0, slash + 1);
  matcher file(decode(pattern.substr(dir.size())));
  if (!file.valid()) return common::Fail(kBadPattern);

  // The directory part without its trailing separators, the root kept.
  std::string dirPath(dir);
  while (dirPath.size() > 1 && dirPath.ends_with('/')) dirPath.pop_back();
  if (dirPath.empty()) {
    // Searches the current directory but returns bare names, without "./".
    globDir(".", true, file, out);
    return out;
  }
  if (!hasMeta(dirPath)) {
    globDir(dirPath, false, file, out);
    return out;
  }
  for (const auto& d : TRY(Glob(dirPath))) globDir(d, false, file, out);
  return out;
}

}  // namespace chainlib::cfg
