#pragma once
// The consistency check of a store snapshot, and the description of one page.
//
// A sound snapshot keeps one invariant: every page below its high-water mark is either in use
// exactly once (a meta page, the free-list page with its overflow pages, or a page of some
// bucket's tree) or named by the free list (free or pending), never both. The check walks the
// snapshot's trees and free list and reports each breach as one error, with these texts:
//
//   "page %d: already freed"              the free list names the page twice
//   "page %d: unreachable unfreed"        neither in use nor free: the page is lost
//   "page %d: out of bounds: %d"          a page named at or above the high-water mark (2nd %d)
//   "page %d: multiple references"        two trees (or two places of one tree) share the page
//   "page %d: reachable freed"            in use and named by the free list
//   "page %d: invalid type: %s"           a tree page that is not a branch or leaf page; or a
//                                         free-list page that is not one
//   "page %d: corrupt: %s"                a tree or free-list page whose bytes break the format
//
// The walk never leaves the snapshot: it does not follow a page out of bounds, into a page it
// has already visited, or into a page whose elements overrun it, so any damage is reported and
// none loops or reads outside the file. A high-water mark past the file's end is one breach,
// "page %d: corrupt: high-water mark %d lies past the end of the file", reported before the lost
// pages; the pages that are not there are neither walked nor reported one by one.
//
// Thread safety: pure functions of their arguments.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "tarsk/format.h"

namespace tarsk {

// What `Page` of a transaction says about one page.
struct PageInfo {
  int64_t ID = 0;
  std::string Type;  // "free", or the page kind's text ("branch", "leaf", ..., "unknown<%02x>")
  int64_t Count = 0;
  int64_t OverflowCount = 0;

  friend bool operator==(const PageInfo&, const PageInfo&) = default;
};

// The snapshot a check reads.
struct CheckSource {
  Meta meta;  // root bucket, free-list page and high-water mark of the snapshot
  // The image of page id with its overflow pages (as many of them as lie inside the file); an
  // empty view when the page's header lies outside the file.
  std::function<PageView(pgid id)> page;
  // Every id the free list holds, free and pending, ascending; repeats are kept.
  std::vector<pgid> freed;
  // The number of pages that exist (in the file, or in the file and a writer's new pages): no
  // walk goes past it, whatever a damaged meta or page header claims.
  pgid pages = 0;
};

// Walks the snapshot and calls report once per breach, in this order: repeats in the free list,
// then the trees from the root bucket down (each bucket's pages, then its nested buckets), then
// the pages lost.
void CheckPages(const CheckSource& src, const std::function<void(common::Error)>& report);

// Checks a store file's bytes as they lie, without opening the store, so that it also serves
// for a file the engine refuses to open. The current meta is chosen as the engine chooses it.
// Fails only when no meta record validates or the file is too short to hold the metas.
common::Status CheckFileImage(ByteView file, const std::function<void(common::Error)>& report);

// The ids of a free-list page image, as written (ascending, repeats kept); the fault's text
// when the page's count overruns its image.
common::Result<std::vector<pgid>> FreelistIds(PageView page);

// Describes the page at id: its header's count and overflow, and Type "free" when `freed`, else
// the kind's text.
PageInfo DescribePage(pgid id, PageView page, bool freed);

}  // namespace tarsk
