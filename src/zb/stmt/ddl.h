#pragma once
// Running the data definition statements against the catalogue of the current transaction level:
// CREATE/DROP TABLE, CREATE/DROP INDEX, ALTER TABLE ADD/DROP COLUMN and TRUNCATE TABLE, with the
// checks in the order their error texts are given.
//
// Beyond the catalogue they keep two pairs of system tables in step, which only the database object
// can run statements on: __Column2 (the constraints and defaults) and the index register
// (__Index2, __Index2_Expr). It hands these operations in as a ddlHost; an absent function is
// skipped. Whether a system table exists is read from the catalogue itself.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "zb/expr/expr.h"
#include "zb/stmt/stmt.h"
#include "zb/storage/catalog.h"

namespace zb::stmt {

struct ddlHost {
  // The register state: 0 absent, 1 being created (the register's own statements), 2 present.
  std::function<int()> hasIndex2;
  // The fixed statements of __Column2.
  std::function<common::Status()> createColumn2;
  std::function<common::Status(const std::string& table, const std::string& column, bool notNull,
                               const std::string& constraintExpr, const std::string& defaultExpr)>
      insertColumn2;
  std::function<common::Status(const std::string& table, const std::string& column)> deleteColumn2;
  // The register: created with every simple index entered, one index added, rows removed.
  std::function<common::Status()> createIndex2;
  std::function<common::Status(const std::string& table, const std::string& index,
                               const std::vector<std::string>& exprs, bool unique, bool simple,
                               int64_t root)>
      insertIndex2;
  std::function<common::Status(const std::string& index)> deleteIndex2ByIndexName;
  std::function<common::Status(const std::string& table)> deleteIndex2ByTableName;
  // Reloads a table's constraint and default lists from __Column2.
  std::function<common::Status(storage::table& t)> constraintsAndDefaults;
};

common::Status execCreateTable(expr::execCtx* ctx, storage::root& r, const createTableStmt& s,
                               const ddlHost& host);
common::Status execCreateIndex(expr::execCtx* ctx, storage::root& r, const createIndexStmt& s,
                               const ddlHost& host);
common::Status execDropTable(expr::execCtx* ctx, storage::root& r, const dropTableStmt& s,
                             const ddlHost& host);
common::Status execDropIndex(expr::execCtx* ctx, storage::root& r, const dropIndexStmt& s,
                             const ddlHost& host);
common::Status execAlterTableAdd(expr::execCtx* ctx, storage::root& r, const alterTableAddStmt& s,
                                 const ddlHost& host);
common::Status execAlterTableDropColumn(expr::execCtx* ctx, storage::root& r,
                                        const alterTableDropColumnStmt& s, const ddlHost& host);
common::Status execTruncateTable(expr::execCtx* ctx, storage::root& r, const truncateTableStmt& s);

}  // namespace zb::stmt
