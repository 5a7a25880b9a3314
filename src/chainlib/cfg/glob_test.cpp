/*
 * Checks Match against a table of patterns and names, and Glob against real files. Both hand back
 * either an error or a value, so the tests assert success before they look inside, and finding no
 * match is a value, not an error. The GlobDir fixture builds a small tree for the tests that need
 * known files; the root-directory test relies on /dev instead.
 */
#include "chainlib/cfg/glob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace chainlib::cfg {
namespace {

TEST(Glob, Match) {
  // A pattern has to cover the whole name: "*.cfg" takes ".cfg" with an empty star but not
  // "a.cfg.bak". For "a*b*c" on "aXbYbZc" the stars take "X" and "YbZ".
  struct Case {
    std::string_view pattern, name;
    bool match;
  } cases[] = {
      {"*.cfg", "a.cfg", true},
      {"*.cfg", ".cfg", true},
      {"*.cfg", "a.cfg.bak", false},
      {"*.cfg", "dir/a.cfg", false},  // a star stays within one name
      {"*/*.cfg", "dir/a.cfg", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "aéc", true},  // one character, two bytes
      {"a?", "aé", true},    // also as the name's last character
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[ab\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"", "", true},
      {"", "a", false},
      {"**", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + std::string(c.name));
    auto m = Match(c.pattern, c.name);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, c.match);
  }
}

TEST(Glob, BadPatterns) {
  // In "x[-a]" the "x" already differs from the name "a", yet an error is expected: a malformed
  // tail must be reported even after a mismatch.
  for (std::string_view p : {"[", "[a", "[]", "[^]", "[]a]", "a\\", "[z-a]", "[a-]", "x[-a]"}) {
    SCOPED_TRACE(p);
    auto m = Match(p, "a");
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(kBadPattern));
    auto g = Glob(std::string("/tmp/") + std::string(p));
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(kBadPattern));
  }
}

class GlobDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart.
    dir = std::filesystem::path(::testing::TempDir()) /
          ("glob_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
           "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "sub1");
    std::filesystem::create_directories(dir / "sub2");
    // b.cfg is made before a.cfg, so the sorted order expected below is not the order of creation.
    for (auto name : {"b.cfg", "a.cfg", "c.txt", "sub1/z.cfg", "sub2/y.cfg"}) {
      std::ofstream(dir / name) << "k = v\n";
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string d() const { return dir.string(); }
  std::filesystem::path dir;
};

TEST_F(GlobDir, SortedMatches) {
  auto g = Glob(d() + "/*.cfg");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::vector<std::string>{d() + "/a.cfg", d() + "/b.cfg"}));

  // The directory part decides first: sub1/z.cfg comes before sub2/y.cfg although z follows y.
  g = Glob(d() + "/sub*/*.cfg");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::vector<std::string>{d() + "/sub1/z.cfg", d() + "/sub2/y.cfg"}));

  g = Glob(d() + "/*.none");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->empty());

  g = Glob(d() + "/missing/*.cfg");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->empty());
}

// A pattern in the root directory: its matches carry one separator.
TEST(Glob, RootDirectory) {
  // The class "[d]" makes this a real pattern that can match just "dev"; a second separator in the
  // joining would give "//dev".
  auto g = Glob("/[d]ev");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, std::vector<std::string>{"/dev"});
}

TEST_F(GlobDir, PatternWithoutWildcards) {
  auto g = Glob(d() + "/a.cfg");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, std::vector<std::string>{d() + "/a.cfg"});
  g = Glob(d() + "/nope.cfg");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->empty());
  // A link counts by itself, whether or not what it names exists.
  std::filesystem::create_symlink(dir / "nope.cfg", dir / "dangling.cfg");
  g = Glob(d() + "/dangling.cfg");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, std::vector<std::string>{d() + "/dangling.cfg"});
}

}  // namespace
}  // namespace chainlib::cfg
