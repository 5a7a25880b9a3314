// The query file system's paths: Open of any name over a fixed tree of rows.
// Properties: every Open ends in a file, a directory or an error; an opened file's path is rooted
// and cleaned (no "." or ".." element, no repeated slash) and is one of the rows' paths.

#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "zb/httpfs/httpfs.h"

namespace {

using common::Bytes;

std::vector<Bytes> Seeds() {
  const char* texts[] = {"a", "/", "../a/b.txt", "a/c/", "//a/./c/../b.txt", "x\\y", "f"};
  std::vector<Bytes> out;
  for (const char* t : texts) out.emplace_back(t, t + std::char_traits<char>::length(t));
  return out;
}

struct tree {
  std::unique_ptr<zb::db::DB> db;
  std::optional<zb::httpfs::HTTPFS> fs;
};

tree& fixture() {
  static tree t = [] {
    tree t;
    t.db = std::move(*zb::db::OpenMem());
    zb::db::TCtx tc;
    (void)t.db->Run(
        &tc,
        "BEGIN TRANSACTION; CREATE TABLE f (path string, content blob);"
        "INSERT INTO f VALUES (\"/a/b.txt\", blob(\"b\")), (\"/a/c/d.txt\", blob(\"d\")),"
        " (\"/f\", blob(\"f\")), (\"a/../../g\", blob(\"g\")); COMMIT;");
    t.fs.emplace(std::move(*zb::httpfs::NewHTTPFS(*t.db, "SELECT path, content FROM f")));
    return t;
  }();
  return t;
}

void Run(fuzz::Input in) {
  std::string name(in.begin(), in.end());
  auto f = fixture().fs->Open(name);
  if (!f || (*f)->IsDir()) return;
  const std::string& p = (*f)->name;
  FUZZ_CHECK(p.starts_with("/"), "not rooted: %s", p.c_str());
  FUZZ_CHECK(p.find("//") == std::string::npos && p.find("/./") == std::string::npos &&
                 p.find("/../") == std::string::npos && !p.ends_with("/.."),
             "not clean: %s", p.c_str());
  FUZZ_CHECK(p == "/a/b.txt" || p == "/a/c/d.txt" || p == "/f", "no such row: %s", p.c_str());
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 1024);
