/*
 * Runs the file system against in-memory databases whose table f holds the rows to serve. The
 * first test opens files and directories, checks error texts and takes one file through seeks,
 * reads and closing; the second covers path cleaning, listings read in pieces, and a row and a
 * query that must be refused. Steps on one opened object build on each other, since its position
 * and remaining entries carry over from call to call.
 */
#include "zb/httpfs/httpfs.h"

#include <gtest/gtest.h>

#include <limits>

#include "zb/storage/storage.h"

namespace zb::httpfs {
namespace {

// The inserts must be whole statements ending in a semicolon, because COMMIT is appended right
// after them.
std::unique_ptr<db::DB> filesDB(const std::string& inserts) {
  auto d = db::OpenMem();
  EXPECT_TRUE(d);
  db::TCtx tc;
  auto r = (*d)->Run(&tc, "BEGIN TRANSACTION; CREATE TABLE f (path string, content blob); " +
                              inserts + " COMMIT;");
  EXPECT_FALSE(r.err) << r.err->Message();
  return std::move(*d);
}

// One string per entry, a slash marking directories: "c/:-1" is a subdirectory, "b.txt:0" a listed
// file, whose size is 0 because listings load no content.
std::vector<std::string> names(const std::vector<std::shared_ptr<const FileInfo>>& l) {
  std::vector<std::string> out;
  for (const auto& e : l)
    out.push_back(e->Name() + (e->IsDir() ? "/" : "") + ":" + std::to_string(e->Size()));
  return out;
}

std::string errOf(const common::Status& st) {
  return st ? "<none>" : st.error().Message();
}

TEST(HTTPFS, FilesAndDirectories) {
  auto d = filesDB(
      "INSERT INTO f VALUES (\"/a/b.txt\", blob(\"0123456789\")), (\"/a/c/d.txt\", blob(\"d\")),"
      " (\"/a/c/e.txt\", blob(\"e\")), (\"/f\", blob(\"f\")), (\"/g\", blob(\"1\")), (\"/g\", "
      "blob(\"2\")),"
      " (\"/h\", NULL);");
  auto fs = NewHTTPFS(*d, "SELECT path, content FROM f");
  ASSERT_TRUE(fs) << fs.error().Message();

  auto a = fs->Open("a");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE((*a)->IsDir());
  EXPECT_EQ((*a)->Name(), "a");
  EXPECT_EQ((*a)->Size(), -1);
  auto l = (*a)->Readdir(0);
  ASSERT_TRUE(l);
  // In the query's row order (a table scan yields the newest row first); c once.
  EXPECT_EQ(names(*l), (std::vector<std::string>{"c/:-1", "b.txt:0"}));
  // The first call took all the entries, so a count of 0 now gives an empty list and a count of 1
  // gives errEOF.
  auto again = (*a)->Readdir(0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE((*a)->Readdir(1).error().Is(storage::errEOF()));

  auto root = fs->Open("/");
  ASSERT_TRUE(root);
  auto rl = (*root)->Readdir(-1);
  ASSERT_TRUE(rl);
  // "h" is listed although its content is NULL, since a listing selects paths alone; opening it
  // fails below. Both rows of "/g" appear.
  EXPECT_EQ(names(*rl), (std::vector<std::string>{"h:0", "g:0", "g:0", "f:0", "a/:-1"}));

  struct Case {
    std::string name, want;
  };
  const std::vector<Case> cases = {
      {"/x", "file does not exist"},
      {"a\\b", "invalid character in file path: \"a\\\\b\""},
      {"g", "open: more than one result was returned for /g"},
      {"h", "open: expected blob, got <nil>"},
      {std::string("f\0", 2), "invalid character in file path: \"f\\x00\""},
  };
  for (const auto& c : cases) {
    auto r = fs->Open(c.name);
    EXPECT_EQ(r ? "<none>" : r.error().Message(), c.want) << c.name;
  }

  // The leading ".." cannot climb above the root, so this opens "/a/b.txt".
  auto f = fs->Open("../a/b.txt");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->Name(), "b.txt");
  EXPECT_EQ((*f)->Size(), 10);
  EXPECT_EQ((*f)->Readdir(0).error().Message(), "not a directory: /a/b.txt");
  struct SeekCase {
    int64_t off;
    int whence;
    int64_t pos;
    std::string err;
  };
  // The rows share one file and run in order, each starting where the one before left the
  // position. Failed seeks keep it, except for {20, 0}, which stops at the end, 10. The last row
  // only reads the position, leaving 3 for the Read below.
  const std::vector<SeekCase> seeks = {
      {0, 2, 10, "<none>"},
      {3, 2, 7, "<none>"},
      {11, 2, 7, "cannot seek before start of file"},
      {-1, 0, 7, "cannot seek before start of file"},
      {-1, 2, 7, "cannot seek before start of file"},
      {20, 0, 10, "EOF"},
      {2, 0, 2, "<none>"},
      {1, 1, 3, "<none>"},
      {1, 7, 3, "seek: invalid whence 7"},
      {std::numeric_limits<int64_t>::max(), 1, 3, "seek target overflows int: 9223372036854775810"},
      {0, 1, 3, "<none>"},
  };
  for (const auto& c : seeks) {
    auto [pos, st] = (*f)->Seek(c.off, c.whence);
    EXPECT_EQ(pos, c.pos) << c.off << " " << c.whence;
    EXPECT_EQ(errOf(st), c.err) << c.off << " " << c.whence;
  }
  std::vector<uint8_t> buf(4);
  auto n = (*f)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "3456");
  std::vector<uint8_t> empty;
  // The position is 7 of 10 here, yet an empty buffer still gives errEOF, as no byte can be
  // copied.
  EXPECT_TRUE((*f)->Read(empty).error().Is(storage::errEOF()));
  (*f)->Seek(0, 2);
  EXPECT_TRUE((*f)->Read(buf).error().Is(storage::errEOF()));
  EXPECT_TRUE((*f)->Close());
  EXPECT_EQ(errOf((*f)->Close()), "invalid argument");
  EXPECT_FALSE((*f)->Read(buf));
}

// Paths are cleaned before they are looked up, those of the rows as those asked for; a listing
// is read a few entries at a time.
TEST(HTTPFS, CleanedPathsAndPartialListings) {
  auto d = filesDB(
      "INSERT INTO f VALUES (\"/d/x\", blob(\"x\")), (\"/d/y\", blob(\"y\")),"
      " (\"/d/../z\", blob(\"z\")), (\"/d/./w\", blob(\"w\")), (\"/d/..\", blob(\"r\"));");
  auto fs = NewHTTPFS(*d, "SELECT path, content FROM f");
  ASSERT_TRUE(fs) << fs.error().Message();
  // Each name cleans to "/d/x" or "/d/y"; "sub" needs no row, because ".." is resolved on the text
  // alone.
  for (std::string name : {"d/./x", "./d//y", "d/sub/../x"}) {
    auto f = fs->Open(name);
    ASSERT_TRUE(f) << name << ": " << f.error().Message();
    EXPECT_FALSE((*f)->IsDir()) << name;
  }
  // A closed file reads nothing, wherever it stood.
  auto x = fs->Open("d/x");
  ASSERT_TRUE(x);
  EXPECT_TRUE((*x)->Close());
  std::vector<uint8_t> buf(1);
  auto n = (*x)->Read(buf);
  EXPECT_EQ(n ? "<none>" : n.error().Message(), "invalid argument");
  auto dir = fs->Open("d");
  ASSERT_TRUE(dir) << dir.error().Message();
  // "/d/../z" leaves the directory; "/d/./w" is "/d/w".
  std::vector<std::string> got;
  // Asks for one entry at a time until errEOF, the only error expected to end the listing.
  for (;;) {
    auto part = (*dir)->Readdir(1);
    if (!part) {
      EXPECT_TRUE(part.error().Is(storage::errEOF()));
      break;
    }
    ASSERT_EQ(part->size(), 1u);
    got.push_back(names(*part)[0]);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"w:0", "y:0", "x:0"}));
  // "/d/.." is the root itself, no entry of it.
  auto root = fs->Open("/");
  ASSERT_TRUE(root) << root.error().Message();
  auto all = (*root)->Readdir(0);
  ASSERT_TRUE(all);
  // "d" comes from the row "/d/./w", and "/d/../z" cleans to "/z", a file directly under the root.
  EXPECT_EQ(names(*all), (std::vector<std::string>{"d/:-1", "z:0"}));

  // After both levels of escaping the stored path holds one backslash, and this single row makes
  // the whole listing fail.
  auto bad = filesDB("INSERT INTO f VALUES (\"/e/a\\\\b\", blob(\"x\"));");
  auto badFS = NewHTTPFS(*bad, "SELECT path, content FROM f");
  ASSERT_TRUE(badFS) << badFS.error().Message();
  auto e = badFS->Open("e");
  EXPECT_EQ(e ? "<none>" : e.error().Message(), "invalid character in file path: \"/e/a\\\\b\"");

  // The query must stand alone: no text that only compiles inside the file system's own queries.
  auto injected = NewHTTPFS(*d, "SELECT path, content FROM f) AS x, (SELECT 1");
  // Inside the wrapper the parentheses would pair up, as in "(SELECT path, content FROM f) AS x,
  // (SELECT 1)"; alone, the first ")" has no partner.
  EXPECT_FALSE(injected);
}

}  // namespace
}  // namespace zb::httpfs
