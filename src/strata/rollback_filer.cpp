#include "strata/rollback_filer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "common/format.h"
#include "strata/errors.h"

// Invariants of the levels:
//   1. A page absent from a level's map holds its parent's content; a present page holds the
//      level's view of its 4096 bytes, dirty when this level changed it.
//   2. A level never holds a page that lies wholly at or past its size (Truncate drops them).
//   3. Each level owns its parent level; the outermost level's parent is f, which is not owned.
//   4. Every open level was opened by one BeginUpdate and is closed by exactly one EndUpdate or
//      Rollback, including an EndUpdate that fails.
//   5. A page is never both in the outermost level and among the pool's kept pages: the level
//      takes a kept page whenever it adds that page to its map.

namespace strata {

namespace {

constexpr int kBits = 12;  // bfBits
constexpr int64_t kPage = int64_t{1} << kBits;
constexpr int64_t kMask = kPage - 1;

// The number of pages that hold the first size bytes (size >= 0), and the end of page i: offsets
// run up to 2^63 - 1, so rounding up by adding kMask, or the end of the last page, would overflow.
constexpr int64_t pagesFor(int64_t size) {
  return (size >> kBits) + ((size & kMask) != 0);
}
constexpr int64_t pageEnd(int64_t i) {
  return i < (INT64_MAX >> kBits) ? (i + 1) * kPage : INT64_MAX;
}

// The RollbackFiler whose after-rollback hook runs on this thread, if any.
thread_local const RollbackFiler* tlsInHook = nullptr;

common::Error internalError(const std::string& what) {
  return common::Error("internal error: " + what);
}

}  // namespace

// One page of a level: its 4096 bytes and whether this level changed them.
struct levelPage {
  uint8_t* data = nullptr;
  bool dirty = false;
  int32_t node = -1;  // in the pool's map of kept pages: the page's node in the release order
};

// A level's pages by index: open addressing with linear probing (index -1 marks a free slot), so
// that a lookup costs no allocation and touches one or two cache lines.
class pageMap {
 public:
  struct Slot {
    int64_t index = -1;
    levelPage page;
  };

  size_t size() const { return n_; }

  levelPage* Find(int64_t i) {
    if (n_ == 0) return nullptr;
    for (size_t s = home(i);; s = (s + 1) & mask_) {
      if (slots_[s].index == i) return &slots_[s].page;
      if (slots_[s].index < 0) return nullptr;
    }
  }

  // Requires: i >= 0 and absent.
  levelPage* Insert(int64_t i, levelPage p) {
    if (2 * (n_ + 1) > slots_.size()) grow();
    size_t s = home(i);
    while (slots_[s].index >= 0) s = (s + 1) & mask_;
    slots_[s] = Slot{i, p};
    n_++;
    hi_ = std::max(hi_, i);
    return &slots_[s].page;
  }

  // Removes page i when present and returns it (data null when absent).
  levelPage Erase(int64_t i) {
    if (n_ == 0) return {};
    size_t s = home(i);
    for (;; s = (s + 1) & mask_) {
      if (slots_[s].index == i) break;
      if (slots_[s].index < 0) return {};
    }
    const levelPage got = slots_[s].page;
    eraseAt(s);
    return got;
  }

  // Calls fn(index, page) for every page whose index is at least first, and removes it. The
  // kept pages' map runs to tens of thousands of slots and nearly every commit asks it to drop
  // the pages past an end that did not move, so a range past every index held costs nothing.
  template <typename Fn>
  void EraseFrom(int64_t first, Fn fn) {
    if (first > hi_) return;
    for (size_t s = 0; s < slots_.size(); s++) {
      while (slots_[s].index >= first) {
        fn(slots_[s].index, slots_[s].page);
        eraseAt(s);
      }
    }
    hi_ = first - 1;
  }

  template <typename Fn>
  void ForEach(Fn fn) {
    for (Slot& s : slots_) {
      if (s.index >= 0) fn(s.index, s.page);
    }
  }

  void Clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    n_ = 0;
    hi_ = -1;
  }

 private:
  size_t home(int64_t i) const {
    return static_cast<size_t>((static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15u) >> shift_);
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t cap = old.empty() ? 64 : 2 * old.size();
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    shift_ = 64 - std::countr_zero(cap);
    n_ = 0;
    for (const Slot& s : old) {
      if (s.index >= 0) Insert(s.index, s.page);
    }
  }

  // Backward-shift deletion: later members of the probe run move up so that no lookup stops
  // early at the freed slot.
  void eraseAt(size_t s) {
    size_t hole = s;
    for (size_t j = (s + 1) & mask_; slots_[j].index >= 0; j = (j + 1) & mask_) {
      const size_t h = home(slots_[j].index);
      // Slot j may fill the hole when its home does not lie cyclically in (hole, j].
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole] = Slot{};
    n_--;
  }

  std::vector<Slot> slots_;
  size_t n_ = 0, mask_ = 0;
  int shift_ = 64;
  int64_t hi_ = -1;  // no index held is above it (single erasures leave it as it was)
};

// Page memory of every level of one RollbackFiler, and the pages of the file below as the last
// outermost level left them. A level takes its pages here and gives them back when it is released,
// so a steady run of transactions allocates no page memory.
//
// The kept pages: when an outermost level ends, by a commit or a rollback, each page it held is
// known to equal the file below (for a commit, once written out and checkpointed), so it is kept,
// clean, and the next outermost level takes it instead of reading the file again. A failed commit
// forgets them all. This relies on the file below changing only through this filer's commits.
//
// Memory: kept and idle pages together stay within kRetainedPages (64 MiB), and so do kept pages
// and the pages of open levels unless the levels alone need more. A level that needs a fresh page
// takes an idle one, else new memory, or when that would pass the bound the least recently
// released kept page; after each outermost level the idle pages are cut to what that level needed
// and to what the kept pages leave of the bound.
//
// Guarded by the filer's locks: used only under mu_ held exclusively, or shared together with
// loadMu_.
class pagePool {
 public:
  pagePool() = default;
  pagePool(const pagePool&) = delete;
  pagePool& operator=(const pagePool&) = delete;
  ~pagePool() {
    Forget();
    for (uint8_t* p : idle_) release(p);
  }

  // An uninitialised page for a level.
  uint8_t* Take() {
    levelTook();
    if (idle_.empty() && first_ >= 0 && kept_.size() + levelPages_ > kRetainedPages) {
      evictOldest();
    }
    if (idle_.empty()) return static_cast<uint8_t*>(::operator new(kPage, kAlign));
    uint8_t* p = idle_.back();
    idle_.pop_back();
    return p;
  }
  // A page that a level no longer needs.
  void Give(uint8_t* p) {
    levelPages_--;
    idle_.push_back(p);
  }

  // The kept page i, handed to a level; null when it is not kept.
  uint8_t* TakeKept(int64_t i) {
    const levelPage* k = kept_.Find(i);
    if (k == nullptr) return nullptr;
    const int32_t n = k->node;
    uint8_t* data = nodes_[n].data;
    dropNode(n);
    kept_.Erase(i);
    levelTook();
    return data;
  }
  // Keeps a level's page p as page i of the file below, replacing a kept copy.
  void Keep(int64_t i, uint8_t* p) {
    levelPages_--;
    if (levelPage* k = kept_.Find(i); k != nullptr) {
      idle_.push_back(nodes_[k->node].data);
      dropNode(k->node);
      k->node = newNode(i, p);
      return;
    }
    kept_.Insert(i, levelPage{nullptr, false, newNode(i, p)});
    while (kept_.size() > kRetainedPages) evictOldest();
  }
  // The file below is now size bytes long: kept pages past it go, the bytes past it in the page
  // that holds it read as zero.
  void SetFileSize(int64_t size) {
    const int64_t first = pagesFor(size);
    kept_.EraseFrom(first, [this](int64_t, levelPage& k) {
      idle_.push_back(nodes_[k.node].data);
      dropNode(k.node);
    });
    if ((size & kMask) != 0) {
      if (const levelPage* k = kept_.Find(size >> kBits); k != nullptr) {
        std::memset(nodes_[k->node].data + (size & kMask), 0, kPage - (size & kMask));
      }
    }
  }
  // Forgets every kept page.
  void Forget() {
    kept_.ForEach([this](int64_t, levelPage& k) { idle_.push_back(nodes_[k.node].data); });
    kept_.Clear();
    nodes_.clear();
    spareNodes_.clear();
    first_ = last_ = -1;
  }

  // Called when no level is open.
  void Trim() {
    const size_t keep = std::min(peak_, kRetainedPages - kept_.size());
    while (idle_.size() > keep) {
      release(idle_.back());
      idle_.pop_back();
    }
    peak_ = levelPages_;
  }

 private:
  static constexpr std::align_val_t kAlign{64};
  static constexpr size_t kRetainedPages = 16384;  // 64 MiB
  static void release(uint8_t* p) { ::operator delete(p, kAlign); }

  void levelTook() {
    if (++levelPages_ > peak_) peak_ = levelPages_;
  }
  // Turns the least recently released kept page into an idle one. Requires: one is kept.
  void evictOldest() {
    const int32_t oldest = first_;
    idle_.push_back(nodes_[oldest].data);
    kept_.Erase(nodes_[oldest].index);
    dropNode(oldest);
  }

  // The release order of the kept pages: a list through nodes_, first_ the least recent.
  struct keptNode {
    int64_t index = 0;
    uint8_t* data = nullptr;
    int32_t prev = -1, next = -1;
  };
  int32_t newNode(int64_t i, uint8_t* p) {
    int32_t n;
    if (spareNodes_.empty()) {
      n = static_cast<int32_t>(nodes_.size());
      nodes_.emplace_back();
    } else {
      n = spareNodes_.back();
      spareNodes_.pop_back();
    }
    nodes_[n] = keptNode{i, p, last_, -1};
    (last_ >= 0 ? nodes_[last_].next : first_) = n;
    last_ = n;
    return n;
  }
  void dropNode(int32_t n) {
    const keptNode& k = nodes_[n];
    (k.prev >= 0 ? nodes_[k.prev].next : first_) = k.next;
    (k.next >= 0 ? nodes_[k.next].prev : last_) = k.prev;
    spareNodes_.push_back(n);
  }

  std::vector<uint8_t*> idle_;
  size_t levelPages_ = 0, peak_ = 0;  // pages held by levels now, and the most since Trim
  pageMap kept_;                      // page index -> node
  std::vector<keptNode> nodes_;
  std::vector<int32_t> spareNodes_;
  int32_t first_ = -1, last_ = -1;
};

// One update level: the pages this level loaded or changed, over a parent Filer.
class bitFiler final : public Filer {
 public:
  bitFiler(Filer* parent, std::unique_ptr<bitFiler> ownedParent, int64_t size, pagePool* pool)
      : parent_(parent),
        ownedParent_(std::move(ownedParent)),
        pool_(pool),
        size_(size),
        startSize_(size) {}
  ~bitFiler() override {
    m_.ForEach([this](int64_t, levelPage& p) { pool_->Give(p.data); });
  }

  common::Status BeginUpdate() override { return refuse("BeginUpdate"); }
  common::Status Close() override { return common::Ok(); }
  common::Status EndUpdate() override { return refuse("EndUpdate"); }
  std::string Name() const override {
    return common::Sprintf("%#x.bitfiler", reinterpret_cast<uintptr_t>(this));
  }
  common::Status Rollback() override { return refuse("Rollback"); }
  common::Status Sync() override { return refuse("Sync"); }
  common::Result<int64_t> Size() override { return size_; }

  IOResult ReadAt(std::span<uint8_t> b, int64_t off) override {
    if (off < 0) return {0, NewErrINVAL(Name() + ": ReadAt off", off)};
    int64_t avail = size_ - off;
    size_t want = avail <= 0 ? 0 : std::min<uint64_t>(b.size(), static_cast<uint64_t>(avail));
    size_t done = 0;
    while (done < want) {
      int64_t pos = off + static_cast<int64_t>(done);
      auto page = load(pos >> kBits, false);
      if (!page) return {done, page.error()};
      size_t in = static_cast<size_t>(pos & kMask);
      size_t n = std::min<size_t>(want - done, kPage - in);
      std::memcpy(b.data() + done, (*page)->data + in, n);
      done += n;
    }
    if (done < b.size()) return {done, kEOF};
    return {done, std::nullopt};
  }

  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override {
    if (off < 0 || b.size() > static_cast<uint64_t>(INT64_MAX - off)) {
      return {0, NewErrINVAL(Name() + ": WriteAt off", off)};
    }
    size_t done = 0;
    while (done < b.size()) {
      int64_t pos = off + static_cast<int64_t>(done);
      size_t in = static_cast<size_t>(pos & kMask);
      size_t n = std::min<size_t>(b.size() - done, kPage - in);
      // A page that the write covers whole needs nothing of its old content.
      auto page = load(pos >> kBits, n == static_cast<size_t>(kPage));
      if (!page) return {done, page.error()};
      std::memcpy((*page)->data + in, b.data() + done, n);
      (*page)->dirty = true;
      done += n;
    }
    size_ = std::max(size_, off + static_cast<int64_t>(b.size()));
    return {done, std::nullopt};
  }

  common::Status Truncate(int64_t size) override {
    if (size < 0) return common::Fail(NewErrINVAL("Truncate size", size));
    // Invariant 2: the page holding the new end stays, unchanged. Every page lies below the old
    // end, so a short range is dropped page by page and a long one by a sweep of the map.
    const int64_t first = pagesFor(size);
    const int64_t end = pagesFor(size_);
    if (end - first <= static_cast<int64_t>(m_.size())) {
      for (int64_t i = first; i < end; i++) {
        if (levelPage p = m_.Erase(i); p.data != nullptr) pool_->Give(p.data);
      }
    } else {
      m_.EraseFrom(first, [this](int64_t, levelPage& p) { pool_->Give(p.data); });
    }
    size_ = size;
    return common::Ok();
  }

  // Replaces the pages wholly inside [off, off+size) with dirty zero pages.
  // Requires: 0 <= off, 0 <= size, off + size <= Size().
  common::Status PunchHole(int64_t off, int64_t size) override {
    const int64_t first = pagesFor(off), end = (off + size) >> kBits;
    for (int64_t i = first; i < end; i++) {
      levelPage* p = *load(i, true);  // never reads, so never fails
      std::memset(p->data, 0, kPage);
      p->dirty = true;
    }
    return common::Ok();
  }

  // Writes the dirty pages whole, each run of consecutive pages in ascending order; returns the
  // number written.
  common::Result<int64_t> WriteOut(const RollbackFiler::WriterAt& w) {
    std::vector<std::pair<int64_t, levelPage*>> dirty;
    dirty.reserve(m_.size());
    m_.ForEach([&dirty](int64_t i, levelPage& p) {
      if (p.dirty) dirty.emplace_back(i, &p);
    });
    std::sort(dirty.begin(), dirty.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    int64_t n = 0;
    for (auto [i, p] : dirty) {
      IOResult r = w(std::span<const uint8_t>(p->data, kPage), i * kPage);
      if (!r.ok()) return common::Fail(*r.err);
      if (r.n != static_cast<size_t>(kPage)) return common::Fail("short write");
      p->dirty = false;
      n++;
    }
    return n;
  }

  // Moves this level's dirty pages into parent whole (no load is needed to overwrite a whole
  // page, so folding cannot fail on a read), then sets the parent's size to this level's.
  common::Status FoldInto(bitFiler& parent) {
    m_.ForEach([&parent, this](int64_t i, levelPage& p) {
      if (!p.dirty) {
        pool_->Give(p.data);
        return;
      }
      if (levelPage* q = parent.m_.Find(i); q != nullptr) {
        pool_->Give(q->data);
        *q = p;
      } else {
        parent.m_.Insert(i, p);
      }
      parent.size_ = std::max(parent.size_, pageEnd(i));
    });
    m_.Clear();
    return parent.Truncate(size_);
  }

  // Hands the outermost level's pages to the pool's kept pages as the file below now holds them:
  // after a commit (all) every page, the bytes past the file's new size zeroed; after a rollback
  // the clean ones.
  void KeepPages(bool all) {
    m_.ForEach([this, all](int64_t i, levelPage& p) {
      if (!all && p.dirty) {
        pool_->Give(p.data);
        return;
      }
      if (all && i == (size_ >> kBits) && (size_ & kMask) != 0) {
        std::memset(p.data + (size_ & kMask), 0, kPage - (size_ & kMask));
      }
      pool_->Keep(i, p.data);
    });
    m_.Clear();
  }

  std::unique_ptr<bitFiler> TakeParent() { return std::move(ownedParent_); }
  int64_t StartSize() const { return startSize_; }

 private:
  common::Status refuse(const char* op) const {
    return common::Fail(internalError(Name() + ": " + op + " called on an update level"));
  }

  // The page, loaded clean from the parent when absent (not read when the caller overwrites it
  // whole). An end of file of the parent leaves the rest of the page zero; any other error leaves
  // the map unchanged.
  common::Result<levelPage*> load(int64_t i, bool overwrite) {
    if (levelPage* p = m_.Find(i); p != nullptr) return p;
    // The outermost level reads the file below, of which the pool may keep the page.
    if (ownedParent_ == nullptr) {
      if (uint8_t* kept = pool_->TakeKept(i); kept != nullptr) {
        return m_.Insert(i, levelPage{kept, false});
      }
    }
    uint8_t* data = pool_->Take();
    if (!overwrite && ownedParent_ == nullptr && i * kPage >= startSize_) {
      std::memset(data, 0, kPage);  // wholly past the end of the file below, which holds still
    } else if (!overwrite) {
      IOResult r = parent_->ReadAt(std::span<uint8_t>(data, kPage), i * kPage);
      if (!r.ok() && !IsEOF(*r.err)) {
        pool_->Give(data);
        return common::Fail(*r.err);
      }
      if (r.n < static_cast<size_t>(kPage)) std::memset(data + r.n, 0, kPage - r.n);
    }
    return m_.Insert(i, levelPage{data, false});
  }

  Filer* const parent_;
  std::unique_ptr<bitFiler> ownedParent_;  // the parent when it is a level (invariant 3)
  pagePool* const pool_;
  pageMap m_;
  int64_t size_;
  const int64_t startSize_;
};

common::Result<std::unique_ptr<RollbackFiler>> NewRollbackFiler(
    Filer* f, RollbackFiler::Checkpoint checkpoint, RollbackFiler::WriterAt writerAt) {
  if (f == nullptr || !checkpoint || !writerAt) {
    return common::Fail(NewErrINVAL("strata.NewRollbackFiler, nil argument", nullptr));
  }
  return std::make_unique<RollbackFiler>(f, std::move(checkpoint), std::move(writerAt));
}

RollbackFiler::RollbackFiler(Filer* f, Checkpoint checkpoint, WriterAt writerAt)
    : f_(f),
      checkpoint_(std::move(checkpoint)),
      writerAt_(std::move(writerAt)),
      pool_(std::make_unique<pagePool>()) {}

RollbackFiler::~RollbackFiler() {
  level_.reset();  // gives its pages back before the pool goes
}

common::Status RollbackFiler::inHookRefusal(const char* op) const {
  if (tlsInHook != this) return common::Ok();
  return common::Fail(internalError(f_->Name() + ": " + op + " from the after-rollback hook"));
}

common::Status RollbackFiler::BeginUpdate() {
  TRY(inHookRefusal("BeginUpdate"));
  std::unique_lock lock(mu_);
  Filer* parent = level_ ? static_cast<Filer*>(level_.get()) : f_;
  int64_t size = TRY(parent->Size());
  level_ = std::make_unique<bitFiler>(parent, std::move(level_), size, pool_.get());
  tlevel_++;
  levelOpen_.store(true, std::memory_order_relaxed);
  return common::Ok();
}

common::Status RollbackFiler::Close() {
  TRY(inHookRefusal("Close"));
  std::unique_lock lock(mu_);
  if (closed_) return common::Fail(NewErrPERM(f_->Name() + ": Already closed"));
  closed_ = true;
  const bool open = tlevel_ > 0;
  level_.reset();
  tlevel_ = 0;
  levelOpen_.store(false, std::memory_order_relaxed);
  pool_->Forget();
  pool_->Trim();
  TRY(f_->Close());
  if (open) return common::Fail(NewErrPERM(f_->Name() + ": Close inside an open transaction"));
  return common::Ok();
}

common::Status RollbackFiler::EndUpdate() {
  TRY(inHookRefusal("EndUpdate"));
  std::unique_lock lock(mu_);
  if (tlevel_ == 0) {
    return common::Fail(NewErrPERM(f_->Name() + " : EndUpdate outside of a transaction"));
  }
  const int64_t sz = TRY(level_->Size());
  if (tlevel_ > 1) {
    std::unique_ptr<bitFiler> inner = std::move(level_);
    level_ = inner->TakeParent();
    tlevel_--;
    return inner->FoldInto(*level_);
  }
  // The commit: pages to the target, then the checkpoint; a failure undoes the level (invariant
  // 4) so that the layer above forgets what it cached of changes that never landed.
  auto written = level_->WriteOut(writerAt_);
  common::Status result = common::Ok();
  if (!written) {
    result = common::Fail(written.error());
  } else if (*written > 0 || sz != level_->StartSize()) {
    result = checkpoint_(sz);
  }
  if (!result) {
    pool_->Forget();  // what reached the file below is not known
    (void)dropLevel(false);
    return result;
  }
  pool_->SetFileSize(sz);
  level_->KeepPages(true);
  level_.reset();
  tlevel_ = 0;
  levelOpen_.store(false, std::memory_order_relaxed);
  pool_->Trim();
  return common::Ok();
}

std::string RollbackFiler::Name() const {
  if (tlsInHook == this) return f_->Name();
  std::shared_lock lock(mu_);
  return f_->Name();
}

common::Status RollbackFiler::PunchHole(int64_t off, int64_t size) {
  TRY(inHookRefusal("PunchHole"));
  std::unique_lock lock(mu_);
  if (tlevel_ == 0) {
    return common::Fail(NewErrPERM(f_->Name() + ": PunchHole outside of a transaction"));
  }
  if (off < 0) return common::Fail(NewErrINVAL(f_->Name() + ": PunchHole off", off));
  if (size < 0 || size > INT64_MAX - off || off + size > TRY(level_->Size())) {
    return common::Fail(NewErrINVAL(f_->Name() + ": PunchHole size", size));
  }
  return level_->PunchHole(off, size);
}

IOResult RollbackFiler::ReadAt(std::span<uint8_t> b, int64_t off) {
  // The hook runs while Rollback holds mu_ on this thread: its reads go straight through.
  // A read in a level caches the pages it loads, so readers that share mu_ take turns in loadMu_.
  if (tlsInHook == this) {
    if (!level_) return f_->ReadAt(b, off);
    std::lock_guard load(loadMu_);
    return level_->ReadAt(b, off);
  }
  // While a level is open readers take turns anyway, so they take mu_ exclusively: one lock
  // instead of sharing mu_ and then taking loadMu_. The flag is only a hint; what is held decides.
  if (levelOpen_.load(std::memory_order_relaxed)) {
    std::unique_lock lock(mu_);
    if (!level_) return f_->ReadAt(b, off);
    return level_->ReadAt(b, off);
  }
  std::shared_lock lock(mu_);
  if (!level_) return f_->ReadAt(b, off);
  std::lock_guard load(loadMu_);
  return level_->ReadAt(b, off);
}

common::Status RollbackFiler::Rollback() {
  TRY(inHookRefusal("Rollback"));
  std::unique_lock lock(mu_);
  if (tlevel_ == 0) {
    return common::Fail(NewErrPERM(f_->Name() + ": Rollback outside of a transaction"));
  }
  return dropLevel(true);
}

common::Status RollbackFiler::dropLevel(bool keepClean) {
  std::unique_ptr<bitFiler> dropped = std::move(level_);
  level_ = dropped->TakeParent();
  if (keepClean && !level_) dropped->KeepPages(false);
  dropped.reset();
  tlevel_--;
  levelOpen_.store(tlevel_ > 0, std::memory_order_relaxed);
  if (tlevel_ == 0) pool_->Trim();
  if (!afterRollback_) return common::Ok();
  tlsInHook = this;
  common::Status result = afterRollback_();
  tlsInHook = nullptr;
  return result;
}

common::Result<int64_t> RollbackFiler::Size() {
  TRY(inHookRefusal("Size"));
  std::unique_lock lock(mu_);
  return level_ ? level_->Size() : f_->Size();
}

common::Status RollbackFiler::Sync() {
  TRY(inHookRefusal("Sync"));
  std::unique_lock lock(mu_);
  return f_->Sync();
}

common::Status RollbackFiler::Truncate(int64_t size) {
  TRY(inHookRefusal("Truncate"));
  std::unique_lock lock(mu_);
  if (tlevel_ == 0) {
    return common::Fail(NewErrPERM(f_->Name() + ": Truncate outside of a transaction"));
  }
  return level_->Truncate(size);
}

IOResult RollbackFiler::WriteAt(std::span<const uint8_t> b, int64_t off) {
  if (auto refused = inHookRefusal("WriteAt"); !refused) return {0, refused.error()};
  std::unique_lock lock(mu_);
  if (tlevel_ == 0) return {0, NewErrPERM(f_->Name() + ": WriteAt outside of a transaction")};
  return level_->WriteAt(b, off);
}

void RollbackFiler::SetAfterRollback(std::function<common::Status()> hook) {
  if (tlsInHook == this) {
    afterRollback_ = std::move(hook);
    return;
  }
  std::unique_lock lock(mu_);
  afterRollback_ = std::move(hook);
}

int RollbackFiler::Depth() {
  if (tlsInHook == this) return tlevel_;
  std::shared_lock lock(mu_);
  return tlevel_;
}

}  // namespace strata
