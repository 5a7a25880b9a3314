#include "zb/file/temp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <random>
#include <set>
#include <tuple>

#include "common/format.h"
#include "strata/testing.h"
#include "zb/file/file.h"

namespace zb::file {
namespace {

namespace fs = std::filesystem;
namespace vl = ::zb::value;
using common::Bytes;
using storage::errEOF;

// Sets an environment variable ($TMPDIR for the default maker, $TZ for the local zone) while it
// lives.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    const char* old = getenv(name_.c_str());
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Each test makes its temporary tables in a directory of its own.
class TempTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zb_temp_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl).string();
    maker_ = [this](std::string_view, std::string_view prefix) { return TempFile(dir_, prefix); };
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<storage::temp> make(bool asc) {
    auto t = newFileTemp(maker_, asc);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t ? *t : nullptr;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().string());
    return out;
  }

  // Every pair the table's cursor gives, in order.
  static std::vector<std::pair<Values, Values>> all(storage::temp& t) {
    std::vector<std::pair<Values, Values>> out;
    auto it = t.SeekFirst();
    if (!it) {
      EXPECT_TRUE(it.error().Is(errEOF())) << it.error().Message();
      return out;
    }
    for (;;) {
      auto kv = (*it)->Next();
      if (!kv) {
        EXPECT_TRUE(kv.error().Is(errEOF())) << kv.error().Message();
        return out;
      }
      out.push_back(std::move(*kv));
    }
  }

  std::string dir_;
  TempFileMaker maker_;
};

TEST_F(TempTest, RowsComeBackWithTheirTypes) {
  auto t = make(true);
  ASSERT_TRUE(t);
  // Key: int8, float32, untyped integer, blob; value: uint16, NULL, string.
  auto row = [](int8_t i, float f, int64_t u, std::string b) {
    return Values{Value::Signed(vl::Kind::Int8, i), Value::Float32(f), Value::IdealInt(u),
                  Value::Blob(Bytes(b.begin(), b.end()))};
  };
  ASSERT_TRUE(t->Set(row(3, 1.5f, 7, "c"),
                     {Value::Unsigned(vl::Kind::Uint16, 300), Value(), Value::String("three")}));
  ASSERT_TRUE(t->Set(row(-2, 0.25f, 8, "a"), {Value(), Value(), Value::String("minus two")}));
  ASSERT_TRUE(t->Set(row(3, 1.5f, 7, "c"),
                     {Value::Unsigned(vl::Kind::Uint16, 9), Value(), Value::String("replaced")}));

  auto got = all(*t);
  ASSERT_EQ(got.size(), 2u);
  const auto& [k0, v0] = got[0];
  ASSERT_EQ(k0.size(), 4u);
  EXPECT_EQ(k0[0].kind(), vl::Kind::Int8);
  EXPECT_EQ(k0[0].AsInt(), -2);
  EXPECT_EQ(k0[1].kind(), vl::Kind::Float32);
  EXPECT_EQ(k0[1].AsFloat(), 0.25);
  EXPECT_EQ(k0[2].kind(), vl::Kind::Int64);
  EXPECT_EQ(k0[2].AsInt(), 8);
  EXPECT_EQ(k0[3].kind(), vl::Kind::Blob);
  EXPECT_EQ(k0[3].AsBlob(), Bytes{'a'});
  EXPECT_TRUE(v0[0].IsNull());
  EXPECT_TRUE(v0[1].IsNull());
  EXPECT_EQ(v0[2].AsString(), "minus two");

  const auto& [k1, v1] = got[1];
  EXPECT_EQ(k1[0].AsInt(), 3);
  EXPECT_EQ(v1[0].kind(), vl::Kind::Uint16);
  EXPECT_EQ(v1[0].AsUint(), 9u);
  EXPECT_EQ(v1[2].AsString(), "replaced");

  // Get gives the stored value without restoring types.
  auto v = t->Get(row(3, 1.5f, 7, "c"));
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0].kind(), vl::Kind::Uint64);
  auto absent = t->Get(row(4, 1.5f, 7, "c"));
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());
  EXPECT_TRUE(t->Drop());
}

TEST_F(TempTest, LatestTypeOfAPositionWins) {
  auto t = make(true);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Set({Value::Int64(1)}, {Value::Signed(vl::Kind::Int8, 5)}));
  ASSERT_TRUE(t->Set({Value::Int64(2)}, {Value()}));
  ASSERT_TRUE(t->Set({Value::Int64(3)}, {Value::Float64(2.75)}));
  auto got = all(*t);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second[0].kind(), vl::Kind::Float64);
  EXPECT_EQ(got[0].second[0].AsFloat(), 5);
  EXPECT_TRUE(got[1].second[0].IsNull());
  EXPECT_EQ(got[2].second[0].AsFloat(), 2.75);
}

TEST_F(TempTest, DescendingTableReversesWholeKeys) {
  auto t = make(false);
  ASSERT_TRUE(t);
  const int64_t vals[] = {2, 1, 2, 3, 1};
  for (int64_t seq = 0; seq < 5; seq++) {
    ASSERT_TRUE(t->Set({Value::Int64(vals[seq]), Value::Int64(seq)}, {}));
  }
  std::vector<std::pair<int64_t, int64_t>> order;
  for (const auto& [k, v] : all(*t)) order.emplace_back(k[0].AsInt(), k[1].AsInt());
  const std::vector<std::pair<int64_t, int64_t>> want{{3, 3}, {2, 2}, {2, 0}, {1, 4}, {1, 1}};
  EXPECT_EQ(order, want);
}

// A large sort meets more distinct keys than the table keeps decoded for its comparisons; the
// keys past that are decoded at every comparison, and must order, replace and be found as the
// first ones are.
TEST_F(TempTest, KeysPastTheDecodedOnesOrderAsTheFirst) {
  constexpr int64_t kKeys = 5000;
  std::vector<int64_t> arrivals(kKeys);
  std::iota(arrivals.begin(), arrivals.end(), 0);
  std::shuffle(arrivals.begin(), arrivals.end(), std::mt19937_64(7));
  auto key = [](int64_t k) { return Values{Value::String(common::Sprintf("k%05d", k))}; };
  for (bool asc : {true, false}) {
    for (int64_t memory : {int64_t{0}, kTempMemory}) {
      SCOPED_TRACE(common::Sprintf("asc %t, memory %d", asc, memory));
      auto t = newFileTemp(maker_, asc, memory);
      ASSERT_TRUE(t) << t.error().Message();
      for (int64_t k : arrivals) ASSERT_TRUE((*t)->Set(key(k), {Value::Int64(k)}));
      // The last keys again, now with new values.
      for (size_t i = arrivals.size() - 100; i < arrivals.size(); i++) {
        const int64_t k = arrivals[i];
        ASSERT_TRUE((*t)->Set(key(k), {Value::Int64(-k)}));
      }
      const std::pair<int64_t, std::string> gets[] = {
          {arrivals.front(), std::to_string(arrivals.front())},
          {arrivals.back(), std::to_string(-arrivals.back())},
          {kKeys, "absent"},
      };
      for (const auto& [k, want] : gets) {
        auto v = (*t)->Get(key(k));
        ASSERT_TRUE(v) << v.error().Message();
        EXPECT_EQ(v->empty() ? "absent" : v->front().String(), want) << k;
      }
      int64_t walked = 0, misplaced = 0;
      for (const auto& [k, v] : all(**t)) {
        const int64_t want = asc ? walked : kKeys - 1 - walked;
        walked++;
        if (k[0].AsString() != key(want)[0].AsString() || std::abs(v[0].AsInt()) != want) {
          misplaced++;
        }
      }
      EXPECT_EQ(walked, kKeys);
      EXPECT_EQ(misplaced, 0);
      EXPECT_TRUE((*t)->Drop());
    }
  }
}

TEST_F(TempTest, LongBlobKeyLivesInPiecesAndComesBackWhole) {
  auto t = make(true);
  ASSERT_TRUE(t);
  Bytes big(100000);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 7 + 3);
  Bytes bigger = big;
  bigger.back() = uint8_t(big.back() + 1);  // differs only in the last byte
  ASSERT_TRUE(t->Set({Value::Blob(bigger)}, {Value::Int64(2)}));
  ASSERT_TRUE(t->Set({Value::Blob(big)}, {Value::Int64(1)}));
  ASSERT_TRUE(t->Set({Value::Blob(Bytes{0xff})}, {Value::Int64(3)}));

  auto names = files();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_GT(fs::file_size(names[0]), 2 * big.size());

  auto got = all(*t);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first[0].AsBlob(), big);
  EXPECT_EQ(got[0].second[0].AsInt(), 1);
  EXPECT_EQ(got[1].first[0].AsBlob(), bigger);
  EXPECT_EQ(got[2].first[0].AsBlob(), Bytes{0xff});
  auto v = t->Get({Value::Blob(bigger)});
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].AsInt(), 2);
}

// The same rows through a table whose bytes go to its file at once, one that moves them there
// midway, and one that keeps them in memory: the same order, values and lookups; the file holds
// bytes exactly when the table went past what it keeps in memory.
TEST_F(TempTest, RowsAgreeWhereverTheBytesLive) {
  struct Case {
    int64_t memory;
    bool fileGrows;
  };
  const Case cases[] = {{0, true}, {2048, true}, {kTempMemory, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory);
    auto made = newFileTemp(maker_, false, c.memory);
    ASSERT_TRUE(made) << made.error().Message();
    auto t = *made;
    // Keys (text, sequence) with repeats of the text; values an int8 and a blob of 0 to 299
    // bytes.
    std::vector<std::tuple<std::string, int64_t, int8_t, Bytes>> rows;
    for (int64_t seq = 0; seq < 200; seq++) {
      std::string text = "k" + std::to_string((seq * 37) % 50);
      Bytes blob(size_t(seq * 3 % 300), uint8_t(seq));
      rows.emplace_back(text, seq, int8_t(seq % 100 - 50), blob);
      ASSERT_TRUE(t->Set({Value::String(text), Value::Int64(seq)},
                         {Value::Signed(vl::Kind::Int8, seq % 100 - 50), Value::Blob(blob)}));
    }
    auto names = files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(fs::file_size(names[0]) > 0, c.fileGrows);

    // A descending table: largest (text, sequence) first.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) > std::tie(std::get<0>(b), std::get<1>(b));
    });
    auto got = all(*t);
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
      const auto& [text, seq, small, blob] = rows[i];
      ASSERT_EQ(got[i].first[0].AsString(), text) << i;
      ASSERT_EQ(got[i].first[1].AsInt(), seq) << i;
      ASSERT_EQ(got[i].second[0].kind(), vl::Kind::Int8) << i;
      ASSERT_EQ(got[i].second[0].AsInt(), small) << i;
      ASSERT_EQ(got[i].second[1].AsBlob(), blob) << i;
    }
    auto v = t->Get({Value::String("k37"), Value::Int64(1)});
    ASSERT_TRUE(v) << v.error().Message();
    ASSERT_EQ(v->size(), 2u);
    EXPECT_EQ((*v)[0].AsInt(), 1 % 100 - 50);
    auto absent = t->Get({Value::String("k37"), Value::Int64(2)});
    ASSERT_TRUE(absent);
    EXPECT_TRUE(absent->empty());
    ASSERT_TRUE(t->Drop());
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(TempTest, FileIsPrivateAndGoesWithDrop) {
  auto t = make(true);
  ASSERT_TRUE(t);
  auto it = t->SeekFirst();
  ASSERT_FALSE(it);
  EXPECT_TRUE(it.error().Is(errEOF()));

  auto names = files();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(fs::path(names[0]).filename().string().starts_with("zb-tmp-"));
  struct stat st;
  ASSERT_EQ(stat(names[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(t->Drop());
  EXPECT_FALSE(fs::exists(names[0]));
  EXPECT_TRUE(t->Drop());
  auto after = t->Set({Value::Int64(1)}, {});
  EXPECT_FALSE(after);
}

// A file that cannot be closed is not deleted: Drop gives the closing's failure.
TEST_F(TempTest, DropReportsAFailedClose) {
  struct badClose final : strata::testing::WrappedFile {
    using WrappedFile::WrappedFile;
    common::Status Close() override {
      (void)f_->Close();
      return common::Fail("injected close failure");
    }
  };
  TempFileMaker maker =
      [this](std::string_view,
             std::string_view prefix) -> common::Result<std::unique_ptr<strata::OSFile>> {
    return std::make_unique<badClose>(TRY(TempFile(dir_, prefix)));
  };
  for (int64_t memory : {int64_t{0}, kTempMemory}) {
    SCOPED_TRACE(memory);
    auto t = newFileTemp(maker, true, memory);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    ASSERT_TRUE((*t)->Set({Value::Int64(1)}, {Value::Int64(2)}));
    const auto names = files();
    ASSERT_EQ(names.size(), 1u);
    auto dropped = (*t)->Drop();
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().Message(), "injected close failure");
    EXPECT_TRUE(fs::exists(names[0]));
    fs::remove(names[0]);
  }
}

TEST_F(TempTest, GroupRowsKeepTypesThroughInfer) {
  auto t = make(true);
  ASSERT_TRUE(t);
  Values row{Value::Signed(vl::Kind::Int16, -7), Value::IdealFloat(0.5),
             Value::Blob(Bytes(300, 9))};
  std::vector<col> cols;
  ASSERT_TRUE(infer(row, cols));
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[1].typ, vl::qFloat64);
  EXPECT_EQ(row[1].kind(), vl::Kind::Float64);
  // A record keeps two leading places before the column slots, as a row record does.
  Values rec{Value::Int64(0), Value::Int64(0)};
  rec.insert(rec.end(), row.begin(), row.end());
  auto h = t->Create(rec);
  ASSERT_TRUE(h) << h.error().Message();

  for (size_t i = 0; i < cols.size(); i++) cols[i].index = int(i);
  auto read = t->Read(*h, &cols);
  ASSERT_TRUE(read) << read.error().Message();
  Values back0(read->begin() + 2, read->end());
  auto* back = &back0;
  EXPECT_EQ((*back)[0].kind(), vl::Kind::Int16);
  EXPECT_EQ((*back)[0].AsInt(), -7);
  EXPECT_EQ((*back)[1].kind(), vl::Kind::Float64);
  // The blob is a deferred cell of the table's own file; infer takes its type from the head.
  ASSERT_EQ((*back)[2].kind(), vl::Kind::Cell);
  std::vector<col> again;
  ASSERT_TRUE(infer(*back, again));
  EXPECT_EQ(again[2].typ, vl::qBlob);
  auto blob = vl::expand1((*back)[2]);
  ASSERT_TRUE(blob) << blob.error().Message();
  EXPECT_EQ(blob->AsBlob(), Bytes(300, 9));
}

// The default maker (TempFile) makes its file in $TMPDIR only once the table's bytes leave
// memory; a caller's maker, and a table that keeps nothing in memory, make it with the table.
TEST_F(TempTest, DefaultMakerMakesAFileOnlyForATableThatSpills) {
  ScopedEnv tmp("TMPDIR", dir_);
  struct Case {
    const char* name;
    bool callersMaker;
    int64_t memory;
    int rows;
    bool fileAtCreate;
    bool fileAfterRows;
  };
  const Case cases[] = {
      {"small sort", false, kTempMemory, 10, false, false},
      {"spilling sort", false, 4096, 300, false, true},
      {"nothing in memory", false, 0, 10, true, true},
      {"caller's maker", true, kTempMemory, 10, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = c.callersMaker ? newFileTemp(maker_, false, c.memory)
                               : newFileTemp(TempFile, false, c.memory);
    ASSERT_TRUE(made) << made.error().Message();
    auto t = *made;
    EXPECT_EQ(files().size(), c.fileAtCreate ? 1u : 0u);
    for (int i = 0; i < c.rows; i++) {
      ASSERT_TRUE(t->Set({Value::Int64(i)}, {Value::String(std::string(40, char('a' + i % 26)))}));
    }
    auto names = files();
    ASSERT_EQ(names.size(), c.fileAfterRows ? 1u : 0u);
    if (c.fileAfterRows) {
      EXPECT_TRUE(fs::path(names[0]).filename().string().starts_with("zb-tmp-")) << names[0];
      struct stat st;
      ASSERT_EQ(stat(names[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Descending: the last row first.
    auto got = all(*t);
    ASSERT_EQ(got.size(), size_t(c.rows));
    for (int i = 0; i < c.rows; i++) {
      ASSERT_EQ(got[size_t(i)].first[0].AsInt(), c.rows - 1 - i);
      ASSERT_EQ(got[size_t(i)].second[0].AsString(),
                std::string(40, char('a' + (c.rows - 1 - i) % 26)));
    }
    EXPECT_EQ(files().size(), names.size());
    ASSERT_TRUE(t->Drop());
    EXPECT_TRUE(files().empty());
  }
}

// With a $TMPDIR that cannot hold files, a table that stays in memory works and makes nothing; the
// write that needs the file fails with the open error, and the table can still be dropped. A table
// that keeps nothing in memory needs the file at once and fails to be made.
TEST_F(TempTest, MissingTempDirFailsOnlyWhatNeedsTheFile) {
  const std::string missing = dir_ + "/missing";
  ScopedEnv tmp("TMPDIR", missing);
  auto isOpenError = [&](const common::Error& err) {
    const std::string m = err.Message();
    return m.starts_with("open " + missing + "/zb-tmp-") &&
           m.ends_with(": No such file or directory");
  };

  auto small = newFileTemp(TempFile, true);
  ASSERT_TRUE(small) << small.error().Message();
  for (int i = 0; i < 10; i++) ASSERT_TRUE((*small)->Set({Value::Int64(i)}, {}));
  EXPECT_EQ(all(**small).size(), 10u);
  EXPECT_TRUE((*small)->Drop());

  auto big = newFileTemp(TempFile, true, 4096);
  ASSERT_TRUE(big) << big.error().Message();
  common::Status failed = common::Ok();
  for (int i = 0; i < 300 && failed; i++) {
    failed = (*big)->Set({Value::Int64(i)}, {Value::String(std::string(40, 'x'))});
  }
  ASSERT_FALSE(failed);
  EXPECT_TRUE(isOpenError(failed.error())) << failed.error().Message();
  EXPECT_TRUE((*big)->Drop());

  auto none = newFileTemp(TempFile, true, 0);
  ASSERT_FALSE(none);
  EXPECT_TRUE(isOpenError(none.error())) << none.error().Message();
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(files().empty());
}

// TakeValues gives the value lists of a walk with the cursor: rows in memory (kept decoded or,
// with a long blob, as stored bytes, some replaced), rows in the tree, a walk ended early; and
// afterwards the table refuses everything but Drop.
TEST_F(TempTest, TakenValuesAreTheCursorWalks) {
  using Rows = std::vector<std::pair<Values, Values>>;
  const vl::ZoneRef zone = vl::FixedZone("W", 3600);
  auto at = [&](int64_t sec) { return Value::TimeOf(vl::Time{sec, 7, zone, false, 0}); };
  Rows plain, longBlobs, manyRows;
  for (int64_t i = 0; i < 12; i++) {
    plain.push_back({{at(1000 - i % 5), Value::Int64(i)},
                     {Value::String("row " + std::to_string(i)), at(1000 - i % 5),
                      Value::Signed(vl::Kind::Int16, i)}});
    longBlobs.push_back({{Value::Int64(i % 4)}, {Value::Blob(Bytes(i % 3 == 0 ? 300 : 3, 1))}});
  }
  for (int64_t i = 0; i < 2000; i++) {
    manyRows.push_back({{Value::Int64(i * 7919 % 2000)},
                        {Value::String(std::string(30, 'x') + std::to_string(i))}});
  }
  struct Case {
    const char* name;
    const Rows* rows;
    bool asc;
    int stopAfter;  // -1: the whole walk
  };
  const Case cases[] = {
      {"plain", &plain, false, -1},           {"plain, stopped", &plain, true, 4},
      {"long blobs", &longBlobs, true, -1},   {"tree", &manyRows, false, -1},
      {"tree, stopped", &manyRows, true, 10},
  };
  // Rows with distinct keys.
  auto walkedRows = [](const Rows& rows) {
    std::set<std::string> keys;
    for (const auto& [k, v] : rows) keys.insert(k[0].String() + "/" + k.back().String());
    return keys.size();
  };
  auto lines = [](const Values& v) {
    std::string line;
    for (const Value& x : v) line += std::string(x.TypeName()) + ":" + x.String() + "|";
    return line;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto walked = make(c.asc);
    auto taken = make(c.asc);
    ASSERT_TRUE(walked && taken);
    for (const auto& [k, v] : *c.rows) {
      ASSERT_TRUE(walked->Set(k, v));
      ASSERT_TRUE(taken->SetRow(Values(k), Values(v)));
    }
    std::vector<std::string> want;
    auto it = walked->SeekFirst();
    ASSERT_TRUE(it) << it.error().Message();
    for (;;) {
      if (c.stopAfter >= 0 && int(want.size()) == c.stopAfter) break;
      auto kv = (*it)->Next();
      if (!kv) {
        if (!kv.error().Is(errEOF())) want.push_back("error: " + kv.error().Message());
        break;
      }
      want.push_back(lines(kv->second));
    }
    std::vector<std::string> got;
    auto s = taken->TakeValues([&](Values& v) -> common::Result<bool> {
      got.push_back(lines(v));
      return c.stopAfter < 0 || int(got.size()) < c.stopAfter;
    });
    if (!s) got.push_back("error: " + s.error().Message());
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), c.stopAfter >= 0 ? size_t(c.stopAfter) : walkedRows(*c.rows));
    if (c.rows != &manyRows) {
      EXPECT_FALSE(taken->SeekFirst());
      EXPECT_FALSE(taken->Set({Value::Int64(1)}, {}));
    }
    ASSERT_TRUE(walked->Drop());
    ASSERT_TRUE(taken->Drop());
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(TempTest, InferRefusesWhatIsNoColumnValue) {
  std::vector<col> cols;
  Values words{Value::Signed(vl::Kind::Int, 1)};
  auto s = infer(words, cols);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), vl::internalError(42).Message());

  Values rune{Value::IdealRune('x'), Value::IdealUint(5),
              Value::Complex(vl::Kind::IdealComplex, {1, 2})};
  std::vector<col> rc;
  ASSERT_TRUE(infer(rune, rc));
  EXPECT_EQ(rc[0].typ, vl::qInt32);
  EXPECT_EQ(rune[0].kind(), vl::Kind::Int32);
  EXPECT_EQ(rc[1].typ, vl::qUint64);
  EXPECT_EQ(rc[2].typ, vl::qComplex128);
}

// A table keeps a small sort's rows in memory and moves them to its tree when they grow past its
// memory or when a key arrives that a sorted list could order differently from the tree (another
// kind in a position, NaN). Either way every answer must be the one a table that used its tree
// from the start gives: each Set's and Get's outcome, and each step of cursors opened midway,
// which go on after the last key they returned when the table changes under them.
TEST_F(TempTest, RowsInMemoryAnswerAsTheTree) {
  const vl::ZoneRef east = vl::FixedZone("E", 3600);
  using KeyMaker = std::function<Values(std::mt19937_64&)>;
  auto timeAt = [&](std::mt19937_64& r) {
    vl::Time t;
    t.sec = int64_t(r() % 20);
    t.nsec = int32_t(r() % 2) * 500;
    if (r() % 2) t.zone = east;  // the same instant elsewhere collates equal
    return Value::TimeOf(t);
  };
  const std::pair<const char*, KeyMaker> families[] = {
      {"time and sequence",
       [&](std::mt19937_64& r) {
         return Values{timeAt(r), Value::Int64(int64_t(r() % 3))};
       }},
      {"NULLs among integers and texts",
       [](std::mt19937_64& r) {
         return Values{r() % 4 ? Value::Signed(vl::Kind::Int8, int64_t(r() % 9) - 4) : Value(),
                       r() % 5 ? Value::String(std::string(1, char('a' + r() % 4))) : Value(),
                       Value::IdealInt(int64_t(r() % 2))};
       }},
      {"a position of two kinds",
       [](std::mt19937_64& r) {
         return Values{r() % 12 ? Value::Int64(int64_t(r() % 30)) : Value::String("x"),
                       Value::Int64(int64_t(r() % 2))};
       }},
      {"NaN among floats",
       [](std::mt19937_64& r) {
         const double f[] = {1.5, -2, 0, -0.0, 1e300, std::nan("")};
         return Values{Value::Float64(r() % 20 ? f[r() % 5] : f[5]),
                       Value::Complex(vl::Kind::Complex128, {double(r() % 3), double(r() % 2)})};
       }},
      {"long blobs in pieces",
       [](std::mt19937_64& r) {
         return Values{Value::Blob(Bytes(300 + r() % 3 * 200, uint8_t('a' + r() % 6)))};
       }},
      {"bools, unsigned, durations and big numbers",
       [](std::mt19937_64& r) {
         return Values{Value::Bool(r() % 2), Value::Unsigned(vl::Kind::Uint32, r() % 5),
                       Value::Duration(int64_t(r() % 7) - 3),
                       Value::BigInt(mpz_class(long(r() % 9))),
                       Value::BigRat(mpq_class(long(r() % 5), 3))};
       }},
  };
  // A last value of every kind a row may hold, drawn from a generator of its own so that the
  // keys and operations stay those of the families above. A table keeps such a value decoded in
  // memory and makes its bytes only for Get and the move to the tree, and those bytes (Get hands
  // them back) must be the stored ones; the values the encoding refuses (a zone offset with
  // seconds, an overlong text) must fail the Set as they do in the tree.
  const vl::ZoneRef west = vl::FixedZone("W", -9000);
  const vl::ZoneRef odd = vl::FixedZone("S", 3601);
  auto extraOf = [&](std::mt19937_64& r) -> Value {
    vl::Time t;
    t.sec = int64_t(r() % 1000) - 500;
    t.nsec = int32_t(r() % 3) * 7;
    switch (r() % 16) {
      case 0:
        return Value();
      case 1:
        return Value::Float32(float(r() % 9) / 4);
      case 2:
        return Value::Complex(vl::Kind::Complex64, {double(r() % 3), -0.5});
      case 3:
        return Value::Unsigned(vl::Kind::Uint8, r() % 300);
      case 4:
        return Value::Bool(r() % 2);
      case 5:
        return Value::TimeOf(t);  // no zone: UTC
      case 6:
        t.zone = west;
        t.hasMono = r() % 2;
        t.mono = 5;
        return Value::TimeOf(t);
      case 7:
        t.zone = r() % 8 ? vl::UTC() : odd;  // a zone with seconds cannot be stored
        return Value::TimeOf(t);
      case 8:
        return Value::Blob(Bytes(r() % 2 ? 256 : 0, uint8_t(r())));
      case 9:
        return Value::BigInt(mpz_class(long(r() % 1000)) * mpz_class("123456789012345678901"));
      case 10:
        return Value::BigRat(mpq_class(long(r() % 7) - 3, 5));
      case 11:
        return Value::Duration(int64_t(r() % 5) - 2);
      case 12:
        return Value::String(std::string(r() % 40 ? r() % 300 : 65536, 'q'));
      case 13:
        return Value::Signed(vl::Kind::Int8, int64_t(r() % 256));
      case 14:
        return Value::Float64(r() % 2 ? -0.0 : 1e-300);
      default:
        return Value::Unsigned(vl::Kind::Uint64, ~uint64_t{0} - r() % 3);
    }
  };
  auto text = [](const Values& vs) {
    std::string out;
    for (const Value& v : vs) out += common::Sprintf("%T:%v ", v, v);
    return out;
  };
  for (const auto& [family, keyOf] : families) {
    for (bool asc : {true, false}) {
      for (int64_t memory : {kTempMemory, int64_t{700}}) {
        for (uint64_t seed = 1; seed <= 8; seed++) {
          SCOPED_TRACE(
              common::Sprintf("%s, asc %t, memory %d, seed %d", family, asc, memory, seed));
          auto tree = newFileTemp(maker_, asc, 0);
          auto mem = newFileTemp(maker_, asc, memory);
          ASSERT_TRUE(tree && mem);
          std::vector<std::string> log[2];
          std::unique_ptr<storage::btreeIterator> cursor[2];
          std::mt19937_64 rng(seed);
          std::mt19937_64 extraRng(seed * 7919);
          for (int step = 0; step < 160; step++) {
            const uint64_t op = rng() % 20;
            Values key = keyOf(rng);
            // A time key's value holds the time too, as the rows of ORDER BY date do. (A long
            // blob stays out of values: Get hands back its cell head, whose piece handles depend
            // on where the table put its pages.)
            Values value{Value::String(std::to_string(step)),
                         Value::Signed(vl::Kind::Int16, int64_t(rng() % 100))};
            if (key[0].kind() == vl::Kind::Time) value.push_back(key[0]);
            value.push_back(extraOf(extraRng));
            for (int i = 0; i < 2; i++) {
              storage::temp& t = i == 0 ? **tree : **mem;
              std::string line = std::to_string(step) + " ";
              if (op < 12) {
                auto s = t.Set(key, value);
                line += s ? "set" : "set: " + s.error().Message();
              } else if (op < 15) {
                auto v = t.Get(key);
                line += v ? "get " + text(*v) : "get: " + v.error().Message();
              } else if (op < 17) {
                auto it = t.SeekFirst();
                if (it) cursor[i] = std::move(*it);
                line += it ? "seek" : "seek: " + it.error().Message();
              } else if (cursor[i]) {
                auto kv = cursor[i]->Next();
                line += kv ? "next " + text(kv->first) + "| " + text(kv->second)
                           : "next: " + kv.error().Message();
              }
              log[i].push_back(std::move(line));
            }
            ASSERT_EQ(log[0].back(), log[1].back()) << [&] {
              std::string all;
              for (const auto& l : log[0]) all += l.substr(0, 60) + "\n";
              return all;
            }();
          }
          // The last values may give a position several kinds, so a walk can meet rows that
          // fail to come back; it goes on past them.
          auto walk = [&](storage::temp& t) {
            std::vector<std::string> out;
            auto it = t.SeekFirst();
            if (!it) return std::vector<std::string>{"seek: " + it.error().Message()};
            for (int n = 0; n < 1000; n++) {
              auto kv = (*it)->Next();
              if (kv) {
                out.push_back(text(kv->first) + text(kv->second));
                continue;
              }
              out.push_back("next: " + kv.error().Message());
              if (kv.error().Is(errEOF())) break;
            }
            return out;
          };
          EXPECT_EQ(walk(**tree), walk(**mem));
          cursor[0].reset();
          cursor[1].reset();
          EXPECT_TRUE((*tree)->Drop());
          EXPECT_TRUE((*mem)->Drop());
        }
      }
    }
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(TempTest, BackEndMakesTablesWithItsMaker) {
  Options o;
  o.CanCreate = true;
  int made = 0;
  o.TempFile = [&](std::string_view folder, std::string_view prefix) {
    made++;
    EXPECT_EQ(folder, "");
    return TempFile(dir_, prefix);
  };
  auto fb = openFileBackend(dir_ + "/a.zb", std::move(o));
  ASSERT_TRUE(fb) << fb.error().Message();
  auto t = (*fb)->CreateTemp(true);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(made, 1);
  ASSERT_TRUE((*t)->Set({Value::String("k")}, {Value::Bool(true)}));
  auto got = all(**t);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second[0].kind(), vl::Kind::Bool);
  ASSERT_TRUE((*t)->Drop());
  ASSERT_TRUE((*fb)->Close());
}

}  // namespace
}  // namespace zb::file
