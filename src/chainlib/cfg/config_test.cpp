/*
 * Checks loading itself: which files the pattern picks, how they merge and which failures end the
 * load. The tests write small files through the fixture and read the values back with Get, leaving
 * the account index aside.
 */
#include "chainlib/cfg/config.h"

#include <gtest/gtest.h>

#include "chainlib/cfg/test_fixture.h"

namespace chainlib::cfg {
namespace {

using LoadTest = ConfigDirTest;

TEST_F(LoadTest, NoFileIsFileNotFound) {
  // An empty directory, a class that is never closed and a missing directory all give the same
  // error.
  for (const std::string& pattern : {Pattern(), Path("[.cfg"), Path("none/*.cfg")}) {
    SCOPED_TRACE(pattern);
    auto c = LooseLoadGlob(pattern);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(FileNotFound));
    EXPECT_EQ(c.error().Message(), "No configuration file");
  }
  Config empty;
  EXPECT_EQ(empty.GetTavrind(), "");
  EXPECT_EQ(empty.GetAccountXXX(), "");
  EXPECT_EQ(empty.Get("any", "key"), "");
  // The default section, named "", is listed even when nothing was loaded.
  EXPECT_EQ(empty.SectionNames(), std::vector<std::string>{""});
}

// Files load in ascending name order, later values winning; sections merge across files.
TEST_F(LoadTest, FilesMergeInNameOrder) {
  // b.cfg is written first so that the result cannot come from the order of creation.
  Write("b.cfg", "tavrind = ws://b:2\n[shared]\nx = from-b\nz = b\n");
  Write("a.cfg",
        "tavrind = ws://a:1\naccount = alice # the default\n[shared]\nx = from-a\ny = a\n");
  Write("c.txt", "tavrind = ws://ignored\n");
  auto c = LooseLoadGlob(Pattern());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->GetTavrind(), "ws://b:2");
  EXPECT_EQ(c->GetAccountXXX(), "alice");
  EXPECT_EQ(c->Get("shared", "x"), "from-b");
  EXPECT_EQ(c->Get("shared", "y"), "a");
  EXPECT_EQ(c->Get("shared", "z"), "b");
  EXPECT_EQ(c->SectionNames(), (std::vector<std::string>{"", "shared"}));

  Config copy = *c;  // copies share the loaded file
  EXPECT_EQ(&copy.File(), &c->File());
}

TEST_F(LoadTest, LooseLoadSkipsMissingFiles) {
  Write("one.cfg", "k = 1\n");
  Write("two.cfg", "k = 2\n");
  // The caller's order counts here: one.cfg comes last, so k is 1, while name order would give 2.
  std::vector<std::string> sources{Path("two.cfg"), Path("gone.cfg"), Path("one.cfg")};
  auto c = LooseLoad(sources);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Get("", "k"), "1");
}

TEST_F(LoadTest, UnreadableOrBadFileFailsTheLoad) {
  Write("a.cfg", "k = 1\n");
  Write("b.cfg", "[s]\nno delimiter here\n");
  auto c = LooseLoadGlob(Pattern());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), Path("b.cfg") + ":2: key-value delimiter not found");
  EXPECT_FALSE(c.error().Is(FileNotFound));

  std::filesystem::remove(Path("b.cfg"));
  // A directory named b.cfg exists and matches, so it reaches the read and fails instead of being
  // skipped.
  std::filesystem::create_directory(Path("b.cfg"));
  c = LooseLoadGlob(Pattern());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "read " + Path("b.cfg") + ": is a directory");
}

}  // namespace
}  // namespace chainlib::cfg
