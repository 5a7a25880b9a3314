// Feeds bytes as a row record of the database file and as the content of one of its pieces,
// beside the other pieces of a real row (a long blob and a bigint), reads the record with column
// types picked by the input's first two bytes, loads every cell, then deletes the row with its
// blob-like columns. The input: the two type bytes, the piece's length (two bytes, big-endian;
// 0 keeps the bigint's own piece), the piece, then the record. Properties: no crash; a read that
// succeeds returns at least as many values as the columns ask for, plus two.
#include <string>

#include "fuzz/fuzz.h"
#include "strata/mem_filer.h"
#include "zb/file/records.h"

namespace {

namespace vl = ::zb::value;
using zb::file::col;
using zb::file::Value;
using zb::file::Values;

constexpr int kTypes[] = {0,           vl::qBool,      vl::qInt8,   vl::qUint16, vl::qFloat32,
                          vl::qBlob,   vl::qTime,      vl::qBigInt, vl::qBigRat, vl::qDuration,
                          vl::qString, vl::qComplex64, 'Z'};

struct Store {
  std::unique_ptr<strata::MemFiler> filer = strata::NewMemFiler();
  std::unique_ptr<strata::Allocator> a;
  std::shared_ptr<zb::file::recordStore> f;
  int64_t row = 0;
  int64_t piece = 0;  // the bigint's one piece, which the input may replace
};

bool open(Store& s) {
  strata::Options opts;
  auto a = strata::NewAllocator(s.filer.get(), &opts);
  if (!a) return false;
  s.a = std::move(*a);
  s.f = zb::file::recordStore::New(s.a.get());
  Values row{Value::Int64(1), Value(), Value::Blob(common::Bytes(70000, 7)),
             Value::BigInt(mpz_class(1) << 3000)};
  auto h = s.f->Create(row);
  if (!h) return false;
  s.row = *h;
  auto head = strata::DecodeScalars(row[3].AsBlob());
  if (!head || head->size() != 3 || !std::holds_alternative<int64_t>((*head)[1])) return false;
  s.piece = std::get<int64_t>((*head)[1]);
  return true;
}

common::Bytes input(int t0, int t1, const common::Bytes& piece, common::ByteView record) {
  common::Bytes in{uint8_t(t0), uint8_t(t1), uint8_t(piece.size() >> 8), uint8_t(piece.size())};
  in.insert(in.end(), piece.begin(), piece.end());
  in.insert(in.end(), record.begin(), record.end());
  return in;
}

std::vector<common::Bytes> Seeds() {
  Store s;
  std::vector<common::Bytes> out;
  if (!open(s)) return out;
  common::Buffer buf;
  auto rec = s.a->Get(buf, s.row);
  if (!rec) return out;
  const common::Bytes record(rec->begin(), rec->end());
  common::Buffer pbuf;
  auto own = s.a->Get(pbuf, s.piece);
  if (!own) return out;
  const common::Bytes data{1, 2, 3};
  out.push_back(input(5, 7, {}, record));
  out.push_back(input(2, 10, {}, record));
  // The bigint's piece as it is, linking to itself, and with a link that is no integer.
  out.push_back(input(5, 7, common::Bytes(own->begin(), own->end()), record));
  out.push_back(input(5, 7, *strata::EncodeScalars(s.piece, data), record));
  out.push_back(input(5, 7, *strata::EncodeScalars(std::string("x"), data), record));
  return out;
}

void Run(fuzz::Input in) {
  if (in.size() < 4) return;
  Store s;
  FUZZ_CHECK(open(s), "cannot make the store");
  const size_t n = std::min(size_t(in[2]) << 8 | in[3], in.size() - 4);
  if (n > 0 && !s.a->Realloc(s.piece, in.subspan(4, n))) return;
  if (!s.a->Realloc(s.row, in.subspan(4 + n))) return;
  std::vector<col> cols(2);
  for (int i = 0; i < 2; i++) {
    cols[i].index = i;
    cols[i].typ = kTypes[in[i] % std::size(kTypes)];
  }
  auto read = s.f->Read(s.row, &cols);
  if (read) {
    FUZZ_CHECK(read->size() >= cols.size() + 2, "read %zu values", read->size());
    for (const auto& v : *read) (void)vl::expand1(v);
  }
  std::vector<col> blobCols;
  for (const auto& c : cols) {
    if (c.typ == vl::qBlob || c.typ == vl::qTime || c.typ == vl::qBigInt || c.typ == vl::qBigRat ||
        c.typ == vl::qDuration) {
      blobCols.push_back(c);
    }
  }
  (void)s.f->Delete(s.row, blobCols);
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 2048);
