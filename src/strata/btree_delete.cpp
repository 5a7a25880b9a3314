// Removal of items and the rebalancing that keeps the page bounds. Data pages are repaired at once
// after a removal; index pages are repaired on the way down, before the descent passes into their
// children, so that a repair never climbs back up the path.
//
// The borrowing thresholds are asymmetric on purpose (a left sibling lends when the two pages
// hold at least 512 items, a right one only when they hold more), and "the root" is the page the
// root-pointer block named when the operation began: both decide the layout files hold, so
// changing either changes which pages files contain.

#include <cstring>

#include "strata/btree.h"
#include "strata/btree_impl.h"
#include "strata/btree_page.h"

namespace strata {

namespace {

// The state of one descent.
struct descent {
  BTree::state& t;
  btreeStore& a;
  int64_t rootPage;  // as of the operation's start
  parentRef parent;
};

// Merges data page x (handle xh) into s (handle sh): s is parent's child(j), x its child(j + 1).
common::Status concatData(descent& d, btreeDataPage& s, int64_t sh, int64_t xh, int j) {
  btreeIndexPage& p = *d.parent.get();
  btreeDataPage x;
  TRY(readDataPage(d.a, xh, x.b, d.parent.h));
  x.moveLeft(s, x.len());
  if (int64_t nh = x.next(); nh != 0) {
    btreeDataPage n;
    TRY(readDataPage(d.a, nh, n.b, xh));
    n.setPrev(sh);
    TRY(writePage(d.a, nh, n.b));
  }
  s.setNext(x.next());
  TRY(d.a.Free(xh));
  if (p.len() > 1) {
    p.extract(j);
    p.setChild(j, sh);
    TRY(writePage(d.a, d.parent.h, p.b));
    return writePage(d.a, sh, s.b);
  }
  // The root index page's last entry: the merged page becomes the root.
  TRY(d.a.Free(d.parent.h));
  TRY(writePage(d.a, sh, s.b));
  return writeRoot(d.t, sh);
}

// Data page p (handle ph) fell below kData items: borrow one item from a sibling or merge.
common::Status underflowData(descent& d, btreeDataPage& p, int64_t ph) {
  int k = d.parent.index;
  auto [lh, rh] = siblings(d.parent.get(), k);
  int pc = p.len();
  btreeDataPage l;
  if (lh != 0) {
    TRY(readDataPage(d.a, lh, l.b, d.parent.h));
    if (l.len() + pc >= 2 * kData) {
      l.moveRight(p, 1);
      TRY(writePage(d.a, lh, l.b));
      return writePage(d.a, ph, p.b);
    }
  }
  if (rh != 0) {
    btreeDataPage r;
    TRY(readDataPage(d.a, rh, r.b, d.parent.h));
    if (pc + r.len() > 2 * kData) {
      r.moveLeft(p, 1);
      TRY(writePage(d.a, rh, r.b));
      return writePage(d.a, ph, p.b);
    }
  }
  if (lh != 0) {
    TRY(writePage(d.a, ph, p.b));
    return concatData(d, l, lh, ph, k - 1);
  }
  return concatData(d, p, ph, rh, k);
}

// Removes the parent's dataPage(j) and child(j + 1).
void dropSeparator(btreeIndexPage& p, int j) {
  size_t off = 8 + 14 * static_cast<size_t>(j);
  std::memmove(p.b.data() + off, p.b.data() + off + 14, p.b.size() - off - 14);
  p.b.SetSize(p.b.size() - 14);
}

// Merges index page x (handle xh) into s (handle sh): s is parent's child(j), x its child(j + 1).
common::Status concatIndex(descent& d, btreeIndexPage& s, int64_t sh, const btreeIndexPage& x,
                           int64_t xh, int j) {
  btreeIndexPage& p = *d.parent.get();
  size_t n = s.b.size();
  resizePage(s.b, n + 7 + (x.b.size() - 1));
  s.setDataPage(s.len() - x.len() - 1, p.dataPage(j));
  std::memcpy(s.b.data() + n + 7, x.b.data() + 1, x.b.size() - 1);
  TRY(writePage(d.a, sh, s.b));
  TRY(d.a.Free(xh));
  if (p.len() > 1) {
    dropSeparator(p, j);
    return writePage(d.a, d.parent.h, p.b);
  }
  TRY(d.a.Free(d.parent.h));
  return writeRoot(d.t, sh);
}

// Index page p (handle ph) below kIndex entries on the descent at position index: rotate one
// entry through the parent or merge. p, ph and index follow the descent.
common::Status underflowIndex(descent& d, btreeIndexPage& p, int64_t& ph, int& index) {
  int k = d.parent.index;
  btreeIndexPage& parent = *d.parent.get();
  auto [lh, rh] = siblings(&parent, k);
  int pc = p.len();
  btreeIndexPage l;
  if (lh != 0) {
    TRY(readIndexPage(d.a, lh, l.b, d.parent.h));
    int lc = l.len();
    if (lc > kIndex) {
      size_t n = p.b.size();
      resizePage(p.b, n + 14);
      std::memmove(p.b.data() + 15, p.b.data() + 1, n - 1);
      p.setChild(0, l.child(lc));
      p.setDataPage(0, parent.dataPage(k - 1));
      ++index;
      parent.setDataPage(k - 1, l.dataPage(lc - 1));
      l.b.SetSize(l.b.size() - 14);
      TRY(writePage(d.a, d.parent.h, parent.b));
      TRY(writePage(d.a, ph, p.b));
      return writePage(d.a, lh, l.b);
    }
  }
  btreeIndexPage r;
  if (rh != 0) {
    TRY(readIndexPage(d.a, rh, r.b, d.parent.h));
    if (r.len() > kIndex) {
      p.insert(pc);
      p.setDataPage(pc, parent.dataPage(k));
      p.setChild(pc + 1, r.child(0));
      parent.setDataPage(k, r.dataPage(0));
      r.extract(0);
      TRY(writePage(d.a, d.parent.h, parent.b));
      TRY(writePage(d.a, ph, p.b));
      return writePage(d.a, rh, r.b);
    }
  }
  if (lh != 0) {
    index += l.len() + 1;
    TRY(concatIndex(d, l, lh, p, ph, k - 1));
    p = std::move(l);
    ph = lh;
    return common::Ok();
  }
  // A parent that names neither neighbour (a zero child handle) leaves nothing to merge with.
  if (rh == 0) return common::Fail(btreeDamage(d.parent.h, "btree:nil page"));
  return concatIndex(d, p, ph, r, rh, k);
}

// After removing an item from data page p (handle ph): write it, repair it, or free the emptied
// root. Returns whether the tree is now empty.
common::Result<bool> afterRemoval(descent& d, btreeDataPage& p, int64_t ph) {
  int n = p.len();
  if (n >= kData) {
    TRY(writePage(d.a, ph, p.b));
    return false;
  }
  if (ph != d.rootPage) {
    TRY(underflowData(d, p, ph));
    return false;
  }
  if (n > 0) {
    TRY(writePage(d.a, ph, p.b));
    return false;
  }
  TRY(d.a.Free(ph));
  TRY(writeRoot(d.t, 0));
  return true;
}

// Descends from the root removing the item that choose picks at each level. choose gives, for a
// page, the position and whether the item is there (or, at an index page, is the first item of
// dataPage(position)); a miss in a data page removes nothing. Returns the removed value and
// whether the tree is now empty; nothing removed gives (none, false).
// The removed value (none when nothing was removed or it was empty) and whether the tree is empty.
struct removed {
  std::optional<Bytes> value;
  bool empty = false;
};

template <typename Choose>
common::Result<removed> removeOne(BTree::state& t, const Choose& choose) {
  int64_t h = TRY(readRoot(t));
  if (h == 0) return removed{std::nullopt, true};
  descent d{t, *t.store, h, {}};
  int64_t from = t.root;
  common::Buffer b;
  for (int depth = 0;; ++depth) {
    if (depth > kMaxBTreeDepth) return common::Fail(btreeDamage(h, "btree:depth"));
    TRY(readPage(d.a, h, b, from));
    // No page of a well-formed tree is empty; the middle rule would read past one.
    if (b.size() == 8 || b.size() == 15) return common::Fail(btreeDamage(h, "btree:empty page"));
    if (!isIndexPage(b)) {
      btreeDataPage p(std::move(b));
      auto [i, found] = TRY(choose(p));
      if (!found) return removed{};
      auto v = TRY(p.extract(d.a, i));
      bool empty = TRY(afterRemoval(d, p, h));
      return removed{std::move(v), empty};
    }
    btreeIndexPage p(std::move(b));
    auto [i, found] = TRY(choose(p));
    if (found) {
      int64_t dh = p.dataPage(i);
      btreeDataPage sep;
      TRY(readDataPage(d.a, dh, sep.b, h, 1));
      if (sep.len() > kData) {
        auto v = TRY(sep.extract(d.a, 0));
        TRY(writePage(d.a, dh, sep.b));
        return removed{std::move(v), false};
      }
    }
    if (p.len() < kIndex && h != d.rootPage) TRY(underflowIndex(d, p, h, i));
    int next = found ? i + 1 : i;
    from = h;
    h = p.child(next);
    d.parent.page = std::move(p);
    d.parent.h = from;
    d.parent.index = next;
  }
}

}  // namespace

common::Result<std::optional<Bytes>> BTree::Extract(std::span<const uint8_t> key) {
  if (!s_) return common::Fail(nilTree());
  ++s_->serial;
  state& t = *s_;
  auto r = TRY(removeOne(t, [&](const auto& page) { return page.find(*t.store, t.collate, key); }));
  return std::move(r.value);
}

common::Status BTree::Delete(std::span<const uint8_t> key) {
  if (!s_) return common::Fail(nilTree());
  ++s_->serial;
  state& t = *s_;
  TRY(removeOne(t, [&](const auto& page) { return page.find(*t.store, t.collate, key); }));
  return common::Ok();
}

common::Result<bool> BTree::DeleteAny() {
  if (!s_) return common::Fail(nilTree());
  ++s_->serial;
  // Each level takes its own middle.
  auto r = TRY(removeOne(*s_, [](const auto& page) -> common::Result<std::pair<int, bool>> {
    return std::pair{page.len() / 2, true};
  }));
  return r.empty;
}

}  // namespace strata
