#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "kronel/kronel.h"
#include "kronel/logger.h"
#include "kronel/testing.h"

namespace kronel {
namespace {

using testing::At;
using testing::Civil;
using ::testing::HasSubstr;
using testing::SetFlag;
using ::testing::StartsWith;

TEST(LogName, FillsEveryPart) {
  EXPECT_EQ(logName("INFO", Civil(2026, 12, 13, 18, 29, 31), "node.exe", "alpha",
                    sanitizedUser("DOMAIN\\bob"), 4242),
            "node.exe.alpha.DOMAIN_bob.log.INFO.20261213-182931.4242");
  EXPECT_EQ(logName("WARNING", Civil(2027, 1, 2, 3, 4, 5), "tavrin.node", "h", "u", 7),
            "tavrin.node.h.u.log.WARNING.20270102-030405.7");
}

TEST(LogName, HostAndUserFallbacks) {
  EXPECT_EQ(shortHostname("alpha.example.com"), "alpha");
  EXPECT_EQ(shortHostname("alpha"), "alpha");
  EXPECT_EQ(shortHostname(""), "unknownhost");
  EXPECT_EQ(sanitizedUser("bob"), "bob");
  EXPECT_EQ(sanitizedUser("A\\B\\c"), "A_B_c");
  EXPECT_EQ(sanitizedUser(""), "unknownuser");
}

TEST(OpeningLines, NameTimeHostBuildAndFormat) {
  std::string lines = openingLines(Civil(2026, 12, 3, 8, 9, 1), "alpha");
  EXPECT_THAT(lines, StartsWith("Log file created at: 2026/12/03 08:09:01\n"
                                "Running on machine: alpha\n"
                                "Binary: Built with g++ "));
  EXPECT_THAT(lines, HasSubstr(" for linux/amd64\n"
                               "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] "
                               "msg\n"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
}

class FilesTest : public testing::LogDirTest {
 protected:
  // The name every file of this test process gets at the fixture's clock.
  std::string nameAt(std::string_view tag, std::chrono::system_clock::time_point t) {
    return logName(tag, localTime(t), program(), host(), userName(), 4242);
  }
};

TEST_F(FilesTest, FirstLineOpensNamedFileWithLinkAndOpeningLines) {
  ::testing::internal::CaptureStderr();
  Infoln("hello");
  std::string line = ::testing::internal::GetCapturedStderr();
  std::string name = nameAt("INFO", now_);
  EXPECT_EQ(FilesOf("INFO"), std::vector<std::string>{name});
  EXPECT_EQ(std::filesystem::read_symlink(dir_ / (program() + ".INFO")), name);
  EXPECT_EQ(Logged("INFO"), openingLines(localTime(now_), host()) + line);
  EXPECT_EQ(Logged("DEBUG"), openingLines(localTime(now_), host()) + line);
}

// Writes INFO lines of known length; each line also goes to the DEBUG file, which rotates alike.
class RotationTest : public FilesTest {
 protected:
  void TearDown() override {
    MaxSize = kDefaultMaxSize;
    FilesTest::TearDown();
  }
  static constexpr uint64_t kDefaultMaxSize = 1800ull * 1024 * 1024;
};

TEST_F(RotationTest, StartsNewFileWhenWriteWouldReachMaxSize) {
  struct rotationCase {
    int64_t slack;  // MaxSize minus the bytes the file would hold after the second line
    bool rotates;
  };
  for (rotationCase c : {rotationCase{0, true}, rotationCase{1, false}}) {
    SCOPED_TRACE(c.slack);
    TearDown();
    SetUp();
    // Both lines come from one call site and have messages of one length, so equal lengths.
    auto emit = [](const char* msg) {
      ::testing::internal::CaptureStderr();
      Infoln(msg);
      return ::testing::internal::GetCapturedStderr();
    };
    std::string first = emit("first!");
    uint64_t opening = openingLines(localTime(now_), host()).size();
    auto firstTime = now_;
    now_ += std::chrono::seconds(1);
    MaxSize = opening + 2 * first.size() + static_cast<uint64_t>(c.slack);
    std::string second = emit("second");
    ASSERT_EQ(second.size(), first.size());
    std::string oldName = nameAt("INFO", firstTime);
    std::string newName = nameAt("INFO", now_);
    if (c.rotates) {
      EXPECT_EQ(FilesOf("INFO"), (std::vector<std::string>{oldName, newName}));
      EXPECT_EQ(std::filesystem::read_symlink(dir_ / (program() + ".INFO")), newName);
      EXPECT_EQ(Logged("INFO"), openingLines(localTime(now_), host()) + second);
      // The old file was flushed and closed complete.
      std::ifstream old(dir_ / oldName);
      std::string oldContents((std::istreambuf_iterator<char>(old)), {});
      EXPECT_EQ(oldContents, openingLines(localTime(firstTime), host()) + first);
      EXPECT_EQ(FilesOf("DEBUG").size(), 2u);
    } else {
      EXPECT_EQ(FilesOf("INFO"), std::vector<std::string>{oldName});
      EXPECT_EQ(Logged("INFO"), openingLines(localTime(firstTime), host()) + first + second);
      EXPECT_EQ(Logged("INFO").size() + 1, MaxSize);
    }
  }
}

TEST_F(RotationTest, NewFileThatCannotBeMadeExitsWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::internal::CaptureStderr();
        Infoln("first");
        ::testing::internal::GetCapturedStderr();
        std::filesystem::remove_all(dir_);
        MaxSize = 1;
        Infoln("second");
      },
      ::testing::ExitedWithCode(2),
      "\\] second\nlog: exiting because of error: log: cannot create log: open "
      ".*\\.log\\.INFO\\..*: "
      "No such file or directory\n$");
}

// Opens the log files, then limits every file of the process to 1000 bytes and flushes a longer
// line into them, which fails. For death tests only: the limit stays.
void failAFlush() {
  Infoln("opens the files");
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = 1000;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  Infoln(std::string(2000, 'x'));
  Flush();
}

TEST_F(FilesTest, FailedFlushEndsTheProcessAtTheNextLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(SetFlag("log_stderr_threshold", "FATAL"));
  // The flush's error is ignored, as the flush task ignores it; the line after it must still not
  // vanish into a file that takes nothing.
  EXPECT_EXIT(
      {
        failAFlush();
        Infoln("after the failed flush");
        std::exit(7);
      },
      ::testing::ExitedWithCode(2),
      "^log: exiting because of error: write .*\\.log\\.INFO\\..*: File too large\n$");
}

// A failed write ends the process only while its file is current: a line that starts a new file
// is written there, and so are the lines after it.
TEST_F(RotationTest, ANewFileLeavesTheOldFilesFailureBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(SetFlag("log_stderr_threshold", "FATAL"));
  EXPECT_EXIT(
      {
        failAFlush();
        now_ += std::chrono::seconds(1);
        MaxSize = 1;
        Infoln("in a new file");
        Flush();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST_F(FilesTest, CreatesMissingLogDirectoriesOwnerOnly) {
  auto nested = dir_ / "data" / "log";
  ASSERT_TRUE(SetFlag("log_dir", nested.string()));
  ::testing::internal::CaptureStderr();
  Infoln("nested");
  ::testing::internal::GetCapturedStderr();
  for (const auto& made : {dir_ / "data", nested}) {
    SCOPED_TRACE(made.string());
    struct stat st;
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  EXPECT_EQ(std::filesystem::read_symlink(nested / (program() + ".INFO")), nameAt("INFO", now_));
}

TEST_F(FilesTest, EmptyLogDirUsesTheTemporaryDirectory) {
  const char* previous = std::getenv("TMPDIR");
  std::string saved = previous != nullptr ? previous : "";
  setenv("TMPDIR", dir_.c_str(), 1);
  ASSERT_TRUE(SetFlag("log_dir", ""));
  ::testing::internal::CaptureStderr();
  Infoln("in tmp");
  ::testing::internal::GetCapturedStderr();
  if (previous != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_THAT(Logged("INFO"), HasSubstr("] in tmp\n"));
}

// A file of this user already under the name (a second file started within the same second) is
// emptied and taken.
TEST_F(FilesTest, OwnPlainFileUnderTheNameIsEmptied) {
  // Longer than what is written next, so that a file written over without emptying shows.
  std::ofstream(dir_ / nameAt("INFO", now_)) << std::string(4096, 'x');
  ::testing::internal::CaptureStderr();
  Infoln("fresh");
  std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Logged("INFO"), openingLines(localTime(now_), host()) + line);
}

// The log directory may be shared (the temporary directory when log_dir is empty) and the file
// names are predictable, so whatever someone planted under the next file's name must be left as
// it is: not a link's target emptied and written, not a pipe read by someone else, not a file of
// another user.
TEST_F(FilesTest, EntryPlantedUnderTheFileNameIsLeftAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto name = dir_ / nameAt("INFO", now_);
  const auto victim = dir_ / "victim";
  struct plantCase {
    std::string what;
    std::function<void()> plant;
    std::string reason;          // the end of the creation error
    std::filesystem::path kept;  // a file that must still hold "precious" ("" for none)
  };
  int reader = -1;
  const bool root = ::geteuid() == 0;
  std::vector<plantCase> cases = {
      {"symbolic link", [&] { std::filesystem::create_symlink(victim, name); },
       "Too many levels of symbolic links", victim},
      {"hard link", [&] { std::filesystem::create_hard_link(victim, name); },
       "not a plain file of this user", victim},
      {"pipe with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
         // With a reader a writer's open does not wait, so a logger that takes the pipe goes on.
         reader = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       },
       "not a plain file of this user",
       {}},
  };
  // Only the superuser can give a file to another user.
  if (root) {
    cases.push_back({"another user's file",
                     [&] {
                       std::ofstream(name) << "precious";
                       ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
                     },
                     "not a plain file of this user", name});
  }
  for (const plantCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A threadsafe death test runs this body again in its child, each case's planting included.
    std::filesystem::remove(name);
    std::ofstream(victim, std::ios::trunc) << "precious";
    c.plant();
    EXPECT_EXIT(Infoln("planted"), ::testing::ExitedWithCode(2),
                "log: cannot create log: open .*\\.log\\.INFO\\..*: " + c.reason + "\n$");
    if (!c.kept.empty()) {
      std::ifstream in(c.kept);
      std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(kept, "precious");
    }
    if (reader >= 0) ::close(reader);
    reader = -1;
  }
}

TEST_F(FilesTest, UnusableLogDirectoryExitsWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A directory that cannot be made ends the process with the creation error.
  ASSERT_TRUE(SetFlag("log_dir", "/proc/kronel-test/log"));
  EXPECT_EXIT(Infoln("lost"), ::testing::ExitedWithCode(2),
              "\\] lost\nmkdir /proc/kronel-test: No such file or directory\n$");
  // A directory that exists (or cannot be examined) but takes no file: the line goes to standard
  // error, then the creation error.
  std::ofstream(dir_ / "plain") << "not a directory";
  ASSERT_TRUE(SetFlag("log_dir", (dir_ / "plain" / "log").string()));
  EXPECT_EXIT(Infoln("kept"), ::testing::ExitedWithCode(2),
              "\\] kept\n.*\\] kept\nlog: exiting because of error: log: cannot create log: open "
              ".*/plain/log/.*\\.log\\.INFO\\..*: Not a directory\n$");
}

// What the program printed before a log directory turned out unusable is not lost with it: the
// exit that follows empties the buffered standard output first, as the other status-2 exits do.
TEST_F(FilesTest, UnusableLogDirectoryKeepsWhatWasPrinted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto printed = dir_ / "stdout";
  ASSERT_TRUE(SetFlag("log_dir", "/proc/kronel-test/log"));
  EXPECT_EXIT(
      {
        // A file, not a terminal: the output is fully buffered until flushed.
        if (std::freopen(printed.c_str(), "w", stdout) == nullptr) std::exit(7);
        std::printf("printed before the first line");
        Infoln("lost");
      },
      ::testing::ExitedWithCode(2), "mkdir /proc/kronel-test: No such file or directory\n$");
  std::ifstream in(printed);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "printed before the first line");
}

}  // namespace
}  // namespace kronel
