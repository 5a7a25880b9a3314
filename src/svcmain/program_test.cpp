/*
 * Checks how configuration keys change the parameter record and the processor count, how a command
 * parses its own flags, and how a failing command ends the process. The configuration cases call
 * initParams in the test process, on a file written to a temporary directory. Cases that end the
 * process are death tests: a free function runs in a child, and the parent matches its exit status
 * and its whole standard error against a pattern. Parent and child share one directory tree
 * through an environment variable.
 */
#include "svcmain/program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/procs.h"
#include "svcmain/child_process.h"

namespace svcmain {
namespace {

namespace fs = std::filesystem;

// A death test's child runs SetUp afresh and dies before TearDown, so it makes its directory
// inside the one its parent names here, and the parent's TearDown removes both.
constexpr const char* kParentDirEnv = "SVCMAIN_PROGRAM_TEST_DIR";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This style starts the test binary again for the child instead of only forking, which is why
    // SetUp runs a second time there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* parent = std::getenv(kParentDirEnv);
    dir_ = testing::MakeTempDir("svcmain_program", parent != nullptr ? parent : "");
    // Set only after the read above: the parent finds no value and makes a top directory, while
    // its child finds the parent's.
    ASSERT_EQ(::setenv(kParentDirEnv, dir_.c_str(), 1), 0);
  }
  // Without the unset, the next test in this process would nest its directory in one already
  // removed. A count of 0 gives back the machine's own processor count.
  void TearDown() override {
    ::unsetenv(kParentDirEnv);
    fs::remove_all(dir_);
    common::SetMaxProcs(0);
  }

  // The configuration of one file with `text`.
  chainlib::cfg::Config Load(const std::string& text) {
    fs::path cfgDir = dir_ / "cfg";
    fs::create_directories(cfgDir);
    // Opening truncates the file, so no case sees the previous one's keys, and the temporary
    // stream closes at the end of the statement, before the glob reads it.
    std::ofstream(cfgDir / "node.cfg") << text;
    auto loaded = chainlib::cfg::LooseLoadGlob((cfgDir / "*.cfg").string());
    EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
    return loaded.value_or(chainlib::cfg::Config());
  }

  fs::path dir_;
};

// The default section's keys over the values the flags gave.
TEST_F(ProgramTest, ConfigurationKeysWinOverFlags) {
  struct Case {
    std::string cfg;
    std::string endpoint, dataDir, vaultDir;  // relative to the test directory, "" for none
  } cases[] = {
      {"", "ws://localhost:5020", "data", "data/vault"},
      {"tavrind = ws://chain:6006\n", "ws://chain:6006", "data", "data/vault"},
      {"tavrind =\ndatadir =\nvaultdir =\n", "ws://localhost:5020", "data", "data/vault"},
      {"datadir = DIR/other\n", "ws://localhost:5020", "other", "other/vault"},
      {"datadir = DIR/other\nvaultdir = /safe\n", "ws://localhost:5020", "other", "/safe"},
      // Keys of other sections do not count.
      {"[acct]\ndatadir = DIR/nope\n", "ws://localhost:5020", "data", "data/vault"},
  };
  for (const Case& c : cases) {
    std::string text = c.cfg;
    for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir_);
    syncnode::core::ParamT p;
    p.Endpoint = "ws://localhost:5020";
    p.DataDir = (dir_ / "data").string();
    initParams(p, Load(text));
    // An absolute name such as /safe is compared as it stands; initParams creates only the data
    // directory, so that path is never touched.
    auto in = [&](const std::string& rel) {
      return rel.starts_with("/") ? rel : (dir_ / rel).string();
    };
    EXPECT_EQ(p.Endpoint, c.endpoint) << c.cfg;
    EXPECT_EQ(p.DataDir, in(c.dataDir)) << c.cfg;
    EXPECT_EQ(p.VaultDir, in(c.vaultDir)) << c.cfg;
    EXPECT_TRUE(fs::is_directory(p.DataDir)) << c.cfg;
  }
}

TEST_F(ProgramTest, NumCPU) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const int machine = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  struct Case {
    std::string cfg;
    int want;  // -1: left as it was
  } cases[] = {
      {"numCPU = 3\n", 3},        {"numCPU = +5\n", 5},           {"numCPU = 0\n", machine},
      {"numCPU = -2\n", machine}, {"numCPU = two\n", -1},         {"numCPU = 1.5\n", -1},
      {"numCPU =\n", -1},         {"numCPU = 99999999999\n", -1}, {"", -1},
  };
  for (const Case& c : cases) {
    // No case writes 11, so a rejected value shows as 11 left in place: 99999999999 overflows int
    // and is refused, while -2 parses and selects the machine's count.
    common::SetMaxProcs(11);
    syncnode::core::ParamT p;
    p.DataDir = (dir_ / "data").string();
    initParams(p, Load(c.cfg));
    EXPECT_EQ(common::MaxProcs(), c.want < 0 ? 11 : c.want) << c.cfg;
  }
}

class CommandFlagsTest : public ProgramTest {
 protected:
  // A command's own flags as the account commands define theirs.
  void Define(common::FlagSet& flags) {
    flags.Int("count", 1, "how many");
    flags.String("name", "", "who");
  }
};

TEST_F(CommandFlagsTest, ParsedValuesAndRemainingArguments) {
  common::FlagSet flags("list", common::FlagSet::ErrorHandling::kContinueOnError);
  Define(flags);
  State state{.Name = "account"};
  // Parsing stops at the first word that is not a flag, so the undefined -x after "rest" is an
  // argument and not an error.
  std::vector<std::string> args = {"-count", "4", "--name=bob", "rest", "-x"};
  ParseFlags(state, flags, args, "Lists things.", "account list [flags]");
  EXPECT_EQ(intFlag(flags, "count"), 4);
  EXPECT_EQ(stringFlag(flags, "name"), "bob");
  EXPECT_EQ(flags.Args(), (std::vector<std::string>{"rest", "-x"}));
}

// A regular expression, so literal brackets are escaped. HELP marks where withHelp puts the help
// text.
constexpr const char* kCommandUsage =
    "Usage: tavrin.node account list \\[flags\\]\n"
    "HELP\n"
    "Flags:\n"
    "  -count int\n"
    "    \thow many \\(default 1\\)\n"
    "  -help\n"
    "    \tprint more information about the command\n"
    "  -name string\n"
    "    \twho\n";

// The command's usage as a death-test pattern, with the help text when -help is given.
std::string withHelp(const std::string& help) {
  std::string usage = kCommandUsage;
  // The five characters include the newline, so an empty help text leaves no blank line.
  return usage.replace(usage.find("HELP\n"), 5, help);
}

// Runs the command's flag parsing on `args`, in a death test's child.
void parseCommandFlags(std::vector<std::string> args) {
  // With this mode a parse error returns to ParseFlags, which ends with status 1; a set that exits
  // on errors would end with 2.
  common::FlagSet flags("list", common::FlagSet::ErrorHandling::kContinueOnError);
  flags.Int("count", 1, "how many");
  flags.String("name", "", "who");
  State state{.Name = "account", .ExitCode = 0};
  ParseFlags(state, flags, args, "Lists the accounts.", "account list [flags]");
}

TEST_F(CommandFlagsTest, HelpPrintsTheUsageAndEndsWithTwo) {
  EXPECT_EXIT(parseCommandFlags({"-help"}), ::testing::ExitedWithCode(2),
              "^" + withHelp("Lists the accounts.\n") + "$");
}

// The message appears twice: the flag set prints it before the usage, then Exit repeats it behind
// the command's name.
TEST_F(CommandFlagsTest, ABadFlagEndsTheCommandWithOne) {
  EXPECT_EXIT(parseCommandFlags({"-count", "many"}), ::testing::ExitedWithCode(1),
              "^invalid value \"many\" for flag -count: parse error\n" + withHelp("") +
                  "account: invalid value \"many\" for flag -count: parse error\n$");
}

void exitWithMessage() {
  State state{.Name = "account", .ExitCode = 0};
  Exitf(state, "cannot reach %s (%d tries)", "ws://x", 3);
}

TEST_F(ProgramTest, ExitfNamesTheCommand) {
  EXPECT_EXIT(exitWithMessage(), ::testing::ExitedWithCode(1),
              "^account: cannot reach ws://x \\(3 tries\\)\n$");
}

void runThrowingCommand() {
  // Registered in the child alone, so the parent's command table stays unchanged.
  RegisterCommand("throws", [](State&, std::span<const std::string>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  State state{.Name = "throws", .ExitCode = 0};
  const std::vector<std::string> args = {"throws"};
  run(state, args);
  // Reached only if run returns, and then status 0 fails the expected 1.
  std::exit(0);
}

TEST_F(ProgramTest, ACommandsExceptionEndsItWithItsErrorLine) {
  EXPECT_EXIT(runThrowingCommand(), ::testing::ExitedWithCode(1),
              "^throws: Resource temporarily unavailable\n$");
}

}  // namespace
}  // namespace svcmain
