#pragma once
// Node: the in-memory, editable copy of a branch or leaf page that a write transaction makes
// before it changes a bucket's tree. At commit, nodes that lost keys are rebalanced, then every
// changed node is split into page-sized pieces and spilled to newly allocated pages.
//
// Keys and values of inodes are views: into a mapping the transaction keeps alive, an inline
// value, or the transaction's arena. Nodes belong to their transaction.
//
// Internal to the store; thread safety: the write transaction's thread only.

#include <utility>
#include <vector>

#include "common/error.h"
#include "tarsk/format.h"

namespace tarsk {

class Bucket;

struct Inode {
  uint32_t flags = 0;    // kBucketLeafFlag for a nested bucket
  tarsk::pgid pgid = 0;  // branch: the child page
  ByteView key;
  ByteView value;  // leaf only
};

class Node {
 public:
  Node() = default;
  explicit Node(Bucket* b) : bucket(b) {}

  Node* root();
  // ByteView of the page image this node writes.
  size_t size() const;
  // size() when it is below v; else a partial sum, at least v.
  size_t sizeBelow(size_t v) const;
  // The page size of inodes [first, last) alone.
  size_t rangeSize(size_t first, size_t last) const;
  size_t minKeys() const { return isLeaf ? 1 : 2; }
  // Null for a leaf or an index out of range.
  Node* childAt(size_t i);
  size_t childIndex(const Node* child) const;
  Node* nextSibling();
  Node* prevSibling();

  // Inserts, or replaces the inode under oldKey. hint: where oldKey may belong, tried first.
  common::Status put(ByteView oldKey, ByteView newKey, ByteView value, tarsk::pgid child,
                     uint32_t flags, size_t hint = SIZE_MAX);
  // Inserts a leaf inode at index, or replaces the one there: the caller found the place (a
  // cursor's search of this node), so no search is repeated.
  common::Status putAt(size_t index, bool replace, ByteView key, ByteView value, uint32_t flags);
  // Removes key if present and marks the node for rebalancing.
  void del(ByteView key);
  void read(PageView p);
  // Writes the page image into buf (header id and overflow already set). Requires: buf holds
  // size() bytes.
  common::Status write(uint8_t* buf) const;
  // The same for the page of inodes [first, last) alone.
  common::Status write(uint8_t* buf, size_t first, size_t last) const;
  // This node and the new siblings its inodes were cut into, in key order.
  std::vector<Node*> split(size_t pageSize);
  // Where split cuts: each piece's end, the last one inodes.size(); one entry when it keeps the
  // node whole.
  std::vector<size_t> splitCuts(size_t pageSize) const;
  // Where the piece of inodes that starts at `start` ends, and its page size.
  std::pair<size_t, size_t> splitIndex(size_t threshold, size_t start = 0) const;
  common::Status spill();
  // Whether every element of the page of inodes [first, last) can address its key.
  common::Status addressable(size_t first, size_t last) const;
  common::Status rebalance();
  void removeChild(Node* child);
  common::Status free();

  Bucket* bucket = nullptr;
  bool isLeaf = false;
  bool unbalanced = false;
  bool spilled = false;
  ByteView key;          // first key when read or last spilled: the key the parent knows it by
  tarsk::pgid pgid = 0;  // page read from; 0 when not on a page
  Node* parent = nullptr;
  std::vector<Node*> children;  // materialised children, spilled before their parent
  // Hints for the spill's puts into a parent, checked before use: where the parent held this
  // node's key when it was last looked up, and the parent's inserts and last put since.
  size_t indexInParent = 0;
  size_t inserted = 0;
  size_t lastPut = 0;
  std::vector<Inode> inodes;
};

}  // namespace tarsk
