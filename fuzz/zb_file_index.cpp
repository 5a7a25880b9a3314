// Feeds the entries of an index of the database file: the input's first byte picks a plain or a
// unique index, then come entries, each a key and a value with two-byte big-endian lengths, set
// into the index's tree as they are (beside a row holding a long blob, whose cell head seed keys
// refer to). The index is then walked forward and backward and sought with an integer, a string
// and a blob. Properties: no crash; every walk ends (end of data or an error) within the number
// of entries; a step that succeeds gives a handle and, for a plain index, values.
#include "fuzz/fuzz.h"
#include "strata/allocator.h"
#include "strata/btree.h"
#include "strata/mem_filer.h"
#include "strata/scalars.h"
#include "zb/file/index.h"

namespace {

namespace st = ::zb::storage;
using common::Bytes;
using zb::file::Values;
using zb::value::Value;

struct Store {
  std::unique_ptr<strata::MemFiler> filer = strata::NewMemFiler();
  std::unique_ptr<strata::Allocator> a;
  std::shared_ptr<zb::file::recordStore> rs;
  Value blobHead;  // the stored head of the row's long blob
};

bool open(Store& s) {
  strata::Options opts;
  auto a = strata::NewAllocator(s.filer.get(), &opts);
  if (!a) return false;
  s.a = std::move(*a);
  s.rs = zb::file::recordStore::New(s.a.get());
  Values row{Value::Int64(0), Value::Int64(1), Value::Blob(Bytes(70000, 7))};
  if (!s.rs->Create(row)) return false;
  s.blobHead = row[2];
  return true;
}

Bytes entries(const std::vector<std::pair<Bytes, Bytes>>& items, bool unique) {
  Bytes in{uint8_t(unique)};
  auto put = [&](const Bytes& b) {
    in.push_back(uint8_t(b.size() >> 8));
    in.push_back(uint8_t(b.size()));
    in.insert(in.end(), b.begin(), b.end());
  };
  for (const auto& [k, v] : items) {
    put(k);
    put(v);
  }
  return in;
}

std::vector<Bytes> Seeds() {
  Store s;
  std::vector<Bytes> out;
  if (!open(s)) return out;
  const Bytes zero = *strata::EncodeScalars(int64_t{0});
  const Bytes& head = s.blobHead.AsBlob();
  out.push_back(entries({{*strata::EncodeScalars(int64_t{5}, int64_t{3}), zero},
                         {*strata::EncodeScalars(std::string("x"), int64_t{4}), zero},
                         {*strata::EncodeScalars(head, int64_t{9}), zero}},
                        false));
  out.push_back(
      entries({{*strata::EncodeScalars(nullptr, int64_t{3}), zero},
               {*strata::EncodeScalars(int64_t{5}, int64_t{0}), *strata::EncodeScalars(int64_t{8})},
               {*strata::EncodeScalars(head, int64_t{0}), *strata::EncodeScalars(int64_t{9})}},
              true));
  return out;
}

void walk(st::indexIterator& it, bool forward, bool unique, size_t bound) {
  for (size_t n = 0;; ++n) {
    auto e = forward ? it.Next() : it.Prev();
    if (!e) return;
    FUZZ_CHECK(n < bound, "walk longer than %zu entries", bound);
    FUZZ_CHECK(unique || e->values.has_value(), "plain index entry without values");
  }
}

void Run(fuzz::Input in) {
  if (in.empty()) return;
  Store s;
  FUZZ_CHECK(open(s), "cannot make the store");
  bool unique = in[0] & 1;
  auto created = strata::CreateBTree(s.a.get(), zb::file::indexCollation(s.rs));
  FUZZ_CHECK(created.has_value(), "cannot make the tree");
  auto raw = strata::OpenBTree(s.a.get(), nullptr, created->second);
  FUZZ_CHECK(raw.has_value(), "cannot open the tree");
  size_t count = 0;
  for (size_t at = 1; at + 4 <= in.size() && count < 64; ++count) {
    size_t kn = std::min(size_t(in[at]) << 8 | in[at + 1], in.size() - at - 2);
    auto key = in.subspan(at + 2, kn);
    at += 2 + kn;
    if (at + 2 > in.size()) break;
    size_t vn = std::min(size_t(in[at]) << 8 | in[at + 1], in.size() - at - 2);
    auto val = in.subspan(at + 2, vn);
    at += 2 + vn;
    if (!raw->Set(key, val)) return;
  }
  zb::file::fileIndex x(s.rs, s.a.get(), created->second, std::move(created->first), unique);
  if (auto it = x.SeekFirst()) walk(**it, true, unique, count + 1);
  if (auto it = x.SeekLast()) walk(**it, false, unique, count + 1);
  for (const Value& v : {Value::Int64(1), Value::String("x"), Value::Blob(Bytes{7, 7})}) {
    if (auto it = x.Seek(Values{v})) walk(*it->first, true, unique, count + 1);
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
