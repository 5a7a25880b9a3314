#pragma once
// Indices of the database file: B-trees in the file's allocator, beside the rows, ordered by the
// record store's key order (every stored cell compared by its loaded value).
//
// Entries, for the indexed values v... of the row record at handle h (keys and values are scalar
// lists; h and the zeros are 64-bit integers):
//   plain                            [v..., h]  -> [0]
//   unique, every value NULL         [NULL, h]  -> [0]   (two items, however many values)
//   unique, some value not NULL      [v..., 0]  -> [h]
// A blob-like value is the byte string of its cell head, as the row's Create or UpdateRow left it;
// a deferred cell stands for its head bytes. DO NOT CHANGE: this is the database file format.
//
// Thread safety: changes come from the one writing task and hold the record store's lock around
// each tree change; several readers may walk cursors while nothing writes. Seek keys are built
// with the index's own coder, under that coder's lock.

#include <cstdint>
#include <memory>

#include "strata/btree.h"
#include "zb/blob/blob.h"
#include "zb/file/records.h"
#include "zb/storage/storage.h"

namespace zb::file {

class fileIndex final : public storage::btreeIndex {
 public:
  fileIndex(std::shared_ptr<recordStore> rs, strata::Allocator* a, int64_t h, strata::BTree t,
            bool unique);

  common::Status Clear() override;
  // Deferred cells among the values stand for their head bytes. A unique index refuses a second
  // entry with equal values, not all NULL: "(file-018) cannot insert into unique index: ...".
  common::Status Create(const Values& indexedValues, int64_t h) override;
  // An absent entry is no error.
  common::Status Delete(const Values& indexedValues, int64_t h) override;
  common::Status Drop() override;
  common::Result<std::pair<std::unique_ptr<storage::indexIterator>, bool>> Seek(
      const Values& indexedValues) override;
  common::Result<std::unique_ptr<storage::indexIterator>> SeekFirst() override;
  common::Result<std::unique_ptr<storage::indexIterator>> SeekLast() override;

  int64_t handle() const { return h_; }

 private:
  // The entry's key and value for the values of row h; cells replaced by their heads.
  common::Result<std::pair<common::Bytes, common::Bytes>> entry(const Values& indexedValues,
                                                                int64_t h) const;

  std::shared_ptr<recordStore> rs_;
  strata::Allocator* a_;
  int64_t h_;
  strata::BTree t_;
  bool unique_;
  std::unique_ptr<blob::blobCoder> codec_;  // seek keys only
};

// The key order of the file's index trees.
strata::Collation indexCollation(const std::shared_ptr<recordStore>& rs);

// True when every value is NULL (also for none).
bool isIndexNull(const Values& values);

}  // namespace zb::file
