// Feeds bytes as a row record of the database file, beside the pieces of a real row (a long blob
// and a bigint), and reads it with column types picked by the input's first two bytes, loads
// every cell, then deletes the row with its blob-like columns. Properties: no crash; a read that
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
  return true;
}

std::vector<common::Bytes> Seeds() {
  Store s;
  std::vector<common::Bytes> out;
  if (!open(s)) return out;
  common::Buffer buf;
  auto rec = s.a->Get(buf, s.row);
  if (!rec) return out;
  common::Bytes in{5, 7};
  in.insert(in.end(), rec->begin(), rec->end());
  out.push_back(in);
  in[0] = 2;
  in[1] = 10;
  out.push_back(in);
  return out;
}

void Run(fuzz::Input in) {
  if (in.size() < 2) return;
  Store s;
  FUZZ_CHECK(open(s), "cannot make the store");
  if (!s.a->Realloc(s.row, in.subspan(2))) return;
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

FUZZ_DRIVER(Run, Seeds, 1024);
