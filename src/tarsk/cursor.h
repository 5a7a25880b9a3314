#pragma once
// Cursor: walks one bucket's keys in ascending byte order.
//
// Lifetime: a cursor, and every key and value it returns, is valid only while its transaction is
// open. Keys and values are views into the mapping (or into the write transaction's memory);
// they are never copied and must not outlive the transaction. Once the transaction has ended,
// every move returns no entry and Delete returns ErrTxClosed.
//
// Thread safety: one thread at a time, like its transaction.

#include <vector>

#include "common/error.h"
#include "tarsk/format.h"

namespace tarsk {

class Bucket;
class Node;

// One element under the cursor. A nested bucket's key comes with isBucket set and an empty
// value; `found` is false when there is no element.
struct Entry {
  ByteView key;
  ByteView value;
  bool found = false;
  bool isBucket = false;

  explicit operator bool() const { return found; }
};

class Cursor {
 public:
  tarsk::Bucket* Bucket() const { return bucket_; }

  Entry First();
  Entry Last();
  // After the last entry, Next keeps returning no entry and the cursor stays on the last one.
  Entry Next();
  // Before the first entry, Prev returns no entry and the cursor forgets its place: Next also
  // returns no entry until First, Last or Seek.
  Entry Prev();
  // The first entry whose key is not less than key.
  Entry Seek(ByteView key);
  Entry Seek(std::string_view key) { return Seek(AsBytes(key)); }
  // Deletes the entry under the cursor. ErrTxClosed, ErrTxNotWritable, or ErrIncompatibleValue
  // for a nested bucket's key.
  common::Status Delete();

 private:
  friend class Bucket;
  friend class Tx;

  // One level of the path from the bucket's root: a page (mapped, dirty or inline) or, where the
  // write transaction has materialised it, a node.
  struct ElemRef {
    PageView page;
    Node* node = nullptr;
    pgid id = 0;
    int index = 0;
    int count() const;
    bool isLeaf() const;
  };
  struct Found {
    ByteView key;
    ByteView value;
    uint32_t flags = 0;
    bool found = false;
  };

  explicit Cursor(tarsk::Bucket* b) : bucket_(b) {}

  bool txOpen() const;
  Found seek(ByteView key);
  void search(ByteView key, pgid id);
  void nsearch(ByteView key);
  void first();
  void last();
  Found next();
  Found prev();
  Found keyValue() const;
  // Pushes the level for page id, or a stand-in empty leaf when the page is damaged.
  bool push(pgid id, int index, bool fromEnd);
  common::Result<Node*> node();
  // The index of the element under the cursor in its leaf (after seek: the first not less).
  int leafIndex() const { return stack_.back().index; }
  static Entry entry(const Found& f);

  tarsk::Bucket* bucket_;
  std::vector<ElemRef> stack_;
};

}  // namespace tarsk
