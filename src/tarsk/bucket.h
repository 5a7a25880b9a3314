#pragma once
// Bucket: a named, ordered collection of keys inside a transaction; each key holds a plain value
// or a nested bucket. Every bucket is a B+tree of its own; a small bucket without nested buckets
// is stored inline in its parent's value.
//
// Lifetime: a Bucket* belongs to its transaction and stays valid until the Tx object is
// destroyed; after the transaction ends its operations return ErrTxClosed (or nothing). Values
// returned by Get and ForEach are views into the mapping or the transaction's memory, valid only
// while the transaction is open; they are never copied.
//
// Put and CreateBucket copy their key and value: the caller's bytes may change afterwards.
//
// Thread safety: one thread at a time, like its transaction.

#include <functional>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "tarsk/cursor.h"
#include "tarsk/format.h"

namespace tarsk {

class Tx;
class Node;

struct BucketStats {
  int64_t BranchPageN = 0;      // logical branch pages
  int64_t BranchOverflowN = 0;  // their overflow pages
  int64_t LeafPageN = 0;
  int64_t LeafOverflowN = 0;
  int64_t KeyN = 0;   // keys, nested buckets' included
  int64_t Depth = 0;  // levels of the deepest tree
  int64_t BranchAlloc = 0;
  int64_t BranchInuse = 0;
  int64_t LeafAlloc = 0;
  int64_t LeafInuse = 0;
  int64_t BucketN = 0;  // buckets, this one included
  int64_t InlineBucketN = 0;
  int64_t InlineBucketInuse = 0;

  // Sums every field; Depth takes the larger.
  void Add(const BucketStats& o);
};

class Bucket {
 public:
  // The value under key, or nothing when key is absent or holds a nested bucket.
  std::optional<ByteView> Get(ByteView key);
  std::optional<ByteView> Get(std::string_view key) { return Get(AsBytes(key)); }

  // Checks in order: ErrTxClosed, ErrTxNotWritable, ErrKeyRequired, ErrKeyTooLarge,
  // ErrValueTooLarge, ErrIncompatibleValue (key holds a nested bucket).
  common::Status Put(ByteView key, ByteView value);
  common::Status Put(std::string_view key, std::string_view value) {
    return Put(AsBytes(key), AsBytes(value));
  }

  // ErrTxClosed, ErrTxNotWritable, or ErrIncompatibleValue when the first key not less than key
  // holds a nested bucket (even when it is not key itself). An absent key is no error.
  common::Status Delete(ByteView key);
  common::Status Delete(std::string_view key) { return Delete(AsBytes(key)); }

  // The nested bucket under name, or null. (A C++ class cannot have a member named after
  // itself, hence not `Bucket`.)
  Bucket* NestedBucket(ByteView name);
  Bucket* NestedBucket(std::string_view name) { return NestedBucket(AsBytes(name)); }

  // ErrTxClosed, ErrTxNotWritable, ErrBucketNameRequired, ErrBucketExists, or
  // ErrIncompatibleValue when name holds a plain value.
  common::Result<Bucket*> CreateBucket(ByteView name);
  common::Result<Bucket*> CreateBucket(std::string_view name) {
    return CreateBucket(AsBytes(name));
  }
  common::Result<Bucket*> CreateBucketIfNotExists(ByteView name);
  common::Result<Bucket*> CreateBucketIfNotExists(std::string_view name) {
    return CreateBucketIfNotExists(AsBytes(name));
  }
  // Deletes the bucket and everything under it, freeing their pages. ErrTxClosed,
  // ErrTxNotWritable, ErrBucketNotFound, ErrIncompatibleValue.
  common::Status DeleteBucket(ByteView name);
  common::Status DeleteBucket(std::string_view name) { return DeleteBucket(AsBytes(name)); }

  uint64_t Sequence() const { return header_.sequence; }
  common::Status SetSequence(uint64_t v);
  // The sequence plus one, stored. The first call on a new bucket returns 1.
  common::Result<uint64_t> NextSequence();

  // Calls fn for each key in order, with no value for a nested bucket; stops at fn's first
  // error and returns it. Returns the damage error if the walk met a damaged page.
  common::Status ForEach(
      const std::function<common::Status(ByteView key, std::optional<ByteView> value)>& fn);

  tarsk::Cursor Cursor();
  tarsk::Tx* Tx() const { return tx_; }
  pgid Root() const { return header_.root; }
  bool Writable() const;
  // All zero once the transaction has ended.
  BucketStats Stats();

  // Split threshold as a fraction of the page size; not stored in the file.
  double FillPercent = kDefaultFillPercent;

 private:
  friend class Tx;
  friend class Node;
  friend class tarsk::Cursor;
  friend class DB;

  Bucket(tarsk::Tx* tx, std::pmr::memory_resource* mem) : tx_(tx), nodes_(mem) {}

  bool open() const;
  common::Status checkWritable() const;
  // The walks that descend into nested buckets (DeleteBucket, Stats) carry the roots of the
  // buckets they are inside: a damaged file may nest a bucket in itself, and the walk must end.
  using Enclosing = std::vector<pgid>;
  // Whether the nested bucket under name has the root of a bucket the walk is inside (this one
  // included); the damage is recorded when it has.
  bool nestsInItself(const Bucket* child, ByteView name, const Enclosing& enclosing);
  common::Status deleteBucket(ByteView name, Enclosing& enclosing);
  BucketStats stats(Enclosing& enclosing);
  Bucket* openBucket(ByteView value);
  // Get through the pages of a bucket that has no nodes.
  std::optional<ByteView> getFromPages(ByteView key);
  // The node for a page id, materialised on first use. parent null: the root node. page, when
  // set, is the page id as this transaction sees it, already checked.
  Node* node(pgid id, Node* parent, PageView page = {});
  // A level for the cursor: the node if materialised, else the page (inline, dirty or mapped).
  void pageNode(pgid id, PageView& page, Node*& node);
  common::Status spill();
  common::Status rebalance();
  bool inlineable() const;
  ByteView write();
  common::Status free();
  void forEachPage(const std::function<void(PageView, int)>& fn);
  void forEachPageAt(pgid id, std::vector<pgid>& path,
                     const std::function<void(PageView, int)>& fn);
  common::Status forEachPageNode(const std::function<common::Status(PageView, Node*, int)>& fn);
  common::Status forEachPageNodeAt(pgid id, int depth,
                                   const std::function<common::Status(PageView, Node*, int)>& fn);

  tarsk::Tx* tx_;
  BucketHeader header_;
  std::map<std::string, Bucket*, std::less<>> buckets_;  // child buckets opened so far
  PageView page_;                                        // inline image, until materialised
  Node* rootNode_ = nullptr;
  // Write transactions: materialised nodes by page id, in the transaction's memory (a commit may
  // make thousands, all freed at once).
  std::pmr::unordered_map<pgid, Node*> nodes_;
  // A node of this bucket lost a key: the commit's rebalance has work here.
  bool anyUnbalanced_ = false;
};

}  // namespace tarsk
