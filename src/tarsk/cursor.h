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
  // for a nested bucket's key. Once the leaf has been written in this transaction, the entry
  // after the deleted one takes its place under the cursor, and Next then steps past it: to
  // delete a run of keys, Seek to each again rather than calling Next.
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
  // The path from the root. Trees of real files are a few levels deep: their paths stay inside
  // the cursor, so a cursor costs no heap allocation; only the deep paths of damaged files (a
  // page naming its ancestor) move to the heap.
  class Path {
   public:
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    ElemRef& operator[](size_t i) { return data()[i]; }
    const ElemRef& operator[](size_t i) const { return data()[i]; }
    ElemRef& back() { return data()[n_ - 1]; }
    const ElemRef& back() const { return data()[n_ - 1]; }
    void push_back(const ElemRef& r) {
      if (!onHeap_) {
        if (n_ < kInline) {
          local_[n_++] = r;
          return;
        }
        heap_.assign(local_, local_ + n_);
        onHeap_ = true;
      }
      heap_.push_back(r);
      n_++;
    }
    void pop_back() { resize(n_ - 1); }
    // Requires: n <= size().
    void resize(size_t n) {
      n_ = n;
      if (onHeap_) heap_.resize(n);
    }
    void clear() {
      n_ = 0;
      heap_.clear();
      onHeap_ = false;
    }

   private:
    static constexpr size_t kInline = 8;
    ElemRef* data() { return onHeap_ ? heap_.data() : local_; }
    const ElemRef* data() const { return onHeap_ ? heap_.data() : local_; }
    ElemRef local_[kInline];
    std::vector<ElemRef> heap_;
    size_t n_ = 0;
    bool onHeap_ = false;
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
  void prefetchNextLeaf() const;
  Found prev();
  Found keyValue() const;
  // Pushes the level for page id, or a stand-in empty leaf when the page is damaged.
  bool push(pgid id, int index, bool fromEnd);
  common::Result<Node*> node();
  // The index of the element under the cursor in its leaf (after seek: the first not less).
  int leafIndex() const { return stack_.back().index; }
  static Entry entry(const Found& f);

  tarsk::Bucket* bucket_;
  Path stack_;
};

}  // namespace tarsk
