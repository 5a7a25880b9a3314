#pragma once
// btreePageCache: the contents that B-trees on one allocator read or wrote (pages, overflow
// blocks, root pointers), kept decoded and keyed by handle, so that a page read again costs a
// copy, not a read of the file and a decompression. One cache serves every tree on the allocator
// (Allocator::UpperCacheOr); the allocator has it forget a handle on each Alloc, Free and Realloc
// of it and everything after a rollback, whoever makes the change, so an entry is never older than
// the allocator's content. The trees' stores add what they read and what they wrote.
//
// When the bytes held would pass the budget, entries not used since the sweep last passed them go
// first (a clock sweep: a hit only sets a flag, so that a lookup touches no other entry).
//
// Thread safety: every call may run beside any other; an entry handed out stays valid and
// unchanged however the cache changes afterwards.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "compak/compak.h"
#include "strata/allocator.h"

namespace strata {

class btreePageCache final : public UpperCache {
 public:
  static constexpr size_t kDefaultBudget = size_t{64} << 20;
  // Bookkeeping counted against the budget per entry: the table slot (128 bytes) at half load,
  // and for a long content its shared copy's control block and the allocations' headers.
  static constexpr size_t kEntryOverhead = 256;

  explicit btreePageCache(size_t budget = kDefaultBudget) : budget_(budget) {}

  // h's content when cached; null otherwise.
  std::shared_ptr<const common::Bytes> Find(int64_t h);
  // Appends h's content to out when cached; false otherwise.
  bool AppendTo(int64_t h, common::Bytes& out);
  // h's content copied to the front of dst (need's rules), at most limit bytes, when cached;
  // *whole is set to the content's length.
  bool CopyTo(int64_t h, common::Buffer& dst, size_t limit, std::span<uint8_t>* out, size_t* whole);
  // A hint that h is about to be looked up: starts loading its table slot. Takes no lock, reads no
  // entry and may hint at the wrong slot when the table is being resized.
  void Prefetch(int64_t h) const;
  // Caches a copy of b as h's content, replacing an older one.
  void Put(int64_t h, std::span<const uint8_t> b);
  // Caches b itself as h's content (shared, never changed).
  void Put(int64_t h, std::shared_ptr<const common::Bytes> b);
  void Forget(int64_t h) override;
  void ForgetAll() override;

  // The encoder states that let a page which grows at its end be compressed from where its last
  // compression stopped (compak::EncodeState): a few, for the pages written most recently. Take
  // hands out h's state (null when none is kept), which the caller then owns; Keep gives one
  // back for h, pushing out the oldest. The states hold no content of the cache's and need no
  // forgetting: a state is used only for a content that begins with its own input.
  std::unique_ptr<compak::EncodeState> TakeEncodeState(int64_t h);
  void KeepEncodeState(int64_t h, std::unique_ptr<compak::EncodeState> st);

  size_t Entries() const;
  size_t BytesHeld() const;  // contents and overhead counted against the budget
  std::vector<int64_t> TestOnlyHandles() const;

 private:
  // Contents up to kInline bytes (overflow blocks of common records) live in the slot itself, so
  // that a lookup in a large cache costs one miss; longer ones are shared copies.
  static constexpr size_t kInline = 96;
  // Two cache lines: the fields come first so that nothing pads the slot to a third.
  struct alignas(64) slot {
    int64_t h = 0;                           // 0: empty (no content has handle 0)
    std::shared_ptr<const common::Bytes> b;  // the content when longer than kInline
    uint32_t size = 0;
    bool used = false;
    bool ours = false;  // b was made by Put as a changeable vector, which a later Put may reuse
    uint8_t in[kInline];
    const uint8_t* data() const { return b ? b->data() : in; }
  };
  static_assert(sizeof(slot) == 128);
  static size_t cost(size_t n) { return n + kEntryOverhead; }
  static size_t hash(int64_t h) {
    // Handles of neighbouring blocks differ in their low bits; the multiplication spreads them.
    return static_cast<size_t>((static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ull) >> 32);
  }
  size_t home(int64_t h) const { return hash(h) & (slots_.size() - 1); }
  // Index of h's slot, or -1.
  ptrdiff_t findLocked(int64_t h) const;
  void eraseAtLocked(size_t i);
  void evictOneLocked();
  // Adds h: its bytes b, which shared holds when b is longer than kInline.
  void put(int64_t h, std::span<const uint8_t> b, std::shared_ptr<const common::Bytes> shared,
           bool ours);
  static void moveSlot(slot& to, slot& from);
  void growLocked();

  const size_t budget_;
  mutable std::mutex mu_;
  static constexpr size_t kEncodeStates = 4;
  std::mutex statesMu_;
  struct heldState {
    int64_t h = 0;
    uint64_t age = 0;  // when it was kept
    std::unique_ptr<compak::EncodeState> st;
  };
  heldState states_[kEncodeStates];  // guarded by statesMu_
  uint64_t statesClock_ = 0;         // guarded by statesMu_
  // The table's memory, 64-byte aligned (a vector would not align it).
  class slotArray {
   public:
    slotArray() = default;
    explicit slotArray(size_t n);
    ~slotArray();
    slotArray(slotArray&& o) noexcept { swap(o); }
    slotArray& operator=(slotArray&& o) noexcept {
      slotArray(std::move(o)).swap(*this);
      return *this;
    }
    void swap(slotArray& o) noexcept {
      std::swap(p_, o.p_);
      std::swap(n_, o.n_);
      std::swap(mapped_, o.mapped_);
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    slot* data() const { return p_; }
    slot& operator[](size_t i) const { return p_[i]; }
    slot* begin() const { return p_; }
    slot* end() const { return p_ + n_; }

   private:
    slot* p_ = nullptr;
    size_t n_ = 0;
    bool mapped_ = false;  // p_ is a mapping of its own (a large table), not from aligned_alloc
  };

  slotArray slots_;   // guarded by mu_; open addressing, linear probing, power of two
  size_t count_ = 0;  // guarded by mu_
  size_t held_ = 0;   // guarded by mu_
  size_t hand_ = 0;   // guarded by mu_; the clock sweep's position
  // The vector of the last long content that Forget dropped while nobody else held it, made by
  // Put (ours), for a Put of the same handle: a store's write has the allocator forget the page
  // just before the store puts the page's new content. Not counted against the budget (one
  // content of at most 64 KiB); handed to nobody but Put.
  std::shared_ptr<const common::Bytes> spare_;  // guarded by mu_
  int64_t spareH_ = 0;                          // guarded by mu_; the handle spare_ held
  // The table's address and mask for Prefetch, which reads them without the lock.
  std::atomic<uintptr_t> hintBase_{0};
  std::atomic<size_t> hintMask_{0};
};

}  // namespace strata
