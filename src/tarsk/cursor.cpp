#include "tarsk/cursor.h"

#include <optional>

#include "common/format.h"
#include "tarsk/bucket.h"
#include "tarsk/node.h"
#include "tarsk/tx.h"

namespace tarsk {
namespace {

// Deeper paths only come from damaged files (a page naming its ancestor).
constexpr size_t kMaxDepth = 64;

}  // namespace

int Cursor::ElemRef::count() const {
  return node != nullptr ? int(node->inodes.size()) : int(page.Count());
}

bool Cursor::ElemRef::isLeaf() const {
  return node != nullptr ? node->isLeaf : page.IsLeaf();
}

bool Cursor::txOpen() const {
  return bucket_->open();
}

Entry Cursor::entry(const Found& f) {
  bool isBucket = (f.flags & kBucketLeafFlag) != 0;
  return {f.key, isBucket ? ByteView() : f.value, f.found, f.found && isBucket};
}

bool Cursor::push(pgid id, int index, bool fromEnd) {
  Tx* tx = bucket_->tx_;
  ElemRef r;
  r.id = id;
  auto standIn = [&](std::string why) {
    tx->markDamaged(ErrCorrupt.Wrap(common::Sprintf("page %d: %s", id, why)));
    r.node = nullptr;
    r.page = tx->page(~pgid(0));  // reads as an empty leaf
  };
  // A page on its own path (a branch naming itself or an ancestor) is damage: entered again,
  // a branch that names it twice would double the walk at every level down to the depth limit.
  bool onPath = false;
  for (size_t i = 0; i < stack_.size() && !onPath; i++) onPath = stack_[i].id == id;
  if (stack_.size() >= kMaxDepth) {
    standIn("tree too deep");
  } else if (onPath) {
    standIn("page on its own path");
  } else {
    bucket_->pageNode(id, r.page, r.node);
    if (r.node == nullptr && !r.page.IsLeaf() && !r.page.IsBranch()) {
      standIn(common::Sprintf("invalid page type: %d: %x", id, r.page.Flags()));
    } else if (!r.isLeaf() && r.count() == 0) {
      standIn("empty branch");
    } else if (r.node == nullptr && !stack_.empty() && r.count() == 0) {
      // Only a root is ever written empty (a writer's emptied leaves are nodes, not pages).
      standIn("a child page with no keys");
    }
  }
  r.index = fromEnd ? r.count() - 1 : index;
  stack_.push_back(r);
  return true;
}

Cursor::Found Cursor::keyValue() const {
  if (stack_.empty()) return {};
  const ElemRef& top = stack_.back();
  if (top.count() == 0 || top.index < 0 || top.index >= top.count() || !top.isLeaf()) return {};
  if (top.node != nullptr) {
    const Inode& in = top.node->inodes[size_t(top.index)];
    return {in.key, in.value, in.flags, true};
  }
  LeafElement e = top.page.Leaf(size_t(top.index));
  return {e.key, e.value, e.flags, true};
}

Cursor::Found Cursor::seek(ByteView key) {
  if (!txOpen()) return {};
  stack_.clear();
  search(key, bucket_->header_.root);
  const ElemRef& top = stack_.back();
  if (top.index >= top.count()) return {};
  return keyValue();
}

void Cursor::search(ByteView key, pgid id) {
  for (;;) {
    push(id, 0, false);
    ElemRef& ref = stack_.back();
    if (ref.isLeaf()) {
      nsearch(key);
      return;
    }
    // The last child whose key is not greater than key; the first child for smaller keys.
    int n = ref.count();
    auto keyAt = [&](int i) {
      return ref.node != nullptr ? ref.node->inodes[size_t(i)].key : ref.page.Branch(size_t(i)).key;
    };
    int lo = 0, hi = n;
    // A writer appending in key order goes down the last child each time: one comparison.
    if (ref.node != nullptr && CompareKeys(keyAt(n - 1), key) < 0) lo = hi = n;
    if (ref.node == nullptr) PrefetchKeys(ref.page, size_t(n));
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      if (CompareKeys(keyAt(mid), key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    int index = lo;
    bool exact = index < n && CompareKeys(keyAt(index), key) == 0;
    if (!exact && index > 0) index--;
    ref.index = index;
    id = ref.node != nullptr ? ref.node->inodes[size_t(index)].pgid
                             : ref.page.Branch(size_t(index)).child;
  }
}

void Cursor::nsearch(ByteView key) {
  ElemRef& ref = stack_.back();
  int lo = 0, hi = ref.count();
  // Appends in key order land after the last inode of the writer's node: one comparison.
  if (ref.node != nullptr && hi > 0 && CompareKeys(ref.node->inodes.back().key, key) < 0) lo = hi;
  if (ref.node == nullptr) PrefetchKeys(ref.page, size_t(hi));
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    ByteView k =
        ref.node != nullptr ? ref.node->inodes[size_t(mid)].key : ref.page.Leaf(size_t(mid)).key;
    if (CompareKeys(k, key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  ref.index = lo;
}

void Cursor::first() {
  while (!stack_.back().isLeaf()) {
    const ElemRef& ref = stack_.back();
    pgid child = ref.node != nullptr ? ref.node->inodes[size_t(ref.index)].pgid
                                     : ref.page.Branch(size_t(ref.index)).child;
    push(child, 0, false);
  }
}

void Cursor::last() {
  while (!stack_.back().isLeaf()) {
    const ElemRef& ref = stack_.back();
    pgid child = ref.node != nullptr ? ref.node->inodes[size_t(ref.index)].pgid
                                     : ref.page.Branch(size_t(ref.index)).child;
    push(child, 0, true);
  }
}

Cursor::Found Cursor::next() {
  // Where the step began, kept once it leaves its leaf: empty leaves crossed on the way to the
  // end must not become the cursor's place.
  std::optional<Path> from;
  for (;;) {
    int i = int(stack_.size()) - 1;
    while (i >= 0 && stack_[size_t(i)].index >= stack_[size_t(i)].count() - 1) i--;
    // Past the last element: the stack stays where it was.
    if (i < 0) {
      if (from) stack_ = std::move(*from);
      return {};
    }
    bool newLeaf = size_t(i) + 1 < stack_.size();
    if (newLeaf && !from) from = stack_;
    stack_[size_t(i)].index++;
    stack_.resize(size_t(i) + 1);
    first();
    if (newLeaf) prefetchNextLeaf();
    // An empty leaf (deletes inside a write transaction) is stepped over.
    if (stack_.back().count() == 0) continue;
    return keyValue();
  }
}

// A walk reads leaves one after the other, and a leaf's first lines are misses that the
// hardware does not foresee across pages: while the walk reads this leaf, the next one's
// header, elements and first entries are asked for.
void Cursor::prefetchNextLeaf() const {
  if (stack_.size() < 2) return;
  const ElemRef& parent = stack_[stack_.size() - 2];
  if (parent.node != nullptr || parent.index + 1 >= parent.count()) return;
  pgid id = parent.page.Branch(size_t(parent.index + 1)).child;
  const Tx* tx = bucket_->tx_;
  const Mapping& m = *tx->map_;
  if (id >= tx->meta_.pgid || id >= m.readable / tx->pageSize_) return;
  const uint8_t* p = m.data + id * tx->pageSize_;
  for (size_t off = 0; off < 1024 && off < tx->pageSize_; off += 64) __builtin_prefetch(p + off);
}

Cursor::Found Cursor::prev() {
  for (;;) {
    while (!stack_.empty()) {
      ElemRef& e = stack_.back();
      if (e.index > 0) {
        e.index--;
        break;
      }
      stack_.pop_back();
    }
    if (stack_.empty()) return {};
    last();
    // Empty leaves are stepped over backwards as Next steps over them forwards.
    if (stack_.back().count() == 0) continue;
    return keyValue();
  }
}

Entry Cursor::First() {
  if (!txOpen()) return {};
  stack_.clear();
  push(bucket_->header_.root, 0, false);
  first();
  if (stack_.back().count() == 0) return entry(next());
  return entry(keyValue());
}

Entry Cursor::Last() {
  if (!txOpen()) return {};
  stack_.clear();
  push(bucket_->header_.root, 0, true);
  last();
  if (stack_.back().count() == 0) return entry(prev());
  return entry(keyValue());
}

Entry Cursor::Next() {
  if (!txOpen()) return {};
  // Most steps stay on their leaf page: the element after this one, as next() would find it.
  if (!stack_.empty()) {
    ElemRef& top = stack_.back();
    if (top.node == nullptr && top.index >= 0 && top.index + 1 < int(top.page.Count()) &&
        top.page.IsLeaf()) {
      top.index++;
      LeafElement e = top.page.Leaf(size_t(top.index));
      return entry({e.key, e.value, e.flags, true});
    }
  }
  return entry(next());
}

Entry Cursor::Prev() {
  if (!txOpen()) return {};
  return entry(prev());
}

Entry Cursor::Seek(ByteView key) {
  if (!txOpen()) return {};
  Found f = seek(key);
  if (!stack_.empty()) {
    const ElemRef& top = stack_.back();
    if (top.index >= top.count()) f = next();
  }
  return entry(f);
}

common::Status Cursor::Delete() {
  if (!txOpen()) return common::Fail(ErrTxClosed);
  if (!bucket_->tx_->writable_) return common::Fail(ErrTxNotWritable);
  Found f = keyValue();
  if (f.flags & kBucketLeafFlag) return common::Fail(ErrIncompatibleValue);
  Node* n = TRY(node());
  n->del(f.key);
  return common::Ok();
}

common::Result<Node*> Cursor::node() {
  if (stack_.empty()) {
    return common::Fail("assertion failed: accessing a node with a zero-length cursor stack");
  }
  const ElemRef& top = stack_.back();
  if (top.node != nullptr && top.node->isLeaf) return top.node;

  // A level the seek read from a page passed the page's check then: its node is read from that
  // page, not looked up and checked again. Past damage, levels may be stand-ins: look up each.
  bool known = !bucket_->tx_->damage_.has_value();
  Node* n = stack_[0].node != nullptr
                ? stack_[0].node
                : bucket_->node(stack_[0].id, nullptr, known ? stack_[0].page : PageView{});
  for (size_t i = 0; i + 1 < stack_.size(); i++) {
    if (n->isLeaf) return common::Fail("assertion failed: expected branch node");
    size_t index = size_t(stack_[i].index);
    const ElemRef& below = stack_[i + 1];
    if (known && index < n->inodes.size() && n->inodes[index].pgid == below.id) {
      // A level the seek found materialised is that node: no second lookup.
      n = below.node != nullptr ? below.node : bucket_->node(below.id, n, below.page);
      n->indexInParent = index;
    } else {
      n = n->childAt(index);
    }
    if (n == nullptr) return common::Fail("assertion failed: expected branch node");
  }
  if (!n->isLeaf) return common::Fail("assertion failed: expected leaf node");
  return n;
}

}  // namespace tarsk
