#pragma once
// The free list: which pages may be reused.
//
// Pages a write transaction releases cannot be reused at once: readers that began earlier may
// still read them. They wait in a pending list under the releasing transaction's id and join the
// free ids when no open reader is that old (Release). Allocation takes the lowest run of
// consecutive free ids. The whole list, pending ids included, is written at every commit; a file
// opened afresh treats every id in it as free.
//
// Thread safety: none; the store touches it only under its writer lock.

#include <cstddef>
#include <map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "tarsk/format.h"

namespace tarsk {

class Freelist {
 public:
  // ByteView of the free-list page image.
  size_t Size() const;
  size_t Count() const { return FreeCount() + PendingCount(); }
  size_t FreeCount() const { return ids_.size() - taken_; }
  size_t PendingCount() const;

  // The first id of the lowest run of n consecutive free ids, removed from the list; 0 when
  // there is no such run.
  pgid Allocate(size_t n);
  // Pends the page and its overflow pages under txid. Fails (naming the page) for pages 0 and 1
  // and for a page already free or pending: only a damaged file or a broken engine does that.
  common::Status Free(txid tx, pgid id, uint32_t overflow);
  // Makes every id pending under a transaction <= tx free.
  void Release(txid tx);
  // Forgets the ids pending under tx.
  void Rollback(txid tx);
  // Whether id is free or pending.
  bool Freed(pgid id) const { return cache_.contains(id); }

  // Loads the ids of a free-list page image. The page must carry the free-list flag and its ids
  // lie in [2, highWater); anything else is ErrCorrupt. Pending is left as it is.
  common::Status Read(PageView page, pgid highWater);
  // Read, then drops from the free ids every id still pending: after a rolled-back write, the
  // page lists ids that earlier transactions left pending for open readers.
  common::Status Reload(PageView page, pgid highWater);
  // Writes the page image (flags, count and ids) into a buffer of at least Size() bytes.
  void Write(uint8_t* page) const;

  // Free and pending ids, merged ascending.
  std::vector<pgid> CopyAll() const;
  const std::vector<pgid>& Ids() const {
    compact();
    return ids_;
  }
  const std::map<txid, std::vector<pgid>>& Pending() const { return pending_; }
  // Replaces the free ids (ascending) and rebuilds the cache. For tests and Read.
  void SetIds(std::vector<pgid> ids);

 private:
  void reindex();
  // Drops the ids taken from the front of ids_.
  void compact() const;

  // Ascending. A single page is taken from the front, which is only counted in taken_ and
  // dropped from the vector by the next operation that reads it whole: a commit takes hundreds
  // of pages one at a time, and each would move every id after it.
  mutable std::vector<pgid> ids_;
  mutable size_t taken_ = 0;
  std::map<txid, std::vector<pgid>> pending_;  // each list in release order
  std::unordered_set<pgid> cache_;             // every id of ids_ and pending_
};

// a and b merged ascending; equal ids appear twice.
std::vector<pgid> MergePgids(const std::vector<pgid>& a, const std::vector<pgid>& b);

}  // namespace tarsk
