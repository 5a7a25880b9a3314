/*
 * Runs whole command lines through FlagSet and compares the resulting values, the leftover
 * arguments, the returned error and the printed text. The Flags fixture defines a flag of each
 * kind and captures the output, and State renders everything as one string, so a row of the
 * accepted table needs a single expected text. The later tests cover help, the usage printer, the
 * list layout, direct Set and Lookup, caller-owned variables, process exit and the process-wide
 * set.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "common/format.h"

namespace common {
namespace {

using namespace std::chrono_literals;

// A custom kind like the logger's verbosity: a decimal number whose zero value prints as "0".
class Level final : public FlagValue {
 public:
  int64_t level = 0;
  Status Set(std::string_view text) override {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
    // from_chars stops quietly at the first character that does not fit, so the end has to be
    // checked as well, or "3x" would pass as 3.
    if (ec != std::errc() || end != text.data() + text.size()) return Fail("not a level");
    return Ok();
  }
  std::string String() const override { return std::to_string(level); }
  // It has to equal String() at level 0; otherwise FlagList would show a default of 0 for this
  // flag.
  std::string ZeroText() const override { return "0"; }
};

// Members are initialised in declaration order, so set must stay above the pointers whose
// initialisers call it. The set keeps addresses of out and level, which is sound because FlagSet
// cannot be copied and so neither can this struct.
struct Flags {
  std::ostringstream out;
  FlagSet set{"test"};
  Level level;
  bool* b = set.Bool("b", false, "a boolean");
  int64_t* i = set.Int("i", 7, "an int");
  uint64_t* u = set.Uint("u", 0, "a uint");
  double* f = set.Float64("f", 0.5, "a float");
  std::string* s = set.String("s", "x", "a text");
  std::chrono::nanoseconds* d = set.Duration("d", 90s, "a duration");

  Flags() {
    set.SetOutput(&out);
    set.Var(level, "level", "a level");
  }

  // Every value and the arguments left, in one line.
  std::string State() const {
    // Quoting s and the arguments makes empty texts visible and shows where one argument ends and
    // the next begins.
    return Sprintf("b=%v i=%d u=%d f=%v s=%q d=%v level=%d args=%q", *b, *i, *u, *f, *s, *d,
                   level.level, set.Args());
  }
};

// The state with no flags given. The 90 s default reads as 1m30s because durations are printed in
// normalised form.
constexpr std::string_view kDefaults = R"(b=false i=7 u=0 f=0.5 s="x" d=1m30s level=0 args=[])";

TEST(Flags, AcceptedForms) {
  struct Row {
    std::vector<std::string> args;
    std::string_view want;
  };
  // Some expected numbers, worked out: 0x1F is 16 + 15 = 31, 0b101 is 4 + 1 = 5, 017 is octal and
  // gives 8 + 7 = 15, and 0x1_0p-6 is 16 / 64 = 0.25. The two longest integers are the smallest
  // int64_t and the largest uint64_t.
  const Row rows[] = {
      {{}, kDefaults},
      // booleans: alone, or with '=' only
      {{"-b"}, R"(b=true i=7 u=0 f=0.5 s="x" d=1m30s level=0 args=[])"},
      {{"--b"}, R"(b=true i=7 u=0 f=0.5 s="x" d=1m30s level=0 args=[])"},
      {{"-b=T"}, R"(b=true i=7 u=0 f=0.5 s="x" d=1m30s level=0 args=[])"},
      {{"-b", "-b=false"}, kDefaults},
      {{"-b", "false"}, R"(b=true i=7 u=0 f=0.5 s="x" d=1m30s level=0 args=["false"])"},
      // other kinds: after '=' or as the next argument, one or two hyphens
      {{"-i", "5"}, R"(b=false i=5 u=0 f=0.5 s="x" d=1m30s level=0 args=[])"},
      {{"--i=5"}, R"(b=false i=5 u=0 f=0.5 s="x" d=1m30s level=0 args=[])"},
      {{"-i", "-5"}, R"(b=false i=-5 u=0 f=0.5 s="x" d=1m30s level=0 args=[])"},
      {{"-i=0x1F", "-u=0b101"}, R"(b=false i=31 u=5 f=0.5 s="x" d=1m30s level=0 args=[])"},
      {{"-i=017", "-u=1_000"}, R"(b=false i=15 u=1000 f=0.5 s="x" d=1m30s level=0 args=[])"},
      // an underscore may follow a base prefix; a hexadecimal float has a binary exponent
      {{"-u=0x_ff", "-f=0x1_0p-6"}, R"(b=false i=7 u=255 f=0.25 s="x" d=1m30s level=0 args=[])"},
      {{"-i=-9223372036854775808", "-u=18446744073709551615"},
       R"(b=false i=-9223372036854775808 u=18446744073709551615 f=0.5 s="x" d=1m30s level=0 args=[])"},
      {{"-f", "1e3"}, R"(b=false i=7 u=0 f=1000 s="x" d=1m30s level=0 args=[])"},
      {{"-f=-Inf"}, R"(b=false i=7 u=0 f=-Inf s="x" d=1m30s level=0 args=[])"},
      {{"-s", ""}, R"(b=false i=7 u=0 f=0.5 s="" d=1m30s level=0 args=[])"},
      {{"-s=a=b"}, R"(b=false i=7 u=0 f=0.5 s="a=b" d=1m30s level=0 args=[])"},
      {{"-s", "-b"}, R"(b=false i=7 u=0 f=0.5 s="-b" d=1m30s level=0 args=[])"},
      {{"-d", "2h"}, R"(b=false i=7 u=0 f=0.5 s="x" d=2h0m0s level=0 args=[])"},
      {{"-d=500ms", "-level=3"}, R"(b=false i=7 u=0 f=0.5 s="x" d=500ms level=3 args=[])"},
      // the flags end before the first non-flag, and after "--"
      {{"-b", "cmd", "-i", "5"},
       R"(b=true i=7 u=0 f=0.5 s="x" d=1m30s level=0 args=["cmd" "-i" "5"])"},
      {{"--", "-b"}, R"(b=false i=7 u=0 f=0.5 s="x" d=1m30s level=0 args=["-b"])"},
      {{"-i", "5", "--", "--", "x"},
       R"(b=false i=5 u=0 f=0.5 s="x" d=1m30s level=0 args=["--" "x"])"},
      {{"-", "-b"}, R"(b=false i=7 u=0 f=0.5 s="x" d=1m30s level=0 args=["-" "-b"])"},
  };
  for (const Row& r : rows) {
    // A fresh fixture for each row, because Parse does not put flags back to their defaults.
    Flags flags;
    auto st = flags.set.Parse(r.args);
    ASSERT_TRUE(st) << Sprintf("%q: %v", r.args, st.error());
    EXPECT_EQ(flags.State(), r.want) << Sprintf("%q", r.args);
    // A successful parse must print nothing at all.
    EXPECT_EQ(flags.out.str(), "");
  }
}

// Each refusal prints its message and then the usage, and returns the message as the error.
TEST(Flags, RefusedForms) {
  struct Row {
    std::vector<std::string> args;
    std::string_view message;
  };
  // The range rows sit one past the limits: 18446744073709551616 is 2^64 and 9223372036854775808
  // is 2^63. "08" fails since a leading zero means octal, and "-u=-1" fails since unsigned values
  // take no sign. Messages about a flag show its name after a single hyphen, so "--x=1" is
  // reported as -x, while syntax errors repeat the argument as it was given.
  const Row rows[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-b", "-B"}, "flag provided but not defined: -B"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=b"}, "bad flag syntax: -=b"},
      {{"--=b"}, "bad flag syntax: --=b"},
      {{"-i"}, "flag needs an argument: -i"},
      {{"-b", "--s"}, "flag needs an argument: -s"},
      {{"-i=abc"}, R"(invalid value "abc" for flag -i: parse error)"},
      {{"-i", ""}, R"(invalid value "" for flag -i: parse error)"},
      {{"-i=08"}, R"(invalid value "08" for flag -i: parse error)"},
      {{"-i=1__0"}, R"(invalid value "1__0" for flag -i: parse error)"},
      {{"-i=_1"}, R"(invalid value "_1" for flag -i: parse error)"},
      {{"-i=1_"}, R"(invalid value "1_" for flag -i: parse error)"},
      {{"-u=0b"}, R"(invalid value "0b" for flag -u: parse error)"},
      {{"-u=18446744073709551616"},
       R"(invalid value "18446744073709551616" for flag -u: value out of range)"},
      {{"-i", "99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -i: value out of range)"},
      {{"-i=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -i: value out of range)"},
      {{"-u=-1"}, R"(invalid value "-1" for flag -u: parse error)"},
      {{"-f=1e999"}, R"(invalid value "1e999" for flag -f: value out of range)"},
      {{"-f=1_0.5"}, R"(invalid value "1_0.5" for flag -f: parse error)"},
      // hexadecimal floats: the exponent is required, underscores only between digits
      {{"-f=0x10"}, R"(invalid value "0x10" for flag -f: parse error)"},
      {{"-f=0x1__0p0"}, R"(invalid value "0x1__0p0" for flag -f: parse error)"},
      {{"-f=0x1_p1"}, R"(invalid value "0x1_p1" for flag -f: parse error)"},
      {{"-f=0x1p_1"}, R"(invalid value "0x1p_1" for flag -f: parse error)"},
      {{"-f=nan(1)"}, "invalid value \"nan(1)\" for flag -f: parse error"},
      {{"-b=maybe"}, R"(invalid boolean value "maybe" for -b: parse error)"},
      {{"-d=5"}, R"(invalid value "5" for flag -d: parse error)"},
      {{"-level=bad"}, R"(invalid value "bad" for flag -level: not a level)"},
  };
  for (const Row& r : rows) {
    Flags flags;
    auto st = flags.set.Parse(r.args);
    ASSERT_FALSE(st) << Sprintf("%q", r.args);
    EXPECT_EQ(st.error().Message(), r.message);
    // A refused command line must not be mistaken for a help request.
    EXPECT_FALSE(st.error().Is(kErrHelp));
    // FlagList can be called after the parse because it prints the default texts saved at
    // definition, not the current values.
    EXPECT_EQ(flags.out.str(),
              std::string(r.message) + "\nUsage of test:\n" + flags.set.FlagList());
  }
}

TEST(Flags, HelpIsANamedErrorUnlessDefined) {
  // In the last row "-i 5" is parsed normally, then "-h=1" counts as help because the value is cut
  // off before the lookup. Parsing stops there, so the undefined "-x" is never reported.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"-help"}, {"--help"}, {"-i", "5", "-h=1", "-x"}}) {
    Flags flags;
    auto st = flags.set.Parse(args);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrHelp));
    EXPECT_EQ(st.error().Message(), "flag: help requested");
    // Help prints the usage without a message line in front, unlike the refusals above.
    EXPECT_EQ(flags.out.str(), "Usage of test:\n" + flags.set.FlagList());
  }
  Flags flags;
  // Once defined, "help" is found in the set like other flags, and as a boolean it leaves "cmd"
  // among the arguments.
  bool* help = flags.set.Bool("help", false, "print more information about the command");
  ASSERT_TRUE(flags.set.Parse(std::vector<std::string>{"-help", "cmd"}));
  EXPECT_TRUE(*help);
  EXPECT_EQ(flags.set.Args(), std::vector<std::string>{"cmd"});
}

TEST(Flags, UsagePrinterReplacesTheDefault) {
  Flags flags;
  // The replacement takes over the heading and the flag list, but the error message is still
  // printed before it.
  flags.set.SetUsage([&] { flags.out << "custom usage\n"; });
  ASSERT_FALSE(flags.set.Parse(std::vector<std::string>{"-x"}));
  EXPECT_EQ(flags.out.str(), "flag provided but not defined: -x\ncustom usage\n");
}

// Name order; the kind word; booleans without one; a one-letter boolean on one line; defaults only
// when not the zero value, quoted for texts; a back-quoted word naming the value; long usage
// lines continued under the tab.
TEST(Flags, FlagListLayout) {
  // The flags are defined out of name order, so the sorted output has to come from the set itself.
  FlagSet set("tavrin");
  Level level;
  set.String("endpoint", "ws://localhost:5020", "The Orvane client RPC host");
  set.Bool("verify", true, "verify the blockchain enabled");
  set.Bool("api", false, "api service enabled");
  set.Int("apiport", 7544, "api port");
  set.String("config", ".", "Directory containing configuration files");
  set.String("log_dir", "", "If non-empty, write log files in this directory");
  set.Bool("v", false, "verbose");
  set.Var(level, "log_level", "log level for V logs");
  // The back-quoted word replaces "duration" as the kind word, and no default appears since 0s is
  // this kind's zero text.
  set.Duration("wait", 0s, "how long to `delay` before starting");
  set.Duration("poll", 32s, "poll period");
  // The line break must come out followed by the indent, giving two aligned usage lines.
  set.Uint("max", 0, "at most\nthis many");
  set.Float64("ratio", 0.25, "a `fraction`");
  set.Float64("zero", 0, "no default shown");
  EXPECT_EQ(set.FlagList(),
            "  -api\n"
            "    \tapi service enabled\n"
            "  -apiport int\n"
            "    \tapi port (default 7544)\n"
            "  -config string\n"
            "    \tDirectory containing configuration files (default \".\")\n"
            "  -endpoint string\n"
            "    \tThe Orvane client RPC host (default \"ws://localhost:5020\")\n"
            "  -log_dir string\n"
            "    \tIf non-empty, write log files in this directory\n"
            "  -log_level value\n"
            "    \tlog level for V logs\n"
            "  -max uint\n"
            "    \tat most\n"
            "    \tthis many\n"
            "  -poll duration\n"
            "    \tpoll period (default 32s)\n"
            "  -ratio fraction\n"
            "    \ta fraction (default 0.25)\n"
            "  -v\tverbose\n"
            "  -verify\n"
            "    \tverify the blockchain enabled (default true)\n"
            "  -wait delay\n"
            "    \thow long to delay before starting\n"
            "  -zero float\n"
            "    \tno default shown\n");
}

TEST(Flags, SetAndLookup) {
  Flags flags;
  ASSERT_TRUE(flags.set.Parse(std::vector<std::string>{"-i=5", "-b", "rest"}));
  EXPECT_TRUE(flags.set.Parsed());
  EXPECT_EQ(flags.set.Args(), std::vector<std::string>{"rest"});
  EXPECT_EQ(flags.set.Arg(0), "rest");
  EXPECT_EQ(flags.set.Arg(1), "");

  // Set works after Parse too, and the change is seen through the pointer returned at definition.
  ASSERT_TRUE(flags.set.Set("s", "y"));
  EXPECT_EQ(*flags.s, "y");
  EXPECT_EQ(flags.set.Set("nope", "1").error().Message(), "no such flag -nope");
  // Set returns the bare reason, without the "invalid value" wording that Parse puts around it.
  EXPECT_EQ(flags.set.Set("i", "z").error().Message(), "parse error");

  const Flag* i = flags.set.Lookup("i");
  ASSERT_NE(i, nullptr);
  // Still the text from the definition, although the command line has since set the flag to 5.
  EXPECT_EQ(i->defValue, "7");
  EXPECT_EQ(i->usage, "an int");
  EXPECT_EQ(flags.set.Lookup("nope"), nullptr);
}

TEST(Flags, VarFormsWriteTheCallersVariables) {
  FlagSet set;
  bool verify = false;
  int64_t port = 0;
  std::string dir;
  // Starts at zero, so the 1s expected at the end, with no -wait on the command line, can only
  // come from the default.
  std::chrono::nanoseconds wait{};
  set.BoolVar(&verify, "verify", true, "");
  set.IntVar(&port, "apiport", 7544, "");
  set.StringVar(&dir, "data_dir", "./data", "");
  set.DurationVar(&wait, "wait", 1s, "");
  EXPECT_TRUE(verify);  // the default is stored at once
  EXPECT_EQ(port, 7544);
  ASSERT_TRUE(
      set.Parse(std::vector<std::string>{"-verify=false", "-apiport", "8000", "-data_dir=/tmp/x"}));
  EXPECT_FALSE(verify);
  EXPECT_EQ(port, 8000);
  EXPECT_EQ(dir, "/tmp/x");
  EXPECT_EQ(wait, 1s);
}

TEST(FlagsDeathTest, ExitOnErrorEndsWithStatus2) {
  // Runs in the child process that EXPECT_EXIT starts. The final exit(0) is reached only if Parse
  // returns, so status 2 proves that Parse itself ended the process. No output is set, so the
  // messages go to standard error, where EXPECT_EXIT looks for its pattern.
  auto parse = [](std::vector<std::string> args) {
    FlagSet set("prog", FlagSet::ErrorHandling::kExitOnError);
    set.Int("n", 0, "a number");
    (void)set.Parse(args);
    std::exit(0);
  };
  EXPECT_EXIT(parse({"-n=x"}), testing::ExitedWithCode(2),
              "invalid value \"x\" for flag -n: parse error\nUsage of prog:\n  -n int");
  // A help request ends with status 2 as well, not 0, when the set exits on errors.
  EXPECT_EXIT(parse({"-help"}), testing::ExitedWithCode(2), "Usage of prog:");
  EXPECT_EXIT(parse({"-n=1"}), testing::ExitedWithCode(0), "");
}

TEST(Flags, CommandLineIsOneProcessWideSet) {
  // The set outlives this test, and defining a name twice aborts the process, so the name must not
  // be registered anywhere else in the test program.
  bool* registered = CommandLine().Bool("flags_test_option", false, "");
  EXPECT_EQ(CommandLine().Lookup("flags_test_option")->value->String(), "false");
  ASSERT_TRUE(CommandLine().Set("flags_test_option", "true"));
  EXPECT_TRUE(*registered);
}

}  // namespace
}  // namespace common
