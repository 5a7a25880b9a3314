/*
 * Runs a data statement by asking a registered function for the environment of the execution
 * context, then handing the statement to the executor for its kind. SetDataEnv keeps that function
 * in one mutex-guarded static, so it has to be called before execData, which otherwise fails with
 * the statement text. Optional parts of the environment get local defaults before the dispatch, so
 * the executors can take plain references.
 */
#include "zb/stmt/exec.h"

#include <mutex>

#include "common/format.h"
#include "zb/stmt/dml.h"

namespace zb::stmt {

namespace {

std::mutex envMu;
DataEnvFunc& env() {
  static DataEnvFunc f;
  return f;
}

}  // namespace

void SetDataEnv(DataEnvFunc f) {
  std::lock_guard lock(envMu);
  env() = std::move(f);
}

// The cases have to match those of execData: a kind accepted here but absent there ends in its
// "not a data statement" error.
bool isDataStmt(Kind k) {
  switch (k) {
    case Kind::alterTableAdd:
    case Kind::alterTableDropColumn:
    case Kind::createIndex:
    case Kind::createTable:
    case Kind::deleteFrom:
    case Kind::dropIndex:
    case Kind::dropTable:
    case Kind::insertInto:
    case Kind::truncateTable:
    case Kind::update:
      return true;
    default:
      return false;
  }
}

common::Status execData(const stmt& s, expr::execCtx* ec) {
  DataEnvFunc f;
  {
    // Copied under the lock but called after its release, so the function may itself call
    // SetDataEnv without deadlocking on envMu.
    std::lock_guard lock(envMu);
    f = env();
  }
  if (!f) return common::Fail(common::Sprintf("no database to run %s", s.String()));
  dataEnv e = TRY(f(ec));
  if (!e.root) return common::Fail(common::Sprintf("no database to run %s", s.String()));
  int64_t ignored = 0;
  int64_t& affected = e.rowsAffected ? *e.rowsAffected : ignored;
  static const ddlHost none;
  const ddlHost& host = e.host ? *e.host : none;
  storage::root& r = *e.root;
  // The casts are unchecked, so kind() has to agree with the object's concrete type.
  switch (s.kind()) {
    case Kind::alterTableAdd:
      return execAlterTableAdd(ec, r, static_cast<const alterTableAddStmt&>(s), host);
    case Kind::alterTableDropColumn:
      return execAlterTableDropColumn(ec, r, static_cast<const alterTableDropColumnStmt&>(s), host);
    case Kind::createIndex:
      return execCreateIndex(ec, r, static_cast<const createIndexStmt&>(s), host);
    case Kind::createTable:
      return execCreateTable(ec, r, static_cast<const createTableStmt&>(s), host);
    case Kind::deleteFrom:
      return execDelete(ec, r, static_cast<const deleteStmt&>(s), affected);
    case Kind::dropIndex:
      return execDropIndex(ec, r, static_cast<const dropIndexStmt&>(s), host);
    case Kind::dropTable:
      return execDropTable(ec, r, static_cast<const dropTableStmt&>(s), host);
    case Kind::insertInto:
      return execInsert(ec, r, static_cast<const insertIntoStmt&>(s), affected);
    case Kind::truncateTable:
      return execTruncateTable(ec, r, static_cast<const truncateTableStmt&>(s));
    case Kind::update:
      return execUpdate(ec, r, static_cast<const updateStmt&>(s), affected);
    default:
      return common::Fail(common::Sprintf("%s: not a data statement", s.String()));
  }
}

}  // namespace zb::stmt
