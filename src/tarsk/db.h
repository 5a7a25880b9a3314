#pragma once
// DB: one store file, memory-mapped read-only, written by positional writes.
//
// The store is a single file of fixed-size pages holding a copy-on-write B+tree per bucket. A
// commit writes changed pages to ids no reader can see, flushes, and only then writes the meta
// page that makes them current; a crash at any earlier point leaves the previous state.
//
// A lock file (the path + ".lock") keeps other handles from writing the same store: one
// read-write handle, or any number of read-only ones. The lock is an open-file-description lock,
// so a second read-write Open conflicts even inside one process.
//
// Thread safety: any number of threads may share one DB. Write transactions run one at a time;
// read transactions run at once with each other and with the writer. Each read transaction keeps
// the mapping it began on alive, so the writer may grow and remap the file while readers still
// hold old snapshots.
//
// Errors: the named values of format.h. Bad bytes in the file never end the process: they come
// back as ErrCorrupt (or the meta errors), and a failed meta write leaves the handle refusing
// write transactions with ErrFailed until it is reopened.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tarsk/format.h"
#include "tarsk/freelist.h"
#include "tarsk/node.h"

namespace tarsk {

class Tx;
class batch;

struct Options {
  // How long to keep retrying the file lock; zero or less retries for ever.
  std::chrono::nanoseconds Timeout{0};
  // Skip the flush after the file grows.
  bool NoGrowSync = false;
  // Open for reading only, with a shared lock; write transactions are refused.
  bool ReadOnly = false;
  // Kept on the DB; no mapping step uses it.
  int MmapFlags = 0;
  // Lower bound, in bytes, of the first mapping size.
  int64_t InitialMmapSize = 0;
};

inline const Options DefaultOptions{};

struct Info {
  uintptr_t Data = 0;  // base address of the current mapping
  int PageSize = 0;
};

// Counters of one transaction; a DB sums those of every ended transaction.
struct TxStats {
  int64_t PageCount = 0;  // page allocations
  int64_t PageAlloc = 0;  // bytes allocated
  int64_t CursorCount = 0;
  int64_t NodeCount = 0;  // nodes read from pages
  int64_t NodeDeref = 0;  // nodes copied out of a mapping (none: a writer keeps its mappings)
  int64_t Rebalance = 0;
  std::chrono::nanoseconds RebalanceTime{0};
  int64_t Split = 0;
  int64_t Spill = 0;
  std::chrono::nanoseconds SpillTime{0};
  int64_t Write = 0;  // writes to the file
  std::chrono::nanoseconds WriteTime{0};

  void Add(const TxStats& o);
  TxStats Sub(const TxStats& o) const;
};

struct Stats {
  int64_t FreePageN = 0;
  int64_t PendingPageN = 0;
  int64_t FreeAlloc = 0;      // bytes in free and pending pages
  int64_t FreelistInuse = 0;  // bytes of the free-list page image
  int64_t TxN = 0;            // read transactions begun
  int64_t OpenTxN = 0;        // read transactions open
  tarsk::TxStats TxStats;

  // Counters since `other`; with none, a copy.
  tarsk::Stats Sub(const tarsk::Stats* other) const;
};

// The mapping size for a file of `size` bytes: a power of two from 32 KiB to 1 GiB, then the
// next multiple of 1 GiB rounded up to the page size. Fails with "mmap too large" beyond the
// largest mapping.
common::Result<uint64_t> MmapSize(uint64_t size, uint64_t pageSize);

// One mapping of the store file. Shared by the DB and every transaction that began on it, so a
// remap never pulls pages from under an open reader.
struct Mapping {
  const uint8_t* data = nullptr;
  uint64_t size = 0;      // bytes mapped
  uint64_t readable = 0;  // bytes backed by the file when mapped: pages past it are never read
  ~Mapping();
};

// Zeroed memory for the writer's page buffers and a write transaction's arena. Runs of 2 MiB and
// more are mapped and advised as huge pages: a large commit touches hundreds of megabytes, and a
// fault for every 4 KiB of it costs more than the copying into it. Throws std::bad_alloc when
// the memory cannot be had, as new does.
class MemBlock {
 public:
  explicit MemBlock(size_t size);
  ~MemBlock();
  MemBlock(const MemBlock&) = delete;
  MemBlock& operator=(const MemBlock&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

class DB {
 public:
  // Opens or creates the store at `path` (file permission `mode`, also used for the lock file).
  // Errors: ErrTimeout when the lock is not obtained within Timeout; "file size too small",
  // ErrInvalid, ErrVersionMismatch or ErrChecksum for a file that is not a store; the OS error
  // otherwise. A failed Open leaves no handle or lock behind, and a file that holds no store as
  // it was.
  static common::Result<std::unique_ptr<DB>> Open(std::string_view path, uint32_t mode,
                                                  const Options* options = nullptr);
  // Closes the store if still open. Requires: no transaction of this DB is open.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for the write transaction to end, unmaps, releases the lock and closes the file.
  // A second Close returns no error. Requires: every read transaction has ended.
  common::Status Close();

  const std::string& Path() const { return path_; }
  // "DB<%q>" with the path.
  std::string String() const;
  // "tarsk.DB{path:%q}".
  std::string DebugString() const;
  bool IsReadOnly() const { return readOnly_; }
  // Flushes the store file to disk.
  common::Status Sync();
  tarsk::Info Info() const;

  // Begins a transaction. ErrDatabaseNotOpen; for a write transaction also ErrDatabaseReadOnly
  // and ErrFailed. A second write transaction waits until the first ends.
  common::Result<std::unique_ptr<Tx>> Begin(bool writable);
  // Runs fn in a write transaction and commits; fn's error rolls back and comes back unchanged.
  // fn must not Commit or Rollback the transaction. If fn throws, the transaction rolls back
  // and the exception goes on.
  common::Status Update(const std::function<common::Status(Tx&)>& fn);
  // Runs fn in a read transaction, then rolls it back.
  common::Status View(const std::function<common::Status(Tx&)>& fn);
  // A copy of the counters.
  tarsk::Stats Stats() const;
  // Runs fn in a write transaction shared with other callers' functions (batch.cpp): fn may run
  // more than once and must give the same result each time. Returns fn's own error, or the
  // commit's. Requires: the calling thread holds no transaction of this DB.
  common::Status Batch(const std::function<common::Status(Tx&)>& fn);

  // Settings the user may change after Open (before transactions begin).
  bool StrictMode = false;  // run the consistency check in each commit
  bool NoSync = false;      // skip the flushes of a commit
  bool NoGrowSync = false;
  int MmapFlags = 0;
  int MaxBatchSize = 1000;
  std::chrono::nanoseconds MaxBatchDelay = std::chrono::milliseconds(10);
  int64_t AllocSize = 16 * 1024 * 1024;

  // Every write of the engine goes through these two; tests replace them to fail the Nth one.
  using WriteAtFn = std::function<common::Result<size_t>(ByteView data, uint64_t offset)>;
  using SyncFn = std::function<common::Status()>;
  void TestOnlySetWriteAt(WriteAtFn fn) { writeAt_ = std::move(fn); }
  // A commit writes its pages in runs of consecutive ids, one write each, of at most this many
  // bytes; a page larger than that is written alone.
  static constexpr uint64_t kRunBytes = 512 << 10;
  void TestOnlySetSync(SyncFn fn) { fdatasync_ = std::move(fn); }
  uint64_t TestOnlyMappedSize() const;
  const Freelist& TestOnlyFreelist() const { return freelist_; }
  // The current meta record (the newer valid one).
  common::Result<Meta> TestOnlyMeta() const { return meta(); }

 private:
  friend class Tx;
  friend class Bucket;
  friend class Node;
  friend class Cursor;
  friend class batch;

  DB() = default;

  common::Status openFile(uint32_t mode, const Options& options);
  common::Status flock(uint32_t mode, bool exclusive, std::chrono::nanoseconds timeout);
  common::Status init();
  // The four pages init writes, and whether a file of `size` bytes holds some of their 512-byte
  // blocks, each in its place, and zeros elsewhere, but not all of them: a new file whose write
  // was cut short.
  common::Result<std::vector<uint8_t>> initImage() const;
  common::Result<bool> initCutShort(uint64_t size) const;
  common::Status mmap(uint64_t minsz);
  common::Status grow(uint64_t size);
  common::Status closeLocked();
  // The current meta record of the current mapping: the larger txid first, else the other.
  common::Result<Meta> meta() const;
  common::Result<Meta> metaOf(const Mapping& m) const;
  // Page id of a mapping, for a snapshot whose high-water mark is highWater: inside the file,
  // its header naming it, its elements inside it (unless checkElements is false: the caller
  // checks each element it reads). Else ErrCorrupt.
  common::Result<PageView> pageIn(const Mapping& m, pgid highWater, pgid id,
                                  bool checkElements = true) const;
  std::shared_ptr<const Mapping> mapping() const;

  // A zeroed buffer of one page from the pool; the pool grows by runs of pages.
  uint8_t* takePage();

  // Writer gate: held by the one write transaction for its whole life and by Close.
  void lockWriter();
  void unlockWriter();

  // Immutable after Open.
  std::string path_;
  std::string lockPath_;
  int fd_ = -1;
  int lockFd_ = -1;
  bool locked_ = false;
  bool readOnly_ = false;
  uint64_t pageSize_ = 0;
  WriteAtFn writeAt_;
  SyncFn fdatasync_;

  std::mutex rwMu_;
  std::condition_variable rwCv_;
  bool writerActive_ = false;  // guarded by rwMu_

  // Guarded by metaMu_ (changed only by the writer, Open and Close, which also hold the gate,
  // so they may read these without it).
  mutable std::mutex metaMu_;
  bool opened_ = false;
  std::shared_ptr<const Mapping> map_;
  std::multiset<txid> readers_;  // meta txid of every open read transaction

  // Guarded by the writer gate.
  Freelist freelist_;
  uint64_t filesz_ = 0;
  std::vector<uint8_t*> pagePool_;  // spare zeroed buffers of one page, inside pageBlocks_
  std::vector<std::unique_ptr<MemBlock>> pageBlocks_;
  uint64_t pooledPages_ = 0;  // pages in pageBlocks_
  // The writer's run of pages waiting to be written (Tx::stage), made on first use.
  std::unique_ptr<MemBlock> runBuf_;
  // Emptied inode arrays of ended write transactions' nodes, their room kept for the next
  // writer's nodes (at most kInodePoolBytes of room in all).
  std::vector<std::vector<Inode>> inodePool_;
  // Arena blocks of ended write transactions, the first-taken last (at most kArenaPoolBytes).
  std::vector<std::unique_ptr<MemBlock>> arenaPool_;
  size_t arenaPoolBytes_ = 0;
  static constexpr size_t kArenaPoolBytes = 4 << 20;
  static constexpr size_t kArenaPoolMaxEach = 1 << 20;  // larger blocks are not kept
  size_t inodePoolBytes_ = 0;
  static constexpr size_t kInodePoolBytes = 8 << 20;
  static constexpr size_t kInodePoolMaxEach = 1024;  // larger arrays are not kept
  Tx* rwtx_ = nullptr;
  std::optional<common::Error> failed_;

  // The batch that new Batch calls join.
  std::mutex batchMu_;
  std::shared_ptr<batch> batch_;  // guarded by batchMu_

  // Guarded by statMu_.
  mutable std::mutex statMu_;
  tarsk::Stats stats_;
};

}  // namespace tarsk
