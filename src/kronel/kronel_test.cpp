#include "kronel/kronel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "kronel/logger.h"
#include "kronel/testing.h"

namespace kronel {
namespace {

using testing::At;
using testing::FlagString;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SetFlag;

TEST(Header, LaysOutEveryField) {
  struct headerCase {
    severity sev;
    std::chrono::system_clock::time_point t;
    int pid;
    const char* file;
    int line;
    const char* want;
  };
  const headerCase cases[] = {
      {infoLog, At(2026, 12, 13, 18, 29, 31, 4512), 4242, "sync.cpp", 93,
       "I1213 18:29:31.004512    4242 sync.cpp:93] "},
      {debugLog, At(2026, 1, 2, 3, 4, 5, 0), 12345, "a.cpp", 7,
       "D0102 03:04:05.000000   12345 a.cpp:7] "},
      {warningLog, At(2026, 7, 31, 23, 59, 59, 999999), 1, "w.h", 1000000,
       "W0731 23:59:59.999999       1 w.h:1000000] "},
      // A process id longer than the column keeps its last seven digits.
      {errorLog, At(2026, 10, 1, 0, 0, 0, 10), 123456789, "e.cpp", 12,
       "E1001 00:00:00.000010 3456789 e.cpp:12] "},
      {fatalLog, At(2026, 2, 28, 12, 0, 0, 500000), 4194304, "f.cpp", 0,
       "F0228 12:00:00.500000 4194304 f.cpp:0] "},
      // Severities above FATAL are written as INFO; a negative line as 0.
      {7, At(2026, 3, 4, 5, 6, 7, 8), 42, "x.cpp", -3, "I0304 05:06:07.000008      42 x.cpp:0] "},
  };
  for (const headerCase& c : cases) {
    SCOPED_TRACE(c.want);
    buffer b;
    b.text = "left over";
    formatHeader(&b, c.sev, c.t, c.pid, c.file, c.line);
    EXPECT_EQ(b.text, c.want);
  }
}

// Each thread keeps its last converted second; a clock before 1970 is converted like any other,
// also as a thread's first header (the last second of 1969 is time_t -1).
TEST(Header, TimesBefore1970) {
  struct headerCase {
    std::chrono::system_clock::time_point t;
    const char* want;
  };
  const headerCase cases[] = {
      {At(1969, 12, 31, 23, 59, 59, 250000), "I1231 23:59:59.250000       1 a.cpp:1] "},
      {At(1969, 7, 20, 20, 17, 40, 0), "I0720 20:17:40.000000       1 a.cpp:1] "},
      {At(1900, 2, 28, 0, 0, 1, 999999), "I0228 00:00:01.999999       1 a.cpp:1] "},
  };
  for (const headerCase& c : cases) {
    std::string got;
    std::thread([&] {
      buffer b;
      formatHeader(&b, infoLog, c.t, 1, "a.cpp", 1);
      got = b.text;
    }).join();
    EXPECT_EQ(got, c.want);
  }
}

class LoggerTest : public testing::LogDirTest {};

TEST_F(LoggerTest, LineCarriesCallerFileAndLine) {
  ::testing::internal::CaptureStderr();
  int line = __LINE__ + 1;
  Infof("ledger %d of %s", 93, "alpha");
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string want = "I1213 18:29:31.004512    4242 kronel_test.cpp:" + std::to_string(line) +
                     "] ledger 93 of alpha\n";
  EXPECT_EQ(err, want);
  EXPECT_THAT(Logged("INFO"), HasSubstr(want));
}

TEST_F(LoggerTest, MessageForms) {
  struct formCase {
    std::function<void()> log;
    const char* want;
  };
  const formCase cases[] = {
      {[] { Info("id", 7, 8, "x"); }, "] id7 8x\n"},
      {[] { Info("ends\n"); }, "] ends\n"},
      {[] { Infoln("id", 7, "x"); }, "] id 7 x\n"},
      {[] { Infoln("ends\n"); }, "] ends\n\n"},
      {[] { Infof("%05d|%-3s|%q", 42, "a", "b"); }, "] 00042|a  |\"b\"\n"},
      {[] { Infof("done\n"); }, "] done\n"},
      {[] { Warningln(common::Error("boom")); }, "] boom\n"},
      {[] { Errorf("%v", std::chrono::seconds(10)); }, "] 10s\n"},
  };
  for (const formCase& c : cases) {
    SCOPED_TRACE(c.want);
    ::testing::internal::CaptureStderr();
    c.log();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_GT(err.size(), 30u);
    EXPECT_EQ(err.substr(err.find("] ")), c.want);
  }
}

// Emits one line of the given severity through the public forms.
void logAt(severity s, const char* msg) {
  switch (s) {
    case debugLog:
      V(0).Debugln(msg);
      break;
    case infoLog:
      Infoln(msg);
      break;
    case warningLog:
      Warningln(msg);
      break;
    default:
      Errorln(msg);
      break;
  }
}

TEST_F(LoggerTest, RoutesBySeverityAndThresholds) {
  struct routeCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> flags;
    severity sev;
    bool wantStderr;
    const char* wantFiles;  // severities whose files received the line, highest first
  };
  const routeCase cases[] = {
      {"info by default", {}, infoLog, true, "INFO DEBUG"},
      {"debug by default", {}, debugLog, false, ""},
      {"warning by default", {}, warningLog, true, "WARNING INFO DEBUG"},
      {"error by default", {}, errorLog, true, "ERROR WARNING INFO DEBUG"},
      {"file threshold debug", {{"log_file_threshold", "DEBUG"}}, debugLog, false, "DEBUG"},
      {"stderr threshold error",
       {{"log_stderr_threshold", "error"}},
       warningLog,
       false,
       "WARNING INFO DEBUG"},
      {"stderr threshold error, error line",
       {{"log_stderr_threshold", "error"}},
       errorLog,
       true,
       "ERROR WARNING INFO DEBUG"},
      {"file threshold numeric", {{"log_file_threshold", "3"}}, warningLog, true, ""},
      {"to stderr only",
       {{"to_stderr", "true"}, {"log_to_file", "true"}, {"log_file_threshold", "0"}},
       errorLog,
       true,
       ""},
      {"also to file", {{"log_to_file", "true"}}, debugLog, false, "DEBUG"},
      {"also to stderr",
       {{"log_to_stderr", "true"}, {"log_stderr_threshold", "FATAL"}},
       debugLog,
       true,
       ""},
      {"stderr threshold above fatal",
       {{"log_stderr_threshold", "9"}},
       errorLog,
       false,
       "ERROR WARNING INFO DEBUG"},
  };
  for (const routeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const auto& [name, value] : c.flags) ASSERT_TRUE(SetFlag(name, value)) << name;
    ::testing::internal::CaptureStderr();
    logAt(c.sev, "routed line");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("routed line") != std::string::npos, c.wantStderr) << err;
    std::string received;
    for (int s = fatalLog; s >= debugLog; s--) {
      std::string tag(severityName[s]);
      if (Logged(tag).find("routed line") == std::string::npos) continue;
      if (!received.empty()) received += ' ';
      received += tag;
    }
    EXPECT_EQ(received, c.wantFiles);
    // Files exist only where lines went.
    EXPECT_EQ(Linked(), c.wantFiles);
  }
}

TEST_F(LoggerTest, CreatesMissingFilesDownwardOnly) {
  ::testing::internal::CaptureStderr();
  Warningln("first");
  EXPECT_EQ(Linked(), "WARNING INFO DEBUG");
  now_ += std::chrono::seconds(5);  // a second creation would show a later name
  Errorln("second");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Linked(), "ERROR WARNING INFO DEBUG");
  for (const char* tag : {"ERROR", "WARNING", "INFO", "DEBUG"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(FilesOf(tag).size(), 1u);
    EXPECT_THAT(Logged(tag), HasSubstr("] second\n"));
  }
  EXPECT_THAT(Logged("ERROR"), Not(HasSubstr("first")));
  EXPECT_THAT(FilesOf("ERROR")[0], HasSubstr("-182936."));
  EXPECT_THAT(FilesOf("WARNING")[0], HasSubstr("-182931."));
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  ASSERT_TRUE(SetFlag("log_stderr_threshold", "FATAL"));
  ASSERT_TRUE(SetFlag("log_level", "0"));
  ASSERT_TRUE(SetFlag("log_vmodule", "kronel_test=1"));
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++) {
        if (auto v = V(1)) v.Infof("thread %d line %d %s", t, i, std::string(40, 'x'));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream logged(Logged("INFO"));
  std::string line;
  for (int i = 0; i < 4; i++) std::getline(logged, line);  // the opening lines
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(logged, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.substr(line.find("] ") + 2).c_str(), "thread %d line %d", &t, &i), 2)
        << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;  // each thread's lines arrive whole and in order
    EXPECT_THAT(line, ::testing::EndsWith(std::string(40, 'x')));
    count++;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LoggerTest, CountsLinesAndBytesPerSeverity) {
  int64_t lines = Stats.Warning.Lines();
  int64_t bytes = Stats.Warning.Bytes();
  ::testing::internal::CaptureStderr();
  Warningf("counted");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Stats.Warning.Lines(), lines + 1);
  EXPECT_EQ(Stats.Warning.Bytes(), bytes + static_cast<int64_t>(err.size()));
}

TEST_F(LoggerTest, VGatesOnGlobalLevel) {
  ASSERT_TRUE(SetFlag("log_level", "1"));
  EXPECT_TRUE(V(1));
  EXPECT_FALSE(V(2));
  EXPECT_TRUE(V(0));
  EXPECT_TRUE(V(-5));
  ASSERT_TRUE(SetFlag("log_level", "-2"));
  EXPECT_FALSE(V(0));
  EXPECT_TRUE(V(-2));
}

// Each V call below is its own call site; the patterns are matched against this file's base name
// without extension, kronel_test.
TEST_F(LoggerTest, VGatesOnPatternsOfTheCallSite) {
  struct vCase {
    const char* level;
    const char* vmodule;
    bool want1, want2, want3;
  };
  const vCase cases[] = {
      {"0", "kronel_test=2", true, true, false},
      {"0", "kronel_tes=2", false, false, false},  // a literal matches the whole name only
      {"0", "kronel_*=1", true, false, false},
      {"0", "kr?nel_test=3", true, true, true},
      {"0", "kronel_*=1,kronel_test=3", true, false, false},  // first match wins
      {"2", "kronel_test=1", true, true, false},              // global level still applies
      {"0", "other=3,[jk]ronel_test=2", true, true, false},
  };
  for (const vCase& c : cases) {
    SCOPED_TRACE(c.vmodule);
    ASSERT_TRUE(SetFlag("log_level", c.level));
    ASSERT_TRUE(SetFlag("log_vmodule", c.vmodule));
    // Twice, so that the second answer comes from the call-site cache.
    for (int round = 0; round < 2; round++) {
      EXPECT_EQ(static_cast<bool>(V(1)), c.want1);
      EXPECT_EQ(static_cast<bool>(V(2)), c.want2);
      EXPECT_EQ(static_cast<bool>(V(3)), c.want3);
    }
  }
}

TEST_F(LoggerTest, FalseGuardWritesNothing) {
  ::testing::internal::CaptureStderr();
  V(1).Infof("hidden %d", 1);
  V(1).Info("hidden");
  V(1).Infoln("hidden");
  if (auto v = V(0)) v.Infoln("shown");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, Not(HasSubstr("hidden")));
  EXPECT_THAT(err, HasSubstr("] shown\n"));
}

TEST_F(LoggerTest, RefusedOptionValuesKeepThePreviousOnes) {
  ASSERT_TRUE(SetFlag("log_vmodule", "node=2,sync*=1"));
  for (const char* bad : {"a=", "=1", "a=1=2", "a=x", "a=-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SetFlag("log_vmodule", bad));
    EXPECT_EQ(FlagString("log_vmodule"), "node=2,sync*=1");
  }
  ASSERT_TRUE(SetFlag("log_backtrace_at", "sync.cpp:93"));
  for (const char* bad : {"sync:93", "sync.cpp:0", "sync.cpp:x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SetFlag("log_backtrace_at", bad));
    EXPECT_EQ(FlagString("log_backtrace_at"), "sync.cpp:93");
  }
  // An empty location clears the setting and is still refused.
  EXPECT_FALSE(SetFlag("log_backtrace_at", ""));
  EXPECT_EQ(FlagString("log_backtrace_at"), ":0");
}

TEST_F(LoggerTest, SeverityAndLevelOptionValues) {
  struct optionCase {
    const char* flag;
    const char* value;
    const char* want;  // String() after Set, or the error text
    bool ok;
  };
  const optionCase cases[] = {
      {"log_stderr_threshold", "warning", "2", true},
      {"log_stderr_threshold", "Error", "3", true},
      {"log_file_threshold", "fatal", "4", true},
      {"log_file_threshold", "7", "7", true},
      {"log_file_threshold", "-1", "-1", true},
      {"log_file_threshold", "loud", "parsing \"loud\": invalid syntax", false},
      {"log_level", "3", "3", true},
      {"log_level", "-1", "-1", true},
      {"log_level", "high", "parsing \"high\": invalid syntax", false},
  };
  for (const optionCase& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + "=" + c.value);
    auto set = SetFlag(c.flag, c.value);
    ASSERT_EQ(set.has_value(), c.ok);
    EXPECT_EQ(c.ok ? FlagString(c.flag) : set.error().Message(), c.want);
  }
}

TEST_F(LoggerTest, BacktraceAtAddsTheCallingStack) {
  int line = __LINE__ + 4;
  ASSERT_TRUE(SetFlag("log_backtrace_at", "kronel_test.cpp:" + std::to_string(line)));
  ::testing::internal::CaptureStderr();
  Infoln("before");
  Infoln("traced");
  std::string err = ::testing::internal::GetCapturedStderr();
  size_t traced = err.find("] traced\n");
  ASSERT_NE(traced, std::string::npos);
  // The trace follows the traced line's message, inside the same line write.
  EXPECT_EQ(err.find("thread "), traced + 9);
  EXPECT_THAT(err.substr(traced), HasSubstr("[calling]:\n"));
  EXPECT_THAT(err.substr(0, traced), Not(HasSubstr("[calling]")));
}

TEST_F(LoggerTest, FatalExitsWith255AfterWritingTraces) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death-test child runs this body again in a new process; the fixture's directory is the
  // same there.
  EXPECT_EXIT(
      {
        Infoln("opens the files");  // so that the files exist when the fatal line comes
        Fatal("the end");
      },
      ::testing::ExitedWithCode(255),
      "F1213 18:29:31.004512    4242 kronel_test.cpp:[0-9]+\\] the end\nthread [0-9]+ .*"
      "\\[calling\\]:\n");
  for (const char* tag : {"FATAL", "INFO", "DEBUG"}) {
    SCOPED_TRACE(tag);
    std::string logged = Logged(tag);
    EXPECT_THAT(logged, HasSubstr("] the end\nthread "));
    EXPECT_THAT(logged, HasSubstr("[calling]:\n"));
  }
  EXPECT_THAT(Logged("INFO"), HasSubstr("] opens the files\n"));
}

TEST_F(LoggerTest, LinesAndFatalStillReachTheFilesWhenNoThreadCanStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Out of threads (a likely reason to be fatal), neither the first file (which would start the
  // flush task) nor Fatal (which flushes on a task of its own) may throw out of the logger: the
  // lines reach their files and Fatal ends the process with its own status. Root is not held to
  // the thread limit, so the child gives up root first.
  EXPECT_EXIT(
      {
        std::filesystem::permissions(dir_, std::filesystem::perms::all);
        if (::geteuid() == 0 && ::setuid(65534) != 0) std::exit(3);
        struct rlimit none;
        none.rlim_cur = none.rlim_max = 0;
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::exit(4);
        Infoln("opens the files");
        Fatal("out of threads");
      },
      ::testing::ExitedWithCode(255), "\\] out of threads\n");
  for (const char* tag : {"FATAL", "INFO", "DEBUG"}) {
    SCOPED_TRACE(tag);
    EXPECT_THAT(Logged(tag), HasSubstr("] out of threads\nthread "));
  }
  EXPECT_THAT(Logged("INFO"), HasSubstr("] opens the files\n"));
}

TEST(LoggerBeforeParse, WritesToStderrWithThePrefix) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death-test child runs this body in a fresh process whose command line is unparsed.
  EXPECT_EXIT(
      {
        Infoln("early");
        std::exit(3);
      },
      ::testing::ExitedWithCode(3),
      "^ERROR: logging before common::CommandLine\\(\\).Parse: I[0-9]{4} .*\\] early\n");
  EXPECT_EXIT(Fatal("early end"), ::testing::ExitedWithCode(255),
              "^ERROR: logging before common::CommandLine\\(\\).Parse: F.*\\] early end\nthread ");
}

}  // namespace
}  // namespace kronel
