#pragma once
// Helpers shared by the storage engine's tests (not part of the library's contract).

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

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

// A file whose changes count against a counter: a shared one, or its own failing at failAt.
class FaultyFile final : public OSFile {
 public:
  FaultyFile(std::unique_ptr<OSFile> f, FaultCounter* c) : f_(std::move(f)), c_(c) {}
  FaultyFile(std::unique_ptr<OSFile> f, int failAt)
      : f_(std::move(f)), own_(FaultCounter{failAt}), c_(&own_) {}
  common::Status Close() override { return f_->Close(); }
  std::string Name() const override { return f_->Name(); }
  IOResult Read(std::span<uint8_t> b) override { return f_->Read(b); }
  IOResult ReadAt(std::span<uint8_t> b, int64_t off) override { return f_->ReadAt(b, off); }
  common::Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
  common::Result<FileInfo> Stat() override { return f_->Stat(); }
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
  std::unique_ptr<OSFile> f_;
  FaultCounter own_;
  FaultCounter* c_;
};

}  // namespace strata::testing
