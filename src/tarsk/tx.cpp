// Transactions and commit. Invariants are numbered in db.cpp.

#include "tarsk/tx.h"

#include <algorithm>
#include <iterator>
#include <cstring>

#include "common/format.h"
#include "tarsk/node.h"

namespace tarsk {
namespace {

using Clock = std::chrono::steady_clock;

// What a damaged page reads as: an empty leaf, so walks end there instead of running off.
alignas(8) const uint8_t kEmptyLeaf[kPageHeaderSize] = {0, 0, 0, 0, 0, 0, 0, 0, kLeafPageFlag};

constexpr size_t kByteBlock = 64 * 1024;
constexpr size_t kMaxByteBlock = 16 << 20;

}  // namespace

// ---- DB: beginning transactions ----

common::Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  if (!writable) {
    std::unique_ptr<Tx> tx;
    int64_t openN;
    {
      std::lock_guard lock(metaMu_);
      if (!opened_) return common::Fail(ErrDatabaseNotOpen);
      Meta m = TRY(metaOf(*map_));
      tx.reset(new Tx(this, false, m, map_));
      readers_.insert(m.txid);
      openN = int64_t(readers_.size());
    }
    std::lock_guard lock(statMu_);
    stats_.TxN++;
    stats_.OpenTxN = openN;
    return tx;
  }

  if (readOnly_) return common::Fail(ErrDatabaseReadOnly);
  lockWriter();
  std::unique_lock lock(metaMu_);
  common::Status refused = common::Ok();
  if (!opened_) {
    refused = common::Fail(ErrDatabaseNotOpen);
  } else if (failed_) {
    refused = common::Fail(*failed_);
  }
  auto m = refused ? metaOf(*map_) : common::Result<Meta>(std::unexpected(refused.error()));
  // A meta whose high-water mark lies past the file (possible with a zero checksum, which is
  // not checked) would have the writer place pages at offsets that wrap or miss the file.
  if (m && m->pgid > map_->readable / pageSize_) {
    m = std::unexpected(
        ErrCorrupt.Wrap(common::Sprintf("meta high-water mark %d beyond the file", m->pgid)));
  }
  // The pages are read with the page size of meta page 0 (or the system's when that record is
  // bad); a current record that names another size would be written back into meta page 0 by
  // the commit, and every later open would read the file with the wrong page size.
  if (m && m->pageSize != pageSize_) {
    m = std::unexpected(ErrCorrupt.Wrap(common::Sprintf(
        "meta page size %d differs from the page size in use %d", m->pageSize, pageSize_)));
  }
  // A commit writes txid + 1 into meta page (txid + 1) % 2. From the largest txid that is 0, which
  // the older record outranks: the commit would be lost while reported done.
  if (m && m->txid == ~txid(0)) {
    m = std::unexpected(ErrCorrupt.Wrap(common::Sprintf("meta txid %d cannot advance", m->txid)));
  }
  // The root and the free list never lie on a meta page. A root of 0 reads as an empty bucket,
  // and a commit on it would leave the old tree's pages neither reachable nor free; a free list
  // on page 0 allows a high-water mark of 1, and the writer would place pages over meta page 1.
  if (m && (m->root.root < 2 || m->freelist < 2)) {
    m = std::unexpected(ErrCorrupt.Wrap(common::Sprintf(
        "meta names a meta page: root %d, free list %d", m->root.root, m->freelist)));
  }
  if (!m) {
    lock.unlock();
    unlockWriter();
    return std::unexpected(m.error());
  }
  std::unique_ptr<Tx> tx(new Tx(this, true, *m, map_));
  rwtx_ = tx.get();
  // Invariant (4): pages pending from transactions older than every open reader's snapshot can
  // be reused now.
  txid minid = readers_.empty() ? ~txid(0) : *readers_.begin();
  lock.unlock();
  if (minid > 0) freelist_.Release(minid - 1);
  return tx;
}

common::Status DB::Update(const std::function<common::Status(Tx&)>& fn) {
  auto tx = TRY(Begin(true));
  tx->managed_ = true;
  common::Status st = fn(*tx);  // a throw unwinds through ~Tx, which rolls back
  tx->managed_ = false;
  if (!st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

common::Status DB::View(const std::function<common::Status(Tx&)>& fn) {
  auto tx = TRY(Begin(false));
  tx->managed_ = true;
  common::Status st = fn(*tx);
  tx->managed_ = false;
  if (!st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Rollback();
}

Stats DB::Stats() const {
  std::lock_guard lock(statMu_);
  return stats_;
}

// ---- Tx ----

Tx::Tx(tarsk::DB* db, bool writable, const Meta& meta, std::shared_ptr<const Mapping> map)
    : db_(db), writable_(writable), pageSize_(db->pageSize_), meta_(meta), map_(std::move(map)) {
  root_ = newBucket();
  root_->header_ = meta_.root;
  if (writable_) meta_.txid++;
}

Tx::~Tx() {
  if (open()) rollback();
}

tarsk::Cursor Tx::Cursor() {
  return root_->Cursor();
}

tarsk::Bucket* Tx::Bucket(ByteView name) {
  return root_->NestedBucket(name);
}

common::Result<tarsk::Bucket*> Tx::CreateBucket(ByteView name) {
  return root_->CreateBucket(name);
}

common::Result<tarsk::Bucket*> Tx::CreateBucketIfNotExists(ByteView name) {
  return root_->CreateBucketIfNotExists(name);
}

common::Status Tx::DeleteBucket(ByteView name) {
  return root_->DeleteBucket(name);
}

common::Status Tx::ForEach(const std::function<common::Status(ByteView, tarsk::Bucket*)>& fn) {
  return root_->ForEach(
      [&](ByteView k, std::optional<ByteView>) { return fn(k, root_->NestedBucket(k)); });
}

common::Result<PageView> Tx::pageChecked(pgid id) {
  if (auto it = pages_.find(id); it != pages_.end()) {
    return PageView{it->second.buf.get(), it->second.pages * pageSize_};
  }
  if (const uint8_t* p = staged(id)) return stagedView(id, p);
  return db_->pageIn(*map_, meta_.pgid, id);
}

common::Result<PageView> Tx::pageUnchecked(pgid id) {
  if (!pages_.empty()) {
    if (auto it = pages_.find(id); it != pages_.end()) {
      return PageView{it->second.buf.get(), it->second.pages * pageSize_};
    }
  }
  if (const uint8_t* p = staged(id)) return stagedView(id, p);
  return db_->pageIn(*map_, meta_.pgid, id, false);
}

// A waiting page's bytes are its own image, as a dirty page's are: its header's overflow count
// is the one its writer set.
PageView Tx::stagedView(pgid id, const uint8_t* p) const {
  uint64_t left = runFrom_ + runPages_ - id;
  return PageView{p, std::min<uint64_t>(uint64_t(Load<uint32_t>(p + 12)) + 1, left) * pageSize_};
}

PageView Tx::page(pgid id) {
  auto p = pageChecked(id);
  if (p) return *p;
  markDamaged(p.error());
  return PageView{kEmptyLeaf, sizeof kEmptyLeaf};
}

void Tx::markDamaged(common::Error err) {
  if (!damage_) damage_ = std::move(err);
}

common::Result<Tx::Allocation> Tx::allocate(uint64_t count) {
  DirtyPage dp;
  dp.pages = count;
  if (count == 1) {
    dp.buf = {db_->takePage(), PageFree(false)};
  } else {
    dp.buf = {new uint8_t[count * pageSize_](), PageFree(true)};
  }
  // Invariant (2): a free page, or one at the high-water mark.
  pgid id = db_->freelist_.Allocate(count);
  if (id == 0) {
    id = meta_.pgid;
    uint64_t minsz = (id + count + 1) * pageSize_;
    if (minsz >= map_->size) {
      if (auto st = db_->mmap(minsz); !st) {
        return common::Wrap("mmap allocate error", st.error());
      }
    }
    meta_.pgid += count;
  }
  PageHeader{id, 0, 0, uint32_t(count - 1)}.Encode(dp.buf.get());
  uint8_t* buf = dp.buf.get();
  DirtyPage& slot = pages_[id];
  slot = std::move(dp);
  stats_.PageCount++;
  stats_.PageAlloc += int64_t(count * pageSize_);
  return Allocation{id, buf, &slot.used};
}

// Only the header is read: the page's elements passed their check when its node was read.
// A page already free or pending is one the file names twice: the frees made before it (a
// bucket's other pages, when DeleteBucket fails there) are of pages still in use, so the
// transaction must not commit them.
common::Status Tx::freePage(pgid id) {
  PageView p = TRY(pageUnchecked(id));
  auto st = db_->freelist_.Free(meta_.txid, id, p.Header().overflow);
  if (!st) markDamaged(ErrCorrupt.Wrap(st.error().Message()));
  return st;
}

common::Status Tx::Commit() {
  if (managed_) return common::Fail("assertion failed: managed tx commit not allowed");
  if (!open()) return common::Fail(ErrTxClosed);
  if (!writable_) return common::Fail(ErrTxNotWritable);
  auto fail = [&](common::Error err) -> common::Status {
    rollback();
    return common::Fail(err);
  };
  // A tree read through a damaged page would be written back without what that page held.
  if (damage_) return fail(*damage_);

  auto start = Clock::now();
  if (auto st = root_->rebalance(); !st) return fail(st.error());
  if (stats_.Rebalance > 0) stats_.RebalanceTime += Clock::now() - start;
  // A sibling the rebalance read may be damaged: stop before the spill writes anything.
  if (damage_) return fail(*damage_);

  start = Clock::now();
  if (auto st = root_->spill(); !st) return fail(st.error());
  stats_.SpillTime += Clock::now() - start;
  if (damage_) return fail(*damage_);

  meta_.root.root = root_->header_.root;
  spilled_ = true;
  pgid opgid = meta_.pgid;

  // The old free-list page joins this transaction's pending pages; the new image is sized after
  // that and written with the ids left after its own allocation.
  if (auto st = freePage(meta_.freelist); !st) return fail(st.error());
  auto fl = allocate(db_->freelist_.Size() / pageSize_ + 1);
  if (!fl) return fail(fl.error());
  db_->freelist_.Write(fl->buf);
  meta_.freelist = fl->id;

  if (meta_.pgid > opgid) {
    if (auto st = db_->grow((meta_.pgid + 1) * pageSize_); !st) return fail(st.error());
  }

  start = Clock::now();
  // Invariant (5): data pages and free list are on disk before the meta names them.
  if (auto st = write(); !st) return fail(st.error());

  if (db_->StrictMode) {
    std::string texts;
    check([&](common::Error e) { texts += (texts.empty() ? "" : "\n") + e.Message(); });
    if (!texts.empty()) return fail(common::Error("check fail: " + texts));
  }

  if (auto st = writeMeta(); !st) {
    // Invariant (8): the meta page may hold either state now.
    db_->failed_ = ErrFailed.Wrap(st.error().Message());
    return fail(st.error());
  }
  stats_.WriteTime += Clock::now() - start;

  auto handlers = std::move(commitHandlers_);
  close();
  for (auto& fn : handlers) fn();
  return common::Ok();
}

void Tx::release(DirtyPage& dp) {
  if (dp.pages != 1) return;
  std::memset(dp.buf.get(), 0, std::min<size_t>(dp.used, pageSize_));
  db_->pagePool_.push_back(dp.buf.release());
}

common::Status Tx::writeDirty(pgid id, const DirtyPage& dp) {
  uint64_t size = dp.pages * pageSize_;
  uint64_t offset = id * pageSize_;
  const uint8_t* data = dp.buf.get();
  while (size > 0) {
    uint64_t chunk = std::min(size, kMaxAllocSize - 1);
    TRY(db_->writeAt_(ByteView(data, chunk), offset));
    stats_.Write++;
    data += chunk;
    offset += chunk;
    size -= chunk;
  }
  return common::Ok();
}

// Invariant (2) holds for the page (free when the transaction began, or new), and Invariant (5)
// for the commit: the flush before the meta write covers this write too.
common::Status Tx::writePage(pgid id) {
  auto it = pages_.find(id);
  if (it == pages_.end()) return common::Ok();
  DirtyPage dp = std::move(it->second);
  pages_.erase(it);
  common::Status st = stage(id, dp);
  release(dp);
  return st;
}

// A commit's pages are written in runs of consecutive ids, one call each, rather than one call
// per page: most of a write's cost in the kernel is per call. The runs hold copies, so the page
// buffers go back to the pool at once.
common::Status Tx::stage(pgid id, const DirtyPage& dp) {
  uint64_t bytes = dp.pages * pageSize_;
  if (runPages_ > 0 &&
      (id != runFrom_ + runPages_ || (runPages_ * pageSize_ + bytes > DB::kRunBytes))) {
    TRY(flushRun());
  }
  if (bytes > DB::kRunBytes) return writeDirty(id, dp);
  if (!db_->runBuf_) db_->runBuf_ = std::make_unique<MemBlock>(DB::kRunBytes);
  if (runPages_ == 0) runFrom_ = id;
  std::memcpy(db_->runBuf_->data() + runPages_ * pageSize_, dp.buf.get(), bytes);
  runPages_ += dp.pages;
  runEntries_++;
  return common::Ok();
}

// Write counts the pages of the run, as if each went out alone (none is larger than a chunk):
// the counter does not depend on how pages are grouped into writes.
common::Status Tx::flushRun() {
  if (runPages_ == 0) return common::Ok();
  ByteView run(db_->runBuf_->data(), runPages_ * pageSize_);
  const uint64_t entries = runEntries_;
  runPages_ = 0;
  runEntries_ = 0;
  TRY(db_->writeAt_(run, runFrom_ * pageSize_));
  stats_.Write += int64_t(entries);
  return common::Ok();
}

common::Status Tx::write() {
  std::vector<std::pair<pgid, DirtyPage>> dirty;
  dirty.reserve(pages_.size());
  for (auto& [id, dp] : pages_) dirty.emplace_back(id, std::move(dp));
  pages_.clear();
  std::sort(dirty.begin(), dirty.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  auto writeAll = [&]() -> common::Status {
    for (const auto& [id, dp] : dirty) TRY(stage(id, dp));
    TRY(flushRun());
    if (!db_->NoSync) TRY(db_->fdatasync_());
    return common::Ok();
  };
  common::Status st = writeAll();

  // Written or not, the one-page buffers go back to the pool, cleared as far as they were used.
  for (auto& [id, dp] : dirty) release(dp);
  return st;
}

// Invariant (1): meta page txid % 2, so the other meta keeps the previous state.
common::Status Tx::writeMeta() {
  std::vector<uint8_t> buf(pageSize_);
  TRY(meta_.Write(buf.data()));
  TRY(db_->writeAt_(buf, (meta_.txid % 2) * pageSize_));
  if (!db_->NoSync) TRY(db_->fdatasync_());
  stats_.Write++;
  return common::Ok();
}

common::Status Tx::Rollback() {
  if (managed_) return common::Fail("assertion failed: managed tx rollback not allowed");
  if (!open()) return common::Fail(ErrTxClosed);
  rollback();
  return common::Ok();
}

void Tx::rollback() {
  if (!open()) return;
  if (writable_) {
    Freelist& fl = db_->freelist_;
    fl.Rollback(meta_.txid);
    // Reload from the free-list page the current meta names; pages still pending for open
    // readers stay out of the free ids.
    auto reload = [&]() -> common::Status {
      std::shared_ptr<const Mapping> m = db_->mapping();
      Meta cur = TRY(db_->metaOf(*m));
      PageView p = TRY(db_->pageIn(*m, cur.pgid, cur.freelist));
      return fl.Reload(p, cur.pgid);
    };
    if (auto st = reload(); !st) db_->failed_ = ErrFailed.Wrap(st.error().Message());
  }
  close();
}

void Tx::close() {
  if (!open()) return;
  tarsk::DB* db = db_;
  if (writable_) {
    int64_t freeN = int64_t(db->freelist_.FreeCount());
    int64_t pendingN = int64_t(db->freelist_.PendingCount());
    int64_t inuse = int64_t(db->freelist_.Size());
    for (auto& [id, dp] : pages_) release(dp);
    pages_.clear();
    runPages_ = 0;
    runEntries_ = 0;
    // The nodes' inode arrays go back for the next writer; the nodes are left empty, and no
    // operation reads them once the transaction is closed.
    for (size_t c = 0; c < nodeChunks_.size(); c++) {
      size_t used = c + 1 == nodeChunks_.size() ? nodesInLastChunk_ : kNodeChunk;
      for (size_t i = 0; i < used; i++) {
        std::vector<Inode>& v = nodeChunks_[c][i].inodes;
        size_t bytes = v.capacity() * sizeof(Inode);
        if (bytes == 0 || v.capacity() > DB::kInodePoolMaxEach ||
            db->inodePoolBytes_ + bytes > DB::kInodePoolBytes) {
          continue;
        }
        v.clear();
        db->inodePoolBytes_ += bytes;
        db->inodePool_.push_back(std::move(v));
      }
    }
    // The arena's blocks go back too, in the order they were taken: the next writer takes the
    // first ones first. Keys and values in them die with this transaction.
    for (size_t i = byteBlocks_.size(); i-- > 0;) {
      size_t bytes = byteBlocks_[i]->size();
      if (bytes > DB::kArenaPoolMaxEach || db->arenaPoolBytes_ + bytes > DB::kArenaPoolBytes) {
        continue;
      }
      db->arenaPoolBytes_ += bytes;
      db->arenaPool_.push_back(std::move(byteBlocks_[i]));
    }
    byteBlocks_.clear();
    byteLeft_ = 0;
    db->rwtx_ = nullptr;
    db->unlockWriter();
    std::lock_guard lock(db->statMu_);
    db->stats_.FreePageN = freeN;
    db->stats_.PendingPageN = pendingN;
    db->stats_.FreeAlloc = (freeN + pendingN) * int64_t(pageSize_);
    db->stats_.FreelistInuse = inuse;
    db->stats_.TxStats.Add(stats_);
  } else {
    int64_t open;
    {
      std::lock_guard lock(db->metaMu_);
      db->readers_.erase(db->readers_.find(meta_.txid));
      open = int64_t(db->readers_.size());
    }
    std::lock_guard lock(db->statMu_);
    db->stats_.OpenTxN = open;
    db->stats_.TxStats.Add(stats_);
  }
  db_ = nullptr;
  map_.reset();
  oldMaps_.clear();
}

// ---- consistency check ----

std::vector<common::Error> Tx::TestOnlyCheck() {
  std::vector<common::Error> errs;
  check([&](common::Error e) { errs.push_back(std::move(e)); });
  return errs;
}

// Audits Invariant (3).
void Tx::check(const std::function<void(common::Error)>& report) {
  if (!open()) {
    report(ErrTxClosed);
    return;
  }
  CheckSource src = checkSource();
  // Before its commit spills, a writer's trees on disk are still the ones it began from, and they
  // hold the pages it has freed so far (pending under its own id): those are free only for the
  // state it will commit, not for the one the walk reads.
  if (writable_ && !spilled_) {
    const auto& pending = db_->freelist_.Pending();
    if (auto it = pending.find(meta_.txid); it != pending.end()) {
      std::vector<pgid> own = it->second;
      std::sort(own.begin(), own.end());
      std::vector<pgid> rest;
      std::set_difference(src.freed.begin(), src.freed.end(), own.begin(), own.end(),
                          std::back_inserter(rest));
      src.freed = std::move(rest);
    }
  }
  CheckPages(src, report);
}

// ---- transaction-owned memory ----

uint8_t* Tx::alloc(size_t n) {
  if (n > kByteBlock / 4) {
    bigBlocks_.push_back(std::make_unique<MemBlock>(n));
    return bigBlocks_.back()->data();
  }
  if (n > byteLeft_) {
    // A block an earlier writer left, whose lines are likely still cached; else a new one.
    // Blocks double with the transaction's use, so a large transaction takes few large runs.
    std::vector<std::unique_ptr<MemBlock>>& pool = db_->arenaPool_;
    if (writable_ && !pool.empty()) {
      byteBlocks_.push_back(std::move(pool.back()));
      pool.pop_back();
      db_->arenaPoolBytes_ -= byteBlocks_.back()->size();
    } else {
      size_t size = std::clamp(byteTotal_, kByteBlock, kMaxByteBlock);
      byteBlocks_.push_back(std::make_unique<MemBlock>(size));
    }
    byteCursor_ = byteBlocks_.back()->data();
    byteLeft_ = byteBlocks_.back()->size();
    byteTotal_ += byteLeft_;
  }
  uint8_t* p = byteCursor_;
  byteCursor_ += n;
  byteLeft_ -= n;
  return p;
}

ByteView Tx::keep(ByteView b) {
  if (b.empty()) return ByteView(alloc(0), 0);
  uint8_t* p = alloc(b.size());
  std::memcpy(p, b.data(), b.size());
  return ByteView(p, b.size());
}

Node* Tx::newNode(tarsk::Bucket* b) {
  if (nodesInLastChunk_ == kNodeChunk) {
    nodeChunks_.push_back(std::make_unique<Node[]>(kNodeChunk));
    nodesInLastChunk_ = 0;
  }
  Node* n = &nodeChunks_.back()[nodesInLastChunk_++];
  n->bucket = b;
  return n;
}

std::vector<Inode> Tx::takeInodes(size_t n) {
  std::vector<Inode> v;
  if (writable_ && open() && !db_->inodePool_.empty()) {
    v = std::move(db_->inodePool_.back());
    db_->inodePool_.pop_back();
    db_->inodePoolBytes_ -= v.capacity() * sizeof(Inode);
  }
  v.reserve(n);
  return v;
}

tarsk::Bucket* Tx::newBucket() {
  bucketArena_.emplace_back(new tarsk::Bucket(this, &nodeMapMem_));
  return bucketArena_.back().get();
}

}  // namespace tarsk
