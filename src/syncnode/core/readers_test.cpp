/*
 * Checks the JSON member readers through tables and through their debug output. One sample object,
 * parsed and then extended with integer kinds, feeds the value tests: a table row names a member
 * and either the result or the exact error text. The log tests set the process-wide verbosity,
 * capture standard error around a group of reads and search the text, so the logger is reset
 * before and after them. The last tests put files, links and a locked directory on disk for the
 * existence check.
 */
#include "syncnode/core/readers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/json/json.h"
#include "kronel/kronel.h"

namespace syncnode::core {
namespace {

// Members of every kind, as the chain server's replies hold them after parsing: numbers are floats.
boost::json::object Sample() {
  // Near the top of the range floats lie 2048 apart: big is 2^64 - 2048, the largest float below
  // 2^64, and tooBig is 2^64 itself, the first value out of range.
  auto v = common::json::Parse(R"({
    "text": "abc", "empty": "", "nul": null, "yes": true, "no": false,
    "n": 3.9, "zero": 0, "index": 80000000, "neg": -1, "negFraction": -0.5,
    "big": 18446744073709549568, "tooBig": 18446744073709551616,
    "list": ["a", null, "b"], "nums": ["a", 1], "obj": {"k": 1},
    "native": "1000000",
    "full": {"value": "1.5", "currency": "CNY", "issuer": "X"},
    "emptyIssuer": {"value": "1.5", "currency": "CNY", "issuer": ""},
    "noIssuer": {"value": "1.5", "currency": "CNY"},
    "noCurrency": {"value": "1.5", "issuer": "X"},
    "noValue": {"currency": "CNY", "issuer": "X"},
    "numericValue": {"value": 1.5, "currency": "CNY"},
    "numericIssuer": {"value": "1.5", "currency": "CNY", "issuer": 7},
    "listCurrency": {"value": "1.5", "currency": ["CNY"]}
  })");
  EXPECT_TRUE(v) << v.error().Message();
  boost::json::object obj = v->as_object();
  // Objects built in code may hold integer kinds; they read alike.
  obj["uintKind"] = uint64_t{18446744073709551615u};
  obj["negIntKind"] = int64_t{-2};
  return obj;
}

// want: the value, or the exact error text when it begins with "type error" or "range error".
struct TextCase {
  std::string key;
  std::string want;
};

// A successful value that began with one of these words could not be expressed in a table; none of
// the samples does.
bool IsErrorText(const std::string& want) {
  return want.starts_with("type error") || want.starts_with("range error");
}

template <typename Reader>
void CheckTexts(Reader read, std::span<const TextCase> cases) {
  const boost::json::object obj = Sample();
  for (const auto& c : cases) {
    common::Result<std::string> got = read(obj, c.key);
    if (IsErrorText(c.want)) {
      // The streamed message is evaluated only when the assertion fails, which is when a value is
      // there to dereference. The failure leaves this helper, so later rows are not checked.
      ASSERT_FALSE(got) << c.key << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got) << c.key << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.key;
    }
  }
}

TEST(ToString, AbsentNullTextAndOtherKinds) {
  const TextCase cases[] = {
      {"missing", ""},
      {"nul", ""},
      {"text", "abc"},
      {"empty", ""},
      {"n", R"(type error: member "n" is number, not string)"},
      {"yes", R"(type error: member "yes" is bool, not string)"},
      {"list", R"(type error: member "list" is array, not string)"},
      {"obj", R"(type error: member "obj" is object, not string)"},
  };
  CheckTexts(ToString, cases);
}

// uintKind holds 2^64 - 1, which survives only because it is stored as an integer; as a float it
// would round up to 2^64 and fail like tooBig.
TEST(ToBigInt, WholePartOfANonNegativeNumberInDecimal) {
  const TextCase cases[] = {
      {"missing", "0"},
      {"nul", "0"},
      {"n", "3"},
      {"zero", "0"},
      {"index", "80000000"},
      {"negFraction", "0"},  // truncates to zero, which is in range
      {"big", "18446744073709549568"},
      {"uintKind", "18446744073709551615"},
      {"text", R"(type error: member "text" is string, not number)"},
      {"yes", R"(type error: member "yes" is bool, not number)"},
      {"neg", R"(range error: member "neg" holds -1, outside the unsigned 64-bit range)"},
      {"negIntKind",
       R"(range error: member "negIntKind" holds -2, outside the unsigned 64-bit range)"},
      {"tooBig",
       R"(range error: member "tooBig" holds 1.8446744073709552e+19, outside the unsigned 64-bit range)"},
  };
  CheckTexts(ToBigInt, cases);
}

// The issuer counts only beside a currency, so noCurrency gives 1.5 and X is lost. For a wrong
// kind inside the object the error names the path, such as numericValue.value.
TEST(ToAmountString, TextOrJoinedAmountObject) {
  const TextCase cases[] = {
      {"native", "1000000"},
      {"full", "1.5/CNY/X"},
      {"emptyIssuer", "1.5/CNY"},
      {"noIssuer", "1.5/CNY"},
      {"noCurrency", "1.5"},
      {"noValue", ""},
      {"missing", R"(type error: member "missing" is absent, not string or object)"},
      {"nul", R"(type error: member "nul" is absent, not string or object)"},
      {"n", R"(type error: member "n" is number, not string or object)"},
      {"list", R"(type error: member "list" is array, not string or object)"},
      {"numericValue", R"(type error: member "numericValue.value" is number, not string)"},
      {"numericIssuer", R"(type error: member "numericIssuer.issuer" is number, not string)"},
      {"listCurrency", R"(type error: member "listCurrency.currency" is array, not string)"},
  };
  CheckTexts(ToAmountString, cases);
}

TEST(ToBoolean, AbsentNullBooleanAndOtherKinds) {
  const boost::json::object obj = Sample();
  struct Case {
    std::string key;
    bool want;
    // Empty when the read must succeed; want is compared only in those rows. The row for zero
    // shows that a number is not taken as a boolean.
    std::string err;
  };
  const Case cases[] = {
      {"missing", false, ""},
      {"nul", false, ""},
      {"yes", true, ""},
      {"no", false, ""},
      {"text", false, R"(type error: member "text" is string, not bool)"},
      {"zero", false, R"(type error: member "zero" is number, not bool)"},
  };
  for (const auto& c : cases) {
    auto got = ToBoolean(obj, c.key);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.key;
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.key << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.key;
    }
  }
}

TEST(ToArray, AbsentIsEmptyAndTheListIsNotCopied) {
  const boost::json::object obj = Sample();
  for (const char* key : {"missing", "nul"}) {
    auto got = ToArray(obj, key);
    ASSERT_TRUE(got) << key;
    EXPECT_TRUE(got->empty()) << key;
  }
  auto list = ToArray(obj, "list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // Equal addresses prove that the span views the list inside obj; equal contents would also pass
  // for a copy.
  EXPECT_EQ(list->data(), obj.at("list").as_array().data());
  EXPECT_TRUE((*list)[1].is_null());

  auto wrong = ToArray(obj, "obj");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), R"(type error: member "obj" is object, not array)");
}

TEST(ToStringArray, NullElementsAreEmptyTextsAndAbsentIsAnError) {
  const boost::json::object obj = Sample();
  auto got = ToStringArray(obj, "list");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "", "b"}));

  // For nums the first element is accepted, and the whole read still fails on the second; no
  // partial list is returned.
  const std::pair<std::string, std::string> failures[] = {
      {"missing", R"(type error: member "missing" is absent, not array)"},
      {"nul", R"(type error: member "nul" is absent, not array)"},
      {"text", R"(type error: member "text" is string, not array)"},
      {"nums", R"(type error: member "nums[1]" is number, not string)"},
  };
  for (const auto& [key, want] : failures) {
    auto bad = ToStringArray(obj, key);
    ASSERT_FALSE(bad) << key;
    EXPECT_EQ(bad.error().Message(), want);
  }
}

TEST(ToObject, AnyKindOrNothing) {
  const boost::json::object obj = Sample();
  EXPECT_EQ(ToObject(obj, "missing"), nullptr);
  EXPECT_EQ(ToObject(obj, "nul"), nullptr);
  for (const char* key : {"n", "text", "obj", "list", "yes"}) {
    // Compares addresses, so the result must be the member itself. The keys cover five kinds, as
    // this reader makes no kind test.
    EXPECT_EQ(ToObject(obj, key), &obj.at(key)) << key;
  }
}

TEST(ArrayToMap, NamesEachValueOrRefusesAMismatch) {
  constexpr std::array<std::string_view, 6> kColumns = {"from_address", "to_address", "type",
                                                        "hash",         "amount",     "date"};
  // The values stand in column order; the expected text below has the members in alphabetical
  // order and the float 1.0 as 1.
  const std::vector<boost::json::value> row = {"rA", "rB", "Payment", "H", "1/CNY/X", 1.0};
  auto obj = ArrayToMap(row, kColumns);
  ASSERT_TRUE(obj);
  EXPECT_EQ(
      common::json::Marshal(*obj).value(),
      R"({"amount":"1/CNY/X","date":1,"from_address":"rA","hash":"H","to_address":"rB","type":"Payment"})");

  std::vector<boost::json::value> longer = row;
  longer.emplace_back("extra");
  using Values = std::span<const boost::json::value>;
  // Five values are one too few for the six columns and seven are one too many. Capturing anew in
  // each pass makes each mismatch produce its own error line.
  for (Values values : {Values(row).first(5), Values(longer)}) {
    ::testing::internal::CaptureStderr();
    auto none = ArrayToMap(values, kColumns);
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(none) << values.size();
    EXPECT_NE(logged.find("the length of the data and the columns are not matched\n"),
              std::string::npos)
        << logged;
  }
}

// The verbosity flag is process-wide; the fixture sets it and puts the logger back afterwards.
class ReadLog : public ::testing::Test {
 protected:
  void SetUp() override {
    kronel::TestOnlyReset();
    ASSERT_TRUE(common::CommandLine().Parse(std::span<const std::string>()));
    ASSERT_TRUE(common::CommandLine().Set("to_stderr", "true"));
  }
  void TearDown() override { kronel::TestOnlyReset(); }

  std::string Captured(int level, const std::function<void()>& reads) {
    EXPECT_TRUE(common::CommandLine().Set("log_level", std::to_string(level)));
    ::testing::internal::CaptureStderr();
    reads();
    return ::testing::internal::GetCapturedStderr();
  }

  const boost::json::object obj_ = Sample();
};

TEST_F(ReadLog, EveryReadIsLoggedAtLevelTwoEvenWhenItFails) {
  std::string logged = Captured(2, [&] {
    (void)ToString(obj_, "text");
    (void)ToBigInt(obj_, "text");
    (void)ToBigInt(obj_, "index");
    (void)ToBoolean(obj_, "missing");
    (void)ToArray(obj_, "list");
    (void)ToStringArray(obj_, "nul");
    (void)ToAmountString(obj_, "native");
    (void)ToAmountString(obj_, "full");
  });
  const char* lines[] = {
      "] to string text abc\n",
      "] to big.int text abc\n",
      "] to big.int index 8e+07\n",
      "] to bool missing <nil>\n",
      R"(] to array list ["a",null,"b"])"
      "\n",
      "] to string.array nul <nil>\n",
      "] to object native 1000000\n",  // then ToString logs it again
      "] to string native 1000000\n",
      R"(] to object full {"currency":"CNY","issuer":"X","value":"1.5"})"
      "\n",
  };
  // Each search starts past the previous hit, so the lines must appear in this order, not merely
  // somewhere. One character further is enough, because the wanted text begins at the hit.
  size_t at = 0;
  for (const char* line : lines) {
    size_t found = logged.find(line, at);
    ASSERT_NE(found, std::string::npos) << "no " << line << " in\n" << logged;
    at = found + 1;
  }
  // Only a text amount goes on to ToString; an object is read part by part without further lines.
  EXPECT_EQ(logged.find("to string full"), std::string::npos);
  EXPECT_EQ(logged[0], 'D');
}

// A secret is read without the debug line, whatever the level; its kind is still checked.
TEST_F(ReadLog, SecretsAreReadWithoutALine) {
  std::string logged = Captured(2, [&] {
    EXPECT_EQ(ToSecretString(obj_, "text").value_or(""), "abc");
    // The fallback x differs from the expected empty text, so a failed read could not pass as an
    // absent member.
    EXPECT_EQ(ToSecretString(obj_, "missing").value_or("x"), "");
    EXPECT_FALSE(ToSecretString(obj_, "index").has_value());
  });
  EXPECT_EQ(logged, "");
}

// A seed sent where an address or an amount belongs is no less a secret: its read's line shows
// the value withheld, whatever the reader; a value without one is shown as it is.
TEST_F(ReadLog, SeedsInOtherMembersAreWithheld) {
  const std::string seed = "sp5fghtJtpUoqTwvof1NpDXAzNwf5";
  const std::string account = "qqqqqqqqqqqqqqqqqqqqBZbvri";
  // The seed appears alone, behind a prefix, in a list and inside an object, since the test for
  // secrets works on the whole rendered text. The account is the counter-example that must stay
  // readable.
  boost::json::object obj{
      {"from", seed},
      {"value", "1/USD/" + seed},
      {"memos", boost::json::array{"cafe", boost::json::string(seed)}},
      {"amount", boost::json::object{{"value", "1"}, {"currency", "USD"}, {"issuer", seed}}},
      {"to", account},
  };
  std::string logged = Captured(2, [&] {
    (void)ToString(obj, "from");
    (void)ToString(obj, "value");
    (void)ToArray(obj, "memos");
    (void)ToStringArray(obj, "memos");
    (void)ToAmountString(obj, "amount");
    (void)ToString(obj, "to");
  });
  // Checked over the whole output, so a seed leaking through any line fails, not just in the lines
  // looked for below.
  EXPECT_EQ(logged.find(seed), std::string::npos) << logged;
  for (std::string line : {"to string from", "to string value", "to array memos",
                           "to string.array memos", "to object amount"}) {
    line = "] " + line + " <secret withheld>\n";
    EXPECT_NE(logged.find(line), std::string::npos) << line << " not in\n" << logged;
  }
  EXPECT_NE(logged.find("] to string to " + account + "\n"), std::string::npos) << logged;
}

TEST_F(ReadLog, NothingIsLoggedBelowLevelTwo) {
  std::string logged = Captured(1, [&] {
    (void)ToString(obj_, "text");
    (void)ToAmountString(obj_, "full");
    (void)ToObject(obj_, "n");
  });
  EXPECT_EQ(logged, "");
}

class FileExistsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test processes running at the same time out of each other's
    // directory; the removal below clears what an earlier process with the same number left.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("readers_file_exists." + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
  }
  void TearDown() override {
    std::error_code ec;
    // Gives back the access that one test removes, without which remove_all could not list the
    // directory. In the other test locked does not exist, and ec absorbs that failure.
    std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

TEST_F(FileExistsTest, FalseOnlyWhenThePathIsNotThere) {
  // The target is never created, so a check that followed links would answer false for dangling.
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  struct Case {
    std::filesystem::path path;
    bool want;
  };
  // The path below a file fails with ENOTDIR, which the standard library reports as not_found. A
  // name of 300 characters passes the usual limit of 255, an error that is not reported as
  // absence.
  const Case cases[] = {
      {dir_ / "file", true},
      {dir_, true},
      {dir_ / "dangling", true},  // the link itself exists
      {dir_ / "nowhere", false},
      {dir_ / "file" / "below", false},      // under a file: not there either
      {dir_ / std::string(300, 'n'), true},  // a name too long: the question fails, not "absent"
  };
  for (const auto& c : cases) EXPECT_EQ(FileExists(c.path), c.want) << c.path;
}

TEST_F(FileExistsTest, TrueInADirectoryThatMayNotBeSearched) {
  // The super-user may search the directory regardless, would find nothing there and get false.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  std::filesystem::create_directories(dir_ / "locked");
  // Without search permission the look-up of whatever fails before its absence can be known, so
  // the answer is true though no such file exists.
  std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::none);
  EXPECT_TRUE(FileExists(dir_ / "locked" / "whatever"));
}

}  // namespace
}  // namespace syncnode::core
