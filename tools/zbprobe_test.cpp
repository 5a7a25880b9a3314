// zbprobe run as a program: each command's output lines and exit status.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Runs the probe with args (single-quoted by the caller where needed); returns its output.
std::string run(const std::string& args, int& rc) {
  std::string out;
  // 2>&1 sends standard error into the same pipe, because the probe reports a bad command line
  // there and the table compares that text too.
  FILE* p = ::popen((std::string(ZBPROBE) + " " + args + " 2>&1").c_str(), "r");
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the child and returns a wait status, from which WEXITSTATUS takes the exit
  // code.
  rc = WEXITSTATUS(::pclose(p));
  return out;
}

// An engine error is an ordinary result line with status 0; the last two cases fail before there
// is a result, so they end with status 2. Some values need working out. 300 as int8 is 300 - 256 =
// 44. The int8 average skips the null: 100 + 100 wraps to -56, and half of that is -28. 30
// February 2020 becomes 1 March, as that month had 29 days. len counts bytes, and é takes two.
TEST(Zbprobe, Commands) {
  struct Case {
    std::string args;
    std::string out;
    int rc;
  } cases[] = {
      {"show int8:-5 float32:0.1 null: bigrat:6/4 idealComplex:1,2 blob:00ff",
       "-5 int8\n0.1 float32\n<nil> <nil>\n3/2 bigrat\n(1+2i) idealComplex\n[0 255] blob\n", 0},
      {"show duration:90s time:1136214245.25@MST-25200",
       "1m30s duration\n2006-01-02 08:04:05.25 -0700 MST time\n", 0},
      {"convert int8 idealInt:300", "44 int8\n", 0},
      {"convert duration string:90", "error: time: missing unit in duration 90\n", 0},
      {"check int8 idealInt:128", "error: constant 128 overflows int8\n", 0},
      {"check string idealInt:5 s",
       "error: cannot use 5 (type int64) in assignment to, or comparison with, column s (type "
       "string)\n",
       0},
      {"collate uint8:200 idealInt:-1", "-1\n", 0},
      {"collate int64:1 bool:true", "error: internal error 024\n", 0},
      {"collate int64:1 int64:3 / int64:2", "-1\n", 0},
      {"call len string:h\xc3\xa9llo", "6 int64\n", 0},
      {"call formatInt int8:-5 idealInt:2", "-101 string\n", 0},
      {"call date idealInt:2020 idealInt:2 idealInt:30 idealInt:0 idealInt:0 idealInt:0 "
       "idealInt:0 string:UTC",
       "2020-03-01 00:00:00 +0000 UTC time\n", 0},
      {"call now idealInt:1", "error: too many arguments to now(1)\n", 0},
      {"call Count", "error: undefined: Count\n", 0},
      {"agg avg int8:100 null: int8:100", "-28 int8\n", 0},
      {"agg sum complex128:1,2 complex128:3,4", "(4+6i) complex128\n", 0},
      {"agg 'count()' null: null:", "2 int64\n", 0},
      {"agg count null: null:", "0 int64\n", 0},
      {"agg count", "0 int64\n", 0},
      {"agg max", "<nil> <nil>\n", 0},
      {"agg sum idealInt:1", "error: sum: cannot accept 1 (value if type idealInt)\n", 0},
      {"agg len string:a", "error: len is not an aggregate\n", 0},
      {"show int8", "zbprobe: operand \"int8\" is not kind:literal\n", 2},
      {"frob", "zbprobe: bad command \"frob\"\n", 2},
  };
  for (const auto& c : cases) {
    int rc = -1;
    EXPECT_EQ(run(c.args, rc), c.out) << c.args;
    EXPECT_EQ(rc, c.rc) << c.args;
  }
}

}  // namespace
