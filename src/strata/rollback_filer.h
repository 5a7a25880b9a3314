#pragma once
// RollbackFiler: a Filer that gives another Filer nested transactions. BeginUpdate opens an update
// level; every write, truncation and hole punch goes into the innermost level, which keeps them
// as 4 KiB pages in memory, while reads see through every level to the file below. EndUpdate
// folds the innermost level into the one below it; the outermost EndUpdate writes the gathered
// dirty pages to writerAt (each page whole, runs of consecutive pages in ascending order) and then
// calls checkpoint with the final size. Rollback throws the innermost level away and then runs the
// after-rollback hook, through which the layer above (the allocator) forgets what it cached.
//
//   auto rf = NewRollbackFiler(&db, checkpoint, writerAt);
//   (*rf)->BeginUpdate(); (*rf)->WriteAt(page, 8192); (*rf)->EndUpdate();  // one commit
//
// A failed EndUpdate (a write error of writerAt, a checkpoint error) acts as a Rollback of that
// level: its pages are dropped, the depth is lowered and the hook runs; the write-out's error is
// returned. An outermost level that changed the size but wrote no page still calls checkpoint,
// so a truncation alone reaches the file; a level that changed nothing calls none.
//
// Pages that an outermost level held stay in memory after it ends (at most 64 MiB with the idle
// page memory), and the next outermost level takes them instead of reading f again. So f must
// change only through this filer: between levels nothing else writes or truncates it, and a
// successful checkpoint(sz) leaves f holding the written pages, sz bytes long. A failed commit
// forgets the kept pages.
//
// Thread safety: every call may come from any task. Writers (every operation but ReadAt and Name)
// hold the level lock exclusively; readers share it while no level is open and take turns inside
// one (a read there caches the pages it loads), so a read sees the state before or after each
// whole WriteAt. The after-rollback hook runs with the lock held; its own ReadAt calls (on
// the thread that runs it) pass without the lock, and any other call from inside the hook fails
// with an "internal error" error instead of waiting for ever.
//
// Ownership: f is not owned; it must outlive the RollbackFiler, which closes it in Close.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/buffer_pool.h"
#include "strata/filer.h"

namespace strata {

class bitFiler;
class pagePool;

class RollbackFiler final : public Filer, public RollbackHooks {
 public:
  using Checkpoint = std::function<common::Status(int64_t size)>;
  using WriterAt = std::function<IOResult(std::span<const uint8_t> b, int64_t off)>;

  RollbackFiler(Filer* f, Checkpoint checkpoint, WriterAt writerAt);
  ~RollbackFiler() override;

  common::Status BeginUpdate() override;
  // Refused when already closed; with levels open, f is closed, the levels are dropped unwritten
  // and the result is ": Close inside an open transaction".
  common::Status Close() override;
  common::Status EndUpdate() override;
  std::string Name() const override;
  common::Status PunchHole(int64_t off, int64_t size) override;
  IOResult ReadAt(std::span<uint8_t> b, int64_t off) override;
  common::Status Rollback() override;
  common::Result<int64_t> Size() override;
  // f's Sync; open levels are not written by it.
  common::Status Sync() override;
  common::Status Truncate(int64_t size) override;
  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override;
  RollbackHooks* Hooks() override { return this; }

  // RollbackHooks. The hook may only read through this filer.
  void SetAfterRollback(std::function<common::Status()> hook) override;
  int Depth() override;

 private:
  common::Status inHookRefusal(const char* op) const;
  // Drops the innermost level and runs the hook; with keepClean the outermost level's clean
  // pages stay known. Requires: mu_ held exclusively, a level open.
  common::Status dropLevel(bool keepClean);

  // Immutable after construction
  Filer* const f_;
  const Checkpoint checkpoint_;
  const WriterAt writerAt_;

  // Guarded by mu_
  mutable std::shared_mutex mu_;
  std::mutex loadMu_;  // taken by readers inside a level, whose loads add pages to its map
  std::unique_ptr<pagePool> pool_;   // the levels' page memory; outlives every level
  std::unique_ptr<bitFiler> level_;  // the innermost level; each owns its parent level
  std::function<common::Status()> afterRollback_;
  int tlevel_ = 0;
  bool closed_ = false;
  std::atomic<bool> levelOpen_ = false;  // tlevel_ > 0, read without the lock as a hint
};

// A RollbackFiler with no open level. Fails with ErrINVAL "strata.NewRollbackFiler, nil argument"
// when f or checkpoint is missing.
common::Result<std::unique_ptr<RollbackFiler>> NewRollbackFiler(
    Filer* f, RollbackFiler::Checkpoint checkpoint, RollbackFiler::WriterAt writerAt);

}  // namespace strata
