/*
 * Tracks reusable pages in two groups, free ids and ids pending per transaction, with one hash set
 * over both to catch double frees. An id enters through Free, moves to the free ids in Release,
 * and leaves through Allocate; Rollback drops it from pending instead. Single-page allocation only
 * advances a counter over the front of the sorted vector, so code that reads the vector whole must
 * first drop that taken prefix.
 */
#include "tarsk/freelist.h"

#include <algorithm>

#include "common/format.h"

namespace tarsk {

size_t Freelist::PendingCount() const {
  size_t n = 0;
  for (const auto& [tx, ids] : pending_) n += ids.size();
  return n;
}

size_t Freelist::Size() const {
  // 3 ids need 16 + 24 = 40 bytes; 65535 ids need one more slot, 16 + 8 * 65536 = 524304.
  size_t n = Count();
  if (n >= kFreelistEscape) n++;  // the real count takes the first id slot
  return kPageHeaderSize + 8 * n;
}

// Const because the set of free ids stays the same; only its storage changes, which is why ids_
// and taken_ are mutable.
void Freelist::compact() const {
  if (taken_ == 0) return;
  ids_.erase(ids_.begin(), ids_.begin() + ptrdiff_t(taken_));
  taken_ = 0;
}

pgid Freelist::Allocate(size_t n) {
  if (ids_.size() == taken_ || n == 0) return 0;
  if (n == 1) {
    pgid id = ids_[taken_++];
    cache_.erase(id);
    return id;
  }
  pgid start = 0, prev = 0;
  for (size_t i = taken_; i < ids_.size(); i++) {
    pgid id = ids_[i];
    // Read refuses ids 0 and 1 and Free refuses to pend them, so none is ever allocated.
    if (i == taken_ || id - prev != 1) start = id;
    // For free ids 3, 4, 6, 7, 8 and n = 3, the gap after 4 restarts the run at 6; at 8 the length
    // is 8 - 6 + 1 = 3, so indexes 2 to 4 are erased and 6 is returned.
    if (id - start + 1 == n) {
      size_t first = i + 1 - n;
      ids_.erase(ids_.begin() + first, ids_.begin() + i + 1);
      for (pgid p = start; p <= id; p++) cache_.erase(p);
      return start;
    }
    prev = id;
  }
  return 0;
}

common::Status Freelist::Free(txid tx, pgid id, uint32_t overflow) {
  if (id <= 1) return common::Fail(common::Sprintf("cannot free page 0 or 1: %d", id));
  // The whole range is checked before anything is recorded, so a refused call leaves the list
  // unchanged.
  for (pgid p = id; p <= id + overflow; p++) {
    if (cache_.contains(p)) return common::Fail(common::Sprintf("page %d already freed", p));
  }
  auto& list = pending_[tx];
  for (pgid p = id; p <= id + overflow; p++) {
    list.push_back(p);
    cache_.insert(p);
  }
  return common::Ok();
}

void Freelist::Release(txid tx) {
  std::vector<pgid> released;
  // The map is ordered by transaction id, so the walk can stop at the first one above tx. cache_
  // needs no update, since the ids only move from pending to free.
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= tx;) {
    released.insert(released.end(), it->second.begin(), it->second.end());
    it = pending_.erase(it);
  }
  std::sort(released.begin(), released.end());
  // Without this, ids already handed out from the front would be merged back in as free.
  compact();
  ids_ = MergePgids(ids_, released);
}

void Freelist::Rollback(txid tx) {
  auto it = pending_.find(tx);
  if (it == pending_.end()) return;
  // The pages are in use again, so they must leave the cache too, or a later Free of them would be
  // refused.
  for (pgid p : it->second) cache_.erase(p);
  pending_.erase(it);
}

common::Status Freelist::Read(PageView page, pgid highWater) {
  // A meta that names a page of another kind (an empty leaf reads as an empty list) would have
  // the next commit release that page while it is still in use.
  if ((page.Flags() & kFreelistPageFlag) == 0) {
    return common::Fail(ErrCorrupt.Wrap(common::Sprintf(
        "page %d: invalid type: %s", page.Header().id, PageKindText(page.Flags()))));
  }
  uint64_t n = page.Count();
  size_t first = kPageHeaderSize;
  if (n == kFreelistEscape) {
    if (page.size < kPageHeaderSize + 8) return common::Fail(ErrCorrupt.Wrap("free list short"));
    n = Load<uint64_t>(page.data + kPageHeaderSize);
    first += 8;
  }
  // Dividing the space avoids the overflow that 8 * n could have with a 64-bit count read from the
  // page. It also bounds the vector allocated next: a 4096-byte page holds at most (4096 - 16) / 8
  // = 510 ids.
  if (n > (page.size - first) / 8) {
    return common::Fail(
        ErrCorrupt.Wrap(common::Sprintf("free list of %d ids overruns its page", n)));
  }
  std::vector<pgid> ids(n);
  for (size_t i = 0; i < n; i++) {
    ids[i] = Load<uint64_t>(page.data + first + 8 * i);
    if (ids[i] < 2 || ids[i] >= highWater) {
      return common::Fail(ErrCorrupt.Wrap(common::Sprintf("invalid page allocation: %d", ids[i])));
    }
  }
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    return common::Fail(ErrCorrupt.Wrap("free list holds an id twice"));
  }
  // Reached only after every check has passed, so a rejected page leaves the current free ids in
  // place.
  SetIds(std::move(ids));
  return common::Ok();
}

common::Status Freelist::Reload(PageView page, pgid highWater) {
  TRY(Read(page, highWater));
  std::unordered_set<pgid> pending;
  for (const auto& [tx, ids] : pending_) pending.insert(ids.begin(), ids.end());
  compact();
  // If the page lists 5, 6 and 9 while 6 is pending, only 5 and 9 become free. Leaving 6 in would
  // let it be allocated under an open reader, and Release would then add it a second time.
  std::erase_if(ids_, [&](pgid id) { return pending.contains(id); });
  reindex();
  return common::Ok();
}

void Freelist::Write(uint8_t* page) const {
  // The header already in the buffer is read first, so its id and overflow are kept; the caller
  // must have set them.
  PageHeader h = PageHeader::Decode(page);
  h.flags |= kFreelistPageFlag;
  std::vector<pgid> all = CopyAll();
  uint8_t* out = page + kPageHeaderSize;
  if (all.size() < kFreelistEscape) {
    h.count = static_cast<uint16_t>(all.size());
  } else {
    h.count = kFreelistEscape;
    Store<uint64_t>(out, all.size());
    out += 8;
  }
  h.Encode(page);
  if (!all.empty()) std::memcpy(out, all.data(), all.size() * 8);
}

std::vector<pgid> Freelist::CopyAll() const {
  std::vector<pgid> pending;
  for (const auto& [tx, ids] : pending_) pending.insert(pending.end(), ids.begin(), ids.end());
  // Each transaction's list is in release order, and the merge needs sorted input.
  std::sort(pending.begin(), pending.end());
  compact();
  return MergePgids(ids_, pending);
}

void Freelist::SetIds(std::vector<pgid> ids) {
  ids_ = std::move(ids);
  // Must be reset before reindex, whose compact would otherwise cut that many ids off the front of
  // the new vector.
  taken_ = 0;
  reindex();
}

void Freelist::reindex() {
  compact();
  cache_.clear();
  cache_.insert(ids_.begin(), ids_.end());
  for (const auto& [tx, ids] : pending_) cache_.insert(ids.begin(), ids.end());
}

std::vector<pgid> MergePgids(const std::vector<pgid>& a, const std::vector<pgid>& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  std::vector<pgid> out(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace tarsk
