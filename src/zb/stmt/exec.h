#pragma once
// One entry point for the statements that change the catalogue or the rows: the database object
// registers once how an execution context gives the catalogue of the current transaction level,
// the transaction context's affected-row count and the system-table operations (SetDataEnv), and
// runs each such statement with execData.

#include <cstdint>
#include <functional>

#include "common/error.h"
#include "zb/expr/expr.h"
#include "zb/stmt/ddl.h"
#include "zb/stmt/stmt.h"
#include "zb/storage/catalog.h"

namespace zb::stmt {

struct dataEnv {
  storage::root* root = nullptr;
  int64_t* rowsAffected = nullptr;  // may be null: nothing is counted
  const ddlHost* host = nullptr;    // may be null: no system-table operations
};
using DataEnvFunc = std::function<common::Result<dataEnv>(expr::execCtx* ec)>;
void SetDataEnv(DataEnvFunc f);

// True for the kinds execData runs: the seven data definition statements, INSERT, UPDATE, DELETE.
bool isDataStmt(Kind k);
// Runs one of them in ec's environment; "no database to run %s" (the statement text) when no
// environment is registered.
common::Status execData(const stmt& s, expr::execCtx* ec);

}  // namespace zb::stmt
