#pragma once
// Filer: the one interface through which the storage engine reads and writes every file. A
// byte-addressed file with a size and a name, a pair of update brackets and a rollback that the
// transactional layers give meaning to. The plain layers (OSFiler, InnerFiler, MemFiler) only
// count the update depth; their changes reach the file at once.
//
// Contract of every implementation:
//   - ReadAt fills b from off. It returns fewer than b.size() bytes only together with an error;
//     a read that reaches the end of the file returns the bytes before the end and kEOF.
//   - WriteAt writes all of b at off, growing the file when off + b.size() is past its end.
//   - Size is the current size in bytes; Truncate sets it, shrinking or growing the file.
//   - PunchHole declares [off, off+size) no longer needed: a layer may forget those bytes (they
//     then read as zero) or ignore the call. Callers must not rely on a punched range's content.
//   - Sync makes everything written so far durable.
//   - BeginUpdate opens an update level, EndUpdate closes the innermost one keeping its changes,
//     Rollback closes it discarding them where the layer can. Every BeginUpdate is matched by
//     exactly one EndUpdate or Rollback.
//   - Name is a text for messages: for a platform file its path.
//
// Thread safety: the plain layers hold no locks; whoever shares one serialises the calls.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace strata {

// The outcome of a positional read or write: the bytes moved and, when fewer than asked (or the
// call failed), why.
struct IOResult {
  size_t n = 0;
  std::optional<common::Error> err;

  bool ok() const { return !err.has_value(); }
};

class RollbackHooks;

class Filer {
 public:
  virtual ~Filer() = default;

  virtual common::Status BeginUpdate() = 0;
  virtual common::Status Close() = 0;
  virtual common::Status EndUpdate() = 0;
  virtual std::string Name() const = 0;
  virtual common::Status PunchHole(int64_t off, int64_t size) = 0;
  virtual IOResult ReadAt(std::span<uint8_t> b, int64_t off) = 0;
  virtual common::Status Rollback() = 0;
  virtual common::Result<int64_t> Size() = 0;
  virtual common::Status Sync() = 0;
  virtual common::Status Truncate(int64_t size) = 0;
  virtual IOResult WriteAt(std::span<const uint8_t> b, int64_t off) = 0;

  // The update levels that a layer above may hook into: a RollbackFiler, or the one inside a
  // write-ahead-log layer. Null for layers without levels of their own.
  virtual RollbackHooks* Hooks() { return nullptr; }
};

// What a layer with real update levels offers the layer above it (the allocator).
class RollbackHooks {
 public:
  virtual ~RollbackHooks() = default;

  // Sets the function run after every Rollback (nested or outermost); its result is Rollback's.
  // The hook may only read through the filer.
  virtual void SetAfterRollback(std::function<common::Status()> hook) = 0;
  // The number of open update levels.
  virtual int Depth() = 0;
};

// Block handles in files: the low 56 bits of a handle, as 7 bytes, most significant first.
// HandleToBytes writes them into the first 7 bytes of b and returns b unchanged in length;
// BytesToHandle reads them back (0 to 2^56 - 1).
// Requires: b.size() >= 7.
std::span<uint8_t> HandleToBytes(std::span<uint8_t> b, int64_t h);
int64_t BytesToHandle(std::span<const uint8_t> b);

}  // namespace strata
