#pragma once
// BTree: an ordered map from byte-string keys to byte-string values, kept in the blocks of a
// block store (an Allocator of a database file, or memBTreeStore in memory) and ordered by a
// collation that the creator supplies. The page formats and the page primitives are in
// btree_page.h; the algorithms are in btree.cpp, btree_delete.cpp and btree_enum.cpp.
//
//   BTree t = NewBTree(nullptr);                 // in memory, byte-wise order
//   t.Set(key, value);
//   auto e = t.SeekFirst();                      // kEOF when the tree is empty
//   while (auto item = e->Next()) { ... }        // ends with kEOF
//
// A BTree is a reference: copies share one tree record (store, root-pointer handle, collation and
// modification serial). A default-constructed BTree is the nil tree; every operation on it but
// Handle and IsMem fails with "BTree method invoked on nil receiver" before any other effect.
//
// The record holds no pages: every operation reads the root-pointer block and the pages it needs
// afresh and writes back what it changed, so records opened separately on one root-pointer block
// see the same tree (each with its own serial). A store error ends an operation at once and is
// returned unchanged; writes made before it stay (the user's update level undoes them).
//
// Thread safety: a change needs the tree, its enumerators and its store to itself. Reads (Get,
// First, Last, the seeks and each enumerator's steps, one task per enumerator) may run beside each
// other while nothing changes the tree: they keep their pages in buffers of their own or in the
// store's unchanging shared copies (View), write nothing to the tree record, and read blocks only
// through the store's reads (Get, GetPrefix, View, AppendTo, Prefetch) and order keys only through
// the collation, all of which must allow that (an Allocator's Get and the page cache do).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/buffer_pool.h"
#include "common/bytes.h"
#include "common/error.h"

namespace strata {

class Allocator;

using common::Bytes;

// The order of keys: negative when a sorts before b, 0 when equal, positive otherwise. The tree
// passes the searched key as a and the stored key as b. An error ends the tree operation with it.
// An empty function is plain byte-wise order (a shorter prefix first).
using Collation =
    std::function<common::Result<int>(std::span<const uint8_t> a, std::span<const uint8_t> b)>;

// What the tree needs of a block store. Handles are never 0 and fit in 56 bits.
class btreeStore {
 public:
  virtual ~btreeStore() = default;
  // A new block holding a copy of b.
  virtual common::Result<int64_t> Alloc(std::span<const uint8_t> b) = 0;
  virtual common::Status Free(int64_t h) = 0;
  // Exactly the bytes last stored, as a prefix of dst; dst is replaced by a pool buffer when its
  // capacity is too small. The span lives as long as dst is not changed.
  virtual common::Result<std::span<uint8_t>> Get(common::Buffer& dst, int64_t h) = 0;
  // The block's first n bytes (all of it when shorter) as a prefix of dst, and the block's length:
  // for reads that need only the start of a page. Get's rules otherwise.
  virtual common::Result<std::pair<std::span<uint8_t>, size_t>> GetPrefix(common::Buffer& dst,
                                                                          int64_t h, size_t n) {
    auto got = TRY(Get(dst, h));
    return std::pair{got.first(std::min(n, got.size())), got.size()};
  }
  // The block now holds a copy of b (any length); the handle stays valid and unchanged.
  virtual common::Status Realloc(int64_t h, std::span<const uint8_t> b) = 0;
  // A hint that h will be read soon; changes nothing.
  virtual void Prefetch(int64_t /*h*/) {}
  // Appends the bytes last stored to out. Get's rules otherwise.
  virtual common::Status AppendTo(Bytes& out, int64_t h) {
    common::Buffer b;
    auto got = TRY(Get(b, h));
    out.insert(out.end(), got.begin(), got.end());
    return common::Ok();
  }
  // The bytes last stored, as a copy that no later change of the store alters: for reads that
  // search a page where it lies instead of copying it out. Get's rules otherwise.
  virtual common::Result<std::shared_ptr<const Bytes>> View(int64_t h) {
    common::Buffer b;
    auto got = TRY(Get(b, h));
    return std::make_shared<const Bytes>(got.begin(), got.end());
  }
};

// The in-memory block store: handles 1, 2, 3, ... in order of Alloc, never reused. A handle it
// does not hold fails with an ErrILSEQ ErrOther at (h + 6) * 16 whose More is "btree:free",
// "btree:get" or "btree:realloc", changing nothing.
class memBTreeStore final : public btreeStore {
 public:
  common::Result<int64_t> Alloc(std::span<const uint8_t> b) override;
  common::Status Free(int64_t h) override;
  common::Result<std::span<uint8_t>> Get(common::Buffer& dst, int64_t h) override;
  common::Status Realloc(int64_t h, std::span<const uint8_t> b) override;

  // Every block as "%#x:|% x|" in ascending handle order, joined with "\n".
  std::string String() const;
  size_t Blocks() const { return m_.size(); }

 private:
  int64_t h_ = 0;  // the last handle issued
  std::unordered_map<int64_t, Bytes> m_;
};

class btreePageCache;

// An Allocator seen as a block store. The allocator is not owned. What it reads and writes is kept
// decoded in the allocator's shared btreePageCache, which the allocator keeps from going stale.
class allocatorBTreeStore final : public btreeStore {
 public:
  explicit allocatorBTreeStore(Allocator* a);
  common::Result<int64_t> Alloc(std::span<const uint8_t> b) override;
  common::Status Free(int64_t h) override;
  common::Result<std::span<uint8_t>> Get(common::Buffer& dst, int64_t h) override;
  common::Result<std::pair<std::span<uint8_t>, size_t>> GetPrefix(common::Buffer& dst, int64_t h,
                                                                  size_t n) override;
  common::Status Realloc(int64_t h, std::span<const uint8_t> b) override;
  common::Result<std::shared_ptr<const Bytes>> View(int64_t h) override;
  common::Status AppendTo(Bytes& out, int64_t h) override;
  void Prefetch(int64_t h) override;

  btreePageCache* TestOnlyCache() const { return cache_.get(); }

 private:
  Allocator* const a_;
  std::shared_ptr<btreePageCache> cache_;  // null when the allocator serves another kind
};

// A key and its value as returned by First, Last and the enumerators; both are fresh copies.
struct BTreeItem {
  Bytes key;
  Bytes value;
};

// What Put's callback decides: store value when write is true and err is empty.
struct BTreeUpdate {
  Bytes value;
  bool write = false;
  std::optional<common::Error> err;
};

// Put's outcome: old as passed to the callback, the callback's write flag, and the first error
// met (from the callback or from the store).
struct BTreePut {
  std::optional<Bytes> old;
  bool written = false;
  common::Status err;
};

class BTreeEnumerator;
class bTreeEnumerator;

class BTree {
 public:
  // The callback of Put: old is a copy of the stored value, none when the key is absent or its
  // stored value is empty.
  using Updater =
      std::function<BTreeUpdate(std::span<const uint8_t> key, const std::optional<Bytes>& old)>;

  BTree() = default;  // the nil tree

  // The root-pointer block's handle (0 for the nil tree); reads nothing.
  int64_t Handle() const;
  // True when the store is a memBTreeStore; reads nothing.
  bool IsMem() const;

  // The key's value: none when absent; an empty stored value gives an empty byte string.
  common::Result<std::optional<Bytes>> Get(std::span<const uint8_t> key);
  // Stores value under key, replacing the value of a key that collates equal (whose stored key
  // bytes stay).
  common::Status Set(std::span<const uint8_t> key, std::span<const uint8_t> value);
  // One read-modify-write of one key through upd.
  BTreePut Put(std::span<const uint8_t> key, const Updater& upd);
  // Removes the key's item and its overflow blocks; an absent key is no error.
  common::Status Delete(std::span<const uint8_t> key);
  // As Delete, returning a copy of the removed value: none when absent or empty.
  common::Result<std::optional<Bytes>> Extract(std::span<const uint8_t> key);
  // Removes one item (each level of the descent takes its middle entry); true when the tree was
  // already empty or has just lost its last item.
  common::Result<bool> DeleteAny();
  // The smallest (largest) item; none for an empty tree.
  common::Result<std::optional<BTreeItem>> First();
  common::Result<std::optional<BTreeItem>> Last();
  // Frees every page and overflow block; the root-pointer block stays, holding 0.
  common::Status Clear();

  // Walks (btree_enum.cpp). Seek positions at the first key at or above key; the flag tells
  // whether an equal key was found. SeekFirst/SeekLast fail with kEOF on an empty tree.
  common::Result<std::pair<BTreeEnumerator, bool>> Seek(std::span<const uint8_t> key);
  common::Result<std::pair<BTreeEnumerator, bool>> IndexSeek(std::span<const uint8_t> key,
                                                             const Collation& c);
  common::Result<BTreeEnumerator> SeekFirst();
  common::Result<BTreeEnumerator> SeekLast();

  // Internal positions, valid only while the tree is unchanged (the log recovery walks with
  // these: seekFirst, then current and next until kEOF).
  common::Result<bTreeEnumerator> seekFirst();
  common::Result<bTreeEnumerator> seekLast();
  common::Result<std::pair<bTreeEnumerator, bool>> seek(std::span<const uint8_t> key,
                                                        const Collation& c);

  // One line "key → value\n" per item, keys and values decoded as scalar lists. kEOF for an
  // empty tree, with nothing written.
  using Writer = std::function<common::Status(std::string_view)>;
  common::Status Dump(const Writer& w);

  // The page structure, starting "tree 0x1 -> 0x2\n====".
  common::Result<std::string> String();

  // Checks the whole tree's structure: page lengths and bounds, keys ordered within and across
  // pages, separators equal to their pages' first keys, the prev/next chain, equal depth of the
  // data pages. The first problem found is returned.
  common::Status Check();

  uint64_t TestOnlySerial() const;
  btreeStore* TestOnlyStore() const;

  struct state;

 private:
  friend class bTreeEnumerator;
  friend class BTreeEnumerator;
  friend BTree newBTreeOn(std::shared_ptr<btreeStore>, int64_t, Collation, bool);
  explicit BTree(std::shared_ptr<state> s) : s_(std::move(s)) {}
  std::shared_ptr<state> s_;
};

// A new tree in store a: the root-pointer block is allocated as 7 zero bytes; its handle
// identifies the tree. An allocation error gives no tree.
common::Result<std::pair<BTree, int64_t>> CreateBTree(Allocator* a, Collation collate);
common::Result<std::pair<BTree, int64_t>> CreateBTree(std::shared_ptr<btreeStore> store,
                                                      Collation collate);
// Opens the tree whose root-pointer block is handle; a block that is not 7 bytes long fails with
// an ErrILSEQ ErrOther at (handle + 6) * 16, More "btree:open". The root page is not read.
common::Result<BTree> OpenBTree(Allocator* a, Collation collate, int64_t handle);
common::Result<BTree> OpenBTree(std::shared_ptr<btreeStore> store, Collation collate,
                                int64_t handle);
// A tree on a new memBTreeStore; its root-pointer block is handle 1.
BTree NewBTree(Collation collate);

// A position in a tree: a private copy of one data page and an item index in it (which may equal
// the page's item count: just past its last item). Stale as soon as the tree's serial changes:
// every operation then fails with an ErrINVAL "bTreeEnumerator invalidated by updating the tree".
class bTreeEnumerator {
 public:
  bTreeEnumerator(bTreeEnumerator&&) noexcept;
  bTreeEnumerator& operator=(bTreeEnumerator&&) noexcept;
  ~bTreeEnumerator();

  // The item at the position; kEOF with no page or past the page's last item.
  common::Result<BTreeItem> current();
  // One item forwards (backwards); kEOF at the end leaves the position where it was.
  common::Status next();
  common::Status prev();

  struct impl;  // opaque outside the tree's sources
  explicit bTreeEnumerator(std::unique_ptr<impl> p);

 private:
  friend class BTree;
  friend class BTreeEnumerator;
  common::Status valid() const;
  std::unique_ptr<impl> p_;
};

// A walk over a tree that survives modifications between its steps: it re-positions by the last
// key it returned. The error that ends a walk (kEOF at the end) sticks. A default-constructed
// enumerator has no position: its steps fail with "bTreeEnumerator method invoked on nil
// receiver".
class BTreeEnumerator {
 public:
  BTreeEnumerator() = default;
  BTreeEnumerator(BTreeEnumerator&&) noexcept = default;
  BTreeEnumerator& operator=(BTreeEnumerator&&) noexcept = default;

  // The item at the position, then one step forwards (backwards). kEOF ends the walk.
  common::Result<BTreeItem> Next();
  common::Result<BTreeItem> Prev();

 private:
  friend class BTree;
  BTreeEnumerator(bTreeEnumerator e, Bytes key, bool firstHit);

  std::optional<bTreeEnumerator> enum_;
  std::optional<common::Error> err_;  // sticky
  Bytes key_;
  bool firstHit_ = false;
  bool returned_ = false;  // an item has been returned
};

}  // namespace strata
