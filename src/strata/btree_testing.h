#pragma once
// Helpers of the B-tree's tests (not part of the library's contract): key makers, a store that
// counts and fails calls, and the model rig that drives a tree against a std::map.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "strata/allocator.h"
#include "strata/btree.h"
#include "strata/errors.h"
#include "strata/mem_filer.h"
#include "strata/os_filer.h"
#include "strata/testing.h"

namespace strata::btreetest {

inline Bytes B(size_t n, uint8_t fill) {
  return Bytes(n, fill);
}

// n bytes: 'k' filler, then i big-endian in the last eight, so keys of one length order as
// their numbers.
inline Bytes Key(int64_t i, size_t n = 8) {
  Bytes b(n < 8 ? 8 : n, 'k');
  for (int j = 0; j < 8; ++j) b[b.size() - 1 - j] = static_cast<uint8_t>(uint64_t(i) >> (8 * j));
  return b;
}

inline int64_t KeyInt(const Bytes& b) {
  uint64_t v = 0;
  for (size_t j = b.size() - 8; j < b.size(); ++j) v = v << 8 | b[j];
  return static_cast<int64_t>(v);
}

// Counts the calls made to an inner store; with failAt > 0 the failAt-th call (from now) fails
// without reaching the inner store.
struct CountingStore final : btreeStore {
  explicit CountingStore(std::shared_ptr<btreeStore> s) : inner(std::move(s)) {}
  common::Status tick() {
    ++calls;
    if (failAt > 0 && --failAt == 0) return common::Fail("store failure injected");
    return common::Ok();
  }
  common::Result<int64_t> Alloc(std::span<const uint8_t> b) override {
    TRY(tick());
    return inner->Alloc(b);
  }
  common::Status Free(int64_t h) override {
    TRY(tick());
    return inner->Free(h);
  }
  common::Result<std::span<uint8_t>> Get(common::Buffer& dst, int64_t h) override {
    TRY(tick());
    return inner->Get(dst, h);
  }
  common::Status Realloc(int64_t h, std::span<const uint8_t> b) override {
    TRY(tick());
    return inner->Realloc(h, b);
  }
  std::shared_ptr<btreeStore> inner;
  int calls = 0;
  int failAt = 0;
};

// The steps of a long random test: STRATA_BTREE_STEPS when set, otherwise n.
inline int Steps(int n) {
  if (const char* s = std::getenv("STRATA_BTREE_STEPS"); s != nullptr && *s != 0) {
    return std::atoi(s);
  }
  return n;
}

// A tree on a memory store, or on a compressing allocator over a platform file in a private
// directory; the operations of a random test and the check of the whole tree against a model.
class ModelRig {
 public:
  explicit ModelRig(bool onAllocator) {
    if (!onAllocator) {
      t = NewBTree(nullptr);
      return;
    }
    std::string tmpl = ::testing::TempDir() + "btree-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/db";
    auto f = OpenOSFile(path_);
    EXPECT_TRUE(f.has_value());
    filer_ = NewOSFiler(std::move(*f));
    Options opts;
    a_ = NewAllocator(filer_.get(), &opts).value();
    a_->Compress = true;
    t = CreateBTree(a_.get(), nullptr).value().first;
  }
  // A rig on a tree that the test built on a store of its own.
  explicit ModelRig(BTree tree) : t(std::move(tree)) {}
  ~ModelRig() {
    t = BTree();
    a_.reset();
    if (filer_) (void)filer_->Close();
    if (!path_.empty()) {
      ::unlink(path_.c_str());
      ::rmdir(dir_.c_str());
    }
  }

  Bytes RandomKey(std::mt19937_64& rng) {
    if (!keys_.empty() && rng() % 2 == 0) return keys_[rng() % keys_.size()];
    // Now and then a key of up to a kilobyte (kept in an overflow block) when long contents
    // are asked for.
    const size_t n = longContents > 0 && rng() % 16 == 0 ? rng() % 1025 : rng() % 41;
    Bytes k(n);
    // A small alphabet makes shared prefixes and equal keys common.
    for (auto& c : k) c = static_cast<uint8_t>('a' + rng() % 4);
    return k;
  }
  Bytes RandomValue(std::mt19937_64& rng) const {
    // Long values, when asked for, are set again with other lengths: their overflow blocks are
    // reallocated, shrunk in place or grown and moved.
    const size_t n = longContents > 0 && rng() % 8 == 0 ? rng() % (longContents + 1) : rng() % 301;
    Bytes v(n);
    for (auto& c : v) c = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 'x');
    return v;
  }

  void Set(std::mt19937_64& rng, std::map<Bytes, Bytes>& model) {
    Bytes k = RandomKey(rng), v = RandomValue(rng);
    ASSERT_TRUE(t.Set(k, v));
    model[k] = v;
    keys_.push_back(k);
  }

  void Step(std::mt19937_64& rng, std::map<Bytes, Bytes>& model, bool deletions);
  // steps random Steps against model, with a CheckAll after every 10,000 and at the end. With
  // deletionPhases they come in phases of 5,000 of growth and of shrinking, so that the tree
  // keeps several levels of pages.
  void Run(std::mt19937_64& rng, std::map<Bytes, Bytes>& model, int steps, bool deletionPhases) {
    for (int step = 0; step < steps; ++step) {
      const bool deletions = deletionPhases && (step / 5000) % 2 == 1;
      ASSERT_NO_FATAL_FAILURE(Step(rng, model, deletions)) << "step " << step;
      if ((step + 1) % 10000 == 0) {
        ASSERT_NO_FATAL_FAILURE(CheckAll(model));
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckAll(model));
  }
  void Walk(std::mt19937_64& rng, std::map<Bytes, Bytes>& model, bool deletions);

  void CheckAll(const std::map<Bytes, Bytes>& model) {
    auto st = t.Check();
    ASSERT_TRUE(st) << st.error().Message();
    if (a_) {
      auto bitmap = NewMemFiler();
      AllocStats stats;
      auto v = a_->Verify(*bitmap, nullptr, &stats);
      ASSERT_TRUE(v) << v.error().Message();
    }
    std::vector<std::pair<Bytes, Bytes>> got;
    auto e = t.SeekFirst();
    if (!e) {
      ASSERT_TRUE(IsEOF(e.error()));
      ASSERT_TRUE(model.empty());
      return;
    }
    for (;;) {
      auto it = e->Next();
      if (!it) {
        ASSERT_TRUE(IsEOF(it.error())) << it.error().Message();
        break;
      }
      got.emplace_back(std::move(it->key), std::move(it->value));
    }
    ASSERT_EQ(got.size(), model.size());
    ASSERT_TRUE(std::equal(
        got.begin(), got.end(), model.begin(), model.end(),
        [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
  }

  Allocator* allocator() { return a_.get(); }
  Filer* filer() { return filer_.get(); }

  BTree t;
  // When above 0, some keys are up to a kilobyte long and some values up to this many bytes.
  size_t longContents = 0;

 private:
  std::string dir_, path_;
  std::unique_ptr<OSFiler> filer_;
  std::unique_ptr<Allocator> a_;
  std::vector<Bytes> keys_;  // keys ever stored, for picking present ones
};

inline void ModelRig::Walk(std::mt19937_64& rng, std::map<Bytes, Bytes>& model, bool deletions) {
  bool forward = rng() % 2 == 0;
  BTreeEnumerator e;
  Bytes last;
  // A walk steps ahead right after returning an item; when that step met the end, the end of
  // file sticks even if keys are added beyond it later.
  bool ended = false;
  if (forward) {
    Bytes k = RandomKey(rng);
    auto s = t.Seek(k);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->second, model.contains(k));
    e = std::move(s->first);
    auto want = model.lower_bound(k);
    auto it = e.Next();
    if (want == model.end()) {
      ASSERT_TRUE(!it && IsEOF(it.error()));
      return;
    }
    ASSERT_TRUE(it) << it.error().Message();
    ASSERT_EQ(it->key, want->first);
    ASSERT_EQ(it->value, want->second);
    last = it->key;
    ended = std::next(want) == model.end();
  } else {
    auto s = t.SeekLast();
    if (model.empty()) {
      ASSERT_TRUE(!s && IsEOF(s.error()));
      return;
    }
    ASSERT_TRUE(s);
    e = std::move(*s);
    auto it = e.Prev();
    ASSERT_TRUE(it);
    ASSERT_EQ(it->key, model.rbegin()->first);
    last = it->key;
    ended = model.size() == 1;
  }
  int n = static_cast<int>(rng() % 20);
  for (int i = 0; i < n; ++i) {
    // Modify the tree between steps.
    int what = static_cast<int>(rng() % 4);
    if (what == 0) {
      ASSERT_NO_FATAL_FAILURE(Set(rng, model));
    } else if (what == 1 && deletions) {
      // The last returned key, or another.
      Bytes k = rng() % 2 == 0 ? last : RandomKey(rng);
      ASSERT_TRUE(t.Delete(k));
      model.erase(k);
    }
    auto it = forward ? e.Next() : e.Prev();
    std::map<Bytes, Bytes>::iterator want;
    if (forward) {
      want = model.upper_bound(last);
    } else {
      want = model.lower_bound(last);
      want = want == model.begin() ? model.end() : std::prev(want);
    }
    if (ended || want == model.end()) {
      ASSERT_TRUE(!it && IsEOF(it.error())) << (it ? "an item" : it.error().Message());
      return;
    }
    ASSERT_TRUE(it) << it.error().Message();
    ASSERT_EQ(it->key, want->first);
    ASSERT_EQ(it->value, want->second);
    last = it->key;
    ended = forward ? std::next(want) == model.end() : want == model.begin();
  }
}

inline void ModelRig::Step(std::mt19937_64& rng, std::map<Bytes, Bytes>& model, bool deletions) {
  int op = static_cast<int>(rng() % 100);
  if (!deletions) op %= 60;  // the deleting operations are 60..99
  if (op < 25) {
    ASSERT_NO_FATAL_FAILURE(Set(rng, model));
  } else if (op < 32) {
    Bytes k = RandomKey(rng), v = RandomValue(rng);
    bool write = rng() % 2 == 0;
    auto it = model.find(k);
    std::optional<Bytes> wantOld;
    if (it != model.end() && !it->second.empty()) wantOld = it->second;
    auto r = t.Put(k, [&](std::span<const uint8_t>, const std::optional<Bytes>& old) {
      EXPECT_EQ(old, wantOld);
      return BTreeUpdate{v, write, std::nullopt};
    });
    ASSERT_TRUE(r.err) << r.err.error().Message();
    ASSERT_EQ(r.old, wantOld);
    ASSERT_EQ(r.written, write);
    if (write) {
      model[k] = v;
      keys_.push_back(k);
    }
  } else if (op < 50) {
    Bytes k = RandomKey(rng);
    auto got = t.Get(k);
    ASSERT_TRUE(got) << got.error().Message();
    auto it = model.find(k);
    if (it == model.end()) {
      ASSERT_FALSE(got->has_value());
    } else {
      ASSERT_EQ(got->value_or(Bytes{0xEE}), it->second);
    }
  } else if (op < 54) {
    bool last = op % 2 == 0;
    auto got = last ? t.Last() : t.First();
    ASSERT_TRUE(got);
    if (model.empty()) {
      ASSERT_FALSE(got->has_value());
    } else {
      auto want = last ? *model.rbegin() : *model.begin();
      ASSERT_TRUE(got->has_value());
      ASSERT_EQ((*got)->key, want.first);
      ASSERT_EQ((*got)->value, want.second);
    }
  } else if (op < 60) {
    ASSERT_NO_FATAL_FAILURE(Walk(rng, model, deletions));
  } else if (op < 85) {
    Bytes k = RandomKey(rng);
    ASSERT_TRUE(t.Delete(k));
    model.erase(k);
  } else if (op < 99) {
    Bytes k = RandomKey(rng);
    auto got = t.Extract(k);
    ASSERT_TRUE(got);
    auto it = model.find(k);
    if (it == model.end() || it->second.empty()) {
      ASSERT_FALSE(got->has_value());
    } else {
      ASSERT_EQ(**got, it->second);
    }
    model.erase(k);
  } else {
    auto got = t.DeleteAny();
    ASSERT_TRUE(got);
    if (model.empty()) {
      ASSERT_TRUE(*got);
      return;
    }
    // Which item went: the first key at which a walk and the model differ.
    auto e = t.SeekFirst();
    auto it = model.begin();
    if (e) {
      for (;; ++it) {
        auto item = e->Next();
        if (!item) break;
        if (item->key != it->first) break;
      }
    }
    ASSERT_NE(it, model.end());
    model.erase(it);
    ASSERT_EQ(*got, model.empty());
  }
}

}  // namespace strata::btreetest
