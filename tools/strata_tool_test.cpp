// The strata inspection tool run as a program.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

namespace {

// Runs a shell command line with the tool as $T; returns its output (standard error included)
// and sets rc.
std::string run(const std::string& line, int& rc) {
  std::string out;
  FILE* p = ::popen(("T=" + std::string(STRATA_TOOL) + "; " + line + " 2>&1").c_str(), "r");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  rc = WEXITSTATUS(::pclose(p));
  return out;
}

class StrataTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "strata-tool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(StrataTool, ScalarsEncodeAndDecode) {
  struct {
    std::string args;
    int rc;
    std::string out;
  } cases[] = {
      {"scalars enc i:170 i:171 i:-257 s:abc null false true", 0,
       "ff 4d ab 4b fe ff 2c 61 62 63 00 01 02\n"},
      {"scalars enc u:0 f:0.1 c:1,0 b:6162", 0,
       "3d 00 0b 9a 99 99 99 99 99 b9 3f 0e f0 3f 0c 17 61 62\n"},
      {"scalars enc", 0, "\n"},
      {"scalars dec 270561", 1, "DecodeScalars: corrupted data @ 2/3\n"},
      {"scalars dec ff4dab4bfeff2c616263000102", 0,
       "i:170\ni:171\ni:-257\ns:abc\nnull\nfalse\ntrue\n"},
      {"scalars dec 3d000b9a9999999999b93f0ef03f0c176162", 0, "u:0\nf:0.1\nc:1,0\nb:6162\n"},
      {"scalars dec 0", 1, "odd length hex string\n"},
      {"scalars enc i:x", 2, ""},
      {"scalars enc q:1", 2, ""},
      {"scalars", 2, ""},
      {"compak", 2, ""},
  };
  for (const auto& c : cases) {
    int rc;
    std::string out = run("$T " + c.args, rc);
    EXPECT_EQ(rc, c.rc) << c.args;
    if (c.rc == 2) {
      EXPECT_NE(out.find("usage: strata"), std::string::npos) << c.args;
    } else {
      EXPECT_EQ(out, c.out) << c.args;
    }
  }
}

TEST_F(StrataTool, CompakFiltersStandardInput) {
  int rc;
  EXPECT_EQ(run("printf aaaaaaaa | $T compak enc | xxd -p", rc), "080261610b01\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(run("{ printf 'not compak' | $T compak dec >/dev/null; }", rc),
            "compak: corrupt input\n");
  EXPECT_EQ(rc, 1);

  std::mt19937_64 rng(7);
  for (int i = 0; i < 4; i++) {
    const std::string in = dir_ + "/in" + std::to_string(i), out = dir_ + "/out";
    std::string data(60000, 0);
    // Half random, half drawn from a small alphabet, so both codec paths are exercised.
    for (auto& c : data) c = static_cast<char>(i % 2 ? rng() : 'a' + rng() % 4);
    std::ofstream(in, std::ios::binary) << data;
    run("$T compak enc <" + in + " | $T compak dec >" + out, rc);
    ASSERT_EQ(rc, 0);
    std::ifstream got(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), data) << i;
  }
}

TEST_F(StrataTool, AllocatorOperations) {
  const std::string db = dir_ + "/db";
  int rc;
  EXPECT_EQ(run("$T alloc " + db + " a:hex:68656c6c6f", rc), "1\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::filesystem::file_size(db), 128u);
  EXPECT_EQ(run("xxd -p -s 112 " + db, rc), "0568656c6c6f00000000000000000000\n");
  std::string hundredX;  // 100 bytes of 'x' in hexadecimal
  for (int i = 0; i < 100; i++) hundredX += "78";
  struct {
    std::string ops;
    int rc;
    std::string out;
  } cases[] = {
      {"g:1 a:20 a:0 g:4", 0, "68656c6c6f\n2\n4\n\n"},
      {"r:2:hex:00ff f:4 g:2", 0, "00ff\n"},
      {"a:1 a:1 f:3 f:3", 1, "3\n4\nAllocator.Free: attempt to free a free block at off: 144\n"},
      {"g:0", 1, "Allocator.Get: handle out of limits: 0\n"},
      {"r:1:100 g:1 f:1 f:2 f:4", 0, hundredX + "\n"},
      {"x:1", 2, ""},
      {"a:-1", 2, ""},
  };
  for (const auto& c : cases) {
    std::string out = run("$T alloc " + db + " " + c.ops, rc);
    EXPECT_EQ(rc, c.rc) << c.ops;
    if (c.rc == 2) {
      EXPECT_NE(out.find("usage: strata"), std::string::npos) << c.ops;
    } else {
      EXPECT_EQ(out, c.out) << c.ops;
    }
  }
  EXPECT_EQ(std::filesystem::file_size(db), 112u);  // everything freed: the table alone
}

TEST_F(StrataTool, VerifyHealthyAndDamagedFiles) {
  const std::string db = dir_ + "/db";
  int rc;
  run("$T alloc " + db + " a:hex:68656c6c6f a:20", rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(run("$T verify " + db, rc),
            "Handles: 2, Compression: 0, TotalAtoms: 3, AllocBytes: 25, AllocAtoms: 3, "
            "Relocations: 0, FreeAtoms: 0\n");
  EXPECT_EQ(rc, 0);
  run("printf '\\002' | dd of=" + db + " bs=1 seek=127 conv=notrunc 2>/dev/null", rc);
  EXPECT_EQ(run("$T verify " + db, rc), "Block at offset 0x70: Invalid tail CC tag, got 0x2\n");
  EXPECT_EQ(rc, 1);
}

// The check refuses what is no regular file before opening it: a FIFO blocked it at the open for
// good. The shell's timeout only ends a tool that hangs, so that the test fails instead of waiting.
// An empty file is refused too: it was taken for a new allocator whose table the check then tried
// to write ("write ...: Bad file descriptor").
TEST_F(StrataTool, VerifyOfWhatIsNoRegularFile) {
  const std::string cases[] = {"fifo", "directory", "zero"};
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ + "/directory");
  std::filesystem::create_symlink("/dev/zero", dir_ + "/zero");
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir_ + "/" + name;
    int rc;
    EXPECT_EQ(run("timeout -s KILL 120 $T verify " + path, rc), path + ": not a regular file\n");
    EXPECT_EQ(rc, 1);
  }
  const std::string empty = dir_ + "/empty";
  std::ofstream(empty).close();
  int rc;
  EXPECT_EQ(run("$T verify " + empty, rc), empty + ": empty file\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

// The log is refused when it is no regular file: a FIFO took a commit's pages until its buffer
// filled and then held the tool for good (a commit of two incompressible 60,000-byte blocks).
TEST_F(StrataTool, WALWhoseLogIsAFIFO) {
  const std::string db = dir_ + "/db";
  int rc;
  run("$T wal " + db + " write a:1", rc);
  ASSERT_EQ(rc, 0);
  std::filesystem::remove(db + ".wal");
  ASSERT_EQ(::mkfifo((db + ".wal").c_str(), 0600), 0);
  // The blocks' bytes go through a file: one command line could not hold them.
  std::mt19937 rng(7);
  std::string hex;
  for (int i = 0; i < 120000; i++) hex += "0123456789abcdef"[rng() % 16];
  std::ofstream(dir_ + "/hex") << hex;
  const std::string block = "a:hex:$(cat " + dir_ + "/hex)";
  for (const std::string& cmd : {std::string("open"), "write " + block + " " + block}) {
    SCOPED_TRACE(cmd.substr(0, 5));
    EXPECT_EQ(run("timeout -s KILL 120 $T wal " + db + " " + cmd, rc),
              db + ".wal: not a regular file\n");
    EXPECT_EQ(rc, 1);
  }
  EXPECT_TRUE(std::filesystem::is_fifo(db + ".wal"));
}

TEST_F(StrataTool, BTreeCommands) {
  const std::string db = dir_ + "/db";
  struct {
    std::string args;
    int rc;
    std::string out;
  } cases[] = {
      {"mem get a", 0, "<none>\n"},
      {"mem set b 2 set a 1 set a 3 get a scan", 0, "\"3\"\n\"a\" \"3\"\n\"b\" \"2\"\n"},
      {"mem set hex:00ff hex:0a tree", 0,
       "tree 0x1 -> 0x2\n====\n@0x2\nprev 0x0 next 0x0\nK[0]|00 ff| V[0]|0a|\n"},
      {"mem fill 3 dump", 0, "0 \u2192 \"v0\"\n1 \u2192 \"v1\"\n2 \u2192 \"v2\"\n"},
      {"mem dump scan", 0, ""},
      {"mem set hex:zz 1", 2, ""},
      {"mem get", 2, ""},
      {"mem fill x", 2, ""},
      {"mem frob", 2, ""},
      {"mem set hex:2c6162 1 dump", 1, "DecodeScalars: corrupted data @ 0/3\n"},
      // The tree in a file survives between runs.
      {db + " fill 2000 set k v", 0, ""},
      {db + " get k get hex:4e03e7", 0, "\"v\"\n\"-v999\"\n"},
      {db + " del hex:4e03e7 get hex:4e03e7 del absent check", 0, "<none>\nok\n"},
      {db + " delete-all scan check", 0, "1999\nok\n"},  // "k" is the list of one integer
      {"mem del a check", 0, "ok\n"},
  };
  for (const auto& c : cases) {
    int rc;
    std::string out = run("$T btree " + c.args, rc);
    EXPECT_EQ(rc, c.rc) << c.args;
    if (c.rc == 2) {
      EXPECT_NE(out.find("usage: strata"), std::string::npos) << c.args;
    } else {
      EXPECT_EQ(out, c.out) << c.args;
    }
  }
  int rc;
  std::string out = run("$T btree " + db + " tree | head -3", rc);
  EXPECT_EQ(out.substr(0, 14), "tree 0x1 -> 0x");
  run("$T verify " + db, rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::filesystem::file_size(db), 128u);  // the table and the root-pointer block
  // A damaged page is reported by check.
  run("$T btree " + db + " fill 600", rc);
  ASSERT_EQ(rc, 0);
  run("printf '\\377\\377' | dd of=" + db + " bs=1 seek=144 conv=notrunc 2>/dev/null", rc);
  run("$T btree " + db + " check", rc);
  EXPECT_EQ(rc, 1);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A real process ends just before each write, truncation or sync of one commit; the next open
// recovers the database to the state before the commit or after it, byte for byte.
TEST_F(StrataTool, WALCrashAfterEachOperationOfACommit) {
  const std::string db = dir_ + "/db", base = dir_ + "/base", after = dir_ + "/after";
  int rc;
  EXPECT_EQ(run("$T wal " + db + " write a:hex:68656c6c6f a:5000", rc), "1\n2\n");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(run("$T wal " + db + " open", rc),
            "log: nothing to do\nHandles: 2, Compression: 1, TotalAtoms: 2, AllocBytes: 5005, "
            "AllocAtoms: 2, Relocations: 0, FreeAtoms: 0\n");
  EXPECT_EQ(std::filesystem::file_size(db + ".wal"), 0u);
  std::filesystem::copy_file(db, base);
  const std::string ops = " r:1:hex:6162 a:300 f:2";
  EXPECT_EQ(run("$T wal " + db + " write" + ops, rc), "3\n");
  ASSERT_EQ(rc, 0);
  std::filesystem::copy_file(db, after);
  ASSERT_NE(slurp(base), slurp(after));

  std::set<std::string> outcomes;
  for (int k = 0;; k++) {
    SCOPED_TRACE(k);
    std::filesystem::copy_file(base, db, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(db + ".wal");
    run("$T wal " + db + " crash-after " + std::to_string(k) + ops, rc);
    if (rc == 0) break;
    ASSERT_EQ(rc, 3);
    std::string out = run("$T wal " + db + " open", rc);
    ASSERT_EQ(rc, 0) << out;
    outcomes.insert(out.substr(0, out.find('\n')));
    const std::string now = slurp(db);
    EXPECT_TRUE(now == slurp(base) || now == slurp(after));
    EXPECT_EQ(std::filesystem::file_size(db + ".wal"), 0u);
    ASSERT_LT(k, 50);
  }
  // Cut before the pages' sync, after it (the pages whole, no checkpoint), and after the commit.
  EXPECT_EQ(outcomes, (std::set<std::string>{"log: nothing to do", "log: discarded 4096 bytes",
                                             "log: discarded 4128 bytes", "log: replayed"}));
  EXPECT_EQ(run("$T wal " + db + " crash-after x", rc).find("usage: strata"), 0u);
  EXPECT_EQ(rc, 2);
}

}  // namespace
