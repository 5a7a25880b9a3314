#pragma once
// btreePageCache: the contents that B-trees on one allocator read or wrote (pages, overflow
// blocks, root pointers), kept decoded and keyed by handle, so that a page read again costs a
// copy, not a read of the file and a decompression. One cache serves every tree on the allocator
// (Allocator::UpperCacheOr); the allocator has it forget a handle on each Alloc, Free and Realloc
// of it and everything after a rollback, whoever makes the change, so an entry is never older than
// the allocator's content. The trees' stores add what they read and what they wrote.
//
// The least recently used entries go when the bytes held pass the budget.
//
// Thread safety: every call may run beside any other; an entry handed out stays valid and
// unchanged however the cache changes afterwards.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "strata/allocator.h"

namespace strata {

class btreePageCache final : public UpperCache {
 public:
  static constexpr size_t kDefaultBudget = size_t{64} << 20;
  static constexpr size_t kEntryOverhead = 96;  // bookkeeping counted against the budget per entry

  explicit btreePageCache(size_t budget = kDefaultBudget) : budget_(budget) {}

  // h's content when cached (it becomes the most recently used); null otherwise.
  std::shared_ptr<const common::Bytes> Find(int64_t h);
  // Caches a copy of b as h's content, replacing an older one.
  void Put(int64_t h, std::span<const uint8_t> b);
  void Forget(int64_t h) override;
  void ForgetAll() override;

  size_t Entries() const;
  size_t BytesHeld() const;  // contents and overhead counted against the budget
  std::vector<int64_t> TestOnlyHandles() const;

 private:
  struct entry {
    std::shared_ptr<const common::Bytes> b;
    std::list<int64_t>::iterator lru;
  };
  static size_t cost(const common::Bytes& b) { return b.size() + kEntryOverhead; }
  void eraseLocked(std::unordered_map<int64_t, entry>::iterator it);

  const size_t budget_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, entry> m_;  // guarded by mu_
  std::list<int64_t> lru_;                // guarded by mu_; most recently used first
  size_t held_ = 0;                       // guarded by mu_
};

}  // namespace strata
