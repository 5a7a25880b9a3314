#include "zb/file/file.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "common/buffer_pool.h"
#include "common/format.h"
#include "strata/acid_filer.h"
#include "strata/mem_filer.h"
#include "zb/file/index.h"

namespace zb::file {

namespace fs = std::filesystem;
namespace vl = ::zb::value;
using common::Bytes;
using common::Result;
using common::Status;

namespace {

constexpr uint8_t kMagic[4] = {0x60, 0xDB, 'z', 'b'};
constexpr int64_t kRootHandle = 1;
constexpr int64_t kIDHandle = 2;

Bytes idBytes(int64_t id) {
  Bytes b(8);
  for (int i = 0; i < 8; i++) b[size_t(i)] = uint8_t(uint64_t(id) >> (8 * (7 - i)));
  return b;
}

std::string spacedHex(common::ByteView b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i++) {
    if (i > 0) out += " ";
    out += common::Sprintf("%02x", b[i]);
  }
  return out;
}

Result<std::unique_ptr<strata::OSFile>> openDB(std::string_view name, bool canCreate) {
  std::string n(name);
  auto f = strata::OpenOSFile(n, O_RDWR, 0666);
  if (f) return f;
  std::error_code ec;
  // Only a name that is surely absent is created: one that cannot be looked at (a loop of
  // symbolic links) keeps the open's own error rather than the creation's "File exists".
  if (canCreate && !fs::exists(n, ec) && !ec)
    return strata::OpenOSFile(n, O_RDWR | O_CREAT | O_EXCL, 0666);
  return f;
}

// The log file, created or opened, and whether a failed open may remove it again: a log with
// content holds committed work and always stays.
struct openedLog {
  std::unique_ptr<strata::OSFile> f;
  bool removable = false;
};

Result<openedLog> openLog(const std::string& name) {
  std::error_code ec;
  if (!fs::exists(name, ec) && !ec) {
    auto f = TRY(strata::OpenOSFile(name, O_RDWR | O_CREAT | O_EXCL, 0666));
    return openedLog{std::move(f), true};
  }
  // A FIFO at the log's name would take a commit's pages until its buffer filled and then hold
  // the writer for good; a device would take them and keep nothing.
  auto type = fs::status(name, ec).type();
  if (!ec && type != fs::file_type::regular && type != fs::file_type::directory) {
    return common::Fail(common::Sprintf("%s: not a regular file", name));
  }
  auto f = TRY(strata::OpenOSFile(name, O_RDWR, 0666));
  auto st = TRY(f->Stat());
  return openedLog{std::move(f), st.size == 0};
}

Status writeAll(strata::OSFile& f, common::ByteView b) {
  auto r = f.Write(b);
  if (!r.ok()) return std::unexpected(*r.err);
  if (r.n != b.size()) return common::Fail(common::Sprintf("%s: short write", f.Name()));
  return common::Ok();
}

}  // namespace

Result<std::unique_ptr<file>> openFileBackend(std::string_view name, Options opts) {
  std::unique_ptr<strata::OSFile> f0 = std::move(opts.OSFile);
  if (!f0) f0 = TRY(openDB(name, opts.CanCreate));

  std::unique_ptr<file> fb(new file());
  fb->name_ = f0->Name();
  fb->walName_ = walName(fb->name_);
  fb->removeEmptyWAL_ = opts.RemoveEmptyWAL;
  fb->tempFile_ = opts.TempFile ? std::move(opts.TempFile) : TempFileMaker(TempFile);
  fb->lck_ = TRY(acquireLock(lockName(fb->name_)));

  bool removeLog = false;
  // Every failure from here on releases the lock and removes a log this open made or found empty.
  auto fail = [&](const common::Error& err) -> Result<std::unique_ptr<file>> {
    fb->records_.reset();
    fb->stack_.reset();
    (void)fb->lck_->Release();
    if (removeLog) {
      std::error_code ec;
      fs::remove(fb->walName_, ec);
    }
    fb->closed_ = true;
    return std::unexpected(err);
  };

  auto log = openLog(fb->walName_);
  if (!log) return fail(log.error());
  removeLog = log->removable;
  if (opts.TEST_wrapLog) log->f = opts.TEST_wrapLog(std::move(log->f));
  auto size = f0->Stat();
  if (!size) return fail(size.error());

  bool fresh = size->size == 0;
  if (!fresh && size->size <= strata::kDBHeaderSize) {
    // A power cut after the header's write and before its sync may keep the file's new size
    // without its bytes. Nothing was committed yet: the header is synced before the first
    // commit.
    Bytes head(size_t(size->size));
    auto r = f0->ReadAt(head, 0);
    if (r.n != head.size()) return fail(r.err.value_or(common::Error("short read")));
    fresh = std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; });
  }
  if (fresh) {
    Bytes header(strata::kDBHeaderSize, 0);
    std::copy(std::begin(kMagic), std::end(kMagic), header.begin());
    if (auto s = writeAll(*f0, header); !s) return fail(s.error());
    // The header is written outside the log: synced only with the database at the first
    // commit's checkpoint, a power cut could keep that commit in the log and lose the header,
    // and then no open would ever reach the log again.
    if (auto s = f0->Sync(); !s) return fail(s.error());
  } else {
    Bytes header(strata::kDBHeaderSize, 0);
    auto r = f0->Read(header);
    const bool shortRead = r.n < header.size();
    if (shortRead && r.err && !r.err->Is(strata::kEOF)) return fail(*r.err);
    // A file too short for a header is still told by its first bytes (those past its end count
    // as zero): one that does not begin with the magic is of another format, however short.
    if (!std::equal(std::begin(kMagic), std::end(kMagic), header.begin())) {
      return fail(common::Error("(file-002) unknown file format"));
    }
    if (shortRead) {
      return fail(r.err.value_or(common::Error(common::Sprintf("%s: unexpected EOF", f0->Name()))));
    }
  }

  const strata::WALOption walOpts[] = {strata::MinWAL(opts.Headroom)};
  auto stack = strata::OpenDBStack(std::move(f0), std::move(log->f), walOpts);
  if (!stack) return fail(stack.error());
  fb->stack_ = std::move(*stack);
  fb->records_ = recordStore::New(fb->stack_->alloc.get());

  // An open that was creating the file and got cut short, by an error or by the end of its
  // process, leaves the header over an allocator space that holds no block yet. Nothing was ever
  // stored there: it is made anew, where taking it as damage would refuse every later open.
  bool empty = fresh;
  if (!fresh) {
    auto spaceSize = fb->stack_->filer->Size();
    if (!spaceSize) return fail(spaceSize.error());
    empty = *spaceSize <= strata::fltSz;
  }
  if (empty) {
    if (auto s = fb->BeginTransaction(); !s) return fail(s.error());
    Values root;
    auto h1 = fb->records_->Create(root);
    if (!h1) return fail(h1.error());
    if (*h1 != kRootHandle) return fail(vl::internalError(43));
    auto h2 = fb->stack_->alloc->Alloc(idBytes(0));
    if (!h2) return fail(h2.error());
    if (*h2 != kIDHandle) return fail(vl::internalError(44));
    if (auto s = fb->Commit(); !s) return fail(s.error());
    return fb;
  }

  common::Buffer buf;
  auto id = fb->stack_->alloc->Get(buf, kIDHandle);
  if (!id) return fail(id.error());
  if (id->size() != 8) {
    return fail(common::Error(common::Sprintf("(file-003) corrupted DB: id |%s|", spacedHex(*id))));
  }
  uint64_t v = 0;
  for (uint8_t c : *id) v = (v << 8) | c;
  fb->id_ = int64_t(v);
  return fb;
}

file::~file() {
  if (!closed_ && stack_) (void)Close();
}

Status file::BeginTransaction() {
  std::lock_guard lock(mu_);
  TRY(stack_->filer->BeginUpdate());
  resetFrom_.push_back(0);
  return common::Ok();
}

Status file::Commit() {
  std::lock_guard lock(mu_);
  Status st = stack_->filer->EndUpdate();
  // The level has ended either way; a failed commit has undone it.
  if (!resetFrom_.empty()) {
    int64_t from = resetFrom_.back();
    resetFrom_.pop_back();
    if (!st) {
      id_ = std::max(id_, from);
    } else if (!resetFrom_.empty()) {
      resetFrom_.back() = std::max(resetFrom_.back(), from);
    }
  }
  return st;
}

Status file::Rollback() {
  std::lock_guard lock(mu_);
  Status st = stack_->filer->Rollback();
  // ResetID (the last table dropped) changes only the counter in memory: when the level that
  // dropped the table is rolled back, its rows are back, and the counter must not give out their
  // ids again. Ids taken since are not given out again either.
  if (!resetFrom_.empty()) {
    id_ = std::max(id_, resetFrom_.back());
    resetFrom_.pop_back();
  }
  return st;
}

Result<int64_t> file::ID() {
  std::lock_guard lock(mu_);
  // The counter is read from the file, which may hold any 8 bytes.
  if (id_ == std::numeric_limits<int64_t>::max()) {
    return common::Fail(common::Sprintf("row id counter exhausted at %d", id_));
  }
  id_++;
  TRY(stack_->alloc->Realloc(kIDHandle, idBytes(id_)));
  return id_;
}

Status file::ResetID() {
  std::lock_guard lock(mu_);
  if (!resetFrom_.empty()) resetFrom_.back() = std::max(resetFrom_.back(), id_);
  id_ = 0;
  return common::Ok();
}

Result<int64_t> file::Verify() {
  std::lock_guard lock(mu_);
  auto bitmap = strata::NewMemFiler();
  strata::AllocStats st;
  TRY(stack_->alloc->Verify(*bitmap, nullptr, &st));
  return st.AllocAtoms;
}

Status file::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return common::Fail(common::Sprintf("%s: already closed", name_));
  closed_ = true;
  records_.reset();
  Status synced = stack_->filer->Sync();
  // Close ends no transaction: the levels still open are dropped, as the end of the process would
  // drop them, and are no failure of the close.
  for (; !resetFrom_.empty(); resetFrom_.pop_back()) (void)stack_->filer->Rollback();
  std::optional<Result<strata::FileInfo>> logSize;
  if (removeEmptyWAL_) logSize = stack_->log->Stat();
  // Closes the database file and then the log; the first failure in that order.
  Status closedFiles = stack_->Close();
  stack_.reset();
  // The empty log goes while the lock is still held: removed after it, it could take with it the
  // log of the next opener, which reuses an empty one, and so that opener's next commit.
  Status removed = common::Ok();
  if (logSize && logSize->has_value() && (*logSize)->size == 0) {
    std::error_code ec;
    if (!fs::remove(walName_, ec) && ec) {
      removed = common::Fail(common::Sprintf("remove %s: %s", walName_, ec.message()));
    }
  }
  Status released = lck_->Release();
  for (const Status* s : {&synced, &closedFiles, &released}) {
    if (!*s) return *s;
  }
  if (logSize && !logSize->has_value()) return std::unexpected(logSize->error());
  return removed;
}

Result<std::pair<int64_t, std::shared_ptr<storage::btreeIndex>>> file::CreateIndex(bool unique) {
  std::pair<strata::BTree, int64_t> created;
  {
    std::lock_guard lock(records_->mu());
    created = TRY(strata::CreateBTree(stack_->alloc.get(), indexCollation(records_)));
  }
  auto& [t, h] = created;
  std::shared_ptr<::zb::storage::btreeIndex> x =
      std::make_shared<fileIndex>(records_, stack_->alloc.get(), h, std::move(t), unique);
  return std::pair(h, std::move(x));
}

Result<std::shared_ptr<storage::btreeIndex>> file::OpenIndex(bool unique, int64_t handle) {
  auto t = TRY(strata::OpenBTree(stack_->alloc.get(), indexCollation(records_), handle));
  return std::make_shared<fileIndex>(records_, stack_->alloc.get(), handle, std::move(t), unique);
}

Result<Value> file::expandStored(const Value& v) {
  if (v.kind() != value::Kind::Blob) return v;
  return records_->expandBytes(v.AsBlob());
}

}  // namespace zb::file
