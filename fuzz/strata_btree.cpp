// Damaged B-tree blocks: a block store filled from the input, opened as a tree on its block 1 and
// read, walked, checked, printed and modified. The input is a list of blocks, each a two-byte
// big-endian length and that many bytes (length 0xFFFF: a handle that is not allocated); block i
// is handle i.
// Properties: nothing reads outside a page, every operation ends (the engine's time-out), and
// damage is reported as an error, never a crash.

#include <string>

#include "fuzz/fuzz.h"
#include "strata/btree.h"
#include "strata/errors.h"

namespace {

using common::Bytes;

constexpr uint16_t kAbsent = 0xFFFF;

// The blocks of a store whose handles run 1..n, encoded as the driver reads them.
Bytes encodeStore(strata::btreeStore& s, int64_t n) {
  Bytes out;
  for (int64_t h = 1; h <= n; ++h) {
    common::Buffer buf;
    auto got = s.Get(buf, h);
    uint16_t len = got ? static_cast<uint16_t>(got->size()) : kAbsent;
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    if (got) out.insert(out.end(), got->begin(), got->end());
  }
  return out;
}

Bytes key(int i) {
  std::string k = "key" + std::to_string(i);
  return Bytes(k.begin(), k.end());
}

// Trees made by the tree itself: one page, two levels, long keys and values with overflow blocks.
std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  for (int items : {1, 20, 600}) {
    auto store = std::make_shared<strata::memBTreeStore>();
    auto t = strata::CreateBTree(store, nullptr);
    if (!t) fuzz::Fail("seed tree: %s", t.error().Message().c_str());
    for (int i = 0; i < items; ++i) {
      Bytes v(i % 3 == 0 ? 30 : 2, static_cast<uint8_t>(i));
      Bytes k = key(i);
      if (i % 7 == 0) k.resize(25, 'x');
      if (!t->first.Set(k, v)) fuzz::Fail("seed set");
    }
    if (items > 20) (void)t->first.Delete(key(3));
    seeds.push_back(encodeStore(*store, static_cast<int64_t>(store->Blocks()) + 40));
  }
  return seeds;
}

void Run(fuzz::Input in) {
  auto store = std::make_shared<strata::memBTreeStore>();
  size_t at = 0;
  std::vector<int64_t> absent;
  while (at + 2 <= in.size()) {
    uint16_t len = static_cast<uint16_t>(in[at] << 8 | in[at + 1]);
    at += 2;
    if (len == kAbsent) {
      absent.push_back(*store->Alloc({}));
      continue;
    }
    size_t n = std::min<size_t>(len, in.size() - at);
    (void)store->Alloc(in.subspan(at, n));
    at += n;
  }
  for (int64_t h : absent) (void)store->Free(h);
  auto opened = strata::OpenBTree(store, nullptr, 1);
  if (!opened) return;
  strata::BTree t = *opened;

  (void)t.Get(key(0));
  (void)t.Get(key(500));
  (void)t.First();
  (void)t.Last();
  (void)t.Check();
  (void)t.String();
  (void)t.Dump([](std::string_view) { return common::Ok(); });
  // Walks run to their end: links that a damaged store made loop must end them with an error.
  if (auto e = t.SeekFirst()) {
    while (e->Next()) {
    }
  }
  if (auto e = t.SeekLast()) {
    while (e->Prev()) {
    }
  }
  (void)t.Set(key(7), Bytes(40, 'v'));
  (void)t.Delete(key(1));
  (void)t.Extract(key(600));
  (void)t.DeleteAny();
  (void)t.Clear();
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 65536);
