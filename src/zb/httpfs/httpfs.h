#pragma once
// A read-only tree of files made of a query's rows: the query yields one row per file, its
// slash-separated `path` (text) and its `content` (blob). Opening a path finds exactly one row
// with that path (a file) or lists the rows under it (a directory). Paths are cleaned and never
// leave the root; they reach the queries only as the argument $1.
//
// Open may run from several tasks at once (each runs its own queries under the DB's locks); a
// file is used by one task at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "zb/db/db.h"

namespace zb::httpfs {

// "file does not exist" and "invalid argument": the file system's own error values.
const common::Error& errNotExist();
const common::Error& errInvalid();

// What a file or directory tells about itself.
class FileInfo {
 public:
  virtual ~FileInfo() = default;
  virtual std::string Name() const = 0;
  virtual int64_t Size() const = 0;
  virtual uint32_t Mode() const = 0;             // permission bits, kModeDir for a directory
  virtual int64_t ModTime() const { return 0; }  // the zero instant
  virtual bool IsDir() const = 0;
  virtual const void* Sys() const { return nullptr; }
};

inline constexpr uint32_t kModeDir = 1u << 31;

// A subdirectory in a listing.
class dirEntry final : public FileInfo {
 public:
  explicit dirEntry(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return -1; }
  uint32_t Mode() const override { return kModeDir; }
  bool IsDir() const override { return true; }

 private:
  std::string name_;
};

// An opened file or directory; it is also its own file information.
class HTTPFile final : public FileInfo, public std::enable_shared_from_this<HTTPFile> {
 public:
  common::Status Close();
  // Bytes from the read position; 0 and end of data (storage::errEOF) at the end.
  common::Result<size_t> Read(std::span<uint8_t> buf);
  // whence 0: from the start, 1: from the current position, 2: back from the end. The position
  // comes back with the error too.
  std::pair<int64_t, common::Status> Seek(int64_t offset, int whence);
  // The next count entries (count <= 0: all remaining).
  common::Result<std::vector<std::shared_ptr<const FileInfo>>> Readdir(int count);
  common::Result<std::shared_ptr<const FileInfo>> Stat() const { return shared_from_this(); }

  std::string Name() const override;
  int64_t Size() const override;
  uint32_t Mode() const override { return isFile ? 0444 : kModeDir; }
  bool IsDir() const override { return !isFile; }

  bool closed = false;
  std::shared_ptr<const common::Bytes> content;  // null for a directory and listed files
  std::vector<std::shared_ptr<const FileInfo>> dirEntries;
  bool isFile = false;
  std::string name;
  int64_t off = 0;
};

class HTTPFS {
 public:
  common::Result<std::shared_ptr<HTTPFile>> Open(std::string_view name) const;

 private:
  friend common::Result<HTTPFS> NewHTTPFS(db::DB& db, std::string_view query);
  HTTPFS(db::DB& db, db::List dir, db::List get)
      : db_(&db), dir_(std::move(dir)), get_(std::move(get)) {}
  db::DB* db_;
  db::List dir_, get_;
};

// The query must compile alone and yield `path` and `content`.
common::Result<HTTPFS> NewHTTPFS(db::DB& db, std::string_view query);

}  // namespace zb::httpfs
