#include "strata/btree_cache.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "strata/allocator.h"

namespace strata {

namespace {

constexpr size_t kInitialSlots = 64;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugeTable = size_t{4} << 20;  // tables from this size get huge pages

}  // namespace

btreePageCache::slotArray::slotArray(size_t n) : n_(n) {
  // Each slot starts a cache line, so that a lookup's one slot costs at most two line fills.
  const size_t bytes = n * sizeof(slot);
  void* mem = nullptr;
  if (bytes >= kHugeTable) {
    // Lookups land all over a large table: in pages of 4 KiB nearly each one would also miss
    // the TLB, so the table asks for huge pages (a hint; without them it works as before).
    const size_t len = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* m =
        mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      // Trimmed to start and end on huge-page boundaries.
      const uintptr_t start = reinterpret_cast<uintptr_t>(m);
      const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
      if (aligned > start) munmap(m, aligned - start);
      const uintptr_t end = start + len + kHugePage;
      if (end > aligned + len) munmap(reinterpret_cast<void*>(aligned + len), end - aligned - len);
      mem = reinterpret_cast<void*>(aligned);
      (void)madvise(mem, len, MADV_HUGEPAGE);
      mapped_ = true;
    }
  }
  if (mem == nullptr) mem = std::aligned_alloc(alignof(slot), bytes);
  if (mem == nullptr) throw std::bad_alloc();
  p_ = static_cast<slot*>(mem);
  for (size_t i = 0; i < n; ++i) new (p_ + i) slot();
}

btreePageCache::slotArray::~slotArray() {
  if (p_ == nullptr) return;
  for (size_t i = 0; i < n_; ++i) p_[i].~slot();
  if (mapped_) {
    const size_t bytes = n_ * sizeof(slot);
    munmap(p_, (bytes + kHugePage - 1) / kHugePage * kHugePage);
  } else {
    std::free(p_);
  }
}

// Moves the entry of from (occupied) to the empty slot to, leaving from empty.
void btreePageCache::moveSlot(slot& to, slot& from) {
  to.h = from.h;
  to.size = from.size;
  to.used = from.used;
  to.b = std::move(from.b);
  to.ours = from.ours;
  if (!to.b && to.size > 0) std::memcpy(to.in, from.in, to.size);
  from.h = 0;
}

void btreePageCache::Prefetch(int64_t h) const {
  const uintptr_t base = hintBase_.load(std::memory_order_relaxed);
  if (base == 0) return;
  // Integer arithmetic: the address may be stale, which a prefetch tolerates.
  const uintptr_t at = base + (hash(h) & hintMask_.load(std::memory_order_relaxed)) * sizeof(slot);
  __builtin_prefetch(reinterpret_cast<const void*>(at));
  __builtin_prefetch(reinterpret_cast<const void*>(at + 64));
}

ptrdiff_t btreePageCache::findLocked(int64_t h) const {
  // Handle 0 marks the empty slots, whose remains it would find; a damaged page can name it.
  if (h == 0 || slots_.empty()) return -1;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(h);; i = (i + 1) & mask) {
    if (slots_[i].h == h) return static_cast<ptrdiff_t>(i);
    if (slots_[i].h == 0) return -1;
  }
}

std::shared_ptr<const common::Bytes> btreePageCache::Find(int64_t h) {
  std::lock_guard lock(mu_);
  ptrdiff_t i = findLocked(h);
  if (i < 0) return nullptr;
  slot& s = slots_[i];
  s.used = true;
  if (s.b) return s.b;
  return std::make_shared<const common::Bytes>(s.in, s.in + s.size);
}

bool btreePageCache::AppendTo(int64_t h, common::Bytes& out) {
  std::lock_guard lock(mu_);
  ptrdiff_t i = findLocked(h);
  if (i < 0) return false;
  slot& s = slots_[i];
  s.used = true;
  out.insert(out.end(), s.data(), s.data() + s.size);
  return true;
}

bool btreePageCache::CopyTo(int64_t h, common::Buffer& dst, size_t limit, std::span<uint8_t>* out,
                            size_t* whole) {
  std::lock_guard lock(mu_);
  ptrdiff_t i = findLocked(h);
  if (i < 0) return false;
  slot& s = slots_[i];
  s.used = true;
  *out = need(std::min<size_t>(limit, s.size), dst);
  if (!out->empty()) std::memcpy(out->data(), s.data(), out->size());
  *whole = s.size;
  return true;
}

void btreePageCache::Put(int64_t h, std::span<const uint8_t> b) {
  if (b.size() <= kInline) return put(h, b, nullptr, false);
  // A page rewritten again and again takes over the vector of its last content when nobody else
  // holds it: a fresh large allocation per write would cost more than the copy.
  std::shared_ptr<const common::Bytes> reuse;
  {
    std::lock_guard lock(mu_);
    if (ptrdiff_t i = findLocked(h); i >= 0) {
      slot& s = slots_[i];
      if (s.ours && s.b.use_count() == 1) reuse = std::move(s.b);
      eraseAtLocked(static_cast<size_t>(i));
    }
    // A store's write has the allocator forget the page before the store puts its new content:
    // the vector that Forget set aside for h is the page's own.
    if (!reuse && spareH_ == h) reuse = std::move(spare_);
  }
  // The copy is made without the lock: pages are large and readers share the lock.
  if (reuse) {
    // Made by the branch below as a vector that is not const; nobody else holds it.
    const_cast<common::Bytes&>(*reuse).assign(b.begin(), b.end());
  } else {
    reuse = std::make_shared<common::Bytes>(b.begin(), b.end());
  }
  put(h, b, std::move(reuse), true);
}

void btreePageCache::Put(int64_t h, std::shared_ptr<const common::Bytes> b) {
  std::span<const uint8_t> bytes = *b;
  if (bytes.size() <= kInline) return put(h, bytes, nullptr, false);
  put(h, bytes, std::move(b), false);
}

void btreePageCache::put(int64_t h, std::span<const uint8_t> b,
                         std::shared_ptr<const common::Bytes> shared, bool ours) {
  const size_t c = cost(b.size());
  std::lock_guard lock(mu_);
  if (ptrdiff_t i = findLocked(h); i >= 0) eraseAtLocked(static_cast<size_t>(i));
  if (c > budget_ || b.size() > UINT32_MAX) return;
  while (held_ + c > budget_ && count_ > 0) evictOneLocked();
  if (slots_.empty() || 2 * (count_ + 1) > slots_.size()) growLocked();
  const size_t mask = slots_.size() - 1;
  size_t i = home(h);
  while (slots_[i].h != 0) i = (i + 1) & mask;
  slot& s = slots_[i];
  s.h = h;
  s.size = static_cast<uint32_t>(b.size());
  s.used = false;
  s.b = std::move(shared);
  s.ours = ours;
  if (!s.b && !b.empty()) std::memcpy(s.in, b.data(), b.size());
  ++count_;
  held_ += c;
}

void btreePageCache::Forget(int64_t h) {
  std::shared_ptr<const common::Bytes> dropped;  // freed after the lock
  std::lock_guard lock(mu_);
  ptrdiff_t i = findLocked(h);
  if (i < 0) return;
  slot& s = slots_[i];
  if (s.ours && s.b && s.b.use_count() == 1) {
    dropped = std::move(spare_);
    spare_ = std::move(s.b);
    spareH_ = h;
  }
  eraseAtLocked(static_cast<size_t>(i));
}

void btreePageCache::ForgetAll() {
  std::lock_guard lock(mu_);
  hintBase_.store(0, std::memory_order_relaxed);
  slots_ = slotArray();
  spare_.reset();
  count_ = held_ = hand_ = 0;
}

std::unique_ptr<compak::EncodeState> btreePageCache::TakeEncodeState(int64_t h) {
  std::lock_guard lock(statesMu_);
  for (heldState& s : states_) {
    if (s.h == h && s.st) {
      s.h = 0;
      return std::move(s.st);
    }
  }
  return nullptr;
}

void btreePageCache::KeepEncodeState(int64_t h, std::unique_ptr<compak::EncodeState> st) {
  std::lock_guard lock(statesMu_);
  heldState* victim = &states_[0];
  for (heldState& s : states_) {
    if (s.h == h || !s.st) {
      victim = &s;
      break;
    }
    if (s.age < victim->age) victim = &s;
  }
  victim->h = h;
  victim->age = ++statesClock_;
  victim->st = std::move(st);
}

size_t btreePageCache::Entries() const {
  std::lock_guard lock(mu_);
  return count_;
}

size_t btreePageCache::BytesHeld() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::vector<int64_t> btreePageCache::TestOnlyHandles() const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> out;
  for (const slot& s : slots_) {
    if (s.h != 0) out.push_back(s.h);
  }
  return out;
}

// Removes slot i and moves later slots of its probe run back, so that no lookup meets a gap.
void btreePageCache::eraseAtLocked(size_t i) {
  held_ -= cost(slots_[i].size);
  --count_;
  slots_[i].h = 0;
  slots_[i].b.reset();
  const size_t mask = slots_.size() - 1;
  for (size_t j = (i + 1) & mask; slots_[j].h != 0; j = (j + 1) & mask) {
    const size_t k = home(slots_[j].h);
    // Slot j may move to i when its home is not cyclically within (i, j].
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    moveSlot(slots_[i], slots_[j]);
    i = j;
  }
}

// The first entry at or after the hand that was not used since the hand last passed it.
void btreePageCache::evictOneLocked() {
  const size_t mask = slots_.size() - 1;
  for (;; hand_ = (hand_ + 1) & mask) {
    slot& s = slots_[hand_];
    if (s.h == 0) continue;
    if (s.used) {
      s.used = false;
      continue;
    }
    eraseAtLocked(hand_);
    return;
  }
}

void btreePageCache::growLocked() {
  slotArray old = std::move(slots_);
  slots_ = slotArray(old.empty() ? kInitialSlots : 2 * old.size());
  const size_t mask = slots_.size() - 1;
  for (slot& s : old) {
    if (s.h == 0) continue;
    size_t i = home(s.h);
    while (slots_[i].h != 0) i = (i + 1) & mask;
    moveSlot(slots_[i], s);
  }
  hand_ = 0;
  hintMask_.store(mask, std::memory_order_relaxed);
  hintBase_.store(reinterpret_cast<uintptr_t>(slots_.data()), std::memory_order_relaxed);
}

}  // namespace strata
