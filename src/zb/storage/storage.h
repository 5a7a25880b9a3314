#pragma once
// The storage layer's contract: what the catalogue, the statements and the plans ask of a back
// end (the database file, or memory), of its indices and of its temporary sorted tables.
//
// Records are lists of values under signed 64-bit handles; valid handles are positive, and handle
// 1 is the catalogue's root record, which every new back end creates empty. Every change (records,
// the row id counter, index entries) happens while a level opened by BeginTransaction is open;
// levels nest, and each Commit or Rollback closes the innermost. Reads and temporary tables need
// no level.
//
// The calling order the back ends rely on: a new row is ID, Create, then index Create for each
// index with the list Create left behind; a row's index entries are removed (with the values Read
// gave) before the row is deleted or rewritten, and added again after UpdateRow.
//
// End of data: seeks on an empty index or table and cursors past their last item return
// errEOF(), which callers compare by identity (Error::Is) and take as the normal end.
//
// Concurrency: changes come from one task at a time, inside the database object's write
// transaction; reads (Read, index cursors) may come from several tasks while no write is open.
// A temporary table and its cursors are used by one task.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "zb/storage/col.h"
#include "zb/value/value.h"

namespace zb::storage {

using value::Value;
using Values = std::vector<Value>;

// "EOF": the end of an index, a table or a cursor.
const common::Error& errEOF();

// One entry of an index as a cursor returns it: the indexed values (none for an entry of a
// unique index whose values are all NULL) and the row handle.
struct IndexEntry {
  std::optional<Values> values;
  int64_t h = 0;
};

class indexIterator {
 public:
  virtual ~indexIterator() = default;
  // The entry under the cursor, then a step forward (Next) or backward (Prev). errEOF past the
  // end. A cursor goes on from its last entry after the index changes.
  virtual common::Result<IndexEntry> Next() = 0;
  virtual common::Result<IndexEntry> Prev() = 0;
};

class btreeIndex {
 public:
  virtual ~btreeIndex() = default;
  virtual common::Status Clear() = 0;
  // Adds the entry of row h. A unique index refuses values, not all NULL, that another entry
  // already has.
  virtual common::Status Create(const Values& indexedValues, int64_t h) = 0;
  // Removes the entry that Create made with the same values and handle.
  virtual common::Status Delete(const Values& indexedValues, int64_t h) = 0;
  // Removes every entry and the index itself.
  virtual common::Status Drop() = 0;
  // A cursor at the first entry not below indexedValues, and whether the back end found an exact
  // match of the key it builds.
  virtual common::Result<std::pair<std::unique_ptr<indexIterator>, bool>> Seek(
      const Values& indexedValues) = 0;
  virtual common::Result<std::unique_ptr<indexIterator>> SeekFirst() = 0;  // errEOF when empty
  virtual common::Result<std::unique_ptr<indexIterator>> SeekLast() = 0;   // errEOF when empty
};

class btreeIterator {
 public:
  virtual ~btreeIterator() = default;
  // The key and value under the cursor, then a step forward; errEOF past the end.
  virtual common::Result<std::pair<Values, Values>> Next() = 0;
};

// A temporary sorted table of one statement: keys in the engine's row order (reversed as a whole
// for a descending table), and a record store of its own.
class temp {
 public:
  virtual ~temp() = default;
  virtual common::Status BeginTransaction() = 0;  // temporary tables are not transactional
  virtual common::Result<int64_t> Create(Values& data) = 0;
  virtual common::Status Drop() = 0;
  // The value list under key, empty when the key is absent.
  virtual common::Result<Values> Get(const Values& key) = 0;
  virtual common::Result<Values> Read(int64_t h, const std::vector<col>* cols) = 0;
  virtual common::Result<std::unique_ptr<btreeIterator>> SeekFirst() = 0;  // errEOF when empty
  // Stores value under key, replacing the value of an equal key.
  virtual common::Status Set(const Values& key, const Values& value) = 0;
  // As Set, for a caller that has no further use for the lists: a back end may keep them.
  virtual common::Status SetRow(Values&& key, Values&& value) { return Set(key, value); }
  // Passes every value list in key order to visit until it answers false, with the outcomes of a
  // walk of SeekFirst's cursor, for a caller that walks the table once and then only drops it: a
  // back end may hand its lists over instead of copying them. Afterwards only Drop is sure to
  // work.
  virtual common::Status TakeValues(const std::function<common::Result<bool>(Values&)>& visit);
};

class storage {
 public:
  virtual ~storage() = default;
  // Whether writes are protected by a write-ahead log.
  virtual bool Acid() const = 0;
  virtual common::Status BeginTransaction() = 0;
  virtual common::Status Close() = 0;
  virtual common::Status Commit() = 0;
  // Stores a new record and returns its handle. A back end may replace entries of `data` by their
  // stored forms; the caller passes the list as left to the index Create of the new row.
  virtual common::Result<int64_t> Create(Values& data) = 0;
  // A new empty index and the handle that reopens it (-1 when it cannot be reopened).
  virtual common::Result<std::pair<int64_t, std::shared_ptr<btreeIndex>>> CreateIndex(
      bool unique) = 0;
  virtual common::Result<std::shared_ptr<temp>> CreateTemp(bool asc) = 0;
  // Removes the record at h; blobCols names the row's blob-like columns.
  virtual common::Status Delete(int64_t h, const std::vector<col>& blobCols) = 0;
  // The next row id: 1 first on a new database and after ResetID.
  virtual common::Result<int64_t> ID() = 0;
  virtual std::string Name() const = 0;
  virtual common::Result<std::shared_ptr<btreeIndex>> OpenIndex(bool unique, int64_t handle) = 0;
  // The record at h. With cols (even empty), each listed column's value is brought back to its
  // type and the list padded with NULLs to at least cols->size() + 2 entries.
  virtual common::Result<Values> Read(int64_t h, const std::vector<col>* cols) = 0;
  virtual common::Status ResetID() = 0;
  virtual common::Status Rollback() = 0;
  // Replaces a record that holds no blob-like values (catalogue records, row-list heads).
  virtual common::Status Update(int64_t h, Values& data) = 0;
  // Replaces a row record.
  virtual common::Status UpdateRow(int64_t h, const std::vector<col>& blobCols, Values& data) = 0;
  // Checks the stored structure; a size figure of the back end.
  virtual common::Result<int64_t> Verify() = 0;
  // The value of a stored form that Create or UpdateRow left in the caller's list (a blob-like
  // value's cell head); any other value unchanged. Back ends that store values as they are keep
  // this default.
  virtual common::Result<Value> expandStored(const Value& v) { return v; }
};

}  // namespace zb::storage
