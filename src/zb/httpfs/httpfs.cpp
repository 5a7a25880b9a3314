/*
 * Serves a query's rows as files and directories. NewHTTPFS wraps the query in two compiled
 * statements, one matching a path exactly and one matching a prefix. Open cleans the name, asks
 * the first for a file and turns to the second only when no row matched, building a directory from
 * the paths under it. The HTTPFile it returns carries its own state: a read position that Read and
 * Seek share, a list of entries that Readdir uses up, and a flag that Close sets.
 */
#include "zb/httpfs/httpfs.h"

#include <algorithm>
#include <limits>
#include <set>

#include "common/format.h"
#include "zb/storage/storage.h"

namespace zb::httpfs {

using common::Fail;
using common::Status;
using value::Value;

const common::Error& errNotExist() {
  static const common::Error e("file does not exist");
  return e;
}

const common::Error& errInvalid() {
  static const common::Error e("invalid argument");
  return e;
}

namespace {

// A slash path cleaned: repeated slashes joined, "." dropped, ".." resolved but never above the
// root; rooted, without a trailing slash except for the root itself.
std::string cleanRooted(std::string_view p) {
  // The parts are views into p, so p must stay alive until out is built. "/a/../b/" pushes "a",
  // pops it, pushes "b" and gives "/b".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (auto e : parts) {
    out += '/';
    out += e;
  }
  return out.empty() ? "/" : out;
}

bool badChars(std::string_view s) {
  return s.find('\\') != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

}  // namespace

common::Result<HTTPFS> NewHTTPFS(db::DB& db, std::string_view query) {
  // Compiled alone just for its error: text with unbalanced parentheses could otherwise fit into
  // the wrappers below.
  TRY(db.Compile(query));
  auto dir =
      TRY(db.Compile(common::Sprintf("SELECT path FROM (%s) WHERE hasPrefix(path, $1)", query)));
  auto get = TRY(db.Compile(common::Sprintf("SELECT content FROM (%s) WHERE path == $1", query)));
  return HTTPFS(db, std::move(dir), std::move(get));
}

common::Result<std::shared_ptr<HTTPFile>> HTTPFS::Open(std::string_view name) const {
  if (badChars(name)) return Fail(common::Sprintf("invalid character in file path: %q", name));
  std::string path = cleanRooted("/" + std::string(name));

  auto got = db_->Execute(nullptr, get_, {Value::String(path)});
  if (got.err) return Fail(*got.err);
  std::shared_ptr<const common::Bytes> content;
  int found = 0;
  for (const auto& rs : got.rs) {
    TRY(rs->Do(false, [&](const std::vector<Value>& row) -> common::Result<bool> {
      // The count runs over all result sets, so a duplicate path is an error rather than an
      // arbitrary pick.
      if (found > 0) {
        return Fail(common::Sprintf("open: more than one result was returned for %s", path));
      }
      const Value& v = row.at(0);
      if (v.kind() != value::Kind::Blob) {
        if (v.IsNull()) return Fail("open: expected blob, got <nil>");
        return Fail(common::Sprintf("open: expected blob, got %T", v));
      }
      content = std::make_shared<const common::Bytes>(v.AsBlob());
      ++found;
      return true;
    }));
  }
  // With a row for the path itself, it opens as a file even if other rows lie under it.
  if (found == 1) {
    auto f = std::make_shared<HTTPFile>();
    f->name = path;
    f->isFile = true;
    f->content = std::move(content);
    return f;
  }

  // The closing slash keeps "/a" from also listing "/ab/x"; the root already ends with one.
  std::string dirName = path.ends_with('/') ? path : path + "/";
  auto listed = db_->Execute(nullptr, dir_, {Value::String(dirName)});
  if (listed.err) return Fail(*listed.err);
  auto d = std::make_shared<HTTPFile>();
  d->name = dirName;
  std::set<std::string> seen;
  int rows = 0;
  for (const auto& rs : listed.rs) {
    TRY(rs->Do(false, [&](const std::vector<Value>& row) -> common::Result<bool> {
      // Counted before any row is skipped: a directory whose rows all clean to somewhere else
      // opens empty instead of failing as missing.
      ++rows;
      const Value& v = row.at(0);
      if (v.kind() != value::Kind::String) {
        if (v.IsNull()) return Fail("expected string path, got <nil>(<nil>)");
        return Fail(common::Sprintf("expected string path, got %T(%v)", v, v));
      }
      const std::string& text = v.AsString();
      if (badChars(text)) return Fail(common::Sprintf("invalid character in file path: %q", text));
      std::string p = cleanRooted("/" + text);
      // A row whose cleaned path leaves the directory, or is the directory itself, has no part
      // under it: skipped.
      if (!p.starts_with(dirName) || p.size() == dirName.size()) return true;
      // For "/a/" and "/a/c/d.txt" the rest is "c/d.txt", which adds the subdirectory "c";
      // "/a/b.txt" leaves "b.txt", a file.
      std::string_view rest = std::string_view(p).substr(dirName.size());
      size_t slash = rest.find('/');
      if (slash == std::string_view::npos) {
        // Files are not deduplicated, so two rows with one path give two entries. Without content,
        // a listed file reports size 0.
        auto entry = std::make_shared<HTTPFile>();
        entry->name = std::string(rest);
        entry->isFile = true;
        d->dirEntries.push_back(std::move(entry));
        return true;
      }
      std::string first(rest.substr(0, slash));
      if (seen.insert(first).second) d->dirEntries.push_back(std::make_shared<dirEntry>(first));
      return true;
    }));
  }
  if (rows == 0) return Fail(errNotExist());
  return d;
}

// A directory's name ends with a slash, which must go before the last element is cut out: "/a/"
// gives "a". Listed files hold a bare name, returned as it is.
std::string HTTPFile::Name() const {
  std::string_view n = name;
  while (n.size() > 1 && n.ends_with('/')) n.remove_suffix(1);
  if (n == "/") return "/";
  size_t slash = n.rfind('/');
  return std::string(slash == std::string_view::npos ? n : n.substr(slash + 1));
}

int64_t HTTPFile::Size() const {
  if (!isFile) return -1;
  return content ? static_cast<int64_t>(content->size()) : 0;
}

Status HTTPFile::Close() {
  if (closed) return Fail(errInvalid());
  closed = true;
  return common::Ok();
}

common::Result<size_t> HTTPFile::Read(std::span<uint8_t> buf) {
  if (closed) return Fail(errInvalid());
  size_t len = content ? content->size() : 0;
  size_t from = static_cast<size_t>(std::min<int64_t>(off, static_cast<int64_t>(len)));
  size_t n = std::min(buf.size(), len - from);
  // Covers the end of the data, an empty buffer and null content alike, so content is not
  // dereferenced below when null.
  if (n == 0) return Fail(storage::errEOF());
  std::copy_n(content->begin() + static_cast<std::ptrdiff_t>(from), n, buf.begin());
  off += static_cast<int64_t>(n);
  return n;
}

// A negative offset is refused for every whence, and the position then stays put. A target past
// the end does move it, to the end, and reports errEOF: with 10 bytes, Seek(20, 0) gives 10 and
// the error.
std::pair<int64_t, Status> HTTPFile::Seek(int64_t offset, int whence) {
  if (closed) return {0, Fail(errInvalid())};
  if (offset < 0) return {off, Fail("cannot seek before start of file")};
  const int64_t len = content ? static_cast<int64_t>(content->size()) : 0;
  auto cut = [&](int64_t target) -> std::pair<int64_t, Status> {
    off = std::min(target, len);
    if (off == target) return {off, common::Ok()};
    return {off, Fail(storage::errEOF())};
  };
  switch (whence) {
    case 0:
      return cut(offset);
    case 1: {
      // Compared by subtraction because the signed sum could overflow; off is never negative here,
      // so the subtraction cannot.
      if (offset > std::numeric_limits<int64_t>::max() - off) {
        // The sum as the unsigned number it is.
        uint64_t target = static_cast<uint64_t>(off) + static_cast<uint64_t>(offset);
        return {off, Fail(common::Sprintf("seek target overflows int: %d", target))};
      }
      return cut(off + offset);
    }
    case 2: {
      // The offset counts backwards: 3 in a file of 10 bytes gives position 7.
      int64_t target = len - offset;
      if (target < 0) return {off, Fail("cannot seek before start of file")};
      off = target;
      return {off, common::Ok()};
    }
    default:
      return {off, Fail(common::Sprintf("seek: invalid whence %d", whence))};
  }
}

// Hands out entries and removes them, so each appears once per opened directory. When none remain,
// count <= 0 gives an empty list, while a positive count gives errEOF, which ends a caller's loop.
common::Result<std::vector<std::shared_ptr<const FileInfo>>> HTTPFile::Readdir(int count) {
  if (isFile) return Fail(common::Sprintf("not a directory: %s", name));
  std::vector<std::shared_ptr<const FileInfo>> out;
  if (count <= 0) {
    out.swap(dirEntries);
    return out;
  }
  if (dirEntries.empty()) return Fail(storage::errEOF());
  size_t n = std::min(dirEntries.size(), static_cast<size_t>(count));
  out.assign(dirEntries.begin(), dirEntries.begin() + static_cast<std::ptrdiff_t>(n));
  dirEntries.erase(dirEntries.begin(), dirEntries.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace zb::httpfs
