// The store: opening, locking, mapping, transactions' shared state.
//
// Invariants (cited in this module as "Invariant (n)"):
//  (1) Pages 0 and 1 are the metas. Transaction t writes meta page t % 2, so the meta page not
//      being written always holds the previous committed state.
//  (2) Only meta pages are written in place. A commit writes to pages that were free when it
//      began or lie at or above the high-water mark, never to a page a committed state that may
//      still be read (by an open reader or through the other meta) can reach.
//  (3) Every page below the high-water mark other than the metas is exactly one of: reachable
//      once from the root bucket or as the free-list page, or listed in the free list (free or
//      pending). Free-list ids lie in [2, pgid).
//  (4) A page released by write transaction t stays pending while any read transaction whose
//      snapshot is older than t is open; it becomes free at the start of a later write.
//  (5) The meta write is the commit point: the data pages and the free list are flushed first.
//  (6) The file only grows. A writable handle keeps its length equal to the mapping size. A
//      mapping stays mapped while any transaction that began on it is open.
//  (7) A write transaction keeps every mapping it has read from until it ends, so the keys and
//      values its nodes view in a mapping it has left stay readable: a remap copies nothing.
//  (8) A failed meta write leaves the handle failed: no further write transaction runs, since the
//      file may hold either state, until the store is reopened.

#include "tarsk/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "common/format.h"
#include "tarsk/tx.h"

namespace tarsk {
namespace {

common::Error osError(int err) {
  return common::Error(std::strerror(err));
}

uint64_t osPageSize() {
  return static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

constexpr size_t kHugePage = 2 << 20;
// Pages of the first run of page buffers, and of the largest (in 4 KiB pages).
constexpr uint64_t kMinPageRun = 64;
constexpr uint64_t kMaxPageRun = 4096;

bool saneSize(uint64_t p) {
  return p >= 512 && p <= 65536 && (p & (p - 1)) == 0;
}

}  // namespace

void TxStats::Add(const TxStats& o) {
  PageCount += o.PageCount;
  PageAlloc += o.PageAlloc;
  CursorCount += o.CursorCount;
  NodeCount += o.NodeCount;
  NodeDeref += o.NodeDeref;
  Rebalance += o.Rebalance;
  RebalanceTime += o.RebalanceTime;
  Split += o.Split;
  Spill += o.Spill;
  SpillTime += o.SpillTime;
  Write += o.Write;
  WriteTime += o.WriteTime;
}

TxStats TxStats::Sub(const TxStats& o) const {
  TxStats d = *this;
  d.PageCount -= o.PageCount;
  d.PageAlloc -= o.PageAlloc;
  d.CursorCount -= o.CursorCount;
  d.NodeCount -= o.NodeCount;
  d.NodeDeref -= o.NodeDeref;
  d.Rebalance -= o.Rebalance;
  d.RebalanceTime -= o.RebalanceTime;
  d.Split -= o.Split;
  d.Spill -= o.Spill;
  d.SpillTime -= o.SpillTime;
  d.Write -= o.Write;
  d.WriteTime -= o.WriteTime;
  return d;
}

Stats Stats::Sub(const Stats* other) const {
  if (other == nullptr) return *this;
  Stats d = *this;
  d.TxN = TxN - other->TxN;
  d.OpenTxN = 0;
  d.TxStats = TxStats.Sub(other->TxStats);
  return d;
}

common::Result<uint64_t> MmapSize(uint64_t size, uint64_t pageSize) {
  for (int i = 15; i <= 30; i++) {
    if (size <= (1ull << i)) return 1ull << i;
  }
  if (size > kMaxMapSize) return common::Fail("mmap too large");
  uint64_t rem = size % kMaxMmapStep;
  if (rem > 0) size += kMaxMmapStep - rem;
  if (size % pageSize != 0) size = (size / pageSize + 1) * pageSize;
  if (size > kMaxMapSize) return common::Fail("mmap too large");
  return size;
}

Mapping::~Mapping() {
  if (data != nullptr) ::munmap(const_cast<uint8_t*>(data), size);
}

common::Result<std::unique_ptr<DB>> DB::Open(std::string_view path, uint32_t mode,
                                             const Options* options) {
  std::unique_ptr<DB> db(new DB());
  const Options& opts = options != nullptr ? *options : DefaultOptions;
  db->opened_ = true;
  db->NoGrowSync = opts.NoGrowSync;
  db->MmapFlags = opts.MmapFlags;
  db->path_ = std::string(path);
  db->lockPath_ = db->path_ + ".lock";
  db->readOnly_ = opts.ReadOnly;
  // Every failure past this point closes the handle again, so no file or lock stays behind.
  if (auto st = db->openFile(mode, opts); !st) {
    (void)db->closeLocked();
    return std::unexpected(st.error());
  }
  return db;
}

common::Status DB::openFile(uint32_t mode, const Options& opts) {
  fd_ = ::open(path_.c_str(), (readOnly_ ? O_RDONLY : O_RDWR) | O_CREAT | O_CLOEXEC, mode_t(mode));
  if (fd_ < 0) return common::Fail(osError(errno));
  TRY(flock(mode, !readOnly_, opts.Timeout));

  writeAt_ = [fd = fd_](ByteView data, uint64_t offset) -> common::Result<size_t> {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, off_t(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::Fail(osError(errno));
      }
      done += size_t(n);
    }
    return done;
  };
  fdatasync_ = [fd = fd_]() -> common::Status {
    if (::fdatasync(fd) != 0) return common::Fail(osError(errno));
    return common::Ok();
  };

  struct stat st;
  if (::fstat(fd_, &st) != 0) return common::Fail(osError(errno));
  // The new file's pages go out in one write, which a kill can end after any whole page, a full
  // disk after any whole block of the file system, and a power cut with any of its blocks; what
  // it left is part of that same image, and is written again in full.
  if (st.st_size == 0 || TRY(initCutShort(uint64_t(st.st_size)))) {
    TRY(init());
  } else {
    uint8_t buf[4096];
    ssize_t n = ::pread(fd_, buf, sizeof buf, 0);
    if (n < 0) return common::Fail(osError(errno));
    // A file too short to hold a meta page cannot be a store.
    if (n < ssize_t(sizeof buf)) return common::Fail(ErrInvalid);
    Meta m = Meta::Decode(buf + kPageHeaderSize);
    pageSize_ = m.Validate() && saneSize(m.pageSize) ? m.pageSize : osPageSize();
  }
  TRY(mmap(opts.InitialMmapSize > 0 ? uint64_t(opts.InitialMmapSize) : 0));

  Meta m = TRY(meta());
  PageView page = TRY(pageIn(*map_, m.pgid, m.freelist));
  TRY(freelist_.Read(page, m.pgid));
  return common::Ok();
}

// Non-blocking open-file-description lock, retried every 50 ms until `timeout`. After locking,
// the path must still name the locked file: a closing writer removes the lock file, and a
// handle that was waiting on the removed file must not hold a lock beside a newcomer that
// created a fresh one.
common::Status DB::flock(uint32_t mode, bool exclusive, std::chrono::nanoseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  bool first = true;
  for (;;) {
    if (lockFd_ < 0) {
      // O_NONBLOCK: a FIFO at the lock's name must not hold a reader's open waiting for a writer;
      // a regular file's open and lock are the same with it.
      lockFd_ =
          ::open(lockPath_.c_str(),
                 (readOnly_ ? O_RDONLY : O_RDWR) | O_CREAT | O_CLOEXEC | O_NONBLOCK, mode_t(mode));
      if (lockFd_ < 0) return common::Fail(osError(errno));
    }
    if (!first && timeout.count() > 0 && std::chrono::steady_clock::now() - start > timeout) {
      return common::Fail(ErrTimeout);
    }
    first = false;
    if (::flock(lockFd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
      struct stat held, named;
      if (::fstat(lockFd_, &held) != 0) return common::Fail(osError(errno));
      if (::stat(lockPath_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev) {
        locked_ = true;
        return common::Ok();
      }
      ::close(lockFd_);  // the file was removed under us: lock the one the path names now
      lockFd_ = -1;
      continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return common::Fail(osError(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

common::Result<std::vector<uint8_t>> DB::initImage() const {
  const uint64_t p = osPageSize();
  std::vector<uint8_t> buf(4 * p);
  for (txid i = 0; i < 2; i++) {
    Meta m;
    m.magic = kMagic;
    m.version = kVersion;
    m.pageSize = uint32_t(p);
    m.freelist = 2;
    m.root = {3, 0};
    m.pgid = 4;
    m.txid = i;
    TRY(m.Write(buf.data() + i * p));
  }
  PageHeader{2, kFreelistPageFlag, 0, 0}.Encode(buf.data() + 2 * p);
  PageHeader{3, kLeafPageFlag, 0, 0}.Encode(buf.data() + 3 * p);
  return buf;
}

common::Result<bool> DB::initCutShort(uint64_t size) const {
  const uint64_t p = osPageSize();
  // No file system allocates in blocks of fewer than 512 bytes (a small ext4 uses 1 KiB). A
  // file-size limit (RLIMIT_FSIZE) ends the write at its own byte count instead, so the last
  // block may be a part of one.
  constexpr uint64_t kMinBlock = 512;
  if (size > 4 * p) return false;
  std::vector<uint8_t> want = TRY(initImage());
  std::vector<uint8_t> have(size);
  for (size_t done = 0; done < have.size();) {
    ssize_t n = ::pread(fd_, have.data() + done, have.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Fail(osError(errno));
    if (n == 0) return false;
    done += size_t(n);
  }
  // A power cut before the flush keeps any of the write's blocks, in any order, and the others
  // read as zeros. Some block of the image must be there: a file of zeros alone tells nothing.
  bool some = false;
  for (size_t at = 0; at < size; at += kMinBlock) {
    auto block = have.begin() + ptrdiff_t(at);
    auto end = block + ptrdiff_t(std::min(kMinBlock, size - at));
    bool zeros = std::all_of(block, end, [](uint8_t b) { return b == 0; });
    if (std::equal(block, end, want.begin() + ptrdiff_t(at))) {
      some = some || !zeros;
    } else if (!zeros) {
      return false;
    }
  }
  // The whole image is a store.
  return some && !(size == 4 * p && have == want);
}

common::Status DB::init() {
  std::vector<uint8_t> buf = TRY(initImage());
  pageSize_ = osPageSize();
  TRY(writeAt_(buf, 0));
  TRY(fdatasync_());
  return common::Ok();
}

// Maps the file anew, at least minsz bytes. The old mapping is not unmapped here: transactions
// that began on it keep it alive (Invariant 6).
common::Status DB::mmap(uint64_t minsz) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    return common::Fail(common::Sprintf("mmap stat error: %s", std::strerror(errno)));
  }
  uint64_t fileSize = uint64_t(st.st_size);
  if (fileSize < 2 * pageSize_) return common::Fail("file size too small");
  uint64_t size = TRY(MmapSize(std::max(fileSize, minsz), pageSize_));

  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return common::Fail(osError(errno));
  auto m = std::make_shared<Mapping>();
  m->data = static_cast<const uint8_t*>(p);
  m->size = size;

  // The metas lie in the first two pages, inside the file. They are checked before the file is
  // lengthened, so that a file that holds no store is left as it was.
  Meta meta0 = Meta::Decode(m->data + kPageHeaderSize);
  Meta meta1 = Meta::Decode(m->data + pageSize_ + kPageHeaderSize);
  auto err0 = meta0.Validate();
  if (!err0 && !meta1.Validate()) return common::Fail(err0.error());

  // Pages past the end of the file may be mapped; they become readable once it is lengthened.
  if (!readOnly_ && size > fileSize) {
    if (::ftruncate(fd_, off_t(size)) != 0) {
      return common::Fail(common::Sprintf("truncate: %s", std::strerror(errno)));
    }
    fileSize = size;
  }
  m->readable = std::min(size, fileSize);

  // Invariant (7): the writer's nodes may still view the mapping it is leaving.
  if (rwtx_ != nullptr) {
    rwtx_->oldMaps_.push_back(rwtx_->map_);
    rwtx_->map_ = m;
  }

  std::lock_guard lock(metaMu_);
  map_ = std::move(m);
  return common::Ok();
}

common::Status DB::grow(uint64_t size) {
  if (size <= filesz_) return common::Ok();
  uint64_t datasz = map_ ? map_->size : 0;
  size = datasz < uint64_t(AllocSize) ? datasz : size + uint64_t(AllocSize);
  if (!NoGrowSync && !readOnly_) {
    if (auto st = fdatasync_(); !st) {
      return common::Wrap("file sync error", st.error());
    }
  }
  filesz_ = size;
  return common::Ok();
}

common::Result<Meta> DB::meta() const {
  std::shared_ptr<const Mapping> m = mapping();
  if (!m) return common::Fail(ErrDatabaseNotOpen);
  return metaOf(*m);
}

common::Result<Meta> DB::metaOf(const Mapping& m) const {
  Meta metas[2] = {Meta::Decode(m.data + kPageHeaderSize),
                   Meta::Decode(m.data + pageSize_ + kPageHeaderSize)};
  int first = metas[1].txid > metas[0].txid ? 1 : 0;
  if (metas[first].Validate()) return metas[first];
  if (metas[1 - first].Validate()) return metas[1 - first];
  return common::Fail("tarsk.DB.meta(): invalid meta pages");
}

common::Result<PageView> DB::pageIn(const Mapping& m, pgid highWater, pgid id,
                                    bool checkElements) const {
  auto damaged = [&](std::string why) {
    return common::Fail(ErrCorrupt.Wrap(common::Sprintf("page %d: %s", id, why)));
  };
  // Pages at or above the snapshot's high-water mark hold nothing it may read.
  if (id >= highWater || id >= m.readable / pageSize_) return damaged("outside the file");
  const uint8_t* p = m.data + id * pageSize_;
  PageHeader h = PageHeader::Decode(p);
  uint64_t bytes = (uint64_t(h.overflow) + 1) * pageSize_;
  if (bytes > m.readable - id * pageSize_) return damaged("overflow runs past the file");
  // Pages from the high-water mark on are unallocated: a commit places new pages there, so a
  // page that claimed them would be released over pages the same commit makes live.
  if (h.overflow >= highWater - id) return damaged("overflow runs past the high-water mark");
  if (h.id != id) return damaged(common::Sprintf("header names page %d", h.id));
  PageView v{p, bytes};
  if (!checkElements) return v;
  if (std::string why = v.Check(); !why.empty()) return damaged(why);
  return v;
}

// Small runs come from the heap, which reuses warm memory; large ones are mapped afresh so that
// the huge-page advice can take.
MemBlock::MemBlock(size_t size) : size_(std::max<size_t>(size, 1)) {
  void* p = size_ < kHugePage ? std::calloc(size_, 1)
                              : ::mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == nullptr || p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
  if (size_ >= kHugePage) (void)::madvise(p, size_, MADV_HUGEPAGE);  // advice only
}

MemBlock::~MemBlock() {
  if (size_ < kHugePage) {
    std::free(data_);
  } else {
    ::munmap(data_, size_);
  }
}

uint8_t* DB::takePage() {
  if (pagePool_.empty()) {
    // Runs double with the pages pooled so far: a small store keeps a small pool.
    uint64_t n = std::clamp<uint64_t>(pooledPages_, kMinPageRun, kMaxPageRun * 4096 / pageSize_);
    auto block = std::make_unique<MemBlock>(n * pageSize_);
    for (uint64_t i = n; i-- > 0;) pagePool_.push_back(block->data() + i * pageSize_);
    pageBlocks_.push_back(std::move(block));
    pooledPages_ += n;
  }
  uint8_t* p = pagePool_.back();
  pagePool_.pop_back();
  return p;
}

std::shared_ptr<const Mapping> DB::mapping() const {
  std::lock_guard lock(metaMu_);
  return map_;
}

void DB::lockWriter() {
  std::unique_lock lock(rwMu_);
  rwCv_.wait(lock, [&] { return !writerActive_; });
  writerActive_ = true;
}

void DB::unlockWriter() {
  {
    std::lock_guard lock(rwMu_);
    writerActive_ = false;
  }
  rwCv_.notify_one();
}

DB::~DB() {
  (void)Close();
}

common::Status DB::Close() {
  lockWriter();
  auto st = closeLocked();
  unlockWriter();
  return st;
}

common::Status DB::closeLocked() {
  {
    std::lock_guard lock(metaMu_);
    if (!opened_) return common::Ok();
    opened_ = false;
    map_.reset();
  }
  freelist_ = Freelist();
  pagePool_.clear();
  pageBlocks_.clear();
  pooledPages_ = 0;
  runBuf_.reset();
  inodePool_.clear();
  inodePoolBytes_ = 0;
  arenaPool_.clear();
  arenaPoolBytes_ = 0;
  if (lockFd_ >= 0) {
    if (locked_ && !readOnly_) {
      // Removed while still held: a waiter that then gets the old file sees the path changed.
      ::unlink(lockPath_.c_str());
    }
    if (locked_ && ::flock(lockFd_, LOCK_UN) != 0) {
      std::fprintf(stderr, "tarsk.Close(): funlock error: %s\n", std::strerror(errno));
    }
    ::close(lockFd_);
    lockFd_ = -1;
    locked_ = false;
  }
  common::Status result = common::Ok();
  if (fd_ >= 0) {
    if (::close(fd_) != 0)
      result = common::Fail(common::Sprintf("db file close: %s", std::strerror(errno)));
    fd_ = -1;
  }
  path_.clear();
  return result;
}

std::string DB::String() const {
  return common::Sprintf("DB<%q>", path_);
}

std::string DB::DebugString() const {
  return common::Sprintf("tarsk.DB{path:%q}", path_);
}

common::Status DB::Sync() {
  if (fd_ < 0) return common::Fail(ErrDatabaseNotOpen);
  return fdatasync_();
}

tarsk::Info DB::Info() const {
  auto m = mapping();
  return {m ? reinterpret_cast<uintptr_t>(m->data) : 0, int(pageSize_)};
}

uint64_t DB::TestOnlyMappedSize() const {
  auto m = mapping();
  return m ? m->size : 0;
}

}  // namespace tarsk
