#pragma once
// The catalogue: tables, their column slots, their rows and their indices as records of a storage
// back end, and the in-memory descriptors the statements, plans and the database object use.
//
// Stored forms (every value a signed 64-bit integer unless named otherwise):
//   root record (handle 1)  [head]                      first table record, 0 when none
//   table record            [next, meta, hhead, name]   short form (meta and name strings)
//                           [next, meta, hhead, name, index text, hxroots]   long form, once the
//                                                       table has had a simple index
//   rows-head record        [head]                      newest row record, 0 when none
//   row record              [next, id, slot 0, slot 1, ...]   next: the next older row
//   index-roots record      [root per index slot]       NULL: never held an index
// The meta text is, per column slot, its type letter followed by its name, joined by "|"; a
// dropped column keeps its slot with an empty name. The index text is, per index slot (slot 0 the
// row id, slot k + 1 column slot k), "u" or "n" followed by the index name, or empty, joined by
// "|". DO NOT CHANGE: these are the database file's catalogue records.
//
// Tables form a chain from the root record, the newest first; rows form a chain from their table's
// rows-head record, the newest first.
//
// The catalogue holds no locks and opens no transactions except the one in which newRoot
// initialises a new database: the database object runs every change inside a storage transaction
// and a transaction level of the root (BeginLevel). A level keeps, for its rollback, the root's
// fields, the table map's entry of each name it creates or drops as it was before, and a copy
// (table::clone) of each table descriptor from before the level's first change of it; so opening
// a level, and creating a table in it, costs nothing per table. The chain pointers tnext/tprev
// refer to tables owned by the root's map.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "zb/expr/expr.h"
#include "zb/storage/col.h"
#include "zb/storage/storage.h"

namespace zb::storage {

// One simple index: on a column slot, or on the row id.
struct indexedCol {
  std::string name;
  bool unique = false;
  std::shared_ptr<btreeIndex> x;
  int64_t xroot = 0;
};

// One expression index; its definition lives in the system tables __Index2 and __Index2_Expr.
struct index2 {
  bool unique = false;
  std::shared_ptr<btreeIndex> x;
  int64_t xroot = 0;
  std::vector<std::string> sources;  // the text of each expression
  std::vector<expr::ExprRef> exprList;

  // The key of one row: each expression's value with the row's columns bound by name and "$id"
  // bound to id. r holds the row's values by column slot (shorter: NULL). Stored forms that the
  // back end left in r are loaded through store first.
  common::Result<Values> eval(storage& store, expr::execCtx* ctx, const std::vector<col>& cols,
                              int64_t id, const Values& r) const;
};

// What findIndexByName finds: a simple index or an expression index (exactly one set).
struct foundIndex {
  std::shared_ptr<indexedCol> simple;
  std::shared_ptr<index2> expression;
  explicit operator bool() const { return simple || expression; }
};

// The pseudo-column of row ids.
const col& idCol();

// The error of a row chain of table t that comes back to the record at h.
common::Error rowChainLoops(std::string_view t, int64_t h);

class table {
 public:
  std::vector<col> cols;   // the named slots, in slot order
  std::vector<col> cols0;  // every slot, dropped ones included
  int64_t h = 0;           // the table record
  int64_t head = 0;        // the newest row record
  int64_t hhead = 0;       // the rows-head record
  int64_t hxroots = 0;     // the index-roots record, 0 when none
  // Simple-index slots: empty until the first simple index, then one per column slot plus one
  // (slot 0: id()); null for a slot without an index.
  std::vector<std::shared_ptr<indexedCol>> indices;
  std::unordered_map<std::string, std::shared_ptr<index2>> indices2;
  std::string name;
  int64_t next = 0;  // the next table record
  storage* store = nullptr;
  table* tnext = nullptr;
  table* tprev = nullptr;
  Values xroots;  // root handle per index slot
  // Empty, or one entry per entry of cols (null: none).
  std::vector<std::shared_ptr<const constraint>> constraints;
  std::vector<expr::ExprRef> defaults;

  // Reads the table record at h (and its rows head and index slots).
  common::Status load();
  // Rewrites the table record from the descriptor.
  common::Status updated();
  // Rebuilds cols from cols0, renumbering index.
  table& updateCols();
  // Deletes every row and empties every index.
  common::Status truncate();
  // Checks that the row chain ends: each record begins with an integer next handle and none comes
  // twice. Walks that change the file check first, so that no record is acted on twice.
  common::Status checkRows() const;
  // Stores a new row (one value per column slot) with its index entries; the new row id.
  common::Result<int64_t> addRecord(expr::execCtx* ctx, Values r);
  // The row record at h read with cols, padded with NULLs to 2 + cols0.size() values.
  common::Result<Values> row0(expr::execCtx* ctx, int64_t h) const;
  // The row id and the values of cols, in order, of the row record at h.
  common::Result<std::pair<int64_t, Values>> row(expr::execCtx* ctx, int64_t h) const;
  std::vector<std::string> fieldNames() const;
  // The slots of cols0 holding blob-like types, dropped ones included.
  std::vector<col> blobCols() const;
  bool hasIndices() const;
  // A copy that a transaction level keeps for its rollback: own column copies and slot records,
  // shared index trees and expression indices, no chain neighbours.
  std::shared_ptr<table> clone() const;

  // Simple and expression indices. colIndex -1 means id().
  common::Result<std::pair<int64_t, std::shared_ptr<btreeIndex>>> addIndex0(
      bool unique, const std::string& indexName, int colIndex);
  common::Result<int64_t> addIndex(bool unique, const std::string& indexName, int colIndex);
  common::Result<int64_t> addIndex2(expr::execCtx* ctx, bool unique, const std::string& indexName,
                                    const std::vector<expr::ExprRef>& exprList);
  // Drops the simple index of slot xIndex (0: id(), column slot + 1 otherwise).
  common::Status dropIndex(int xIndex);
  // The simple index on the named column ("id()": slot 0 and idCol()), or none.
  std::optional<std::pair<col, std::shared_ptr<indexedCol>>> findIndexByColName(
      std::string_view name) const;
  foundIndex findIndexByName(std::string_view name) const;
  // Whether x is the tree of one of this table's indices, simple or expression.
  bool holdsIndex(const btreeIndex& x) const;

  // Fills the defaults into the NULL slots of row (one value per column slot, changed in place),
  // then checks the constraints; m is the caller's map the expressions read, left holding the
  // row's bindings.
  common::Status checkConstraintsAndDefaults(expr::execCtx* ctx, Values& row,
                                             expr::EvalMap& m) const;

 private:
  // The index slots of a long table record.
  common::Status loadIndices(const Values& rec);
};

// Writes the rows-head and short table record of a new table; cols becomes cols0.
common::Result<std::shared_ptr<table>> newTable(storage* store, const std::string& name,
                                                int64_t next, std::vector<col> cols, table* tprev,
                                                table* tnext);

class root {
 public:
  using tableMap = std::unordered_map<std::string, std::shared_ptr<table>>;

  int64_t head = 0;          // the first table record
  int64_t lastInsertID = 0;  // the id of the last row inserted
  storage* store = nullptr;
  tableMap tables;
  table* thead = nullptr;

  // Transaction levels, nested. Each level opened is closed by exactly one CommitLevel (its
  // changes become those of the level below, or final at the outermost) or RollbackLevel (the
  // root and its table descriptors as they were when the level opened).
  void BeginLevel();
  void CommitLevel();
  void RollbackLevel();
  size_t Levels() const { return levels_.size(); }
  // Inside a level, keeps a copy of the table's descriptor the first time the level changes it,
  // for RollbackLevel. Every change of a descriptor of this root's map comes after this call (the
  // index-name map below relies on it, inside a level or not). A table no longer in the map is not
  // kept.
  void Touch(table* t);
  // The named table, touched for a change; null when there is none.
  table* ForChange(const std::string& name);

  // Rewrites the root record as [head].
  common::Status updated();
  // A new table at the front of the chain; cols' index must be 0, 1, ...
  common::Result<std::shared_ptr<table>> createTable(const std::string& name,
                                                     std::vector<col> cols);
  // Deletes a table with its rows and indices; it stays registered when anything fails.
  common::Status dropTable(table* t);
  // The table holding an index of that name (the first in no fixed order, should a damaged file
  // hold the name twice). Costs a few hash look-ups, not a walk over every table.
  std::optional<std::pair<table*, foundIndex>> findIndexByName(std::string_view name) const;

 private:
  struct level {
    int64_t head = 0;
    int64_t lastInsertID = 0;
    table* thead = nullptr;
    // Per name the level created or dropped: the map's entry before the level's first change of
    // it (null: none).
    std::unordered_map<std::string, std::shared_ptr<table>> names;
    // Per changed table: the descriptor itself (kept alive for the restore) and its copy.
    std::unordered_map<const table*, std::pair<std::shared_ptr<table>, std::shared_ptr<table>>>
        saved;
  };
  // Keeps the map's entry for name as it was before the level's first CREATE or DROP of it.
  void saveName(const std::string& name);
  // Marks a table whose indices may have changed since the index-name map last read them.
  void suspect(const std::string& tableName);
  // Reads the indices of every suspect table into the index-name map. Caller holds namesMu_.
  void foldSuspects() const;
  // Rebuilds the index-name map from every table. Caller holds namesMu_.
  void rebuildNames() const;

  std::vector<level> levels_;

  // Index name -> name of the table holding it. When namesBuilt_, it names every index of every
  // table not in suspects_ (it may also hold stale names, which a look-up checks against the
  // table), so a name found neither there nor in a suspect table is in no table. Touch, CREATE and
  // a rollback add suspects; a look-up folds them in. Guarded by namesMu_, since look-ups also come
  // from readers running side by side.
  mutable std::mutex namesMu_;
  mutable bool namesBuilt_ = false;
  // Looked up by string_view: an index name is often longer than a string keeps in place.
  struct nameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::unordered_map<std::string, std::string, nameHash, std::equal_to<>> indexNames_;
  mutable std::unordered_set<std::string> suspects_;
};

// Loads the catalogue of store, initialising the root record of a new database.
common::Result<std::shared_ptr<root>> newRoot(storage* store);

// Column helpers.
std::string cols2meta(const std::vector<col>& cols);
const col* findCol(const std::vector<col>& cols, std::string_view name);
// A copy with copies of its constraint and default; an expression that cannot be copied (it uses
// a statement parameter) is left out: no default, or a constraint reading as NOT NULL.
col cloneCol(const col& c);
// True for NULL and deferred cells; otherwise whether v is of the column's type.
bool typeCheck(const col& c, const Value& v);
bool isBlobLikeType(int typ);

}  // namespace zb::storage
