// "ov_account" over a real payment table: pages, directions, the order, the record objects with
// their dates, and the errors of the parameters, the address and the table.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <limits>

#include "chain/data/account.h"
#include "common/format.h"
#include "common/json/json.h"
#include "kronel/kronel.h"
#include "svcmain/methods/methods.h"
#include "zb/builtin/functions.h"

namespace svcmain::methods {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string Address(uint8_t seed) {
  chain::data::Account a;
  a.bytes.fill(seed);
  return a.String();
}

const std::string A = Address(1), B = Address(2), C = Address(3);

constexpr int64_t kBase = 946684800;  // 2000-01-01 00:00:00 UTC
constexpr int kRecords = 35;

// Record i of A's table (1..kRecords) is dated i minutes after kBase; A sends the odd ones to B,
// C sends A the even ones.
struct Record {
  std::string from, to, hash, amount;
  int64_t date;
};

Record RecordNo(int i) {
  bool out = i % 2 == 1;
  return {out ? A : C, out ? B : A, common::Sprintf("H%02d", i), common::Sprintf("%d/TVZ", i),
          kBase + 60 * i};
}

// The object "ov_account" gives for record i while the local zone is Asia/Shanghai (+08:00).
json::object RecordObject(int i) {
  Record r = RecordNo(i);
  return {{"from_address", r.from}, {"to_address", r.to},
          {"type", "Payment"},      {"hash", r.hash},
          {"amount", r.amount},     {"date", common::Sprintf("2000-01-01T08:%02d:00+08:00", i)}};
}

// Record numbers from `first` to `last`, counting up or down.
std::vector<int> Numbered(int first, int last) {
  std::vector<int> out;
  for (int i = first;; i += first <= last ? 1 : -1) {
    out.push_back(i);
    if (i == last) break;
  }
  return out;
}

std::vector<int> Only(std::vector<int> numbers, bool odd) {
  std::erase_if(numbers, [&](int i) { return (i % 2 == 1) != odd; });
  return numbers;
}

// A JSON parameter list; "$A", "$B" stand for the addresses.
json::array Params(std::string text) {
  for (auto [name, address] : {std::pair{"$A", &A}, std::pair{"$B", &B}}) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
      text.replace(at, 2, *address);
    }
  }
  auto v = common::json::Parse(text);
  EXPECT_TRUE(v && v->is_array()) << text;
  return v && v->is_array() ? v->get_array() : json::array();
}

void PinZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// A payment table service in a directory of its own.
class PaymentTable {
 public:
  PaymentTable() {
    std::string tmpl = (fs::path(::testing::TempDir()) / "account_history_XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    syncnode::core::ParamT params;
    params.DataDir = dir_.string();
    params.BlockDBName = "block";
    EXPECT_TRUE(sql.Init(params));
  }
  ~PaymentTable() {
    (void)sql.Close();
    fs::remove_all(dir_);
  }
  void Insert(const Record& r) {
    EXPECT_TRUE(sql.InsertToPaymentTable(A, r.from, r.to, "Payment", r.hash, r.amount, r.date));
  }

  syncnode::sql::SqlService sql;

 private:
  fs::path dir_;
};

class AccountHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates are stored and shown in the local zone; one away from UTC shows a lost offset.
    PinZone("Asia/Shanghai");
    table_ = std::make_unique<PaymentTable>();
    // Inserted out of date order, so the order of a page comes from the dates.
    for (int i = kRecords; i >= 1; i -= 2) table_->Insert(RecordNo(i));
    for (int i = 2; i <= kRecords; i += 2) table_->Insert(RecordNo(i));
    ctx_.sql = &table_->sql;
  }

  std::unique_ptr<PaymentTable> table_;
  ServiceContext ctx_;
};

// The record numbers of a reply, each record checked whole.
std::vector<int> Numbers(const json::value& reply) {
  std::vector<int> out;
  if (!reply.is_array()) {
    ADD_FAILURE() << "not a list: " << common::json::Marshal(reply).value_or("");
    return out;
  }
  for (const json::value& v : reply.get_array()) {
    const json::object* obj = v.if_object();
    const json::value* hash = obj == nullptr ? nullptr : obj->if_contains("hash");
    if (hash == nullptr || !hash->is_string()) {
      ADD_FAILURE() << "not a record: " << common::json::Marshal(v).value_or("");
      continue;
    }
    int i = std::stoi(std::string(hash->get_string().subview(1)));
    EXPECT_EQ(*obj, RecordObject(i)) << common::json::Marshal(v).value_or("");
    out.push_back(i);
  }
  return out;
}

TEST_F(AccountHistoryTest, Pages) {
  ASSERT_EQ(Numbers(ctx_.service("ov_account", Params(R"(["$A"])")).value_or(nullptr)).size(),
            static_cast<size_t>(kRecords));
  struct Case {
    std::string params;
    std::vector<int> want;
  };
  const std::vector<int> newest = Numbered(kRecords, 1), oldest = Numbered(1, kRecords);
  const Case cases[] = {
      // No parameters at all: an empty list, not an error.
      {"[]", {}},
      // Only the address: every record, newest first.
      {R"(["$A"])", newest},
      {R"(["$A", null, null, null, null])", newest},
      // Index 2 of pages of 10: the 21st to 30th records.
      {R"(["$A", 2, 10])", Numbered(15, 6)},
      {R"(["$A", 2, 10, false])", Numbered(21, 30)},
      {R"(["$A", 2.9, 10.99])", Numbered(15, 6)},
      {R"(["$A", -0.9, 2])", Numbered(35, 34)},
      {R"(["$A", 3, 10])", Numbered(5, 1)},
      {R"(["$A", 4, 10])", {}},
      // Size 0 gives none; a negative size every record from the offset.
      {R"(["$A", 0, 0])", {}},
      {R"(["$A", 5, 0])", {}},
      {R"(["$A", 0, -1, false])", oldest},
      // A negative offset skips nothing.
      {R"(["$A", -1, 5])", Numbered(35, 31)},
      {R"(["$A", 1, -1])", newest},
      // The largest offset that fits in 64 bits is past every record.
      {R"(["$A", 3037000499, 3037000499])", {}},
      // "in" keeps what A received, "out" what it sent; any other text keeps both.
      {R"(["$A", 0, -1, true, "in"])", Only(newest, false)},
      {R"(["$A", 1, 5, true, "out"])", {25, 23, 21, 19, 17}},
      {R"(["$A", 0, 3, false, "out"])", {1, 3, 5}},
      {R"(["$A", 0, -1, false, "both"])", oldest},
      {R"(["$A", 0, -1, false, "IN"])", oldest},
      {R"(["$A", 0, -1, false, ""])", oldest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    int64_t errors = kronel::Stats.Error.Lines();
    auto got = ctx_.dispatch("ov_account", Params(c.params));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->id, 0u);
    EXPECT_EQ(Numbers(got->value), c.want);
    EXPECT_EQ(kronel::Stats.Error.Lines(), errors);
  }
}

TEST_F(AccountHistoryTest, Errors) {
  auto parseError = [](std::string_view address) {
    auto account = chain::data::NewAccountFromAddress(address);
    EXPECT_FALSE(account) << address;
    return account ? std::string("<parsed>") : account.error().Message();
  };
  struct Case {
    std::string params;
    std::string err;
    int64_t errorLines;  // logged by the call
  };
  const Case cases[] = {
      // Parameters of another JSON kind, all read before the address is looked at.
      {"[5]", "type error: parameter 1 is number, not string", 0},
      {R"(["$A", "2"])", "type error: parameter 2 is string, not number", 0},
      {R"(["$A", 0, true])", "type error: parameter 3 is bool, not number", 0},
      {R"(["$A", 0, 10, "yes"])", "type error: parameter 4 is string, not bool", 0},
      {R"(["$A", 0, 10, true, 1])", "type error: parameter 5 is number, not string", 0},
      {R"(["bad", "x"])", "type error: parameter 2 is string, not number", 0},
      // An index or size beyond 64 signed bits is refused before it is truncated.
      {R"(["$A", 1e19])", "page index 1e+19 is out of range", 0},
      {R"(["$A", 0, -1e19])", "page size -1e+19 is out of range", 0},
      {R"(["$A", 9223372036854775807])", "page index 9.223372036854776e+18 is out of range", 0},
      // An offset that does not fit is an error, never a wrapped one.
      {R"(["$A", 3037000500, 3037000500])",
       "page index 3037000500 times page size 3037000500 is out of range", 0},
      {R"(["$A", -4294967296, 4294967296])",
       "page index -4294967296 times page size 4294967296 is out of range", 0},
      // An address that does not parse is logged once here and never reaches the table (whose
      // own check would log a second line).
      {R"(["bad"])", parseError("bad"), 1},
      {R"(["bad", 3037000500, 3037000500])", parseError("bad"), 1},
      {R"(["r\"; DROP TABLE x; --"])", parseError("r\"; DROP TABLE x; --"), 1},
      {R"(["$A "])", parseError(A + " "), 1},
      {R"(["$A;"])", parseError(A + ";"), 1},
      // The table's own errors come back with its one line and no other.
      {R"(["$B"])", common::Sprintf("table %s does not exist", B), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    int64_t errors = kronel::Stats.Error.Lines();
    auto got = ctx_.dispatch("ov_account", Params(c.params));
    ASSERT_FALSE(got) << common::json::Marshal(got->value).value_or("");
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_EQ(kronel::Stats.Error.Lines() - errors, c.errorLines);
  }

  // Sizes that are no numbers at all.
  for (double size :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    json::array params{json::string(A), 0, size};
    auto got = ctx_.dispatch("ov_account", params);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("page size ")) << got.error().Message();
    EXPECT_TRUE(got.error().Message().ends_with(" is out of range")) << got.error().Message();
  }

  // Without a payment table service the address is still parsed first.
  ServiceContext none;
  EXPECT_EQ(none.service("ov_account", Params(R"(["bad"])")).error().Message(), parseError("bad"));
  EXPECT_EQ(none.service("ov_account", Params(R"(["$A"])")).error().Message(),
            "payment table service: not available");
  EXPECT_EQ(none.service("ov_account", Params("[]")).value_or(nullptr), json::array());
}

TEST(AccountHistoryDates, ShownInTheLocalZone) {
  struct Case {
    const char* zone;
    std::string want;
  };
  const Case cases[] = {
      {"UTC", "2000-01-01T00:01:00Z"},
      {"Asia/Shanghai", "2000-01-01T08:01:00+08:00"},
      {"Asia/Kolkata", "2000-01-01T05:31:00+05:30"},
      {"America/New_York", "1999-12-31T19:01:00-05:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    PinZone(c.zone);
    PaymentTable table;
    table.Insert(RecordNo(1));
    ServiceContext ctx;
    ctx.sql = &table.sql;
    auto got = ctx.service("ov_account", Params(R"(["$A"])"));
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->as_array().size(), 1u);
    EXPECT_EQ(got->as_array()[0].as_object().at("date"), json::value(c.want));
  }
}

TEST(AccountHistoryDates, RecordDate) {
  namespace vl = zb::value;
  auto zone = [](const char* name) {
    auto z = zb::builtin::loadZone(name);
    EXPECT_TRUE(z) << name;
    return z ? *z : vl::UTC();
  };
  struct Case {
    int64_t sec;
    int32_t nsec;
    vl::ZoneRef zone;
    std::string want;
  };
  const Case cases[] = {
      // A zero offset is "Z", whatever the zone is called.
      {kBase, 0, vl::UTC(), "2000-01-01T00:00:00Z"},
      {kBase, 0, nullptr, "2000-01-01T00:00:00Z"},
      {kBase - 1, 999999999, vl::FixedZone("GMT", 0), "1999-12-31T23:59:59.999999999Z"},
      // Other offsets as +hh:mm or -hh:mm, daylight saving time included.
      {kBase, 0, vl::FixedZone("", 8 * 3600), "2000-01-01T08:00:00+08:00"},
      {kBase, 0, vl::FixedZone("", -(2 * 3600 + 30 * 60)), "1999-12-31T21:30:00-02:30"},
      {kBase, 0, zone("America/New_York"), "1999-12-31T19:00:00-05:00"},
      {kBase + 182 * 86400, 0, zone("America/New_York"), "2000-06-30T20:00:00-04:00"},
      // A fraction only when there is one, without trailing zeros.
      {kBase, 500000000, vl::UTC(), "2000-01-01T00:00:00.5Z"},
      {kBase, 120000000, vl::FixedZone("", -3600), "1999-12-31T23:00:00.12-01:00"},
      {kBase, 1, vl::FixedZone("", 3600), "2000-01-01T01:00:00.000000001+01:00"},
  };
  for (const Case& c : cases) {
    vl::Time t;
    t.sec = c.sec;
    t.nsec = c.nsec;
    t.zone = c.zone;
    EXPECT_EQ(RecordDate(t), c.want);
  }
}

}  // namespace
}  // namespace svcmain::methods
