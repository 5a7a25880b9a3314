#include "zb/file/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "common/buffer_pool.h"
#include "strata/mem_filer.h"

namespace zb::file {
namespace {

namespace vl = ::zb::value;
using common::Bytes;
using strata::Scalar;

// A record store over an allocator in memory.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filer_ = strata::NewMemFiler();
    strata::Options opts;
    auto a = strata::NewAllocator(filer_.get(), &opts);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    a_ = std::move(*a);
    a_->Compress = true;
    f_ = recordStore::New(a_.get());
  }

  strata::AllocStats verify() {
    auto bitmap = strata::NewMemFiler();
    strata::AllocStats st;
    auto s = a_->Verify(*bitmap, nullptr, &st);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return st;
  }

  std::vector<Scalar> raw(int64_t h) {
    common::Buffer buf;
    auto b = a_->Get(buf, h);
    EXPECT_TRUE(b.has_value());
    auto items = strata::DecodeScalars(*b);
    EXPECT_TRUE(items.has_value());
    return items.value_or(std::vector<Scalar>{});
  }

  int64_t put(std::span<const Scalar> items) {
    auto enc = strata::EncodeScalars(items);
    EXPECT_TRUE(enc.has_value());
    auto h = a_->Alloc(*enc);
    EXPECT_TRUE(h.has_value());
    return h.value_or(0);
  }

  std::unique_ptr<strata::MemFiler> filer_;
  std::unique_ptr<strata::Allocator> a_;
  std::shared_ptr<recordStore> f_;
};

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

col blobCol(int index, int typ) {
  col c;
  c.index = index;
  c.name = "c" + std::to_string(index);
  c.typ = typ;
  return c;
}

TEST_F(RecordsTest, BlobSplitsIntoPiecesFromTheEnd) {
  struct Case {
    size_t n;
    size_t headData;
    std::vector<size_t> pieces;  // in link order from the head
  } cases[] = {
      {0, 0, {}},
      {256, 256, {}},
      {257, 0, {257}},
      {300, 0, {300}},
      {65636, 100, {65536}},
      {65836, 0, {300, 65536}},
      {200000, 0, {3392, 65536, 65536, 65536}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Bytes want = pattern(c.n);
    Values row{Value::Int64(1), Value(), Value::Blob(want)};
    auto h = f_->Create(row);
    ASSERT_TRUE(h.has_value()) << h.error().Message();

    auto rec = raw(*h);
    ASSERT_EQ(rec.size(), 3u);
    auto* headBytes = std::get_if<Bytes>(&rec[2]);
    ASSERT_NE(headBytes, nullptr);
    EXPECT_EQ(row[2].kind(), vl::Kind::Blob);
    EXPECT_EQ(row[2].AsBlob(), *headBytes);  // the caller's list holds the stored form
    auto head = strata::DecodeScalars(*headBytes).value();
    ASSERT_EQ(head.size(), c.pieces.empty() ? 2u : 3u);
    EXPECT_EQ(head[0], Scalar(int64_t('B')));
    EXPECT_EQ(std::get<Bytes>(head.back()).size(), c.headData);
    std::vector<size_t> pieces, items;
    int64_t next = head.size() == 3 ? std::get<int64_t>(head[1]) : 0;
    while (next != 0 && pieces.size() < 10) {
      auto p = raw(next);
      pieces.push_back(std::get<Bytes>(p.back()).size());
      items.push_back(p.size());
      next = p.size() == 2 ? std::get<int64_t>(p[0]) : 0;
    }
    EXPECT_EQ(pieces, c.pieces);
    // Every piece but the last links on as [next, data]; the last is [data] alone.
    std::vector<size_t> wantItems(c.pieces.size(), 2);
    if (!wantItems.empty()) wantItems.back() = 1;
    EXPECT_EQ(items, wantItems);

    std::vector<col> cols{blobCol(0, vl::qBlob)};
    auto back = f_->Read(*h, &cols);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    ASSERT_EQ(back->size(), 3u);
    ASSERT_EQ((*back)[2].kind(), vl::Kind::Cell);
    auto v = vl::expand1((*back)[2]);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->AsBlob(), want);
  }
}

TEST_F(RecordsTest, ReadBringsValuesBackToTheirColumnTypes) {
  // A stored offset that is the local zone's reads back in that zone, under its name: the texts
  // below are those of a UTC machine.
  setenv("TZ", "UTC", 1);
  vl::Time t;
  t.sec = 1'000'000;
  t.nsec = 7;
  t.zone = vl::FixedZone("", 3600);
  struct Case {
    Value stored;
    int typ;
    vl::Kind kind;
    std::string text;
  } cases[] = {
      {Value::Signed(vl::Kind::Int8, -5), vl::qInt8, vl::Kind::Int8, "-5"},
      {Value::Signed(vl::Kind::Int16, -300), vl::qInt16, vl::Kind::Int16, "-300"},
      {Value::Signed(vl::Kind::Int32, 70000), vl::qInt32, vl::Kind::Int32, "70000"},
      {Value::Int64(-5), 0, vl::Kind::Int64, "-5"},
      {Value::Unsigned(vl::Kind::Uint8, 200), vl::qUint8, vl::Kind::Uint8, "200"},
      {Value::Unsigned(vl::Kind::Uint32, 4'000'000'000u), vl::qUint32, vl::Kind::Uint32,
       "4000000000"},
      {Value::Float32(1.5f), vl::qFloat32, vl::Kind::Float32, "1.5"},
      {Value::Complex(vl::Kind::Complex64, {1, 2}), vl::qComplex64, vl::Kind::Complex64, "(1+2i)"},
      {Value::Bool(true), vl::qBool, vl::Kind::Bool, "true"},
      {Value::String("x"), vl::qString, vl::Kind::String, "x"},
      {Value::BigInt(mpz_class("-123456789012345678901234567890")), vl::qBigInt, vl::Kind::BigInt,
       "-123456789012345678901234567890"},
      {Value::BigRat(mpq_class(355, 113)), vl::qBigRat, vl::Kind::BigRat, "355/113"},
      {Value::Duration(-1), vl::qDuration, vl::Kind::Duration, "-1ns"},
      {Value::TimeOf(t), vl::qTime, vl::Kind::Time, Value::TimeOf(t).String()},
      {Value(), vl::qInt8, vl::Kind::Null, "<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Values row{Value::Int64(9), Value(), c.stored};
    auto h = f_->Create(row);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    std::vector<col> cols{blobCol(0, c.typ)};
    auto back = f_->Read(*h, &cols);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    auto v = vl::expand1((*back)[2]);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->kind(), c.kind);
    EXPECT_EQ(v->String(), c.text);
  }
}

TEST_F(RecordsTest, ReadPadsAndRefusesDamage) {
  Values row{Value::Int64(1), Value(), Value::String("s"), Value::Int64(3)};
  auto h = f_->Create(row).value();
  std::vector<col> wide{blobCol(0, vl::qString), blobCol(1, 0), blobCol(2, 0), blobCol(3, 0)};
  auto padded = f_->Read(h, &wide);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->size(), 6u);
  EXPECT_TRUE((*padded)[5].IsNull());
  auto plain = f_->Read(h, nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size(), 4u);

  struct Case {
    col c;
    const char* want;
  } cases[] = {
      {blobCol(0, vl::qInt16), "corrupted DB: a string value stored in a column of type int16"},
      {blobCol(1, vl::qBlob), "(file-006) corrupted DB: non nil chunk type is not []byte"},
      {blobCol(1, 'Z'), "internal error 045"},
  };
  for (const auto& c : cases) {
    std::vector<col> cols{c.c};
    auto r = f_->Read(h, &cols);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }

  // A stored byte string (here a cell head) read through each kind of column, or through none.
  Values withBytes{Value::Int64(1), Value(), Value::Blob(Bytes{1, 2, 3}), Value::Int64(4)};
  const int64_t hb = f_->Create(withBytes).value();
  const Bytes head = withBytes[2].AsBlob();
  struct Through {
    std::vector<col> cols;
    std::string want;  // the value of slot 0, or the error
  } throughs[] = {
      {{blobCol(0, vl::qString)},
       "error: corrupted DB: a blob value stored in a column of type string"},
      {{blobCol(1, vl::qInt64), blobCol(0, vl::qInt16)},
       "error: corrupted DB: a blob value stored in a column of type int16"},
      {{blobCol(0, 0)}, "blob"},
      {{blobCol(1, vl::qInt64)}, "blob"},
      {{}, "blob"},
      {{blobCol(0, vl::qBlob), blobCol(1, vl::qInt64)}, "cell"},
  };
  for (const auto& t : throughs) {
    auto r = f_->Read(hb, &t.cols);
    if (!r) {
      EXPECT_EQ("error: " + r.error().Message(), t.want);
      continue;
    }
    ASSERT_EQ(r->size(), std::max<size_t>(4, t.cols.size() + 2));
    EXPECT_EQ((*r)[3].AsInt(), 4);
    const Value& v = (*r)[2];
    if (t.want == "blob") {
      ASSERT_EQ(v.kind(), vl::Kind::Blob) << t.want;
      EXPECT_EQ(v.AsBlob(), head);
    } else {
      ASSERT_EQ(v.kind(), vl::Kind::Cell) << t.want;
      auto* ch = dynamic_cast<const chunk*>(v.AsCell().get());
      ASSERT_NE(ch, nullptr);
      EXPECT_EQ(ch->head(), head);
      EXPECT_EQ(vl::expand1(v)->AsBlob(), (Bytes{1, 2, 3}));
    }
  }
}

TEST_F(RecordsTest, DeleteAndUpdateRowFreeEveryPiece) {
  const auto before = verify();
  std::vector<col> blobs{blobCol(0, vl::qBlob), blobCol(1, vl::qBigInt)};
  Values row{Value::Int64(1), Value(), Value::Blob(pattern(200000)),
             Value::BigInt(mpz_class(1) << 4000)};
  auto h = f_->Create(row).value();
  EXPECT_EQ(verify().Handles, before.Handles + 1 + 4 + 1);
  ASSERT_TRUE(f_->Delete(h, blobs).has_value());
  EXPECT_EQ(verify().AllocAtoms, before.AllocAtoms);

  // A long blob replaced by NULL, then by a long bigint: the old pieces go each time.
  Values first{Value::Int64(1), Value(), Value::Blob(pattern(70000)), Value()};
  h = f_->Create(first).value();
  EXPECT_EQ(verify().Handles, before.Handles + 3);
  Values nulls{Value::Int64(1), Value(), Value(), Value()};
  ASSERT_TRUE(f_->UpdateRow(h, blobs, nulls).has_value());
  EXPECT_EQ(verify().Handles, before.Handles + 1);
  Values big{Value::Int64(1), Value(), Value(), Value::BigInt(mpz_class(1) << 4000)};
  ASSERT_TRUE(f_->UpdateRow(h, blobs, big).has_value());
  EXPECT_EQ(verify().Handles, before.Handles + 2);
  auto back = f_->Read(h, &blobs).value();
  EXPECT_EQ(vl::expand1(back[3])->AsBigInt(), mpz_class(1) << 4000);
  ASSERT_TRUE(f_->Delete(h, blobs).has_value());
  EXPECT_EQ(verify().AllocAtoms, before.AllocAtoms);

  // A row written before its table gained blob-like columns (ALTER TABLE ... ADD) ends before
  // their slots, which read as NULL: deleting it frees its own pieces and the record.
  std::vector<col> added{blobCol(0, vl::qBlob), blobCol(1, vl::qInt64), blobCol(2, vl::qInt64),
                         blobCol(3, vl::qBlob), blobCol(7, vl::qBigInt)};
  Values old{Value::Int64(0), Value::Int64(1), Value::Blob(pattern(70000))};
  h = f_->Create(old).value();
  ASSERT_EQ(f_->Read(h, &added).value().size(), added.size() + 2);
  auto oldDel = f_->Delete(h, added);
  ASSERT_TRUE(oldDel.has_value()) << oldDel.error().Message();
  EXPECT_EQ(verify().AllocAtoms, before.AllocAtoms);

  // A record too short to be a row.
  Values shortRow{Value::Int64(1)};
  h = f_->Create(shortRow).value();
  auto del = f_->Delete(h, blobs);
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().Message(), "(file-004) file.free: corrupted DB (record len)");
}

// Without blob-like columns a rewrite is a plain Update: the values are encoded as they are, a
// byte string included, with no cell made for it.
TEST_F(RecordsTest, UpdateRowWithoutBlobColumnsStoresTheValuesAsTheyAre) {
  Values row{Value::Int64(0), Value::Int64(1), Value()};
  auto h = f_->Create(row).value();
  const auto before = verify();
  Values next{Value::Int64(0), Value::Int64(1), Value::Blob(pattern(300))};
  ASSERT_TRUE(f_->UpdateRow(h, {}, next).has_value());
  EXPECT_EQ(next[2].AsBlob(), pattern(300));  // the caller's list as it was
  auto rec = raw(h);
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[2], Scalar(pattern(300)));
  EXPECT_EQ(verify().Handles, before.Handles);  // no piece stored
}

// A rewrite whose new cells cannot be stored (a time zone offset with a seconds part) fails
// without touching the row: its old cells stay loadable, as a caller that goes on to commit its
// transaction level keeps them.
TEST_F(RecordsTest, FailedUpdateRowKeepsTheOldCells) {
  std::vector<col> blobs{blobCol(0, vl::qBlob), blobCol(1, vl::qTime)};
  Values row{Value::Int64(1), Value(), Value::Blob(pattern(200000)), Value()};
  auto h = f_->Create(row).value();
  const auto stored = verify();
  vl::Time bad;
  bad.sec = 1000;
  bad.zone = vl::FixedZone("", 1172);
  auto read = f_->Read(h, &blobs).value();
  Values next{read[0], read[1], read[2], Value::TimeOf(bad)};
  auto s = f_->UpdateRow(h, blobs, next);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("fractional minute"), std::string::npos);
  auto back = f_->Read(h, &blobs).value();
  auto v = vl::expand1(back[2]);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->AsBlob(), pattern(200000));
  EXPECT_TRUE(back[3].IsNull());
  // The pieces stored for the failed rewrite stay until the caller rolls its level back; the row's
  // own pieces are all still there.
  EXPECT_GE(verify().Handles, stored.Handles);
}

TEST_F(RecordsTest, CopiedCellGetsPiecesOfItsOwn) {
  std::vector<col> blobs{blobCol(0, vl::qBlob)};
  Values a{Value::Int64(1), Value(), Value::Blob(pattern(100000))};
  auto ha = f_->Create(a).value();
  auto readA = f_->Read(ha, &blobs).value();
  ASSERT_EQ(readA[2].kind(), vl::Kind::Cell);
  Values b{Value::Int64(2), Value(), readA[2]};
  auto hb = f_->Create(b).value();
  ASSERT_TRUE(f_->Delete(ha, blobs).has_value());
  auto readB = f_->Read(hb, &blobs).value();
  auto v = vl::expand1(readB[2]);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->AsBlob(), pattern(100000));
}

TEST_F(RecordsTest, StringLengthLimit) {
  Values ok{Value::String(std::string(65535, 'x'))};
  auto h = f_->Create(ok);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(f_->Read(*h, nullptr).value()[0].AsString().size(), 65535u);
  Values tooLong{Value::String(std::string(65536, 'x'))};
  auto bad = f_->Create(tooLong);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "EncodeScalars: cannot encode string of length 65536 (limit 65536)");
}

// Damaged heads and pieces: loading and freeing each stop with their own text.
TEST_F(RecordsTest, DamagedCellsAreRefused) {
  const Bytes data{1, 2};
  const int64_t twoItems = put(std::vector<Scalar>{Bytes{9}, Bytes{9}});
  const int64_t threeItems = put(std::vector<Scalar>{int64_t(1), int64_t(2), int64_t(3)});
  const int64_t notBytes = put(std::vector<Scalar>{std::string("x")});
  const int64_t loop = put(std::vector<Scalar>{Bytes{0}});
  ASSERT_TRUE(a_->Realloc(loop, strata::EncodeScalars(loop, data).value()).has_value());
  struct Case {
    const char* name;
    std::vector<Scalar> head;
    const char* load;  // the error of loading
    const char* free;  // the error of freeing ("": freeing reads no further than loading does)
  } cases[] = {
      {"one item",
       {int64_t('B')},
       "(file-012) corrupted DB: first chunk",
       "(file-008) corrupted DB: first chunk"},
      {"four items",
       {int64_t('B'), int64_t(5), data, data},
       "(file-012) corrupted DB: first chunk",
       "(file-008) corrupted DB: first chunk"},
      {"zero link",
       {int64_t('B'), int64_t(0), data},
       "(file-011) corrupted DB: first chunk link",
       "(file-007) corrupted DB: first chunk link"},
      {"text tag", {std::string("B"), data}, "(file-013) corrupted DB: first chunk tag", ""},
      {"text data",
       {int64_t('B'), std::string("x")},
       "(file-014) corrupted DB: first chunk data",
       ""},
      {"piece link not integer",
       {int64_t('B'), twoItems, data},
       "(file-015) corrupted DB: chunk link",
       "(file-009) corrupted DB: chunk link"},
      {"piece of three",
       {int64_t('B'), threeItems, data},
       "(file-016) corrupted DB: chunk items 3 ([1 2 3])",
       "(file-010) corrupted DB: chunk items 3 ([1 2 3])"},
      {"piece data not bytes",
       {int64_t('B'), notBytes, data},
       "(file-017) corrupted DB: chunk data",
       ""},
      {"pieces in a cycle", {int64_t('B'), loop, data}, "(file-015) corrupted DB: chunk link", ""},
      {"unknown tag", {int64_t('X'), data}, "internal error 003", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes head = strata::EncodeScalars(c.head).value();
    auto v = f_->expandBytes(head);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), c.load);
  }
  // Freeing goes through Delete of a record holding the head.
  for (const auto& c : cases) {
    if (*c.free == 0) continue;
    SCOPED_TRACE(c.name);
    Bytes head = strata::EncodeScalars(c.head).value();
    const int64_t rec = put(std::vector<Scalar>{int64_t(1), nullptr, head});
    auto del = f_->Delete(rec, {blobCol(0, vl::qBlob)});
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().Message(), c.free);
  }
}

TEST_F(RecordsTest, KeyOrderLoadsCells) {
  auto key = [&](Value v) {
    Values k{std::move(v), Value::Int64(0)};
    EXPECT_TRUE(f_->flatten(k).has_value());
    return strata::EncodeScalars(std::vector<Scalar>{toScalar(k[0]).value(), int64_t(0)}).value();
  };
  struct Case {
    Value a, b;
    int want;
  } cases[] = {
      {Value::BigInt(mpz_class(5)), Value::BigInt(mpz_class(7)), -1},
      {Value::Blob(pattern(100000)), Value::Blob(pattern(300)), 1},
      {Value::Duration(3), Value::Duration(3), 0},
      {Value(), Value::Blob({1}), -1},
  };
  for (const auto& c : cases) {
    auto r = f_->collate(key(c.a), key(c.b));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.a.String() << " vs " << c.b.String();
  }
  // A key whose cell cannot be loaded ends the comparison with the load's error.
  Bytes damagedHead = strata::EncodeScalars(std::string("B"), Bytes{1}).value();
  Bytes damaged = strata::EncodeScalars(damagedHead, int64_t(0)).value();
  auto bad = f_->collate(damaged, key(Value::Int64(1)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "(file-013) corrupted DB: first chunk tag");
}

// A cell is expanded by several consumers of one row. Each expansion must give what loading the
// head afresh gives: a head holding all of its content always the same value, a head linking to
// pieces whatever the pieces hold now, even once the row has been rewritten and its pieces reused.
TEST_F(RecordsTest, EveryExpansionOfACellAnswersAsAFreshLoad) {
  vl::Time t;
  t.sec = 1'700'000'000;
  t.zone = vl::FixedZone("", -7200);
  struct Case {
    std::string name;
    Value first, second;
    int typ;
  } cases[] = {
      {"short blob", Value::Blob(pattern(100)), Value::Blob(Bytes(100, 'x')), vl::qBlob},
      {"time", Value::TimeOf(t), Value::Duration(5), vl::qTime},
      {"long blob", Value::Blob(pattern(70000)), Value::Blob(Bytes(70000, 'y')), vl::qBlob},
      {"long bigint", Value::BigInt(mpz_class(1) << 4000), Value::BigInt(mpz_class(3) << 4000),
       vl::qBigInt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<col> cols{blobCol(0, c.typ)};
    Values row{Value::Int64(1), Value(), c.first};
    const int64_t h = f_->Create(row).value();
    Values read = f_->Read(h, &cols).value();
    ASSERT_EQ(read[2].kind(), vl::Kind::Cell);
    const Bytes head = dynamic_cast<const chunk&>(*read[2].AsCell()).head();
    auto fresh = [&] { return vl::expand1(Value::CellOf(std::make_shared<chunk>(f_, head))); };
    for (int i = 0; i < 2; i++) {
      auto v = vl::expand1(read[2]);
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      EXPECT_EQ(v->String(), c.first.String());
    }
    // The row's pieces are freed and the new row's take their place.
    Values next{Value::Int64(1), Value(), c.second};
    ASSERT_TRUE(f_->UpdateRow(h, cols, next).has_value());
    auto again = vl::expand1(read[2]);
    auto now = fresh();
    ASSERT_EQ(again.has_value(), now.has_value());
    if (now) {
      EXPECT_EQ(again->String(), now->String());
    } else {
      EXPECT_EQ(again.error().Message(), now.error().Message());
    }
    ASSERT_TRUE(f_->Delete(h, cols).has_value());
  }
  // A cell loaded before its store went fails once the store is gone.
  Values row{Value::Int64(1), Value(), Value::TimeOf(t)};
  std::vector<col> cols{blobCol(0, vl::qTime)};
  const int64_t h = f_->Create(row).value();
  Values read = f_->Read(h, &cols).value();
  ASSERT_TRUE(vl::expand1(read[2]).has_value());
  f_.reset();
  auto gone = vl::expand1(read[2]);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "cannot load a cell: its database is closed");
}

TEST_F(RecordsTest, CellOutlivingItsStoreFailsToLoad) {
  Values row{Value::Blob(pattern(1000))};
  auto h = f_->Create(row).value();
  auto back = f_->Read(h, nullptr).value();
  auto cell = Value::CellOf(std::make_shared<chunk>(f_, back[0].AsBlob()));
  EXPECT_EQ(vl::expand1(cell)->AsBlob(), pattern(1000));
  f_.reset();
  auto gone = vl::expand1(cell);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "cannot load a cell: its database is closed");
}

}  // namespace
}  // namespace zb::file
