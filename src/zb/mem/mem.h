#pragma once
// The memory back end: a whole database kept in memory and lost on close. Records live in a
// vector indexed by handle (place 0 never holds one, so handle 0 stays "none"); freed handles are
// reused last in, first out. Nested transaction levels keep undo logs: a committed inner level
// hands its undo records to the enclosing level, so rolling an outer level back undoes what the
// inner levels did too. The row id counter is outside the undo log: ids taken in a rolled-back
// transaction are not given out again. Indices and temporary tables are in-memory B+trees.
//
// Every record stored or read is a copy, value by value (untyped constants and machine-word
// integers become their 64-bit column kinds), so no caller shares a stored record.
//
// Concurrency: Read takes the read side of the lock and Close the write side; every other
// operation relies on the database object letting one transaction change the database at a time
// while readers wait.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "zb/mem/btree.h"
#include "zb/storage/storage.h"

namespace zb::mem {

namespace st = ::zb::storage;

using st::Values;

// The key of an index tree: the indexed values (empty for an entry that stands for NULL) and a
// row handle. Ordered by the values in the engine's row order, then by the handle.
struct indexKey {
  Values value;
  int64_t h = 0;
};

using tree = BTree<Values, Values>;
using xtree = BTree<indexKey, int64_t>;

std::shared_ptr<tree> treeNew(tree::Cmp cmp);
std::shared_ptr<xtree> xtreeNew();

// The row order over value lists; an error of the collation is kept for the caller to report
// (collateError) and the pair ordered by its text, so that a tree never sees an inconsistent
// answer.
int collateRows(const Values& a, const Values& b);
int collateRowsDesc(const Values& a, const Values& b);
int collateIndexKeys(const indexKey& a, const indexKey& b);
// Takes the first collation error met by this thread since the last call.
std::optional<common::Error> collateError();

class memIndex;

// Indices made by CreateIndex refer to the back end and must not outlive it.
class mem final : public st::storage {
 public:
  bool Acid() const override { return false; }
  common::Status BeginTransaction() override;
  common::Status Close() override;
  common::Status Commit() override;
  common::Result<int64_t> Create(Values& data) override;
  common::Result<std::pair<int64_t, std::shared_ptr<st::btreeIndex>>> CreateIndex(
      bool unique) override;
  common::Result<std::shared_ptr<st::temp>> CreateTemp(bool asc) override;
  common::Status Delete(int64_t h, const std::vector<st::col>& blobCols) override;
  common::Result<int64_t> ID() override;
  std::string Name() const override;
  common::Result<std::shared_ptr<st::btreeIndex>> OpenIndex(bool unique, int64_t handle) override;
  common::Result<Values> Read(int64_t h, const std::vector<st::col>* cols) override;
  common::Status ResetID() override;
  common::Status Rollback() override;
  common::Status Update(int64_t h, Values& data) override;
  common::Status UpdateRow(int64_t h, const std::vector<st::col>& blobCols, Values& data) override;
  // The number of records in use, after checking the recycler against the places.
  common::Result<int64_t> Verify() override;
  // A debugging dump of the places and the recycler.
  std::string String() const;

 private:
  friend class memIndex;
  friend class memTemp;
  friend common::Result<std::shared_ptr<mem>> newMemStorage();
  mem() = default;

  struct undo {
    int tag = 0;
    int64_t h = 0;  // tag 8: the row id counter before ResetID
    Values data;
    std::shared_ptr<memIndex> index;
    indexKey key;
    std::shared_ptr<xtree> tree;  // tag 4: the old tree; tag 7: the index's tree as it was
    bool unique = false;          // tag 7
    mem* m = nullptr;             // tag 7
  };

  common::Status inTransaction() const;
  // Stores a copy of data, reusing the last freed handle; `logged` writes the undo record.
  common::Result<int64_t> create(const Values& data, bool logged);
  common::Result<Values> read(int64_t h, const std::vector<st::col>* cols) const;
  bool holds(int64_t h) const;
  void log(undo u) { levels_.back().push_back(std::move(u)); }
  common::Status undoOne(const undo& u);

  std::vector<std::optional<Values>> data_;
  int64_t id_ = 0;
  std::vector<int64_t> recycler_;
  std::vector<std::vector<undo>> levels_;  // innermost last; tnl is its size
  mutable std::shared_mutex mu_;
};

// A new, empty back end holding the empty root record at handle 1.
common::Result<std::shared_ptr<mem>> newMemStorage();

// Copies one value as the back end stores it; "internal error 050" for a kind it cannot store.
common::Result<st::Value> copyValue(const st::Value& v);

}  // namespace zb::mem
