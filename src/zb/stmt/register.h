#pragma once
// The parts of the expression-index register, of the constraint table and of the expression cache
// that need no database object: what loading a database does with the rows the database object
// reads from __Index2/__Index2_Expr and __Column2, the list of simple indices that creating the
// register enters, and the bounded cache of compiled expression texts.
//
// Thread safety: exprCache may be used by several tasks at once (its lock is never held while
// compiling); the rest works on a catalogue owned by the caller.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "zb/expr/expr.h"
#include "zb/storage/catalog.h"

namespace zb::stmt {

// Compiled expression texts by text, at most `capacity` of them; a full cache forgets entries in
// no particular order. A compile error is returned and nothing is cached.
class exprCache {
 public:
  using Compiler = std::function<common::Result<expr::ExprRef>(std::string_view)>;
  explicit exprCache(Compiler compile, size_t capacity = 1000)
      : compile_(std::move(compile)), capacity_(capacity) {}

  common::Result<expr::ExprRef> str2expr(const std::string& text);
  size_t size() const;

 private:
  Compiler compile_;
  const size_t capacity_;
  mutable std::mutex mu_;  // guards cache_
  std::unordered_map<std::string, expr::ExprRef> cache_;
};

// The names of the engine's own tables, which carry no constraints or defaults.
bool isSystemName(std::string_view name);

// One simple index as creating the register enters it.
struct simpleIndexEntry {
  std::string tableName;
  std::string indexName;
  std::string colName;  // "id()" for the row id
  bool unique = false;
  int64_t root = 0;
};
// Every simple index of every table, tables in chain order, slots in order.
std::vector<simpleIndexEntry> simpleIndices(const storage::root& r);

// Loading at open: rows are (id(), TableName, IndexName, IsUnique, Root) of the __Index2 rows of
// expression indices; exprRows gives the Expr values of one index's __Index2_Expr rows in order.
// Each index is opened through the table's storage and entered in its table's map.
common::Status loadIndex2(
    storage::root& r, const std::vector<storage::Values>& rows,
    const std::function<common::Result<storage::Values>(int64_t id)>& exprRows, exprCache& cache);

// Sets a table's constraint and default lists from its __Column2 rows (Name, NotNull,
// ConstraintExpr, DefaultExpr); a list no row fills is emptied.
common::Status applyColumn2(storage::table& t, const std::vector<storage::Values>& rows,
                            exprCache& cache);

}  // namespace zb::stmt
