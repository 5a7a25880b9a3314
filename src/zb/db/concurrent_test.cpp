// Read-only statements from many threads at once on one database file whose data does not change:
// full scans, aggregates, lookups through unique, plain and blob indices (whose key order loads
// stored cells), ranges with blob cells loaded, and ORDER BY through a temporary table. Every
// result is checked against the rows the test stored. Built with ThreadSanitizer, the same test
// shows whether the readers share any state unguarded.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <thread>

#include "zb/db/db.h"

namespace zb::db {
namespace {

namespace fs = std::filesystem;
using Row = std::vector<Value>;

constexpr int kRows = 600;
constexpr int kThreads = 8;
constexpr int kRounds = 24;

// The stored rows: a is the row number; b a unique key in another order; c one of 13 groups; d a
// blob that is a stored cell (over 256 bytes) for every fourth row and short otherwise.
std::string keyOf(int i) {
  return common::Sprintf("k%04d", (i * 7919) % kRows);
}
int64_t groupOf(int i) {
  return i % 13;
}
common::Bytes blobOf(int i) {
  size_t n = i % 4 == 0 ? size_t(300 + i) : size_t(1 + i % 50);
  common::Bytes b(n);
  for (size_t k = 0; k < n; ++k) b[k] = uint8_t(i * 31 + int(k) * 7);
  b[0] = uint8_t(i);  // short blobs of equal length still differ
  b[n - 1] = uint8_t(i >> 8);
  return b;
}

// One statement with its arguments and the rows it must give, in order.
struct Query {
  std::string src;
  std::vector<Value> args;
  std::vector<std::string> want;  // each row as "%v" values joined by " "
  bool sorted = false;            // compare after sorting (no ORDER BY in the statement)
};

std::string rowText(const Row& r) {
  std::string s;
  for (size_t i = 0; i < r.size(); ++i) {
    if (i > 0) s += " ";
    if (r[i].kind() == value::Kind::Blob) {
      s += "blob:" + common::HexEncode(r[i].AsBlob());
    } else {
      s += common::Sprintf("%v", r[i]);
    }
  }
  return s;
}

// The query of kind k with parameter p (0 <= p < kRows) and its expected rows.
Query queryFor(int k, int p) {
  switch (k % 7) {
    case 0:
      return {"SELECT count(*) FROM t", {}, {common::Sprintf("%d", kRows)}};
    case 1:
      return {"SELECT a, b, c FROM t WHERE a == $1",
              {Value::Int64(p)},
              {common::Sprintf("%d %s %d", p, keyOf(p), groupOf(p))}};
    case 2: {
      Query q{"SELECT a FROM t WHERE c == $1 ORDER BY a", {Value::Int64(groupOf(p))}, {}};
      for (int i = 0; i < kRows; ++i) {
        if (groupOf(i) == groupOf(p)) q.want.push_back(common::Sprintf("%d", i));
      }
      return q;
    }
    case 3: {
      // The five keys from b(p) on, through ORDER BY on the indexed column.
      Query q{"SELECT b FROM t WHERE b >= $1 ORDER BY b LIMIT 5", {Value::String(keyOf(p))}, {}};
      std::vector<std::string> keys;
      for (int i = 0; i < kRows; ++i) keys.push_back(keyOf(i));
      std::sort(keys.begin(), keys.end());
      auto from = std::lower_bound(keys.begin(), keys.end(), keyOf(p));
      for (auto it = from; it != keys.end() && q.want.size() < 5; ++it) q.want.push_back(*it);
      return q;
    }
    case 4: {
      Query q{"SELECT a, d FROM t WHERE a >= $1 && a < $2",
              {Value::Int64(p), Value::Int64(p + 9)},
              {},
              true};
      for (int i = p; i < std::min(p + 9, kRows); ++i) {
        q.want.push_back(common::Sprintf("%d blob:%s", i, common::HexEncode(blobOf(i))));
      }
      std::sort(q.want.begin(), q.want.end());
      return q;
    }
    case 5:
      return {
          "SELECT a FROM t WHERE d == $1", {Value::Blob(blobOf(p))}, {common::Sprintf("%d", p)}};
    default: {
      std::string maxKey;
      for (int i = 0; i < kRows; ++i) maxKey = std::max(maxKey, keyOf(i));
      return {"SELECT sum(a), max(b), min(c) FROM t",
              {},
              {common::Sprintf("%d %s 0", int64_t(kRows) * (kRows - 1) / 2, maxKey)}};
    }
  }
}

// "" when the query gives its rows, else what went wrong.
std::string check(DB& db, const Query& q) {
  auto r = db.Run(nullptr, q.src, q.args);
  if (r.err) return q.src + ": " + r.err->Message();
  if (r.rs.size() != 1) return q.src + ": " + common::Sprintf("%d record sets", r.rs.size());
  auto rows = r.rs[0]->Rows(-1, 0);
  if (!rows) return q.src + ": " + rows.error().Message();
  std::vector<std::string> got;
  for (const Row& row : *rows) got.push_back(rowText(row));
  if (q.sorted) std::sort(got.begin(), got.end());
  if (got == q.want) return "";
  std::string g, w;
  for (const auto& s : got) g += "[" + s.substr(0, 40) + "]";
  for (const auto& s : q.want) w += "[" + s.substr(0, 40) + "]";
  return q.src + ": got " + g + ", want " + w;
}

class ConcurrentReads : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zb_concurrent_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

TEST_F(ConcurrentReads, ManyReadersSeeTheSameRows) {
  file::Options o;
  o.CanCreate = true;
  auto db = OpenFile(dir_ + "/a.zb", std::move(o));
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  TCtx tc;
  auto r = (*db)->Run(&tc,
                      "BEGIN TRANSACTION; CREATE TABLE t (a int64, b string, c int64, d blob);"
                      "CREATE UNIQUE INDEX xa ON t (a); CREATE INDEX xb ON t (b);"
                      "CREATE INDEX xc ON t (c); CREATE INDEX xd ON t (d);");
  ASSERT_FALSE(r.err) << r.err->Message();
  for (int i = 0; i < kRows; ++i) {
    r = (*db)->Run(&tc, "INSERT INTO t VALUES ($1, $2, $3, $4)",
                   {Value::Int64(i), Value::String(keyOf(i)), Value::Int64(groupOf(i)),
                    Value::Blob(blobOf(i))});
    ASSERT_FALSE(r.err) << r.err->Message();
  }
  r = (*db)->Run(&tc, "COMMIT");
  ASSERT_FALSE(r.err) << r.err->Message();

  // Every query once from one thread first: a wrong expectation shows here, not as a race. The
  // lookups and ranges walk index cursors.
  for (int k = 0; k < 7; ++k) {
    Query q = queryFor(k, 5 + k);
    EXPECT_EQ(check(**db, q), "") << k;
    auto e = (*db)->Run(nullptr, "EXPLAIN " + q.src, q.args);
    ASSERT_FALSE(e.err) << e.err->Message();
    auto lines = e.rs.at(0)->Rows(-1, 0);
    ASSERT_TRUE(lines.has_value()) << lines.error().Message();
    std::string plan;
    for (const Row& l : *lines) plan += rowText(l) + "\n";
    EXPECT_EQ(plan.find("using index") != std::string::npos, k >= 1 && k <= 5) << plan;
  }

  std::vector<std::vector<std::string>> failures(kThreads);
  std::latch start(kThreads);
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < kThreads; ++t) {
      readers.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int j = 0; j < kRounds; ++j) {
          Query q = queryFor(t + j, (t * 131 + j * 37) % kRows);
          if (std::string err = check(**db, q); !err.empty()) failures[size_t(t)].push_back(err);
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& f : failures[size_t(t)]) ADD_FAILURE() << "reader " << t << ": " << f;
  }
  EXPECT_TRUE((*db)->Close().has_value());
}

}  // namespace
}  // namespace zb::db
