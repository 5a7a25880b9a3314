#pragma once
// handleTable: a map from non-zero handles to pointers, for the caches that look a handle up on
// every read. Open addressing with linear probing in a power-of-two table at most half full, so
// that a lookup usually costs one memory access where a node-based map costs three dependent ones
// (bucket, list node, key). Erasing moves the later entries of a probe run back instead of leaving
// markers, so lookups never slow down with use.
//
// Thread safety: none; the owner locks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace strata {

template <typename T>
class handleTable {
 public:
  // h's pointer, or null.
  T* find(int64_t h) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(h) & mask;; i = (i + 1) & mask) {
      if (slots_[i].h == h) return slots_[i].p;
      if (slots_[i].h == 0) return nullptr;
    }
  }
  // Requires: h != 0 and absent.
  void insert(int64_t h, T* p) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = hash(h) & mask;
    while (slots_[i].h != 0) i = (i + 1) & mask;
    slots_[i] = {h, p};
    ++count_;
  }
  // h may be absent.
  void erase(int64_t h) {
    if (slots_.empty()) return;
    const size_t mask = slots_.size() - 1;
    size_t i = hash(h) & mask;
    for (;; i = (i + 1) & mask) {
      if (slots_[i].h == h) break;
      if (slots_[i].h == 0) return;
    }
    slots_[i] = slot{};
    --count_;
    for (size_t j = (i + 1) & mask; slots_[j].h != 0; j = (j + 1) & mask) {
      const size_t k = hash(slots_[j].h) & mask;
      // Entry j may move to i when its home is not cyclically within (i, j].
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      slots_[j] = slot{};
      i = j;
    }
  }
  // Empties the table; its memory stays for the next entries.
  void clear() {
    std::fill(slots_.begin(), slots_.end(), slot{});
    count_ = 0;
  }
  size_t size() const { return count_; }
  template <typename F>
  void forEach(F&& f) const {
    for (const slot& s : slots_) {
      if (s.h != 0) f(s.h, s.p);
    }
  }

 private:
  struct slot {
    int64_t h = 0;  // 0: empty
    T* p = nullptr;
  };
  static size_t hash(int64_t h) {
    // Neighbouring handles differ in their low bits; the multiplication spreads them.
    return static_cast<size_t>((static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ull) >> 32);
  }
  void grow() {
    std::vector<slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : 2 * old.size(), slot{});
    const size_t mask = slots_.size() - 1;
    for (const slot& s : old) {
      if (s.h == 0) continue;
      size_t i = hash(s.h) & mask;
      while (slots_[i].h != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<slot> slots_;
  size_t count_ = 0;
};

}  // namespace strata
