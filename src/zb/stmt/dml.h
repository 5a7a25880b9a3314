#pragma once
// Running INSERT, UPDATE and DELETE against the catalogue of the current transaction level.
//
// Each adds the rows it changes to rowsAffected (the transaction context's count); INSERT also
// sets the root's lastInsertID. Every index of the table is kept in step: a row's entries are
// removed with the values read before the change and added again after it is stored. UPDATE and
// DELETE walk every row of the table, newest first, testing the condition on each.
//
// A failure ends the statement; rows already written stay in the current transaction, which the
// database object rolls back when the call opened it. A row that fails part-way leaves none of
// its writes: an inserted row takes its record and entries back out (addRecord), and UPDATE and
// DELETE make a row's writes to a table with indices in a nested level of the back end. INSERT ... SELECT moves the table's head only at
// the end, so the rows it inserts are not seen by a SELECT over the same table; it runs in one
// nested level, and a failure undoes the rows it had stored with their index entries.

#include <cstdint>

#include "common/error.h"
#include "zb/expr/expr.h"
#include "zb/stmt/stmt.h"
#include "zb/storage/catalog.h"

namespace zb::stmt {

common::Status execInsert(expr::execCtx* ctx, storage::root& r, const insertIntoStmt& s,
                          int64_t& rowsAffected);
common::Status execUpdate(expr::execCtx* ctx, storage::root& r, const updateStmt& s,
                          int64_t& rowsAffected);
common::Status execDelete(expr::execCtx* ctx, storage::root& r, const deleteStmt& s,
                          int64_t& rowsAffected);

}  // namespace zb::stmt
