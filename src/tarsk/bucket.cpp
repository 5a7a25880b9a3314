#include "tarsk/bucket.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/format.h"
#include "tarsk/node.h"
#include "tarsk/tx.h"

namespace tarsk {
namespace {

bool equalKeys(ByteView a, ByteView b) {
  return CompareKeys(a, b) == 0;
}

// Deep trees only come from damaged files (a page that names an ancestor): stop there.
constexpr int kMaxDepth = 64;

}  // namespace

void BucketStats::Add(const BucketStats& o) {
  BranchPageN += o.BranchPageN;
  BranchOverflowN += o.BranchOverflowN;
  LeafPageN += o.LeafPageN;
  LeafOverflowN += o.LeafOverflowN;
  KeyN += o.KeyN;
  Depth = std::max(Depth, o.Depth);
  BranchAlloc += o.BranchAlloc;
  BranchInuse += o.BranchInuse;
  LeafAlloc += o.LeafAlloc;
  LeafInuse += o.LeafInuse;
  BucketN += o.BucketN;
  InlineBucketN += o.InlineBucketN;
  InlineBucketInuse += o.InlineBucketInuse;
}

bool Bucket::open() const {
  return tx_->open();
}

bool Bucket::Writable() const {
  return tx_->writable_;
}

common::Status Bucket::checkWritable() const {
  if (!open()) return common::Fail(ErrTxClosed);
  if (!tx_->writable_) return common::Fail(ErrTxNotWritable);
  return common::Ok();
}

tarsk::Cursor Bucket::Cursor() {
  tx_->stats_.CursorCount++;
  return tarsk::Cursor(this);
}

std::optional<ByteView> Bucket::Get(ByteView key) {
  // A bucket whose tree lies on pages alone (every bucket a reader opens) is searched page by
  // page, without a cursor, checking only the elements the search reads.
  // It counts as the cursor it does without: the transaction's statistics count every search.
  if (open() && header_.root != 0 && rootNode_ == nullptr && nodes_.empty()) {
    tx_->stats_.CursorCount++;
    return getFromPages(key);
  }
  auto c = Cursor();
  auto f = c.seek(key);
  if (!f.found || (f.flags & kBucketLeafFlag) || !equalKeys(f.key, key)) return std::nullopt;
  return f.value;
}

std::optional<ByteView> Bucket::getFromPages(ByteView key) {
  // Children whose headers are asked for near the end of a branch search: a few besides the one
  // taken, so that their misses overlap the last comparisons.
  constexpr size_t kChildSpan = 4;
  // Mapped pages are read here with the header checks DB::pageIn makes, inline; any page they
  // refuse, and every page of a transaction with dirty pages, goes through Tx::pageUnchecked,
  // which names the fault.
  const Mapping& m = *tx_->map_;
  const uint64_t pageSize = tx_->pageSize_;
  const bool mappedOnly = tx_->pages_.empty() && tx_->runPages_ == 0;
  const uint64_t limit = std::min<uint64_t>(tx_->meta_.pgid, m.readable / pageSize);
  pgid id = header_.root;
  for (int depth = 0;; depth++) {
    auto damaged = [&](std::string why) -> std::optional<ByteView> {
      tx_->markDamaged(ErrCorrupt.Wrap(common::Sprintf("page %d: %s", id, why)));
      return std::nullopt;
    };
    if (depth >= kMaxDepth) return damaged("tree too deep");
    PageView p;
    if (mappedOnly && id < limit) {
      const uint8_t* at = m.data + id * pageSize;
      uint64_t overflow = Load<uint32_t>(at + 12);
      uint64_t bytes = (overflow + 1) * pageSize;
      if (Load<uint64_t>(at) == id && bytes <= m.readable - id * pageSize && overflow < limit - id) {
        p = PageView{at, bytes};
      }
    }
    if (!p) {
      auto pr = tx_->pageUnchecked(id);
      if (!pr) {
        tx_->markDamaged(pr.error());
        return std::nullopt;
      }
      p = *pr;
    }
    bool leaf = p.IsLeaf();
    if (!leaf && !p.IsBranch()) {
      return damaged(common::Sprintf("invalid page type: %d: %x", id, p.Flags()));
    }
    size_t n = p.Count();
    if (kPageHeaderSize + n * 16 > p.size) {
      return damaged(common::Sprintf("%d elements overrun the page", n));
    }
    if (!leaf && n == 0) return damaged("empty branch");
    if (n == 0 && depth > 0) return damaged("a child page with no keys");
    // The search's reads depend on each other: ask at once for the cache lines it may read (the
    // element array, then the keys at up to 16 evenly spread elements), so that their misses
    // overlap instead of following one another. A whole page's lines would wait for each other.
    const uint8_t* elems = p.data + kPageHeaderSize;
    for (size_t off = 64; off < kPageHeaderSize + n * 16; off += 64) {
      __builtin_prefetch(p.data + off);
    }
    PrefetchKeys(p, n);
    // Element i's key and (for a leaf) value and flags, once they are proven to lie inside the
    // page; false when they are not.
    auto elem = [&](size_t i, ByteView& k, ByteView& v, uint32_t& flags) {
      const uint8_t* e = elems + i * 16;
      auto x = ElementExtent::Read(e, leaf);
      if (leaf) flags = x.flags;
      if (x.ksize == 0 || kPageHeaderSize + i * 16 + x.pos + x.ksize + x.vsize > p.size) {
        return false;
      }
      k = ByteView(e + x.pos, x.ksize);
      v = ByteView(e + x.pos + x.ksize, x.vsize);
      return true;
    };
    // The first element whose key is not less than key.
    size_t lo = 0, hi = n;
    ByteView k, v;
    uint32_t flags = 0;
    bool bad = false;
    bool childAsked = leaf || !mappedOnly;
    while (lo < hi) {
      if (!childAsked && hi - lo <= kChildSpan) {
        // The child is one of a few now: ask for their headers while the last keys compare.
        for (size_t i = lo > 0 ? lo - 1 : 0; i <= hi && i < n; i++) {
          pgid child = Load<uint64_t>(elems + i * 16 + 8);
          if (child < limit) __builtin_prefetch(m.data + child * pageSize);
        }
        childAsked = true;
      }
      size_t mid = lo + (hi - lo) / 2;
      if (!elem(mid, k, v, flags)) {
        bad = true;
        break;
      }
      if (CompareKeys(k, key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (!bad && lo < n) bad = !elem(lo, k, v, flags);
    // The whole page's check names the fault as every other reader of the page would.
    if (bad) return damaged(p.Check());
    if (leaf) {
      if (lo == n || (flags & kBucketLeafFlag) || !equalKeys(k, key)) return std::nullopt;
      return v;
    }
    // The last child whose key is not greater than key; the first child for smaller keys.
    if ((lo == n || !equalKeys(k, key)) && lo > 0) lo--;
    id = Load<uint64_t>(elems + lo * 16 + 8);
  }
}

common::Status Bucket::Put(ByteView key, ByteView value) {
  TRY(checkWritable());
  if (key.empty()) return common::Fail(ErrKeyRequired);
  if (key.size() > MaxKeySize) return common::Fail(ErrKeyTooLarge);
  if (value.size() > MaxValueSize) return common::Fail(ErrValueTooLarge);
  auto c = Cursor();
  auto f = c.seek(key);
  bool exists = f.found && equalKeys(f.key, key);
  if (exists && (f.flags & kBucketLeafFlag)) return common::Fail(ErrIncompatibleValue);
  ByteView k = tx_->keep(key);
  Node* n = TRY(c.node());
  // The seek's place in the leaf is the node's place: a node reads its page's elements in order.
  // Past damage the path may end at a stand-in leaf instead, so the node is searched again.
  if (tx_->damage_) return n->put(k, k, tx_->keep(value), 0, 0);
  return n->putAt(size_t(c.leafIndex()), exists, k, tx_->keep(value), 0);
}

common::Status Bucket::Delete(ByteView key) {
  TRY(checkWritable());
  auto c = Cursor();
  auto f = c.seek(key);
  // Whatever key it holds, a nested bucket at the position found refuses the delete.
  if (f.flags & kBucketLeafFlag) return common::Fail(ErrIncompatibleValue);
  Node* n = TRY(c.node());
  n->del(key);
  return common::Ok();
}

Bucket* Bucket::NestedBucket(ByteView name) {
  if (!open()) return nullptr;
  if (auto it = buckets_.find(AsText(name)); it != buckets_.end()) {
    // A writer's open children are its own copies. A reader keeps the buckets it opened as well,
    // instead of a new one per lookup, but its lookup counts as the search it saves.
    if (!tx_->writable_) tx_->stats_.CursorCount++;
    return it->second;
  }
  auto c = Cursor();
  auto f = c.seek(name);
  if (!f.found || !equalKeys(f.key, name) || !(f.flags & kBucketLeafFlag)) return nullptr;
  Bucket* child = openBucket(f.value);
  if (child != nullptr) buckets_.emplace(std::string(AsText(name)), child);
  return child;
}

Bucket* Bucket::openBucket(ByteView value) {
  if (value.size() < kBucketHeaderSize) {
    tx_->markDamaged(ErrCorrupt.Wrap(common::Sprintf("bucket value of %d bytes", value.size())));
    return nullptr;
  }
  Bucket* child = tx_->newBucket();
  child->header_ = BucketHeader::Decode(value.data());
  if (child->header_.root == 0) {
    PageView inl{value.data() + kBucketHeaderSize, value.size() - kBucketHeaderSize};
    std::string why = inl.size < kPageHeaderSize ? "inline page too short" : inl.Check();
    if (why.empty() && !inl.IsLeaf()) why = "inline page is not a leaf";
    // Its node would be taken for one read from that page, and release it when spilled.
    if (why.empty() && inl.Header().id != 0) {
      why = common::Sprintf("inline page names page %d", inl.Header().id);
    }
    if (!why.empty()) {
      tx_->markDamaged(ErrCorrupt.Wrap("inline bucket: " + why));
      return nullptr;
    }
    child->page_ = inl;
  }
  return child;
}

common::Result<Bucket*> Bucket::CreateBucket(ByteView name) {
  TRY(checkWritable());
  if (name.empty()) return common::Fail(ErrBucketNameRequired);
  auto c = Cursor();
  auto f = c.seek(name);
  if (f.found && equalKeys(f.key, name)) {
    return common::Fail((f.flags & kBucketLeafFlag) ? ErrBucketExists : ErrIncompatibleValue);
  }
  // An empty inline bucket: header {0, 0}, then an empty leaf page header.
  uint8_t* v = tx_->alloc(kBucketHeaderSize + kPageHeaderSize);
  std::memset(v, 0, kBucketHeaderSize + kPageHeaderSize);
  PageHeader{0, kLeafPageFlag, 0, 0}.Encode(v + kBucketHeaderSize);
  ByteView k = tx_->keep(name);
  Node* n = TRY(c.node());
  TRY(n->put(k, k, ByteView(v, kBucketHeaderSize + kPageHeaderSize), 0, kBucketLeafFlag));
  // A bucket holding a nested bucket is never inline: read it from its nodes from now on.
  page_ = {};
  Bucket* child = NestedBucket(name);
  if (child == nullptr) return common::Fail(tx_->damage_.value_or(ErrBucketNotFound));
  return child;
}

common::Result<Bucket*> Bucket::CreateBucketIfNotExists(ByteView name) {
  auto b = CreateBucket(name);
  if (!b && b.error().Is(ErrBucketExists)) {
    Bucket* child = NestedBucket(name);
    if (child == nullptr) return common::Fail(tx_->damage_.value_or(ErrBucketNotFound));
    return child;
  }
  return b;
}

common::Status Bucket::DeleteBucket(ByteView name) {
  Enclosing enclosing;
  return deleteBucket(name, enclosing);
}

bool Bucket::nestsInItself(const Bucket* child, ByteView name, const Enclosing& enclosing) {
  pgid root = child->header_.root;
  if (root == 0 || std::find(enclosing.begin(), enclosing.end(), root) == enclosing.end()) {
    return false;
  }
  tx_->markDamaged(ErrCorrupt.Wrap(common::Sprintf(
      "page %d: nested bucket %s has the root of a bucket it is inside", root,
      common::Quote(AsText(name)))));
  return true;
}

common::Status Bucket::deleteBucket(ByteView name, Enclosing& enclosing) {
  TRY(checkWritable());
  auto c = Cursor();
  auto f = c.seek(name);
  if (!f.found || !equalKeys(f.key, name)) return common::Fail(ErrBucketNotFound);
  if (!(f.flags & kBucketLeafFlag)) return common::Fail(ErrIncompatibleValue);

  Bucket* child = NestedBucket(name);
  enclosing.push_back(header_.root);
  if (child == nullptr || nestsInItself(child, name, enclosing)) {
    return common::Fail(tx_->damage_.value_or(ErrBucketNotFound));
  }
  // Names first: deleting while walking would shift the walk's node under it.
  std::vector<std::string> nested;
  TRY(child->ForEach([&](ByteView k, std::optional<ByteView> v) -> common::Status {
    if (!v) nested.emplace_back(AsText(k));
    return common::Ok();
  }));
  for (const std::string& k : nested) {
    if (auto st = child->deleteBucket(AsBytes(k), enclosing); !st) {
      return common::Fail(common::Sprintf("delete bucket: %s", st.error().Message()));
    }
  }
  enclosing.pop_back();

  buckets_.erase(std::string(AsText(name)));
  child->nodes_.clear();
  child->rootNode_ = nullptr;
  TRY(child->free());
  Node* n = TRY(c.node());
  n->del(name);
  return common::Ok();
}

common::Status Bucket::SetSequence(uint64_t v) {
  TRY(checkWritable());
  // Materialised, so the bucket is written at commit.
  if (rootNode_ == nullptr) node(header_.root, nullptr);
  header_.sequence = v;
  return common::Ok();
}

common::Result<uint64_t> Bucket::NextSequence() {
  TRY(checkWritable());
  if (rootNode_ == nullptr) node(header_.root, nullptr);
  return ++header_.sequence;
}

common::Status Bucket::ForEach(
    const std::function<common::Status(ByteView, std::optional<ByteView>)>& fn) {
  if (!open()) return common::Fail(ErrTxClosed);
  auto c = Cursor();
  for (Entry e = c.First(); e; e = c.Next()) {
    TRY(fn(e.key, e.isBucket ? std::nullopt : std::optional<ByteView>(e.value)));
  }
  if (tx_->damage_) return common::Fail(*tx_->damage_);
  return common::Ok();
}

Node* Bucket::node(pgid id, Node* parent, PageView page) {
  auto [it, added] = nodes_.try_emplace(id, nullptr);
  if (!added) return it->second;
  Node* n = tx_->newNode(this);
  n->parent = parent;
  if (parent == nullptr) {
    rootNode_ = n;
  } else {
    parent->children.push_back(n);
  }
  if (page_) {
    n->read(page_);
  } else if (header_.root == 0) {
    n->isLeaf = true;  // an inline bucket whose image was dropped, or a deleted bucket: empty
  } else {
    n->read(page ? page : tx_->page(id));
    // Only a root is ever written empty. A child read empty has no first key: its parent's
    // entry for it could neither be found to drop nor to replace, and would go on naming its
    // page once the page is released.
    if (parent != nullptr && n->inodes.empty()) {
      tx_->markDamaged(ErrCorrupt.Wrap(common::Sprintf("page %d: a child page with no keys", id)));
    }
  }
  it->second = n;
  tx_->stats_.NodeCount++;
  return n;
}

void Bucket::pageNode(pgid id, PageView& page, Node*& n) {
  page = {};
  n = nullptr;
  if (header_.root == 0) {
    if (id != 0) {
      tx_->markDamaged(
          ErrCorrupt.Wrap(common::Sprintf("inline bucket non-zero page access(2): %d != 0", id)));
      page = tx_->page(~pgid(0));  // the damage stand-in
      return;
    }
    if (rootNode_ != nullptr) {
      n = rootNode_;
    } else if (page_) {
      page = page_;
    } else {
      n = node(0, nullptr);
    }
    return;
  }
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    n = it->second;
    return;
  }
  page = tx_->page(id);
}

common::Status Bucket::spill() {
  for (auto& [name, child] : buckets_) {
    ByteView value;
    if (child->inlineable()) {
      TRY(child->free());
      value = child->write();
    } else {
      TRY(child->spill());
      uint8_t* h = tx_->alloc(kBucketHeaderSize);
      child->header_.Encode(h);
      value = ByteView(h, kBucketHeaderSize);
    }
    // An untouched child's stored value is already right.
    if (child->rootNode_ == nullptr) continue;

    auto c = Cursor();
    auto f = c.seek(AsBytes(name));
    if (!equalKeys(f.key, AsBytes(name))) {
      return common::Fail(common::Sprintf("misplaced bucket header: %s -> %s",
                                          common::HexEncode(AsBytes(name), true),
                                          common::HexEncode(f.key, true)));
    }
    if (!(f.flags & kBucketLeafFlag)) {
      return common::Fail(common::Sprintf("unexpected bucket header flag: %x", f.flags));
    }
    Node* n = TRY(c.node());
    ByteView k = tx_->keep(AsBytes(name));
    TRY(n->put(k, k, value, 0, kBucketLeafFlag));
  }

  if (rootNode_ == nullptr) return common::Ok();
  TRY(rootNode_->spill());
  rootNode_ = rootNode_->root();
  if (rootNode_->pgid >= tx_->meta_.pgid) {
    return common::Fail(
        common::Sprintf("pgid (%d) above high water mark (%d)", rootNode_->pgid, tx_->meta_.pgid));
  }
  header_.root = rootNode_->pgid;
  return common::Ok();
}

common::Status Bucket::rebalance() {
  // Only a node that lost a key starts a rebalance: without one, the walk would change nothing.
  if (anyUnbalanced_) {
    // Rebalancing removes merged nodes from nodes_: walk a snapshot, skipping the removed.
    std::vector<std::pair<pgid, Node*>> snapshot(nodes_.begin(), nodes_.end());
    for (auto [id, n] : snapshot) {
      auto it = nodes_.find(id);
      if (it == nodes_.end() || it->second != n) continue;
      TRY(n->rebalance());
    }
  }
  for (auto& [name, child] : buckets_) TRY(child->rebalance());
  return common::Ok();
}

bool Bucket::inlineable() const {
  if (rootNode_ == nullptr || !rootNode_->isLeaf) return false;
  size_t size = kPageHeaderSize;
  for (const Inode& in : rootNode_->inodes) {
    size += ElementSize(in.key.size(), in.value.size());
    if (in.flags & kBucketLeafFlag) return false;
    if (size > tx_->pageSize_ / 4) return false;
  }
  return true;
}

ByteView Bucket::write() {
  size_t n = kBucketHeaderSize + rootNode_->size();
  uint8_t* v = tx_->alloc(n);
  std::memset(v, 0, n);
  header_.Encode(v);
  (void)rootNode_->write(v + kBucketHeaderSize);  // a leaf of at most P / 4 bytes
  return ByteView(v, n);
}

common::Status Bucket::free() {
  if (header_.root == 0) return common::Ok();
  TRY(forEachPageNode([&](PageView p, Node* n, int) -> common::Status {
    if (n != nullptr) return n->free();
    return tx_->freePage(p.Header().id);
  }));
  header_.root = 0;
  return common::Ok();
}

void Bucket::forEachPage(const std::function<void(PageView, int)>& fn) {
  if (header_.root == 0) {
    if (page_) fn(page_, 0);
    return;
  }
  std::vector<pgid> path;
  forEachPageAt(header_.root, path, fn);
}

// path: the ids from the bucket's root down to id's parent.
void Bucket::forEachPageAt(pgid id, std::vector<pgid>& path,
                           const std::function<void(PageView, int)>& fn) {
  if (path.size() > size_t(kMaxDepth)) {
    tx_->markDamaged(ErrCorrupt.Wrap(common::Sprintf("page %d: tree too deep", id)));
    return;
  }
  // A branch naming itself or an ancestor twice would double the walk at every level.
  if (std::find(path.begin(), path.end(), id) != path.end()) {
    tx_->markDamaged(ErrCorrupt.Wrap(common::Sprintf("page %d: page on its own path", id)));
    return;
  }
  PageView p = tx_->page(id);
  fn(p, int(path.size()));
  if (!p.IsBranch()) return;
  path.push_back(id);
  for (size_t i = 0; i < p.Count(); i++) forEachPageAt(p.Branch(i).child, path, fn);
  path.pop_back();
}

common::Status Bucket::forEachPageNode(
    const std::function<common::Status(PageView, Node*, int)>& fn) {
  if (header_.root == 0) {
    PageView p;
    Node* n;
    pageNode(0, p, n);
    return fn(p, n, 0);
  }
  return forEachPageNodeAt(header_.root, 0, fn);
}

common::Status Bucket::forEachPageNodeAt(
    pgid id, int depth, const std::function<common::Status(PageView, Node*, int)>& fn) {
  if (depth > kMaxDepth) {
    tx_->markDamaged(ErrCorrupt.Wrap(common::Sprintf("page %d: tree too deep", id)));
    return common::Fail(*tx_->damage_);
  }
  PageView p;
  Node* n;
  pageNode(id, p, n);
  if (tx_->damage_) return common::Fail(*tx_->damage_);
  TRY(fn(p, n, depth));
  if (p) {
    if (p.IsBranch()) {
      for (size_t i = 0; i < p.Count(); i++) {
        TRY(forEachPageNodeAt(p.Branch(i).child, depth + 1, fn));
      }
    }
  } else if (!n->isLeaf) {
    for (const Inode& in : n->inodes) TRY(forEachPageNodeAt(in.pgid, depth + 1, fn));
  }
  return common::Ok();
}

BucketStats Bucket::Stats() {
  // An ended transaction has no pages to count: its mapping may be gone.
  if (!open()) return {};
  Enclosing enclosing;
  return stats(enclosing);
}

BucketStats Bucket::stats(Enclosing& enclosing) {
  BucketStats s, sub;
  uint64_t P = tx_->pageSize_;
  s.BucketN = 1;
  if (header_.root == 0) s.InlineBucketN++;
  enclosing.push_back(header_.root);
  forEachPage([&](PageView p, int depth) {
    size_t count = p.Count();
    if (p.IsLeaf()) {
      s.KeyN += int64_t(count);
      int64_t used = int64_t(kPageHeaderSize);
      if (count > 0) {
        // The last element's data ends the page's used bytes.
        const uint8_t* last = p.data + kPageHeaderSize + (count - 1) * kLeafPageElementSize;
        used += int64_t(kLeafPageElementSize * (count - 1) + Load<uint32_t>(last + 4) +
                        Load<uint32_t>(last + 8) + Load<uint32_t>(last + 12));
      }
      if (header_.root == 0) {
        s.InlineBucketInuse += used;
      } else {
        s.LeafPageN++;
        s.LeafInuse += used;
        s.LeafOverflowN += p.Header().overflow;
        for (size_t i = 0; i < count; i++) {
          LeafElement e = p.Leaf(i);
          if (!(e.flags & kBucketLeafFlag)) continue;
          Bucket* child = openBucket(e.value);
          if (child != nullptr && !nestsInItself(child, e.key, enclosing)) {
            sub.Add(child->stats(enclosing));
          }
        }
      }
    } else if (p.IsBranch()) {
      s.BranchPageN++;
      int64_t used = int64_t(kPageHeaderSize);
      if (count > 0) {
        const uint8_t* last = p.data + kPageHeaderSize + (count - 1) * kBranchPageElementSize;
        used += int64_t(kBranchPageElementSize * (count - 1) + Load<uint32_t>(last) +
                        Load<uint32_t>(last + 4));
      }
      s.BranchInuse += used;
      s.BranchOverflowN += p.Header().overflow;
    }
    s.Depth = std::max(s.Depth, int64_t(depth) + 1);
  });
  s.BranchAlloc = (s.BranchPageN + s.BranchOverflowN) * int64_t(P);
  s.LeafAlloc = (s.LeafPageN + s.LeafOverflowN) * int64_t(P);
  s.Depth += sub.Depth;
  s.Add(sub);
  enclosing.pop_back();
  return s;
}

}  // namespace tarsk
