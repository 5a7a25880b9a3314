/*
 * Runs the parsers and matchers over tables and single inputs with fixed expectations; in the
 * table loops SCOPED_TRACE names the row that failed. Accepted pattern lists are checked by
 * formatting them back with moduleSpecString, so one string covers patterns, levels and order. The
 * literal flag does not show in that string and has its own test.
 */
#include "kronel/vmodule.h"

#include <gtest/gtest.h>

namespace kronel {
namespace {

struct specCase {
  const char* text;
  const char* want;  // the patterns as the option shows them, or the error text
  bool ok;
};

TEST(ModuleSpec, ParsesAcceptedAndRefusedLists) {
  // A level out of range, as in a=99999999999, gives the list's syntax error rather than
  // parseInt32's message. In b=1,a=-1 the valid first item does not save the list.
  const specCase cases[] = {
      {"node=2,sync*=1", "node=2,sync*=1", true},
      {"a=1,,b=2", "a=1,b=2", true},  // empty item skipped
      {"a=0", "", true},              // level 0 dropped
      {"", "", true},
      {"a=+3", "a=3", true},
      {"a=", "syntax error: expect comma-separated list of filename=N", false},
      {"=1", "syntax error: expect comma-separated list of filename=N", false},
      {"a=1=2", "syntax error: expect comma-separated list of filename=N", false},
      {"a", "syntax error: expect comma-separated list of filename=N", false},
      {"a=x", "syntax error: expect comma-separated list of filename=N", false},
      {"a=99999999999", "syntax error: expect comma-separated list of filename=N", false},
      {"a=-1", "negative value for vmodule level", false},
      {"b=1,a=-1", "negative value for vmodule level", false},
  };
  for (const specCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto spec = parseModuleSpec(c.text);
    // Must stop the test on a mismatch: the next line reads the value or the error by c.ok, and
    // that one may not be there.
    ASSERT_EQ(spec.has_value(), c.ok);
    EXPECT_EQ(c.ok ? moduleSpecString(*spec) : spec.error().Message(), c.want);
  }
}

TEST(ModuleSpec, MarksPatternsWithoutWildcardsLiteral) {
  // The last pattern holds a single backslash once the C++ escape is resolved; it is no wildcard
  // but must still go to fnmatch.
  auto spec = parseModuleSpec("node=1,sync*=1,a?c=1,[ab]x=1,back\\slash=1");
  ASSERT_TRUE(spec);
  std::vector<bool> literal;
  for (const modulePat& p : *spec) literal.push_back(p.literal);
  EXPECT_EQ(literal, (std::vector<bool>{true, false, false, false, false}));
}

TEST(ModulePat, MatchesFileNameWildcards) {
  struct matchCase {
    const char* pattern;
    const char* file;
    bool want;
  };
  const matchCase cases[] = {
      {"node", "node", true},    {"node", "nodes", false},   {"sync*", "sync", true},
      {"sync*", "syncer", true}, {"sync*", "async", false},  {"s?nc", "sync", true},
      {"s?nc", "snc", false},    {"[ab]x", "bx", true},      {"[ab]x", "cx", false},
      {"[!a]x", "bx", true},     {"*_test", "v_test", true},
  };
  for (const matchCase& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.file);
    // Going through the parser sets the literal flag as in real use: node is compared as text, the
    // patterns with wildcards reach fnmatch.
    auto spec = parseModuleSpec(std::string(c.pattern) + "=1");
    ASSERT_TRUE(spec);
    ASSERT_EQ(spec->size(), 1u);
    EXPECT_EQ((*spec)[0].match(c.file), c.want);
  }
}

TEST(TraceLocation, ParsesAcceptedAndRefusedValues) {
  struct traceCase {
    const char* text;
    const char* wantError;  // nullptr when accepted
  };
  const traceCase cases[] = {
      {"sync.cpp:93", nullptr},
      {"sync:93", "syntax error: expect file.cpp:234"},
      {"sync.cpp:0", "negative or zero value for level"},
      {"sync.cpp:-4", "negative or zero value for level"},
      {"sync.cpp:x", "syntax error: expect file.cpp:234"},
      {"sync.cpp:", "syntax error: expect file.cpp:234"},
      {"a.cpp:1:2", "syntax error: expect file.cpp:234"},
      {"", "syntax error: expect file.cpp:234"},
  };
  for (const traceCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto loc = parseTraceLocation(c.text);
    if (c.wantError == nullptr) {
      ASSERT_TRUE(loc);
      // Fixed values, because only one row is accepted; another accepted row would need its own
      // expectations.
      EXPECT_EQ(loc->file, "sync.cpp");
      EXPECT_EQ(loc->line, 93);
      EXPECT_TRUE(loc->match("sync.cpp", 93));
      EXPECT_FALSE(loc->match("sync.cpp", 94));
      EXPECT_FALSE(loc->match("async.cpp", 93));
    } else {
      ASSERT_FALSE(loc);
      EXPECT_EQ(loc.error().Message(), c.wantError);
    }
  }
}

TEST(SourceNames, CutDirectoriesAndExtension) {
  EXPECT_EQ(baseName("/work/src/sync/sync.cpp"), "sync.cpp");
  EXPECT_EQ(baseName("sync.cpp"), "sync.cpp");
  EXPECT_EQ(moduleName("/work/src/sync/sync.cpp"), "sync");
  // Only the last extension goes, and the dot in the directory a.b plays no part.
  EXPECT_EQ(moduleName("src/a.b/value.test.h"), "value.test");
  EXPECT_EQ(moduleName("Makefile"), "Makefile");
}

// The limits are uneven: 2^31 passes only with a minus sign. 18446744073709551617 is 2^64 + 1 and
// would wrap to 1, but parseInt32 stops at its eleventh digit, where 18446744073 is already above
// 2^31.
TEST(ParseInt32, TakesSignedDecimalsThatFit) {
  EXPECT_EQ(parseInt32("-2147483648").value(), INT32_MIN);
  EXPECT_EQ(parseInt32("2147483647").value(), INT32_MAX);
  EXPECT_EQ(parseInt32("+7").value(), 7);
  EXPECT_EQ(parseInt32("2147483648").error().Message(),
            "parsing \"2147483648\": value out of range");
  // Past 2^64 the digits must not wrap around to a small number.
  EXPECT_EQ(parseInt32("18446744073709551617").error().Message(),
            "parsing \"18446744073709551617\": value out of range");
  EXPECT_EQ(parseInt32("1e3").error().Message(), "parsing \"1e3\": invalid syntax");
  EXPECT_EQ(parseInt32("-").error().Message(), "parsing \"-\": invalid syntax");
  EXPECT_EQ(parseInt32(" 1").error().Message(), "parsing \" 1\": invalid syntax");
}

}  // namespace
}  // namespace kronel
