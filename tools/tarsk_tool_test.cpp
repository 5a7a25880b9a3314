// The tarsk inspection tool run as a program over a store made here.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tarsk/tx.h"

namespace {

// Runs the tool with args; returns its standard output and sets rc.
// A prefix (a shell command and "; ") runs before the tool in the same shell.
std::string run(const std::string& args, int& rc, const std::string& prefix = "") {
  std::string out;
  FILE* p = ::popen((prefix + TARSK_TOOL + " " + args + " 2>&1").c_str(), "r");
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  rc = WEXITSTATUS(::pclose(p));
  return out;
}

// The stores in a directory of the test's own, removed whole: the tool's read-only opens leave
// each store's lock file beside it (only a writer's close removes one).
class TarskTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "tarsk_tool_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "store.db").string();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string path_;
};

// What info prints for a store just made with pages of the given size.
std::string newStoreInfo(size_t pageSize) {
  return "Page size: " + std::to_string(pageSize) +
         "\nMeta page: 1\nTransaction id: 1\nRoot page: 3\nFree-list page: 2\n"
         "High-water mark: 4\nFree pages: 0\nFree ids: []\n";
}

TEST_F(TarskTool, InfoOfANewStore) {
  { ASSERT_TRUE(tarsk::DB::Open(path_, 0600)); }
  int rc;
  std::string out = run("info " + path_, rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, newStoreInfo(4096));
  out = run("pages " + path_, rc);
  EXPECT_NE(out.find("       3 leaf              0        0\n"), std::string::npos) << out;
}

// A store file that ends right after its last page in use (the engine leaves room behind it, a
// cut or copied file need not): that last page is read like any other, not taken as missing. A
// page is there while its header is; a file cut before the header's end lacks the page.
TEST_F(TarskTool, PagesOfAFileThatEndsAtItsLastPage) {
  { ASSERT_TRUE(tarsk::DB::Open(path_, 0600)); }
  std::vector<uint8_t> whole;
  {
    std::ifstream in(path_, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GE(whole.size(), 4u * 4096);
  const std::string leaf = "       3 leaf              0        0\n";
  const std::string missing = "       3 missing   \n";
  const struct {
    size_t size;
    const std::string& want;  // the line of page 3
  } cases[] = {
      {4 * 4096, leaf},
      {3 * 4096 + 16, leaf},
      {3 * 4096 + 15, missing},
      {3 * 4096, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(whole.data()), std::streamsize(c.size));
    }
    int rc;
    std::string out = run("pages " + path_, rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(out.ends_with("       2 freelist          0        0\n" + c.want)) << out;
  }
}

// The smallest and the largest page size the engine maps a store with: the tool reads such a
// store with that size too, where it took its own 4096 and found no store or another meta.
TEST_F(TarskTool, InfoOfStoresAtTheEndsOfThePageSizeRange) {
  for (uint32_t ps : {512u, 65536u}) {
    SCOPED_TRACE(ps);
    // The layout of a new store: two meta pages, an empty free list, an empty root leaf. The
    // engine reads a first 4096 bytes of any store, so the small pages have unused ones behind.
    std::vector<uint8_t> image(std::max<size_t>(4 * size_t(ps), 4096));
    for (tarsk::txid i = 0; i < 2; i++) {
      tarsk::Meta m;
      m.magic = tarsk::kMagic;
      m.version = tarsk::kVersion;
      m.pageSize = ps;
      m.freelist = 2;
      m.root = {3, 0};
      m.pgid = 4;
      m.txid = i;
      ASSERT_TRUE(m.Write(image.data() + i * ps));
    }
    tarsk::PageHeader{2, tarsk::kFreelistPageFlag, 0, 0}.Encode(image.data() + 2 * ps);
    tarsk::PageHeader{3, tarsk::kLeafPageFlag, 0, 0}.Encode(image.data() + 3 * ps);
    const std::string path = (dir_ / ("ps" + std::to_string(ps))).string();
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
    {
      tarsk::Options o;
      o.ReadOnly = true;
      auto db = tarsk::DB::Open(path, 0600, &o);
      ASSERT_TRUE(db) << db.error().Message();
    }
    int rc;
    EXPECT_EQ(run("info " + path, rc), newStoreInfo(ps));
    EXPECT_EQ(rc, 0);
  }
}

TEST_F(TarskTool, KeysAndGet) {
  {
    auto db = tarsk::DB::Open(path_, 0600);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([](tarsk::Tx& tx) -> common::Status {
      auto b = TRY(tx.CreateBucket("blocks"));
      TRY(b->Put("a", "hello"));
      uint8_t bin[3] = {0, 1, 255};
      TRY(b->Put(common::AsBytes("b"), common::ByteView(bin, 3)));
      TRY(b->CreateBucket("nested"));
      return common::Ok();
    }));
  }
  struct {
    std::string args;
    int rc;
    std::string out;
  } cases[] = {
      {"keys " + path_ + " blocks", 0, "a\nb\nnested/\n"},
      {"get " + path_ + " blocks a b", 0, "hello\n0x0001ff\n"},
      {"get " + path_ + " blocks zz", 1, "tarsk: key not found: zz\n"},
      {"get " + path_ + " none a", 1, "tarsk: bucket not found: none\n"},
      {"get " + path_ + " blocks", 2, ""},
  };
  for (const auto& c : cases) {
    int rc;
    std::string out = run(c.args, rc);
    EXPECT_EQ(rc, c.rc) << c.args;
    if (c.rc != 2) {
      EXPECT_EQ(out, c.out) << c.args;
    }
  }
}

TEST_F(TarskTool, CheckAndCopy) {
  {
    auto db = tarsk::DB::Open(path_, 0600);
    ASSERT_TRUE(db);
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE((*db)->Update([&](tarsk::Tx& tx) -> common::Status {
        auto b = TRY(tx.CreateBucketIfNotExists("blocks"));
        return b->Put("a", std::string(3000, char('a' + i)));
      }));
    }
  }
  std::string dest = path_ + ".copy";
  int rc;
  EXPECT_EQ(run("check " + path_, rc), "OK\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(run("copy " + path_ + " " + dest, rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(run("check " + dest, rc), "OK\n");
  EXPECT_EQ(run("get " + dest + " blocks a", rc), std::string(3000, 'c') + "\n");

  // A free list naming a page twice: the store no longer opens, the check reads the bytes.
  std::vector<uint8_t> file;
  {
    std::ifstream in(path_, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  tarsk::Meta m0 = tarsk::Meta::Decode(&file[16]), m1 = tarsk::Meta::Decode(&file[4096 + 16]);
  uint8_t* fl = &file[(m1.txid > m0.txid ? m1 : m0).freelist * 4096];
  uint16_t n = tarsk::Load<uint16_t>(fl + 10);
  ASSERT_GT(n, 0);
  uint64_t twice = tarsk::Load<uint64_t>(fl + 16);
  tarsk::Store<uint64_t>(fl + 16 + 8 * n, twice);
  tarsk::Store<uint16_t>(fl + 10, uint16_t(n + 1));
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  }
  std::string out = run("check " + path_, rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("checking the file's bytes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("page " + std::to_string(twice) + ": already freed\n"), std::string::npos)
      << out;
  EXPECT_EQ(run("check " + path_ + ".missing", rc), "tarsk: " + path_ + ".missing: no such file\n");
  EXPECT_EQ(rc, 1);
}

// Under a file-size limit smaller than the store the copy fails like one on a full disk: an error
// line and status 1, not a process ended by the limit's signal without a word.
TEST_F(TarskTool, CopyPastTheFileSizeLimit) {
  {
    auto db = tarsk::DB::Open(path_, 0600);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([&](tarsk::Tx& tx) -> common::Status {
      auto b = TRY(tx.CreateBucketIfNotExists("blocks"));
      return b->Put("a", std::string(20000, 'a'));
    }));
  }
  ASSERT_GT(std::filesystem::file_size(path_), 8192u);
  std::string dest = path_ + ".copy";
  int rc;
  // ulimit -f counts blocks of 1024 bytes.
  std::string out = run("copy " + path_ + " " + dest, rc, "ulimit -f 8; ");
  EXPECT_EQ(out.rfind("tarsk: ", 0), 0u) << out;
  EXPECT_TRUE(out.ends_with(": File too large\n")) << out;
  EXPECT_EQ(rc, 1);
}

// info and pages read the file's bytes themselves; on meta records that validate but hold a
// damaged field they must read the store as the engine does, or fail, never print another state.
TEST_F(TarskTool, InfoAndPagesOnDamagedMetaFields) {
  {
    auto db = tarsk::DB::Open(path_, 0600);
    ASSERT_TRUE(db);
    for (int i = 0; i < 4; i++) {
      ASSERT_TRUE((*db)->Update([&](tarsk::Tx& tx) -> common::Status {
        auto b = TRY(tx.CreateBucketIfNotExists("blocks"));
        return b->Put(std::to_string(i), std::string(5000, char('a' + i)));
      }));
    }
  }
  std::vector<uint8_t> clean;
  {
    std::ifstream in(path_, std::ios::binary);
    clean.assign(std::istreambuf_iterator<char>(in), {});
  }
  int rc;
  const std::string info = run("info " + path_, rc);
  ASSERT_EQ(rc, 0) << info;
  const std::string pages = run("pages " + path_, rc);
  ASSERT_EQ(rc, 0) << pages;

  // Rewrites meta record `which` (0, 1, or 2 for both) with a fresh checksum.
  auto editMeta = [](std::vector<uint8_t>& file, int which, auto edit) {
    for (int i : {0, 1}) {
      if (which != 2 && which != i) continue;
      uint8_t* rec = &file[size_t(i) * 4096 + 16];
      tarsk::Meta m = tarsk::Meta::Decode(rec);
      edit(m);
      m.checksum = m.Sum64();
      m.Encode(rec);
    }
  };
  tarsk::Meta m0 = tarsk::Meta::Decode(&clean[16]), m1 = tarsk::Meta::Decode(&clean[4096 + 16]);
  const int current = m1.txid > m0.txid ? 1 : 0;
  const tarsk::pgid staleFreelist = (current == 1 ? m0 : m1).freelist;
  ASSERT_NE(staleFreelist, (current == 1 ? m1 : m0).freelist);

  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool readable;  // true: the outputs equal the clean store's; false: status 1, no free list
  } cases[] = {
      // A page size the engine never writes: it maps the file with its own page size.
      {"page size 4097 in both records",
       [&](auto& f) { editMeta(f, 2, [](tarsk::Meta& m) { m.pageSize = 4097; }); }, true},
      {"page size 3072 in both records",
       [&](auto& f) { editMeta(f, 2, [](tarsk::Meta& m) { m.pageSize = 3072; }); }, true},
      // A free-list page id whose byte offset wraps to the other record's free-list page.
      {"free-list id wrapping to a stale free list",
       [&](auto& f) {
         editMeta(f, current,
                  [&](tarsk::Meta& m) { m.freelist = (tarsk::pgid(1) << 52) + staleFreelist; });
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = clean;
    c.damage(file);
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    std::string gotInfo = run("info " + path_, rc);
    if (c.readable) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(gotInfo, info);
      EXPECT_EQ(run("pages " + path_, rc), pages);
    } else {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(gotInfo.find("Free ids:"), std::string::npos) << gotInfo;
      std::string gotPages = run("pages " + path_, rc);
      EXPECT_EQ(gotPages.find(" free "), std::string::npos) << gotPages;
    }
  }
}

// A store a writer holds (a running node): the commands that open it wait for its lock a while and
// then end with status 1 and the timeout, rather than waiting with the writer for good. The shell's
// timeout only ends a tool that hangs, so that the test fails instead of waiting with it.
TEST_F(TarskTool, CommandsOnAStoreAWriterHolds) {
  auto writer = tarsk::DB::Open(path_, 0600);
  ASSERT_TRUE(writer);
  for (const std::string command : {"keys @ b", "get @ b k", "check @", "copy @ @.copy"}) {
    std::string args;
    for (char ch : command) args += ch == '@' ? path_ : std::string(1, ch);
    SCOPED_TRACE(args);
    int rc;
    EXPECT_EQ(run(args, rc, "exec timeout -s KILL 120 "), "tarsk: timeout\n");
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".copy"));
  }
}

// Paths that are no store file: every command ends with status 1 and one error line naming the
// path, without reading for ever, waiting at an open or leaving a file behind. The shell's
// timeout only ends a tool that hangs, so that the test fails instead of waiting with it.
TEST_F(TarskTool, PathsThatAreNoStoreFile) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;  // the error line's end
  } cases[] = {
      {"directory", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"symlink loop",
       [](const std::string& p) {
         fs::create_symlink(p + ".b", p);
         fs::create_symlink(p, p + ".b");
       },
       "Too many levels of symbolic links"},
      {"missing", [](const std::string&) {}, "no such file"},
  };
  // "@" stands for the quoted path.
  const std::string commands[] = {"info @",    "pages @", "keys @ b",
                                  "get @ b k", "check @", "copy @ @.copy"};
  for (const auto& c : cases) {
    std::string path = (dir_ / c.name).string();
    c.make(path);
    for (const std::string& command : commands) {
      std::string args;
      for (char ch : command) args += ch == '@' ? "'" + path + "'" : std::string(1, ch);
      SCOPED_TRACE(c.name + ": " + args);
      int rc;
      std::string out = run(args, rc, "ulimit -c 0; exec timeout -s KILL 120 ");
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(out, "tarsk: " + path + ": " + c.want + "\n");
      EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".lock")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".copy")));
      if (c.name == "missing") {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      }
    }
  }
}

// A store file the tool may not read: the check says so, where it read no bytes and called the
// file "invalid database". Under root, which reads any file, the tool runs as user nobody.
TEST_F(TarskTool, CheckOfAFileItMayNotRead) {
  { ASSERT_TRUE(tarsk::DB::Open(path_, 0600)); }
  std::string prefix;
  if (::geteuid() == 0) {
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
    prefix = "exec setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  std::filesystem::permissions(path_, std::filesystem::perms::none);
  int rc;
  std::string out = run("check " + path_, rc, prefix);
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(out.ends_with("\ntarsk: open " + path_ + ": cannot read\n")) << out;
  EXPECT_EQ(out.find("invalid database"), std::string::npos) << out;
}

}  // namespace
