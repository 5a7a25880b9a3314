#include "strata/btree_cache.h"

#include <utility>

namespace strata {

std::shared_ptr<const common::Bytes> btreePageCache::Find(int64_t h) {
  std::lock_guard lock(mu_);
  auto it = m_.find(h);
  if (it == m_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.b;
}

void btreePageCache::Put(int64_t h, std::span<const uint8_t> b) {
  // The copy is made before the lock is taken: pages are large and readers share the lock.
  auto copy = std::make_shared<const common::Bytes>(b.begin(), b.end());
  const size_t c = cost(*copy);
  std::lock_guard lock(mu_);
  if (auto it = m_.find(h); it != m_.end()) eraseLocked(it);
  if (c > budget_) return;
  while (held_ + c > budget_ && !lru_.empty()) eraseLocked(m_.find(lru_.back()));
  lru_.push_front(h);
  m_.emplace(h, entry{std::move(copy), lru_.begin()});
  held_ += c;
}

void btreePageCache::Forget(int64_t h) {
  std::lock_guard lock(mu_);
  if (auto it = m_.find(h); it != m_.end()) eraseLocked(it);
}

void btreePageCache::ForgetAll() {
  std::lock_guard lock(mu_);
  m_.clear();
  lru_.clear();
  held_ = 0;
}

size_t btreePageCache::Entries() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

size_t btreePageCache::BytesHeld() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::vector<int64_t> btreePageCache::TestOnlyHandles() const {
  std::lock_guard lock(mu_);
  return {lru_.begin(), lru_.end()};
}

void btreePageCache::eraseLocked(std::unordered_map<int64_t, entry>::iterator it) {
  held_ -= cost(*it->second.b);
  lru_.erase(it->second.lru);
  m_.erase(it);
}

}  // namespace strata
