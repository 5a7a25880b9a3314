#include "strata/rollback_filer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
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

namespace strata {

namespace {

constexpr int kBits = 12;  // bfBits
constexpr int64_t kPage = int64_t{1} << kBits;
constexpr int64_t kMask = kPage - 1;

// The RollbackFiler whose after-rollback hook runs on this thread, if any.
thread_local const RollbackFiler* tlsInHook = nullptr;

common::Error internalError(const std::string& what) {
  return common::Error("internal error: " + what);
}

}  // namespace

// One update level: the pages this level loaded or changed, over a parent Filer.
class bitFiler final : public Filer {
 public:
  bitFiler(Filer* parent, std::unique_ptr<bitFiler> ownedParent, int64_t size)
      : parent_(parent), ownedParent_(std::move(ownedParent)), size_(size), startSize_(size) {}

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
      auto page = load(pos >> kBits);
      if (!page) return {done, page.error()};
      size_t in = static_cast<size_t>(pos & kMask);
      size_t n = std::min<size_t>(want - done, kPage - in);
      std::memcpy(b.data() + done, (*page)->data.data() + in, n);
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
      auto page = load(pos >> kBits);
      if (!page) return {done, page.error()};
      size_t in = static_cast<size_t>(pos & kMask);
      size_t n = std::min<size_t>(b.size() - done, kPage - in);
      std::memcpy((*page)->data.data() + in, b.data() + done, n);
      (*page)->dirty = true;
      done += n;
    }
    size_ = std::max(size_, off + static_cast<int64_t>(b.size()));
    return {done, std::nullopt};
  }

  common::Status Truncate(int64_t size) override {
    if (size < 0) return common::Fail(NewErrINVAL("Truncate size", size));
    // Invariant 2: the page holding the new end stays, unchanged.
    const int64_t first = size == 0 ? 0 : (size + kMask) >> kBits;
    std::erase_if(m_, [first](const auto& kv) { return kv.first >= first; });
    size_ = size;
    return common::Ok();
  }

  // Replaces the pages wholly inside [off, off+size) with dirty zero pages.
  // Requires: 0 <= off, 0 <= size, off + size <= Size().
  common::Status PunchHole(int64_t off, int64_t size) override {
    const int64_t first = (off + kMask) >> kBits, end = (off + size) >> kBits;
    for (int64_t i = first; i < end; i++) m_[i] = Page{common::TakeBuffer(kPage, true), true};
    return common::Ok();
  }

  // The dirty pages in ascending order.
  std::vector<int64_t> DirtyPages() const {
    std::vector<int64_t> dirty;
    for (const auto& [i, p] : m_) {
      if (p.dirty) dirty.push_back(i);
    }
    std::sort(dirty.begin(), dirty.end());
    return dirty;
  }

  // Writes the dirty pages whole, each run of consecutive pages in ascending order; returns the
  // number written.
  common::Result<int64_t> WriteOut(const RollbackFiler::WriterAt& w) {
    int64_t n = 0;
    for (int64_t i : DirtyPages()) {
      Page& p = m_.at(i);
      IOResult r = w(p.data.span(), i * kPage);
      if (!r.ok()) return common::Fail(*r.err);
      if (r.n != static_cast<size_t>(kPage)) return common::Fail("short write");
      p.dirty = false;
      n++;
    }
    return n;
  }

  // Moves this level's dirty pages into parent whole (no load is needed to overwrite a whole
  // page, so folding cannot fail on a read), then sets the parent's size to this level's.
  common::Status FoldInto(bitFiler& parent) {
    for (auto& [i, p] : m_) {
      if (!p.dirty) continue;
      parent.m_[i] = std::move(p);
      parent.size_ = std::max(parent.size_, (i + 1) * kPage);
    }
    m_.clear();
    return parent.Truncate(size_);
  }

  std::unique_ptr<bitFiler> TakeParent() { return std::move(ownedParent_); }
  int64_t StartSize() const { return startSize_; }
  size_t TestOnlyPages() const { return m_.size(); }

 private:
  struct Page {
    common::Buffer data;
    bool dirty = false;
  };

  common::Status refuse(const char* op) const {
    return common::Fail(internalError(Name() + ": " + op + " called on an update level"));
  }

  // The page, loaded clean from the parent when absent. An end of file of the parent leaves the
  // rest of the page zero; any other error leaves the map unchanged.
  common::Result<Page*> load(int64_t i) {
    if (auto it = m_.find(i); it != m_.end()) return &it->second;
    Page p{common::TakeBuffer(kPage, true), false};
    IOResult r = parent_->ReadAt(p.data.span(), i * kPage);
    if (!r.ok() && !IsEOF(*r.err)) return common::Fail(*r.err);
    return &m_.emplace(i, std::move(p)).first->second;
  }

  Filer* const parent_;
  std::unique_ptr<bitFiler> ownedParent_;  // the parent when it is a level (invariant 3)
  std::unordered_map<int64_t, Page> m_;
  int64_t size_;
  const int64_t startSize_;
};

common::Result<std::unique_ptr<RollbackFiler>> NewRollbackFiler(
    Filer* f, RollbackFiler::Checkpoint checkpoint, RollbackFiler::WriterAt writerAt) {
  if (f == nullptr || !checkpoint) {
    return common::Fail(NewErrINVAL("strata.NewRollbackFiler, nil argument", nullptr));
  }
  return std::make_unique<RollbackFiler>(f, std::move(checkpoint), std::move(writerAt));
}

RollbackFiler::RollbackFiler(Filer* f, Checkpoint checkpoint, WriterAt writerAt)
    : f_(f), checkpoint_(std::move(checkpoint)), writerAt_(std::move(writerAt)) {}

RollbackFiler::~RollbackFiler() = default;

common::Status RollbackFiler::inHookRefusal(const char* op) const {
  if (tlsInHook != this) return common::Ok();
  return common::Fail(internalError(f_->Name() + ": " + op + " from the after-rollback hook"));
}

common::Status RollbackFiler::BeginUpdate() {
  TRY(inHookRefusal("BeginUpdate"));
  std::unique_lock lock(mu_);
  Filer* parent = level_ ? static_cast<Filer*>(level_.get()) : f_;
  int64_t size = TRY(parent->Size());
  level_ = std::make_unique<bitFiler>(parent, std::move(level_), size);
  tlevel_++;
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
    (void)dropLevel();
    return result;
  }
  level_.reset();
  tlevel_ = 0;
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
  return dropLevel();
}

common::Status RollbackFiler::dropLevel() {
  std::unique_ptr<bitFiler> dropped = std::move(level_);
  level_ = dropped->TakeParent();
  dropped.reset();
  tlevel_--;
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
