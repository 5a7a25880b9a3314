#pragma once
// Tx: a read or write transaction.
//
// A read transaction sees the state committed before it began for as long as it is open. At most
// one write transaction exists at a time; it builds its changes in memory and Commit writes them.
// A Tx that is destroyed without Commit rolls back.
//
// Lifetime: everything obtained from a Tx (buckets, cursors, and the keys and values they return)
// is valid only while the transaction is open. Keys and values are views into the mapping or the
// transaction's memory: after Commit or Rollback they must not be read. Bucket and Cursor objects
// live until the Tx object is destroyed, but their operations report ErrTxClosed (or nothing)
// once it has ended.
//
// Requires: the DB outlives the Tx. Thread safety: a Tx and everything from it is used by one
// thread at a time. A thread holding a read transaction may run a write transaction: the writer
// never waits for readers.
//
// Damage: a page that breaks the file format is met as an empty leaf, and the first such fault
// is kept (Damage()); ForEach reports it, and a write transaction that met one cannot commit, so
// a damaged file never causes a commit that loses the data behind the damaged page.

#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/chan.h"
#include "common/error.h"
#include "tarsk/bucket.h"
#include "tarsk/check.h"
#include "tarsk/copy.h"
#include "tarsk/cursor.h"
#include "tarsk/db.h"
#include "tarsk/format.h"

namespace tarsk {

class Node;

class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Writes the changes and makes them current. ErrTxClosed, ErrTxNotWritable, the damage error,
  // or the I/O error that stopped the commit (the transaction is then rolled back, and the store
  // is as before). Commit handlers run after the writer lock is released.
  common::Status Commit();
  // Ends the transaction without writing. ErrTxClosed when it has ended.
  common::Status Rollback();

  int64_t ID() const { return int64_t(meta_.txid); }
  // Null once the transaction has ended.
  tarsk::DB* DB() const { return db_; }
  // ByteView of the store as this transaction sees it (high-water mark x page size).
  int64_t Size() const { return int64_t(meta_.pgid * pageSize_); }
  bool Writable() const { return writable_; }
  TxStats Stats() const { return stats_; }

  // A cursor over the root bucket: its keys are the top-level buckets (and plain values).
  tarsk::Cursor Cursor();
  tarsk::Bucket* Bucket(ByteView name);
  tarsk::Bucket* Bucket(std::string_view name) { return Bucket(AsBytes(name)); }
  common::Result<tarsk::Bucket*> CreateBucket(ByteView name);
  common::Result<tarsk::Bucket*> CreateBucket(std::string_view name) {
    return CreateBucket(AsBytes(name));
  }
  common::Result<tarsk::Bucket*> CreateBucketIfNotExists(ByteView name);
  common::Result<tarsk::Bucket*> CreateBucketIfNotExists(std::string_view name) {
    return CreateBucketIfNotExists(AsBytes(name));
  }
  common::Status DeleteBucket(ByteView name);
  common::Status DeleteBucket(std::string_view name) { return DeleteBucket(AsBytes(name)); }
  // Calls fn with each top-level key and the bucket under it (null for a plain value).
  common::Status ForEach(const std::function<common::Status(ByteView name, tarsk::Bucket* b)>& fn);
  // fn runs after a successful commit, in the order added.
  void OnCommit(std::function<void()> fn) { commitHandlers_.push_back(std::move(fn)); }

  // The first damaged page this transaction met, if any.
  const std::optional<common::Error>& Damage() const { return damage_; }

  // Walks every page reachable from this transaction and the free list; each problem found is
  // one error ("page %d: already freed", "page %d: unreachable unfreed", "page %d: out of
  // bounds: %d", "page %d: multiple references", "page %d: reachable freed", "page %d: invalid
  // type: %s"). A read transaction checks against its own snapshot's free-list page; a write
  // transaction against the store's free list. Empty: consistent.
  std::vector<common::Error> TestOnlyCheck();
  // The page as this transaction sees it (an empty leaf for a damaged one).
  PageView TestOnlyPage(pgid id) { return page(id); }

  // Extra open flags for a hot copy of the store.
  int WriteFlag = 0;

  // Hot copy (copy.cpp): writes the store as this transaction sees it to w, while other
  // transactions go on; the image opens as a store whose newer meta is page 0. A write
  // transaction copies the state it began from. Returns the bytes written.
  common::Result<int64_t> WriteTo(const ByteSink& w);
  common::Status Copy(const ByteSink& w);
  // Copies into the file at path, created or truncated with permission mode.
  common::Status CopyFile(std::string_view path, uint32_t mode);

  // Starts the consistency check of this transaction's snapshot in a task of its own
  // (check.cpp) and returns at once. Each problem found arrives on the queue as one error (texts
  // in check.h); the task closes the queue when done, so none arriving means consistent.
  // Requires: the caller takes from the queue until it reports closed, and keeps the
  // transaction open (and unused) until then.
  std::shared_ptr<common::Chan<common::Error>> Check();

  // Describes page id as this transaction sees it (check.cpp): no info for an id outside the
  // snapshot; ErrTxClosed once the transaction has ended.
  common::Result<std::optional<PageInfo>> Page(int64_t id);

 private:
  friend class tarsk::DB;
  friend class tarsk::Bucket;
  friend class tarsk::Cursor;
  friend class Node;

  // A one-page buffer belongs to the store's pool and goes back to it; a longer one is owned.
  struct PageFree {
    PageFree() : owned(false) {}
    explicit PageFree(bool o) : owned(o) {}
    bool owned;
    void operator()(uint8_t* p) const {
      if (owned) delete[] p;
    }
  };
  struct DirtyPage {
    std::unique_ptr<uint8_t[], PageFree> buf;
    uint64_t pages = 1;
    // Bytes from the start that may have been written: a pooled buffer is cleared only that far
    // when it goes back.
    size_t used = SIZE_MAX;
  };
  struct Allocation {
    pgid id;
    uint8_t* buf;
    size_t* used;  // the page's DirtyPage::used, for a writer that knows how far it wrote
  };

  Tx(tarsk::DB* db, bool writable, const Meta& meta, std::shared_ptr<const Mapping> map);

  bool open() const { return db_ != nullptr; }
  // A page of the file as this transaction sees it: dirty first, else mapped. A page outside
  // the snapshot or breaking the format is recorded as damage and read as an empty leaf.
  PageView page(pgid id);
  common::Result<PageView> pageChecked(pgid id);
  // As pageChecked, but a mapped page's elements are left to the caller to check as it reads
  // them (Bucket::Get's walk).
  common::Result<PageView> pageUnchecked(pgid id);
  PageView stagedView(pgid id, const uint8_t* p) const;
  void markDamaged(common::Error err);
  common::Result<Allocation> allocate(uint64_t count);
  // Pends the page (and its overflow pages) under this transaction.
  common::Status freePage(pgid id);
  common::Status write();
  // Writes one dirty page now and hands its buffer back: a spilled node's page is final, so
  // the commit need not hold every page image in memory until its end.
  common::Status writePage(pgid id);
  common::Status writeDirty(pgid id, const DirtyPage& dp);
  // Copies a page into the run of pages waiting to be written, after writing the run first
  // when the page does not continue it.
  common::Status stage(pgid id, const DirtyPage& dp);
  // Writes the waiting run with one call.
  common::Status flushRun();
  // The page id as the waiting run holds it; null when the run does not hold it.
  const uint8_t* staged(pgid id) const {
    return id - runFrom_ < runPages_ ? db_->runBuf_->data() + (id - runFrom_) * pageSize_ : nullptr;
  }
  void release(DirtyPage& dp);
  common::Status writeMeta();
  void rollback();
  void close();
  void check(const std::function<void(common::Error)>& report);
  // The snapshot as the check reads it (check.cpp).
  CheckSource checkSource();

  // Memory the transaction owns until it is destroyed.
  ByteView keep(ByteView b);
  uint8_t* alloc(size_t n);
  Node* newNode(tarsk::Bucket* b);
  // An empty inode array with room for n, reusing one of an earlier writer's nodes if any.
  std::vector<Inode> takeInodes(size_t n);
  tarsk::Bucket* newBucket();

  tarsk::DB* db_;
  bool writable_;
  bool managed_ = false;
  // Set once the commit has spilled: the trees on disk (with the dirty pages) are then the ones
  // the commit writes, no longer the ones the transaction began from.
  bool spilled_ = false;
  uint64_t pageSize_;
  Meta meta_;
  tarsk::Bucket* root_ = nullptr;
  std::unordered_map<pgid, DirtyPage> pages_;
  // Pages spilled but not yet written: consecutive ids from runFrom_, held one after the other
  // in the DB's run buffer, so that the commit writes each run of its pages with one call.
  pgid runFrom_ = 0;
  uint64_t runPages_ = 0;
  uint64_t runEntries_ = 0;  // dirty pages in the run
  TxStats stats_;
  std::vector<std::function<void()>> commitHandlers_;
  std::shared_ptr<const Mapping> map_;
  // A write transaction keeps every mapping it has read from until it ends.
  std::vector<std::shared_ptr<const Mapping>> oldMaps_;
  std::optional<common::Error> damage_;

  // The buckets' node maps; declared before the buckets, so it outlives them.
  std::pmr::monotonic_buffer_resource nodeMapMem_;
  std::vector<std::unique_ptr<tarsk::Bucket>> bucketArena_;
  // Nodes, made kNodeChunk at a time: a commit may make thousands.
  static constexpr size_t kNodeChunk = 64;
  std::vector<std::unique_ptr<Node[]>> nodeChunks_;
  size_t nodesInLastChunk_ = kNodeChunk;
  std::vector<std::unique_ptr<MemBlock>> byteBlocks_;  // the arena's blocks, in order
  std::vector<std::unique_ptr<MemBlock>> bigBlocks_;   // one each for large allocations
  uint8_t* byteCursor_ = nullptr;
  size_t byteLeft_ = 0;
  size_t byteTotal_ = 0;  // bytes of the blocks taken so far
};

}  // namespace tarsk
