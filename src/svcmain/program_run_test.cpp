// The program run as a user runs it: the built tavrin.node as a child process in a directory of
// the test's own, judged by its exit status and the exact texts on its two streams.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/strings.h"
#include "svcmain/child_process.h"
#include "svcmain/program.h"

namespace svcmain {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::Finished;
using testing::RunProgram;

// What `tavrin.node help` and `tavrin.node -help` print: the usage with every global flag,
// the logger's among them, in name order. The thresholds show no default: the logger gives them
// theirs only after defining them.
constexpr std::string_view kUsage =
    "Usage of tavrin.node:\n"
    "\ttavrin.node [globalflags] <command> [flags]\n"
    "Commands:\n"
    "\taccount\n"
    "\tversion\n"
    "Global flags:\n"
    "  -api\n"
    "    \tapi service enabled\n"
    "  -apiaddr string\n"
    "    \tapi ip (default \"localhost\")\n"
    "  -apiport int\n"
    "    \tapi port (default 7544)\n"
    "  -block_name string\n"
    "    \tthe block database name for the orvane blockchain data (default \"orvane.db\")\n"
    "  -config string\n"
    "    \tDirectory containing configuration files (default \".\")\n"
    "  -data_dir string\n"
    "    \tthe dir for the orvane blockchain data (default \"./data\")\n"
    "  -endpoint string\n"
    "    \tThe Orvane client RPC host (default \"ws://localhost:5020\")\n"
    "  -log_backtrace_at value\n"
    "    \twhen logging hits line file:N, emit a stack trace\n"
    "  -log_dir string\n"
    "    \tIf non-empty, write log files in this directory (default \"./data/log\")\n"
    "  -log_file_threshold value\n"
    "    \tlogs at or above this threshold go to file\n"
    "  -log_level value\n"
    "    \tlog level for V logs\n"
    "  -log_stderr_threshold value\n"
    "    \tlogs at or above this threshold go to stderr\n"
    "  -log_to_file\n"
    "    \tlog to standard error as well as files\n"
    "  -log_to_stderr\n"
    "    \tlog to standard error as well as files\n"
    "  -log_vmodule value\n"
    "    \tcomma-separated list of pattern=N settings for file-filtered logging\n"
    "  -rpc\n"
    "    \trpc service enabled\n"
    "  -rpcaddr string\n"
    "    \trpc ip (default \"localhost\")\n"
    "  -rpcport int\n"
    "    \trpc port (default 7545)\n"
    "  -state_name string\n"
    "    \tthe state database name for the orvane blockchain data (default \"state.db\")\n"
    "  -thread_count int\n"
    "    \tthe count of parallel request (default 8)\n"
    "  -to_stderr\n"
    "    \tlog to standard error instead of files\n"
    "  -token_name string\n"
    "    \tthe token database name for the orvane blockchain data (default \"token.db\")\n"
    "  -verify\n"
    "    \tverify the blockchain enabled (default true)\n"
    "  -ws\n"
    "    \twebsocket service enabled\n"
    "  -wsaddr string\n"
    "    \twebsocket ip (default \"localhost\")\n"
    "  -wsport int\n"
    "    \twebsocket port (default 7546)\n";

class ProgramRunTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir("svcmain_run"); }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }

  fs::path dir_;
};

TEST_F(ProgramRunTest, HelpTexts) {
  Finished help = RunProgram({"help"}, dir_);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, kUsage);

  Finished dashHelp = RunProgram({"-help"}, dir_);
  EXPECT_EQ(dashHelp.status, 2);
  EXPECT_EQ(dashHelp.err, help.err);

  Finished version = RunProgram({"version", "a", "b"}, dir_);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, std::string(VersionText()) + "\n");
  EXPECT_TRUE(version.err.starts_with("\n\nThe tavrind.node command displays information"));
  EXPECT_TRUE(version.err.ends_with("\ttavrin.node -help\n\n\n"));
}

// Command words are looked up as typed; the error line names the command lower-cased.
TEST_F(ProgramRunTest, UnknownCommands) {
  struct Case {
    std::string word;
    std::string err;
  } cases[] = {
      {"HELP", "Commands:\n\taccount\n\tversion\nhelp: no such command \"HELP\"\n"},
      {"Version", "Commands:\n\taccount\n\tversion\nversion: no such command \"Version\"\n"},
      {"50%s", "Commands:\n\taccount\n\tversion\n50%s: no such command \"50%s\"\n"},
      // Letters beyond ASCII are lower-cased too; a byte that is not UTF-8 names U+FFFD.
      {"\u00C4CCOUNT",
       "Commands:\n\taccount\n\tversion\n\u00E4ccount: no such command \"\u00C4CCOUNT\"\n"},
      {"\u03A3\u0391\u03A3",
       "Commands:\n\taccount\n\tversion\n\u03C3\u03B1\u03C3: no such command "
       "\"\u03A3\u0391\u03A3\"\n"},
      {"A\xFF"
       "B",
       "Commands:\n\taccount\n\tversion\na\uFFFDb: no such command \"A\\xffB\"\n"},
  };
  for (const Case& c : cases) {
    Finished f = RunProgram({c.word}, dir_);
    EXPECT_EQ(f.status, 1) << c.word;
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(f.out, "");
  }
}

TEST_F(ProgramRunTest, BadGlobalFlagsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-apiport", "abc", "version"}, "invalid value \"abc\" for flag -apiport: parse error\n"},
      {{"--nosuch", "version"}, "flag provided but not defined: -nosuch\n"},
      {{"-h"}, ""},
  };
  for (const Case& c : cases) {
    Finished f = RunProgram(c.args, dir_);
    EXPECT_EQ(f.status, 2) << c.args[0];
    EXPECT_TRUE(f.err.starts_with(c.message + "Usage of tavrin.node:\n")) << f.err;
    EXPECT_TRUE(f.err.ends_with("    \twebsocket port (default 7546)\n")) << f.err;
  }
}

// A flag after the command word belongs to the command.
TEST_F(ProgramRunTest, GlobalFlagsComeBeforeTheCommand) {
  Finished f = RunProgram({"version", "-config", "nowhere"}, dir_);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.err, std::string(VersionText()) + "\n");
}

TEST_F(ProgramRunTest, DataDirectory) {
  Finished plain = RunProgram({"version"}, dir_);
  EXPECT_EQ(plain.status, 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The configuration's datadir wins over the flag; missing parents are made too.
  Write("node.cfg", "datadir = deep/er/store\n");
  Finished configured = RunProgram({"-data_dir", "flagdir", "version"}, dir_);
  EXPECT_EQ(configured.status, 0) << configured.err;
  EXPECT_FALSE(fs::exists(dir_ / "flagdir"));
  for (const char* made : {"deep", "deep/er", "deep/er/store"}) {
    ASSERT_EQ(stat((dir_ / made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }

  // A data directory that cannot be made ends the program before the command.
  fs::remove(dir_ / "node.cfg");
  Write("afile", "");
  Finished blocked = RunProgram({"-data_dir", "afile/data", "version"}, dir_);
  EXPECT_EQ(blocked.status, 2);
  EXPECT_EQ(blocked.err, "mkdir afile: Not a directory\n");

  // An empty name is no directory at all: the stores must not land in the root directory.
  Finished empty = RunProgram({"-data_dir", "", "version"}, dir_);
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "mkdir : No such file or directory\n");
}

// An empty configuration directory is the current one, where generate puts its key files.
TEST_F(ProgramRunTest, EmptyConfigurationDirectoryIsTheCurrentOne) {
  Write("a.cfg", "datadir = fromconfig\n");
  Finished f = RunProgram({"-config", "", "version"}, dir_);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "");
  EXPECT_TRUE(fs::exists(dir_ / "fromconfig"));
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(ProgramRunTest, ConfigurationThatDoesNotParseIsReportedAndSkipped) {
  Write("a.cfg", "datadir = fromconfig\n");
  Write("b.cfg", "[broken\n");
  Finished f = RunProgram({"version"}, dir_);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, "load config error ./b.cfg:1: unclosed section header\n");
  // The run goes on with an empty configuration: a.cfg's datadir is not applied either.
  EXPECT_TRUE(fs::exists(dir_ / "data"));
  EXPECT_FALSE(fs::exists(dir_ / "fromconfig"));
}

// "2026/12/14 13:11:25.004512 shutdown: process received signal <name>\n", any digits.
bool isTrapLine(std::string_view text, const std::string& name) {
  constexpr std::string_view kStamp = "0000/00/00 00:00:00.000000 ";
  if (text.size() < kStamp.size()) return false;
  for (size_t i = 0; i < kStamp.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kStamp[i] == '0' ? !digit : text[i] != kStamp[i]) return false;
  }
  return text.substr(kStamp.size()) == "shutdown: process received signal " + name + "\n";
}

// A stop signal gives one trap line and status 1, also when a second signal follows. The child
// starts with the signals held, so a signal sent before the trap is in place waits for it.
TEST_F(ProgramRunTest, StopSignals) {
  struct Case {
    std::vector<int> signals;
    std::vector<std::string> names;  // the line names one of these
  } cases[] = {
      {{SIGINT}, {"interrupt"}},
      {{SIGTERM}, {"terminated"}},
      // Both wait for the trap; the kernel picks which comes first.
      {{SIGINT, SIGTERM}, {"interrupt", "terminated"}},
  };
  for (const Case& c : cases) {
    Child node(TAVRIN_NODE_PROGRAM, {}, dir_, /*holdStops=*/true);
    for (int s : c.signals) node.Signal(s);
    Finished f = node.Wait();
    EXPECT_EQ(f.status, 1) << c.names[0] << " signal " << f.signal;
    // The node's own lines (its channels dialling a chain server that is not there) surround
    // the trap line; exactly one line is the trap's.
    int trapLines = 0;
    for (const auto& line : common::Split(f.err, '\n')) {
      for (const auto& name : c.names)
        trapLines += isTrapLine(std::string(line) + "\n", name) ? 1 : 0;
    }
    EXPECT_EQ(trapLines, 1) << "err: " << f.err << " out: " << f.out << " status " << f.status;
  }
}

}  // namespace
}  // namespace svcmain
