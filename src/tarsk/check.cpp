// The consistency check: one walk over a snapshot's free list and bucket trees.
//
// Order of the walk (the order of the reports):
//  1. The free list's ids; a repeat is "already freed".
//  2. In use from the start: the two meta pages and the free-list page with its overflow pages.
//  3. The root bucket's tree, depth first; each bucket's pages before its nested buckets, which
//     are found in the leaf elements flagged as buckets. Inline buckets have no pages of their
//     own and never hold nested buckets, so the walk stops at them.
//  4. Every id below the high-water mark neither in use nor freed is "unreachable unfreed".

#include "tarsk/check.h"

#include <thread>
#include <unordered_set>

#include "common/format.h"
#include "tarsk/tx.h"

namespace tarsk {
namespace {

class Checker {
 public:
  Checker(const CheckSource& src, const std::function<void(common::Error)>& report)
      : src_(src), report_(report) {}

  void Run() {
    for (pgid id : src_.freed) {
      if (!freed_.insert(id).second) problem("page %d: already freed", id);
      if (id >= src_.meta.pgid) problem("page %d: out of bounds: %d", id, src_.meta.pgid);
    }
    reachable_.insert(0);
    reachable_.insert(1);
    checkFreelistPage();
    checkBucket(src_.meta.root.root);
    pgid end = std::min(src_.meta.pgid, src_.pages);
    if (src_.meta.pgid > src_.pages) {
      problem("page %d: corrupt: high-water mark %d lies past the end of the file", src_.pages,
              src_.meta.pgid);
    }
    for (pgid id = 0; id < end; id++) {
      if (!reachable_.contains(id) && !freed_.contains(id)) {
        problem("page %d: unreachable unfreed", id);
      }
    }
  }

 private:
  template <typename... Args>
  void problem(std::string_view f, const Args&... args) {
    report_(common::Error(common::Sprintf(f, args...)));
  }

  // The page with this id, or an empty view after reporting why it cannot be read.
  PageView pageAt(pgid id) {
    if (id >= src_.meta.pgid) {
      problem("page %d: out of bounds: %d", id, src_.meta.pgid);
      return {};
    }
    PageView p = id < src_.pages ? src_.page(id) : PageView{};
    if (!p) problem("page %d: corrupt: outside the file", id);
    return p;
  }

  void checkFreelistPage() {
    pgid id = src_.meta.freelist;
    PageView p = pageAt(id);
    if (!p) return;
    PageHeader h = p.Header();
    pgid last = markReachable(id, h.overflow);
    reportFreed(id, last);
    if ((h.flags & kFreelistPageFlag) == 0) {
      problem("page %d: invalid type: %s", id, PageKindText(h.flags));
    } else if (auto ids = FreelistIds(p); !ids) {
      problem("page %d: corrupt: %s", id, ids.error().Message());
    }
    // Ids 0 and 1 are the meta pages, always in use.
    for (pgid meta : {pgid(0), pgid(1)}) {
      if (freed_.contains(meta)) problem("page %d: reachable freed", meta);
    }
  }

  // Records the page and its overflow pages as in use; returns the last one recorded. Requires:
  // id < pgid and id < pages (the page was read), so pgid - id does not wrap, and last below does
  // not once it is checked.
  pgid markReachable(pgid id, uint32_t overflow) {
    pgid last = id + overflow;
    if (overflow >= src_.meta.pgid - id) {
      problem("page %d: out of bounds: %d", last, src_.meta.pgid);
      last = src_.meta.pgid - 1;
    }
    // Overflow pages past the file are not there to mark: the page reader has cut the page short
    // and the high-water mark's breach is reported once.
    if (last >= src_.pages) last = src_.pages - 1;
    for (pgid p = id; p <= last; p++) {
      if (!reachable_.insert(p).second) problem("page %d: multiple references", p);
    }
    return last;
  }

  // Pages first to last are in use: any of them the free list names would be handed to the next
  // writer, an overflow page as much as the page that starts the run.
  void reportFreed(pgid first, pgid last) {
    for (pgid p = first; p <= last; p++) {
      if (freed_.contains(p)) problem("page %d: reachable freed", p);
    }
  }

  // Depth first, with stacks of our own rather than the call stack: a damaged file can chain
  // as many branch pages (or nested buckets) as it has pages, deeper than any thread's stack.
  // Each stack is popped in the order a recursive walk would take.
  void checkBucket(pgid root) {
    std::vector<pgid> buckets{root};
    while (!buckets.empty()) {
      pgid b = buckets.back();
      buckets.pop_back();
      if (b == 0) continue;  // inline
      std::vector<pgid> nested;
      std::vector<pgid> pages{b};
      while (!pages.empty()) {
        pgid id = pages.back();
        pages.pop_back();
        visit(id, pages, nested);
      }
      buckets.insert(buckets.end(), nested.rbegin(), nested.rend());
    }
  }

  // One page of a bucket's tree; a sound branch page's children are pushed on `pages`, last
  // child first, so the first is walked next.
  void visit(pgid id, std::vector<pgid>& pages, std::vector<pgid>& nested) {
    PageView p = pageAt(id);
    if (!p) return;
    PageHeader h = p.Header();
    // A page met again is not entered again: a damaged tree may loop.
    bool seen = reachable_.contains(id);
    pgid last = markReachable(id, h.overflow);
    if (seen) return;
    if (freed_.contains(id)) {
      problem("page %d: reachable freed", id);
    } else if (!p.IsBranch() && !p.IsLeaf()) {
      problem("page %d: invalid type: %s", id, PageKindText(h.flags));
    }
    if (last > id) reportFreed(id + 1, last);
    if (!p.IsBranch() && !p.IsLeaf()) return;
    if (h.id != id) {
      problem("page %d: corrupt: header names page %d", id, h.id);
      return;
    }
    if (std::string fault = p.Check(); !fault.empty()) {
      problem("page %d: corrupt: %s", id, fault);
      return;
    }
    if (p.IsBranch()) {
      for (size_t i = p.Count(); i > 0; i--) pages.push_back(p.Branch(i - 1).child);
      return;
    }
    for (size_t i = 0; i < p.Count(); i++) {
      LeafElement e = p.Leaf(i);
      if ((e.flags & kBucketLeafFlag) == 0) continue;
      if (e.value.size() < kBucketHeaderSize) {
        problem("page %d: corrupt: element %d holds a bucket of %d bytes", id, i, e.value.size());
        continue;
      }
      nested.push_back(BucketHeader::Decode(e.value.data()).root);
    }
  }

  const CheckSource& src_;
  const std::function<void(common::Error)>& report_;
  std::unordered_set<pgid> freed_;
  std::unordered_set<pgid> reachable_;
};

}  // namespace

void CheckPages(const CheckSource& src, const std::function<void(common::Error)>& report) {
  Checker(src, report).Run();
}

common::Result<std::vector<pgid>> FreelistIds(PageView page) {
  if (page.size < kPageHeaderSize) return common::Fail("page shorter than its header");
  uint64_t n = page.Count();
  size_t at = kPageHeaderSize;
  if (n == kFreelistEscape) {
    if (page.size < at + 8) return common::Fail("free-list count overruns the page");
    n = Load<uint64_t>(page.data + at);
    at += 8;
  }
  if (n > (page.size - at) / 8) return common::Fail(common::Sprintf("%d ids overrun the page", n));
  std::vector<pgid> ids(n);
  for (uint64_t i = 0; i < n; i++) ids[i] = Load<uint64_t>(page.data + at + 8 * i);
  return ids;
}

PageInfo DescribePage(pgid id, PageView page, bool freed) {
  PageHeader h = page.Header();
  return {int64_t(id), freed ? "free" : PageKindText(h.flags), int64_t(h.count),
          int64_t(h.overflow)};
}

common::Status CheckFileImage(ByteView file, const std::function<void(common::Error)>& report) {
  if (file.size() < kPageHeaderSize + kMetaSize) return common::Fail(ErrInvalid);
  Meta metas[2];
  metas[0] = Meta::Decode(file.data() + kPageHeaderSize);
  uint64_t pageSize = metas[0].pageSize;
  if (!metas[0].Validate() || pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1))) {
    pageSize = 4096;
  }
  if (file.size() < 2 * pageSize) return common::Fail("file size too small");
  metas[1] = Meta::Decode(file.data() + pageSize + kPageHeaderSize);
  int first = metas[1].txid > metas[0].txid ? 1 : 0;
  const Meta* current = nullptr;
  if (metas[first].Validate()) {
    current = &metas[first];
  } else if (metas[1 - first].Validate()) {
    current = &metas[1 - first];
  } else {
    return common::Fail(metas[0].Validate().error());
  }
  CheckSource src;
  src.meta = *current;
  src.pages = file.size() / pageSize;
  src.page = [&](pgid id) -> PageView {
    if (id >= src.pages) return {};
    const uint8_t* p = file.data() + id * pageSize;
    uint64_t size = (uint64_t(PageHeader::Decode(p).overflow) + 1) * pageSize;
    return {p, std::min<uint64_t>(size, file.size() - id * pageSize)};
  };
  if (src.meta.freelist < src.meta.pgid) {
    if (PageView p = src.page(src.meta.freelist)) {
      if (auto ids = FreelistIds(p)) src.freed = std::move(*ids);
    }
  }
  CheckPages(src, report);
  return common::Ok();
}

// ---- the check and page descriptions of a transaction ----

// Pages are read raw, without the transaction's damage bookkeeping: the check reports damage
// itself. A write transaction sees its dirty pages first, and the store's live free list; a
// read transaction sees its mapping and its own snapshot's free-list page, which no writer
// changes while it is open.
CheckSource Tx::checkSource() {
  CheckSource src;
  src.meta = meta_;
  src.page = [this](pgid id) -> PageView {
    if (auto it = pages_.find(id); it != pages_.end()) {
      return {it->second.buf.get(), it->second.pages * pageSize_};
    }
    if (const uint8_t* p = staged(id)) return stagedView(id, p);
    const Mapping& m = *map_;
    if (id >= m.readable / pageSize_) return {};
    const uint8_t* p = m.data + id * pageSize_;
    uint64_t size = (uint64_t(PageHeader::Decode(p).overflow) + 1) * pageSize_;
    return {p, std::min(size, m.readable - id * pageSize_)};
  };
  // A writer's meta never lies past what it can read (a meta that does is refused to writers),
  // and its new pages past the mapping are its dirty pages.
  src.pages = writable_ ? std::max<pgid>(meta_.pgid, map_->readable / pageSize_)
                        : map_->readable / pageSize_;
  if (writable_) {
    src.freed = db_->freelist_.CopyAll();
  } else if (meta_.freelist < meta_.pgid) {
    // A free-list page that cannot be read is reported by the walk; its ids count as none.
    if (PageView p = src.page(meta_.freelist)) {
      if (auto ids = FreelistIds(p)) src.freed = std::move(*ids);
    }
  }
  return src;
}

std::shared_ptr<common::Chan<common::Error>> Tx::Check() {
  auto problems = std::make_shared<common::Chan<common::Error>>(0);
  std::thread([this, problems] {
    check([&](common::Error e) { (void)problems->Put(std::move(e)); });
    problems->Close();
  }).detach();
  return problems;
}

common::Result<std::optional<PageInfo>> Tx::Page(int64_t id) {
  if (!open()) return common::Fail(ErrTxClosed);
  if (id < 0 || uint64_t(id) >= meta_.pgid) return std::nullopt;
  CheckSource src = checkSource();
  PageView p = src.page(pgid(id));
  if (!p) return std::nullopt;
  bool freed = std::find(src.freed.begin(), src.freed.end(), pgid(id)) != src.freed.end();
  return DescribePage(pgid(id), p, freed);
}

}  // namespace tarsk
