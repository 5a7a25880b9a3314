#pragma once
// Records of the database file: one scalar list per allocator block. Values the scalar encoding
// holds are stored in the list; a blob-like value (blob, bigint, bigrat, time, duration) is stored
// as a cell whose head stands in the list and whose longer contents lie in pieces of their own.
//
// Cell head (a scalar list inside a byte string), for stored bytes b of length n:
//   [tag, b]                 n <= 256
//   [tag, next, first bytes] otherwise; next is the first piece, the head keeps the 0..256 bytes
//                            left after cutting pieces of at most 65536 bytes from the end
// Piece: [data] for the piece holding the end of b, [next, data] for the others.
// tag is the type code ('B', 'D', 'I', 'R', 'T'); b is a blob's bytes or the value message of the
// others (zb/blob). DO NOT CHANGE: this is the database file format.
//
// Reads hand blob-like columns out as deferred cells (`chunk`) that load their pieces only when a
// consumer expands them. A cell refers to its store weakly: expanding it after the store is gone
// fails.
//
// Thread safety: allocator changes (alloc, realloc, free) take `mu`, one call at a time; fetches
// and cell loads do not. Writers are serialised by the caller; readers may load cells at once.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "strata/allocator.h"
#include "strata/scalars.h"
#include "zb/blob/blob.h"
#include "zb/storage/col.h"
#include "zb/storage/storage.h"

namespace zb::file {

using storage::col;
using storage::Values;
using value::Value;

// Stored bytes up to this length stay in the head.
inline constexpr size_t shortBlob = 256;
// The most stored bytes one piece holds.
inline constexpr size_t maxPiece = 65536;

class recordStore : public std::enable_shared_from_this<recordStore> {
 public:
  // A store over `a`, which must outlive it. The store owns its blobCoder.
  static std::shared_ptr<recordStore> New(strata::Allocator* a);

  // Stores a new record; `data` is left holding the stored forms (cell heads as blobs).
  common::Result<int64_t> Create(Values& data);
  // The record at h. With cols, each listed column is brought back to its type (blob-like ones as
  // deferred cells) and the list padded with NULLs to cols->size() + 2 entries.
  common::Result<Values> Read(int64_t h, const std::vector<col>* cols);
  // Rewrites the record at h as it is: no cells are made or freed.
  common::Status Update(int64_t h, Values& data);
  // Rewrites a row: the pieces of the old row's blobCols are freed, the new row's blob-like values
  // stored as cells.
  common::Status UpdateRow(int64_t h, const std::vector<col>& blobCols, Values& data);
  // Frees the record and the pieces of its blobCols.
  common::Status Delete(int64_t h, const std::vector<col>& blobCols);

  // Replaces every blob-like value of data by its cell head, storing pieces as needed.
  common::Status flatten(Values& data);
  // The value of the cell a head heads. *own (when given) tells whether the head holds all of it:
  // then the value is the head's alone, whatever the file later holds.
  common::Result<Value> expandBytes(common::ByteView head, bool* own = nullptr);
  // The key order of the back end's index trees: both keys decoded, their cells loaded, then the
  // engine's row order.
  common::Result<int> collate(common::ByteView a, common::ByteView b);

  std::mutex& mu() { return mu_; }
  blob::blobCoder& codec() { return *codec_; }

 private:
  explicit recordStore(strata::Allocator* a);
  common::Result<int64_t> alloc(common::ByteView b);
  common::Status freeBlock(int64_t h);
  common::Result<std::vector<strata::Scalar>> fetch(int64_t h);
  common::Status freeCell(common::ByteView head);
  common::Result<Value> storeCell(const Value& v, int tag);

  strata::Allocator* a_;
  std::unique_ptr<blob::blobCoder> codec_;
  std::mutex mu_;  // guards allocator changes
};

// A deferred blob-like cell: the head as read from a record, loaded on Expand. A row's cell is
// often expanded by several consumers (a sort's key, then its row); a head that holds all of its
// content keeps its value after the first load. A head linking to pieces is loaded each time, as
// the pieces may since have been freed and reused.
class chunk final : public value::Cell {
 public:
  chunk(std::weak_ptr<recordStore> f, common::Bytes b) : f_(std::move(f)), b_(std::move(b)) {}
  common::Result<Value> Expand() const override;
  const common::Bytes& head() const { return b_; }

 private:
  std::weak_ptr<recordStore> f_;
  common::Bytes b_;
  mutable std::mutex mu_;                // guards loaded_
  mutable std::optional<Value> loaded_;  // the value of a head that holds all of it
};

// Loads every deferred cell of the list in place, front to back; the first failure ends it.
common::Status expand(Values& list);

// The row order of two index keys' values (cells loaded). Keys of one index differ in length only
// where one is the two-item key [NULL, h] of a unique index's all-NULL row (or a seek key [v, 0])
// and the other holds several values: the shorter key's trailing integer then meets a value of
// the other, which the row order cannot compare unless it is a signed integer too. Such a pair
// puts the shorter key first, as NULLs come first; every pair the row order compares keeps its
// order, so trees already in a file stay in order.
common::Result<int> collateKeys(const Values& x, const Values& y);

// The scalar form of a stored value, and back (a byte string comes back as a blob).
common::Result<strata::Scalar> toScalar(const Value& v);
Value fromScalar(const strata::Scalar& s);
Value fromScalar(strata::Scalar&& s);  // takes a text's or a byte string's bytes over

}  // namespace zb::file
