#include "syncnode/sql/sql.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "chain/data/account.h"
#include "kronel/kronel.h"
#include "zb/db/db.h"

namespace syncnode::sql {
namespace {

namespace fs = std::filesystem;
namespace vl = zb::value;

std::string address(uint8_t seed) {
  chain::data::Account a;
  a.bytes.fill(seed);
  return a.String();
}

const std::string A = address(1), B = address(2), C = address(3);

class SqlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates are instants in the local zone; a zone away from UTC shows a wrong conversion.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    std::string tmpl = (fs::path(::testing::TempDir()) / "sql_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    core::ParamT params;
    params.DataDir = dir_ + "//./x/..";  // cleaned to dir_
    params.BlockDBName = "block";
    ASSERT_TRUE(svc_.Init(params));
  }
  void TearDown() override {
    svc_.Close();
    fs::remove_all(dir_);
  }

  int64_t count(const std::string& table) {
    auto rows = svc_.CountFromPaymentTable(table);
    if (!rows) return -1;
    EXPECT_EQ(rows->size(), 1u);
    return rows->at(0).at(0).AsInt();
  }

  // Reopens the closed file and runs one query.
  std::vector<Row> query(const std::string& text, std::vector<vl::Value> args = {}) {
    svc_.Close();
    auto db = zb::db::OpenFile(dir_ + "/block.zb");
    EXPECT_TRUE(db.has_value());
    if (!db) return {};
    zb::db::TCtx ctx;
    auto r = (*db)->Run(&ctx, text, std::move(args));
    EXPECT_FALSE(r.err.has_value()) << r.err->Message();
    std::vector<Row> rows;
    if (!r.err && !r.rs.empty()) rows = r.rs[0]->Rows(-1, 0).value_or(std::vector<Row>{});
    EXPECT_TRUE((*db)->Close());
    return rows;
  }

  std::string dir_;
  SqlService svc_;
};

std::vector<std::string> hashes(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at(3).AsString());
  return out;
}

TEST_F(SqlServiceTest, PaymentWritesOneRowInEachTableOnce) {
  ASSERT_TRUE(fs::exists(dir_ + "/block.zb"));
  // The transaction service writes a payment into the sender's and the receiver's tables.
  const int64_t date = 946684800;  // 2000-01-01 00:00:00 UTC
  for (int delivery = 0; delivery < 2; ++delivery) {
    int64_t errors = kronel::Stats.Error.Lines();
    auto a = svc_.InsertToPaymentTable(A, A, B, "Payment", "H1", "1000", date);
    auto b = svc_.InsertToPaymentTable(B, A, B, "Payment", "H1", "1000", date);
    EXPECT_EQ(a.has_value(), delivery == 0);
    EXPECT_EQ(b.has_value(), delivery == 0);
    EXPECT_EQ(kronel::Stats.Error.Lines() - errors, delivery == 0 ? 0 : 2);
  }
  EXPECT_EQ(count(A), 1);
  EXPECT_EQ(count(B), 1);
  for (const auto& who : {A, B}) {
    auto rows = svc_.SelectFromPaymentTable(who, -1, 0, true, "both");
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    const Row& r = rows->at(0);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].AsString(), A);
    EXPECT_EQ(r[1].AsString(), B);
    EXPECT_EQ(r[2].AsString(), "Payment");
    EXPECT_EQ(r[3].AsString(), "H1");
    EXPECT_EQ(r[4].AsString(), "1000");
    ASSERT_EQ(r[5].kind(), vl::Kind::Time);
    EXPECT_EQ(r[5].AsTime().sec, date);
    EXPECT_EQ(r[5].AsTime().nsec, 0);
    vl::Civil civil = vl::ToCivil(r[5].AsTime());
    EXPECT_EQ(civil.hour, 8);  // shown in the local zone, UTC+8
    EXPECT_EQ(civil.zone.offset, 8 * 3600);
  }
  // A payment to oneself: the second write of the same hash into the same table fails.
  EXPECT_TRUE(svc_.InsertToPaymentTable(C, C, C, "Payment", "H2", "5", date));
  EXPECT_FALSE(svc_.InsertToPaymentTable(C, C, C, "Payment", "H2", "5", date));
  EXPECT_EQ(count(C), 1);
}

TEST_F(SqlServiceTest, EachTableHasFiveIndicesOneUnique) {
  ASSERT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H1", "1", 0));
  ASSERT_TRUE(svc_.InsertToPaymentTable(B, A, B, "Payment", "H1", "1", 0));
  for (const auto& who : {A, B}) {
    auto rows = query("SELECT Name, IsUnique FROM __Index WHERE TableName == $1 ORDER BY Name;",
                      {vl::Value::String(who)});
    std::vector<std::string> names;
    int unique = 0;
    for (const auto& r : rows) {
      names.push_back(r.at(0).AsString());
      if (r.at(1).AsBool()) {
        ++unique;
        EXPECT_EQ(r.at(0).AsString(), who + "_hash");
      }
    }
    EXPECT_EQ(names, (std::vector<std::string>{who + "_date", who + "_from", who + "_hash",
                                               who + "_to", who + "_type"}));
    EXPECT_EQ(unique, 1);
  }
}

TEST_F(SqlServiceTest, Pages) {
  // A's table: A sends on days 1, 3 and 5; C pays A on days 2 and 4.
  for (int day = 1; day <= 5; ++day) {
    bool out = day % 2 == 1;
    ASSERT_TRUE(svc_.InsertToPaymentTable(A, out ? A : C, out ? B : A, "Payment",
                                          "H" + std::to_string(day), "1", day * 86400));
  }
  using H = std::vector<std::string>;
  struct Case {
    int64_t limit, offset;
    bool newestFirst;
    std::string direction;
    H want;
  } cases[] = {
      {-1, 0, true, "both", {"H5", "H4", "H3", "H2", "H1"}},
      {-1, 0, false, "both", {"H1", "H2", "H3", "H4", "H5"}},
      {0, 0, true, "both", {}},
      {2, 0, true, "both", {"H5", "H4"}},
      {2, 2, true, "both", {"H3", "H2"}},
      {2, 4, false, "both", {"H5"}},
      {2, 5, true, "both", {}},
      {-1, 99, true, "both", {}},
      {-1, 0, true, "out", {"H5", "H3", "H1"}},
      {-1, 0, false, "in", {"H2", "H4"}},
      {1, 1, true, "in", {"H2"}},
      {-1, 0, true, "anything", {"H5", "H4", "H3", "H2", "H1"}},
      {-1, 0, true, "IN", {"H5", "H4", "H3", "H2", "H1"}},
  };
  for (const auto& c : cases) {
    auto rows = svc_.SelectFromPaymentTable(A, c.limit, c.offset, c.newestFirst, c.direction);
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(hashes(*rows), c.want)
        << c.limit << " " << c.offset << " " << c.newestFirst << " " << c.direction;
  }
}

TEST_F(SqlServiceTest, RefusedAddressesAndMissingTables) {
  auto none = svc_.SelectFromPaymentTable(A, -1, 0, true, "both");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "table " + A + " does not exist");
  EXPECT_FALSE(svc_.CountFromPaymentTable(A));

  const std::string hostile[] = {
      "r\"; DROP TABLE x; --", "", " ", "\"", A + "\"", A + " ", A + ";", "'" + A + "'",
      A + "; DROP TABLE " + A,
  };
  for (const auto& h : hostile) {
    int64_t errors = kronel::Stats.Error.Lines();
    auto account = chain::data::NewAccountFromAddress(h);
    ASSERT_FALSE(account) << h;
    auto ins = svc_.InsertToPaymentTable(h, A, B, "Payment", "H", "1", 0);
    ASSERT_FALSE(ins) << h;
    EXPECT_EQ(ins.error().Message(), account.error().Message()) << h;
    auto sel = svc_.SelectFromPaymentTable(h, -1, 0, true, "in");
    ASSERT_FALSE(sel) << h;
    EXPECT_EQ(sel.error().Message(), account.error().Message()) << h;
    EXPECT_FALSE(svc_.CountFromPaymentTable(h)) << h;
    EXPECT_EQ(kronel::Stats.Error.Lines() - errors, 3) << h;
  }
  EXPECT_TRUE(query("SELECT Name FROM __Table;").empty());
}

// A select that comes while an insert's transaction is open waits for it instead of failing.
TEST_F(SqlServiceTest, SelectsAnswerWhileInsertsRun) {
  ASSERT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H0", "1", 0));
  constexpr int kRows = 100;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kRows; ++i) {
      EXPECT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H" + std::to_string(i), "1", i));
    }
    done = true;
  });
  size_t last = 0;
  while (!done) {
    auto rows = svc_.SelectFromPaymentTable(A, -1, 0, true, "out");
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_GE(rows->size(), last);
    last = rows->size();
  }
  writer.join();
  EXPECT_EQ(count(A), kRows + 1);
}

TEST_F(SqlServiceTest, CloseWithoutTokenDatabase) {
  ASSERT_TRUE(svc_.InsertToPaymentTable(A, A, B, "Payment", "H1", "1", 0));
  EXPECT_TRUE(svc_.Close());
  EXPECT_FALSE(svc_.SelectFromPaymentTable(A, -1, 0, true, "both"));
  // The rows are in the file.
  auto db = zb::db::OpenFile(dir_ + "/block.zb");
  ASSERT_TRUE(db);
  zb::db::TCtx ctx;
  auto r = (*db)->Run(&ctx, "SELECT hash FROM " + A + ";");
  ASSERT_FALSE(r.err);
  auto rows = r.rs.at(0)->Rows(-1, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).at(0).AsString(), "H1");
  EXPECT_TRUE((*db)->Close());
}

}  // namespace
}  // namespace syncnode::sql
