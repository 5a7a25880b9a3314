#pragma once
// What the agreement tests share: a database under test that answers each statement as text, and
// the helpers that draw random values and print a statement's arguments.

#include <gtest/gtest.h>

#include <cstdlib>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/format.h"
#include "zb/db/db.h"

namespace zb::db::agreement {

template <typename T>
T pick(std::mt19937_64& rng, const std::vector<T>& from) {
  return from[rng() % from.size()];
}

// One database under test. Its answer to a statement is the rows of its record sets, each value
// with its type, or "error: " and the error.
class subject {
 public:
  subject(std::unique_ptr<DB> db, std::string label) : label(std::move(label)), db_(std::move(db)) {}

  std::string run(const std::string& sql, std::vector<Value> args = {}) {
    // A transaction belongs to the context that began it: one for the database's whole life.
    RunResult r = db_->Run(&ctx_, sql, std::move(args));
    if (r.err) return "error: " + r.err->Message();
    std::string out;
    for (const auto& rs : r.rs) {
      auto rows = rs->Rows(-1, 0);
      if (!rows) return "error: " + rows.error().Message();
      for (const auto& row : *rows) {
        for (const Value& v : row) out += common::Sprintf("%T:%v ", v, v);
        out += "\n";
      }
    }
    return out;
  }

  void close() { (void)db_->Close(); }

  // Closes a file database and opens it again: its indices, the expression ones read back from
  // the index catalogue, must answer as before.
  bool reopen() {
    if (path.empty()) return true;
    close();
    file::Options o;
    auto f = OpenFile(path, std::move(o));
    EXPECT_TRUE(f) << f.error().Message();
    if (!f) return false;
    db_ = std::move(*f);
    return true;
  }

  const std::string label;
  std::string path;  // of a file database

 private:
  std::unique_ptr<DB> db_;
  TCtx ctx_;
};

inline std::string describe(const std::vector<Value>& args) {
  std::string out;
  for (const Value& v : args) out += common::Sprintf(" $%d=%T(%v)", &v - args.data() + 1, v, v);
  return out;
}

// The four databases of a round, in this order: memory, memory with the extra indices, file, file
// with them; ddl(indexed) makes their tables. None when one fails to open or to take its tables
// (reported as a test failure). The subjects stay where the vector's buffer put them: a
// transaction context is known by its address.
inline std::optional<std::vector<subject>> openFour(const std::string& dir, uint64_t seed,
                                                    const char* indexedLabel,
                                                    const std::function<std::string(bool)>& ddl) {
  std::vector<subject> dbs;
  dbs.reserve(4);
  for (bool file : {false, true}) {
    for (bool indexed : {false, true}) {
      const std::string path = common::Sprintf("%s/%d-%d.zb", dir, seed, int(indexed));
      common::Result<std::unique_ptr<DB>> db = std::unexpected(common::Error("not opened"));
      if (file) {
        file::Options o;
        o.CanCreate = true;
        db = OpenFile(path, std::move(o));
      } else {
        db = OpenMem();
      }
      EXPECT_TRUE(db) << db.error().Message();
      if (!db) return std::nullopt;
      dbs.emplace_back(std::move(*db), common::Sprintf("%s%s", file ? "file" : "memory",
                                                       indexed ? indexedLabel : ""));
      if (file) dbs.back().path = path;
      const std::string text = ddl(indexed);
      std::string made = dbs.back().run(text);
      EXPECT_EQ(made, "") << dbs.back().label << ": " << text;
      if (!made.empty()) return std::nullopt;
    }
  }
  return dbs;
}

// Runs a statement on every database and compares each answer with the first's (the plain memory
// scan). Two errors agree whatever their texts: which operand or index an error names depends on
// the order the plan meets them in. tolerated(got) admits a known difference. A disagreement is
// a test failure naming `what` and the seed to replay, and answers false.
inline bool agreeAll(std::vector<subject>& dbs, const std::string& sql,
                     const std::vector<Value>& args, uint64_t seed, const std::string& what,
                     const std::function<bool(const std::string&)>& tolerated = nullptr) {
  std::string want = dbs[0].run(sql, args);
  for (size_t i = 1; i < dbs.size(); ++i) {
    std::string got = dbs[i].run(sql, args);
    if (got == want || (got.starts_with("error: ") && want.starts_with("error: "))) continue;
    if (tolerated && tolerated(got)) continue;
    ADD_FAILURE() << what << ": " << dbs[i].label << " disagrees on\n  " << sql << describe(args)
                  << "\nplain memory scan:\n"
                  << want << dbs[i].label << ":\n"
                  << got << "(replay with ZB_SEED=" << seed << ")";
    return false;
  }
  return true;
}

// Runs round(seed) for seeds 1 to defaultRounds, or as many as ZB_AGREE_ROUNDS says, or only the
// seed ZB_SEED names; stops after the first failing round unless ZB_AGREE_ALL is set.
inline void runRounds(uint64_t defaultRounds, const std::function<bool(uint64_t)>& round) {
  uint64_t rounds = defaultRounds;
  if (const char* n = std::getenv("ZB_AGREE_ROUNDS")) rounds = std::strtoull(n, nullptr, 10);
  std::vector<uint64_t> seeds;
  if (const char* s = std::getenv("ZB_SEED")) {
    seeds.push_back(std::strtoull(s, nullptr, 10));
  } else {
    for (uint64_t i = 0; i < rounds; ++i) seeds.push_back(i + 1);
  }
  for (uint64_t seed : seeds) {
    if (!round(seed) && !std::getenv("ZB_AGREE_ALL")) break;
  }
}

}  // namespace zb::db::agreement
