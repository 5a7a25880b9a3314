#include "tarsk/node.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "common/format.h"
#include "tarsk/bucket.h"
#include "tarsk/tx.h"

namespace tarsk {
namespace {

// First index whose key is not less than key. A key past the last one (appends, and the
// spill's updates of a parent in key order) costs one comparison.
size_t lowerBound(const std::vector<Inode>& inodes, ByteView key) {
  if (inodes.empty() || CompareKeys(inodes.back().key, key) < 0) return inodes.size();
  auto it = std::lower_bound(inodes.begin(), inodes.end(), key, [](const Inode& in, ByteView k) {
    return CompareKeys(in.key, k) < 0;
  });
  return size_t(it - inodes.begin());
}

}  // namespace

Node* Node::root() {
  Node* n = this;
  while (n->parent != nullptr) n = n->parent;
  return n;
}

size_t Node::size() const {
  size_t sz = kPageHeaderSize;
  for (const Inode& in : inodes) sz += ElementSize(in.key.size(), in.value.size());
  return sz;
}

size_t Node::rangeSize(size_t first, size_t last) const {
  size_t sz = kPageHeaderSize;
  for (size_t i = first; i < last; i++)
    sz += ElementSize(inodes[i].key.size(), inodes[i].value.size());
  return sz;
}

size_t Node::sizeBelow(size_t v) const {
  size_t sz = kPageHeaderSize;
  for (const Inode& in : inodes) {
    sz += ElementSize(in.key.size(), in.value.size());
    if (sz >= v) return sz;
  }
  return sz;
}

Node* Node::childAt(size_t i) {
  if (isLeaf || i >= inodes.size()) return nullptr;
  Node* child = bucket->node(inodes[i].pgid, this);
  child->indexInParent = i;
  return child;
}

size_t Node::childIndex(const Node* child) const {
  return lowerBound(inodes, child->key);
}

Node* Node::nextSibling() {
  if (parent == nullptr) return nullptr;
  size_t i = parent->childIndex(this);
  if (i + 1 >= parent->inodes.size()) return nullptr;
  return parent->childAt(i + 1);
}

Node* Node::prevSibling() {
  if (parent == nullptr) return nullptr;
  size_t i = parent->childIndex(this);
  if (i == 0) return nullptr;
  return parent->childAt(i - 1);
}

common::Status Node::put(ByteView oldKey, ByteView newKey, ByteView value, tarsk::pgid child,
                         uint32_t flags, size_t hint) {
  tarsk::pgid hw = bucket->tx_->meta_.pgid;
  if (child >= hw) {
    return common::Fail(common::Sprintf("pgid (%d) above high water mark (%d)", child, hw));
  }
  if (oldKey.empty()) return common::Fail("put: zero-length old key");
  if (newKey.empty()) return common::Fail("put: zero-length new key");
  // The hint is the place when the key before it is smaller and the key at it is not.
  bool hinted = hint <= inodes.size() &&
                (hint == inodes.size() || CompareKeys(inodes[hint].key, oldKey) >= 0) &&
                (hint == 0 || CompareKeys(inodes[hint - 1].key, oldKey) < 0);
  size_t index = hinted ? hint : lowerBound(inodes, oldKey);
  if (index == inodes.size() || CompareKeys(inodes[index].key, oldKey) != 0) {
    inodes.insert(inodes.begin() + ptrdiff_t(index), Inode{});
    inserted++;
  }
  lastPut = index;
  Inode& in = inodes[index];
  in.flags = flags;
  in.key = newKey;
  in.value = value;
  in.pgid = child;
  return common::Ok();
}

common::Status Node::putAt(size_t index, bool replace, ByteView key, ByteView value,
                           uint32_t flags) {
  if (key.empty()) return common::Fail("put: zero-length new key");
  if (index > inodes.size() || (replace && index == inodes.size())) {
    return common::Fail(common::Sprintf("put: index %d of %d inodes", index, inodes.size()));
  }
  if (!replace) inodes.insert(inodes.begin() + ptrdiff_t(index), Inode{});
  Inode& in = inodes[index];
  in.flags = flags;
  in.key = key;
  in.value = value;
  in.pgid = 0;
  return common::Ok();
}

void Node::del(ByteView k) {
  size_t index = lowerBound(inodes, k);
  if (index == inodes.size() || CompareKeys(inodes[index].key, k) != 0) return;
  inodes.erase(inodes.begin() + ptrdiff_t(index));
  unbalanced = true;
  bucket->anyUnbalanced_ = true;
}

// Requires: the page passed its format check, so every key is non-empty and inside it.
void Node::read(PageView p) {
  pgid = p.Header().id;
  isLeaf = p.IsLeaf();
  size_t n = p.Count();
  // Room for the insert that usually follows, so that it does not move every inode again.
  if (inodes.capacity() < n + 1) inodes = bucket->tx_->takeInodes(n + 1);
  inodes.resize(n);
  // Through a local pointer: the page's bytes may alias anything, so a push_back would store the
  // array's end after every element.
  Inode* out = inodes.data();
  if (isLeaf) {
    for (size_t i = 0; i < n; i++) {
      LeafElement e = p.Leaf(i);
      out[i] = {e.flags, 0, e.key, e.value};
    }
  } else {
    for (size_t i = 0; i < n; i++) {
      BranchElement e = p.Branch(i);
      out[i] = {0, e.child, e.key, {}};
    }
  }
  key = n > 0 ? inodes[0].key : ByteView();
}

common::Status Node::write(uint8_t* buf) const {
  return write(buf, 0, inodes.size());
}

common::Status Node::write(uint8_t* buf, size_t first, size_t last) const {
  PageHeader h = PageHeader::Decode(buf);
  h.flags |= isLeaf ? kLeafPageFlag : kBranchPageFlag;
  std::span<const Inode> range(inodes.data() + first, last - first);
  if (range.size() > kMaxPageElements) {
    return common::Fail(common::Sprintf("inode overflow: %d (pgid=%d)", range.size(), h.id));
  }
  h.count = uint16_t(range.size());
  h.Encode(buf);
  if (range.empty()) return common::Ok();

  uint8_t* e = buf + kPageHeaderSize;
  uint8_t* data = e + range.size() * kLeafPageElementSize;
  // Keys and values read from one page, or kept one after the other by Put, lie back to back:
  // each such run is copied at once.
  uint8_t* runTo = data;
  const uint8_t* runFrom = nullptr;
  size_t runSize = 0;
  auto copy = [&](const uint8_t* from, size_t size) {
    if (from == runFrom + runSize) {
      runSize += size;
      return;
    }
    if (runSize > 0) std::memcpy(runTo, runFrom, runSize);
    runTo += runSize;
    runFrom = from;
    runSize = size;
  };
  if (isLeaf) {
    for (const Inode& in : range) {
      size_t ksize = in.key.size(), vsize = in.value.size();
      if (ksize == 0) return common::Fail("write: zero-length inode key");
      Store<uint32_t>(e, in.flags);
      Store<uint32_t>(e + 4, uint32_t(data - e));
      Store<uint32_t>(e + 8, uint32_t(ksize));
      Store<uint32_t>(e + 12, uint32_t(vsize));
      if (vsize == 0 || in.key.data() + ksize == in.value.data()) {
        copy(in.key.data(), ksize + vsize);
      } else {
        copy(in.key.data(), ksize);
        copy(in.value.data(), vsize);
      }
      data += ksize + vsize;
      e += kLeafPageElementSize;
    }
  } else {
    for (const Inode& in : range) {
      size_t ksize = in.key.size();
      if (ksize == 0) return common::Fail("write: zero-length inode key");
      if (in.pgid == h.id) return common::Fail("write: circular dependency occurred");
      Store<uint32_t>(e, uint32_t(data - e));
      Store<uint32_t>(e + 4, uint32_t(ksize));
      Store<uint64_t>(e + 8, in.pgid);
      copy(in.key.data(), ksize);
      data += ksize;
      e += kBranchPageElementSize;
    }
  }
  if (runSize > 0) std::memcpy(runTo, runFrom, runSize);
  return common::Ok();
}

std::pair<size_t, size_t> Node::splitIndex(size_t threshold, size_t start) const {
  size_t sz = kPageHeaderSize, index = start;
  for (size_t i = start; i + kMinKeysPerPage < inodes.size(); i++) {
    index = i;
    size_t elsize = ElementSize(inodes[i].key.size(), inodes[i].value.size());
    // The first piece keeps at least two inodes.
    if (i >= start + kMinKeysPerPage && sz + elsize > threshold) break;
    sz += elsize;
  }
  return {index, sz};
}

// Cuts the node into pieces of about the fill threshold: while the rest is larger than a page
// and holds more than twice the minimum keys, its first piece is cut off. The cuts are found in
// one pass, so a node of n inodes (a bucket filled in one transaction) splits in time linear in
// n. Returns each piece's end; the last is inodes.size().
std::vector<size_t> Node::splitCuts(size_t pageSize) const {
  double fill = std::clamp(bucket->FillPercent, kMinFillPercent, kMaxFillPercent);
  // Not a number passes the clamp unchanged, and its conversion to a size has no defined value.
  if (std::isnan(fill)) fill = kMinFillPercent;
  size_t threshold = size_t(double(pageSize) * fill);
  std::vector<size_t> cuts;
  size_t rest = size();  // the page size of inodes [start, end) alone
  for (size_t start = 0; inodes.size() - start > kMinKeysPerPage * 2 && rest >= pageSize;) {
    size_t cut = splitIndex(threshold, start).first;
    for (size_t i = start; i < cut; i++) {
      rest -= ElementSize(inodes[i].key.size(), inodes[i].value.size());
    }
    cuts.push_back(cut);
    start = cut;
  }
  cuts.push_back(inodes.size());
  return cuts;
}

// Each sibling takes its inodes in one move.
std::vector<Node*> Node::split(size_t pageSize) {
  std::vector<size_t> cuts = splitCuts(pageSize);
  std::vector<Node*> nodes{this};
  if (cuts.size() == 1) return nodes;

  Tx* tx = bucket->tx_;
  if (parent == nullptr) {
    parent = tx->newNode(bucket);
    parent->children.push_back(this);
  }
  for (size_t k = 0; k + 1 < cuts.size(); k++) {
    Node* next = tx->newNode(bucket);
    next->isLeaf = isLeaf;
    next->parent = parent;
    parent->children.push_back(next);
    next->inodes = tx->takeInodes(cuts[k + 1] - cuts[k]);
    next->inodes.assign(inodes.begin() + ptrdiff_t(cuts[k]),
                        inodes.begin() + ptrdiff_t(cuts[k + 1]));
    nodes.push_back(next);
    tx->stats_.Split++;
  }
  inodes.resize(cuts[0]);
  return nodes;
}

// An element finds its key by a 32-bit offset (pos) from itself: a page whose keys lie further
// than that from their elements has no form in the file, and writing it would cut the offsets
// short, so that the page read back names the wrong bytes. Refused, its commit fails instead.
common::Status Node::addressable(size_t first, size_t last) const {
  uint64_t pos = uint64_t(last - first) * kLeafPageElementSize;  // element 0 to its key
  for (size_t i = first; i < last; i++) {
    if (pos > UINT32_MAX) {
      return common::Fail(common::Sprintf(
          "spill: page too large: the key of element %d lies %d bytes past it", i - first, pos));
    }
    // The next element stands 16 bytes further on, its key past this key and value.
    pos = pos + inodes[i].key.size() + inodes[i].value.size() - kLeafPageElementSize;
  }
  return common::Ok();
}

common::Status Node::spill() {
  if (spilled) return common::Ok();
  Tx* tx = bucket->tx_;
  uint64_t P = tx->pageSize_;

  std::sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
    ByteView ka = a->inodes.empty() ? ByteView() : a->inodes[0].key;
    ByteView kb = b->inodes.empty() ? ByteView() : b->inodes[0].key;
    return CompareKeys(ka, kb) < 0;
  });
  // A child's split appends its new siblings to children: read the size each time. The next
  // child's inodes are asked for while this one is written: a commit's nodes are too many to
  // stay in cache since their Puts.
  for (size_t i = 0; i < children.size(); i++) {
    if (i + 1 < children.size()) {
      const Node* next = children[i + 1];
      __builtin_prefetch(next);
      const char* in = reinterpret_cast<const char*>(next->inodes.data());
      for (size_t b = 0; b < 4 * 64 && b < next->inodes.size() * sizeof(Inode); b += 64) {
        __builtin_prefetch(in + b);
      }
    }
    TRY(children[i]->spill());
  }
  children.clear();

  // Writes inodes [first, last) to a new page and names it in the parent: as this node's own
  // page (self), or as a piece cut from it, which needs no node of its own: it is final.
  auto place = [&](bool self, size_t first, size_t last, size_t size) -> common::Status {
    // No offset inside an image of up to 4 GiB needs more than 32 bits; only a larger one (a
    // few values near the largest size in one page) is walked.
    if (size > UINT32_MAX) TRY(addressable(first, last));
    const tarsk::pgid readFrom = self ? pgid : 0;
    if (self && pgid > 0) {
      TRY(tx->freePage(pgid));
      pgid = 0;
    }
    auto a = TRY(tx->allocate(size / P + 1));
    if (a.id >= tx->meta_.pgid) {
      return common::Fail(
          common::Sprintf("pgid (%d) above high water mark (%d)", a.id, tx->meta_.pgid));
    }
    if (self) pgid = a.id;
    *a.used = size;
    TRY(write(a.buf, first, last));
    TRY(tx->writePage(a.id));
    if (self) spilled = true;
    if (parent != nullptr) {
      if (first == last) return common::Fail("spill: zero-length node key");
      ByteView k = inodes[first].key;
      ByteView old = self && !key.empty() ? key : k;
      // Children are spilled in key order: this node's entry has moved by the parent's inserts
      // so far; a piece cut from it goes right after the entry put last.
      size_t hint = self ? indexInParent + parent->inserted : parent->lastPut + 1;
      // A node read from a page replaces the entry its parent names it by (a parent made by
      // this spill's split names nothing yet). Were it added beside that entry, the entry would
      // go on naming the page just released: the page's first key is not the parent's key.
      const bool mustReplace = self && readFrom > 0 && !key.empty() && !parent->inodes.empty();
      const size_t inserted = parent->inserted;
      TRY(parent->put(old, k, {}, a.id, 0, hint));
      if (mustReplace && parent->inserted != inserted) {
        common::Error err = ErrCorrupt.Wrap(
            common::Sprintf("page %d: its parent does not name it by its first key %s", readFrom,
                            common::Quote(AsText(key))));
        tx->markDamaged(err);
        return common::Fail(err);
      }
      if (self) key = k;
    }
    tx->stats_.Spill++;
    return common::Ok();
  };
  // Most nodes fit their page: they are written without the split's lists.
  size_t sz = sizeBelow(P);
  std::vector<size_t> cuts;
  if (inodes.size() > kMinKeysPerPage * 2 && sz >= P) cuts = splitCuts(P);
  if (cuts.size() <= 1) {
    TRY(place(true, 0, inodes.size(), sz < P ? sz : size()));
  } else {
    // This node keeps the first piece; the others are written from its inodes, which it drops
    // after.
    if (parent == nullptr) {
      parent = tx->newNode(bucket);
      parent->children.push_back(this);
    }
    size_t first = 0;
    for (size_t k = 0; k < cuts.size(); k++) {
      if (k > 0) tx->stats_.Split++;
      TRY(place(k == 0, first, cuts[k], rangeSize(first, cuts[k])));
      first = cuts[k];
    }
    inodes.resize(cuts[0]);
  }
  // A split of the root made a new root above it: it is written last.
  if (parent != nullptr && parent->pgid == 0) {
    children.clear();
    return parent->spill();
  }
  return common::Ok();
}

common::Status Node::rebalance() {
  if (!unbalanced) return common::Ok();
  unbalanced = false;
  Tx* tx = bucket->tx_;
  tx->stats_.Rebalance++;

  if (size() > tx->pageSize_ / 4 && inodes.size() > minKeys()) return common::Ok();

  if (parent == nullptr) {
    // A root branch with one child collapses into it; a root is never merged.
    if (!isLeaf && inodes.size() == 1) {
      Node* child = childAt(0);
      if (child == nullptr) return common::Fail("rebalance: missing child");
      isLeaf = child->isLeaf;
      inodes = child->inodes;
      children = child->children;
      if (!isLeaf) {
        for (const Inode& in : inodes) {
          if (auto it = bucket->nodes_.find(in.pgid); it != bucket->nodes_.end()) {
            it->second->parent = this;
          }
        }
      }
      child->parent = nullptr;
      bucket->nodes_.erase(child->pgid);
      TRY(child->free());
    }
    return common::Ok();
  }

  // The parent drops the entry that names a merged or emptied node by its first key. A page
  // whose first key is not the one its parent names it by (damage) would leave the entry in
  // place, naming the released page.
  auto drop = [&](Node* gone) -> common::Status {
    size_t before = parent->inodes.size();
    parent->del(gone->key);
    if (parent->inodes.size() == before) {
      common::Error err = ErrCorrupt.Wrap(
          common::Sprintf("page %d: its parent does not name it by its first key %s", gone->pgid,
                          common::Quote(AsText(gone->key))));
      bucket->tx_->markDamaged(err);
      return common::Fail(err);
    }
    return common::Ok();
  };

  if (inodes.empty()) {
    TRY(drop(this));
    parent->removeChild(this);
    bucket->nodes_.erase(pgid);
    TRY(free());
    return parent->rebalance();
  }

  if (parent->inodes.size() <= 1) {
    return common::Fail("assertion failed: parent must have at least 2 children");
  }

  // Moves the materialised children named by `from`'s inodes under `to`.
  auto adopt = [&](Node* from, Node* to) {
    if (from->isLeaf) return;
    for (const Inode& in : from->inodes) {
      auto it = bucket->nodes_.find(in.pgid);
      if (it == bucket->nodes_.end()) continue;
      Node* child = it->second;
      if (child->parent != nullptr) child->parent->removeChild(child);
      child->parent = to;
      to->children.push_back(child);
    }
  };

  if (parent->childIndex(this) == 0) {
    Node* target = nextSibling();
    if (target == nullptr) return common::Fail("rebalance: missing sibling");
    adopt(target, this);
    inodes.insert(inodes.end(), target->inodes.begin(), target->inodes.end());
    TRY(drop(target));
    parent->removeChild(target);
    bucket->nodes_.erase(target->pgid);
    TRY(target->free());
  } else {
    Node* target = prevSibling();
    if (target == nullptr) return common::Fail("rebalance: missing sibling");
    adopt(this, target);
    target->inodes.insert(target->inodes.end(), inodes.begin(), inodes.end());
    TRY(drop(this));
    parent->removeChild(this);
    bucket->nodes_.erase(pgid);
    TRY(free());
  }
  return parent->rebalance();
}

void Node::removeChild(Node* child) {
  auto it = std::find(children.begin(), children.end(), child);
  if (it != children.end()) children.erase(it);
}

common::Status Node::free() {
  if (pgid == 0) return common::Ok();
  TRY(bucket->tx_->freePage(pgid));
  pgid = 0;
  return common::Ok();
}

}  // namespace tarsk
