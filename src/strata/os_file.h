#pragma once
// OSFile: what a platform file offers to OSFiler and to the write-ahead log, and the platform
// file itself (OpenOSFile) over a POSIX descriptor.
//
// Errors of the platform read "<op> <name>: <reason>" ("write /db: No space left on device").
// A positional or sequential read that reaches the end of the file returns the bytes before it
// and kEOF.
//
// Thread safety: one OSFile is used by one task at a time; ReadAt and WriteAt of the platform
// file do not move the file position and may run side by side.

#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"
#include "strata/filer.h"

namespace strata {

struct FileInfo {
  std::string name;
  int64_t size = 0;
};

class OSFile {
 public:
  virtual ~OSFile() = default;

  virtual common::Status Close() = 0;
  virtual std::string Name() const = 0;
  virtual IOResult Read(std::span<uint8_t> b) = 0;
  virtual IOResult ReadAt(std::span<uint8_t> b, int64_t off) = 0;
  // whence is SEEK_SET, SEEK_CUR or SEEK_END; returns the new position.
  virtual common::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual common::Result<FileInfo> Stat() = 0;
  // Makes the file's bytes and size durable (not its times).
  virtual common::Status Sync() = 0;
  virtual common::Status Truncate(int64_t size) = 0;
  virtual IOResult Write(std::span<const uint8_t> b) = 0;
  virtual IOResult WriteAt(std::span<const uint8_t> b, int64_t off) = 0;
};

// Opens the file at name with open(2) flags (O_RDWR | O_CREAT, ...) and permission bits.
common::Result<std::unique_ptr<OSFile>> OpenOSFile(const std::string& name,
                                                   int flags = O_RDWR | O_CREAT, int perm = 0666);

// Frees the disk space of [off, off+size) in a platform file made by OpenOSFile, keeping its
// size; the range then reads as zeros. False when the file is not one, or the file system cannot
// punch holes.
bool PunchOSFileHole(OSFile& f, int64_t off, int64_t size);

}  // namespace strata
