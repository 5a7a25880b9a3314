#pragma once
// Helpers shared by the storage engine's tests (not part of the library's contract).

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/power_cut.h"
#include "strata/os_file.h"

namespace strata::testing {

// The seed of a random test: STRATA_SEED when set, otherwise a fresh one. The test prints it so
// that a failure can be replayed.
inline uint64_t Seed() {
  if (const char* s = std::getenv("STRATA_SEED"); s != nullptr && *s != 0) {
    return std::strtoull(s, nullptr, 0);
  }
  return std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
}

inline std::string SeedTrace(uint64_t seed) {
  return "replay with STRATA_SEED=" + std::to_string(seed);
}

// Counts the changes (writes, truncations, syncs) of the files that share it, once armed: the
// failAt-th fails, and at the exitAt-th the process ends as a kill would end it, what was written
// before staying written.
struct FaultCounter {
  int failAt = 0;  // 0: none
  int exitAt = 0;  // 0: none
  int calls = 0;   // changes counted while armed
  bool Hit() {
    if (failAt == 0 && exitAt == 0) return false;
    ++calls;
    if (calls == exitAt) ::_exit(0);
    return calls == failAt;
  }
};

// A file that passes every call on to the file it wraps; the test files below change a few.
class WrappedFile : public OSFile {
 public:
  explicit WrappedFile(std::unique_ptr<OSFile> f) : f_(std::move(f)) {}
  common::Status Close() override { return f_->Close(); }
  std::string Name() const override { return f_->Name(); }
  IOResult Read(std::span<uint8_t> b) override { return f_->Read(b); }
  IOResult ReadAt(std::span<uint8_t> b, int64_t off) override { return f_->ReadAt(b, off); }
  common::Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
  common::Result<FileInfo> Stat() override { return f_->Stat(); }
  common::Status Sync() override { return f_->Sync(); }
  common::Status Truncate(int64_t size) override { return f_->Truncate(size); }
  IOResult Write(std::span<const uint8_t> b) override { return f_->Write(b); }
  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override { return f_->WriteAt(b, off); }

 protected:
  std::unique_ptr<OSFile> f_;
};

// A file whose changes count against a counter: a shared one, or its own failing at failAt.
class FaultyFile final : public WrappedFile {
 public:
  FaultyFile(std::unique_ptr<OSFile> f, FaultCounter* c) : WrappedFile(std::move(f)), c_(c) {}
  FaultyFile(std::unique_ptr<OSFile> f, int failAt)
      : WrappedFile(std::move(f)), own_(FaultCounter{failAt}), c_(&own_) {}
  common::Status Sync() override {
    if (c_->Hit()) return common::Fail("injected sync failure");
    return f_->Sync();
  }
  common::Status Truncate(int64_t size) override {
    if (c_->Hit()) return common::Fail("injected truncate failure");
    return f_->Truncate(size);
  }
  IOResult Write(std::span<const uint8_t> b) override {
    if (c_->Hit()) return IOResult{0, common::Error("injected write failure")};
    return f_->Write(b);
  }
  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override {
    if (c_->Hit()) return IOResult{0, common::Error("injected write failure")};
    return f_->WriteAt(b, off);
  }

 private:
  FaultCounter own_;
  FaultCounter* c_;
};

// A file that reports each change it passes on to a PowerCutLog, which can then tell what a power
// cut before any change leaves of it (and of the other files reporting to the same log). What the
// file holds when wrapped counts as synced. Its syncs reach only the log: what is durable is the
// log's to say, and the disk's flushes would only slow the tests down.
class PowerCutFile final : public WrappedFile {
 public:
  PowerCutFile(std::unique_ptr<OSFile> f, common::testing::PowerCutLog* log)
      : WrappedFile(std::move(f)), log_(log) {
    std::vector<uint8_t> now(size_t(f_->Stat().value().size));
    if (!now.empty()) (void)f_->ReadAt(now, 0);
    id_ = log_->AddFile(std::move(now));
  }
  // Its number in the log.
  int Id() const { return id_; }
  common::Status Sync() override {
    log_->Sync(id_);
    return common::Ok();
  }
  common::Status Truncate(int64_t size) override {
    TRY(f_->Truncate(size));
    log_->Resize(id_, uint64_t(size));
    return common::Ok();
  }
  IOResult Write(std::span<const uint8_t> b) override {
    auto at = f_->Seek(0, SEEK_CUR);
    if (!at) return {0, at.error()};
    IOResult r = f_->Write(b);
    log_->Write(id_, uint64_t(*at), b.first(r.n));
    return r;
  }
  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override {
    IOResult r = f_->WriteAt(b, off);
    log_->Write(id_, uint64_t(off), b.first(r.n));
    return r;
  }

 private:
  common::testing::PowerCutLog* log_;
  int id_ = 0;
};

}  // namespace strata::testing
