// Damaged B-tree blocks: a block store filled from the input, opened as a tree on its block 1 and
// read, walked, checked, printed and modified. The input is a list of blocks, each a two-byte
// big-endian length and that many bytes (length 0xFFFF: a handle that is not allocated); block i
// is handle i. The same blocks are then stored by an allocator, whose store serves the tree from
// its page cache; there block i is the allocator's i-th handle.
// Properties: nothing reads outside a page, every operation ends (the engine's time-out), and
// damage is reported as an error, never a crash.

#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "strata/allocator.h"
#include "strata/btree.h"
#include "strata/errors.h"
#include "strata/mem_filer.h"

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

// The allocator's store under the numbering of the input: handle i is the i-th handle the
// allocator issued. Other numbers, 0 among them, reach the allocator's store as they are.
class numberedStore final : public strata::btreeStore {
 public:
  explicit numberedStore(strata::Allocator* a) : in_(a) {}
  common::Result<int64_t> Alloc(std::span<const uint8_t> b) override {
    const int64_t h = TRY(in_.Alloc(b));
    real_.push_back(h);
    return static_cast<int64_t>(real_.size());
  }
  common::Status Free(int64_t h) override { return in_.Free(real(h)); }
  common::Result<std::span<uint8_t>> Get(common::Buffer& dst, int64_t h) override {
    return in_.Get(dst, real(h));
  }
  common::Status Realloc(int64_t h, std::span<const uint8_t> b) override {
    return in_.Realloc(real(h), b);
  }
  common::Result<std::pair<std::span<uint8_t>, size_t>> GetPrefix(common::Buffer& dst, int64_t h,
                                                                  size_t n) override {
    return in_.GetPrefix(dst, real(h), n);
  }
  void Prefetch(int64_t h) override { in_.Prefetch(real(h)); }
  common::Status AppendTo(Bytes& out, int64_t h) override { return in_.AppendTo(out, real(h)); }
  common::Result<std::shared_ptr<const Bytes>> View(int64_t h) override {
    return in_.View(real(h));
  }

 private:
  int64_t real(int64_t h) const {
    if (h >= 1 && h <= static_cast<int64_t>(real_.size())) return real_[static_cast<size_t>(h - 1)];
    return h;
  }
  strata::allocatorBTreeStore in_;
  std::vector<int64_t> real_;
};

// Opens the tree on block 1 of store and runs the operations on it.
void exercise(std::shared_ptr<strata::btreeStore> store) {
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

void Run(fuzz::Input in) {
  auto store = std::make_shared<strata::memBTreeStore>();
  auto filer = strata::NewMemFiler();
  strata::Options opts;
  auto a = strata::NewAllocator(filer.get(), &opts);
  if (!a) fuzz::Fail("allocator: %s", a.error().Message().c_str());
  auto numbered = std::make_shared<numberedStore>(a->get());
  size_t at = 0;
  std::vector<int64_t> absent;
  while (at + 2 <= in.size()) {
    uint16_t len = static_cast<uint16_t>(in[at] << 8 | in[at + 1]);
    at += 2;
    if (len == kAbsent) {
      absent.push_back(*store->Alloc({}));
      (void)numbered->Alloc({});
      continue;
    }
    size_t n = std::min<size_t>(len, in.size() - at);
    (void)store->Alloc(in.subspan(at, n));
    if (!numbered->Alloc(in.subspan(at, n))) fuzz::Fail("allocator: a block of %zu bytes", n);
    at += n;
  }
  for (int64_t h : absent) {
    (void)store->Free(h);
    (void)numbered->Free(h);
  }
  exercise(store);
  exercise(numbered);
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 65536);
