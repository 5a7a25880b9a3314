#pragma once
// SELECT planning: the clauses of a SELECT turned into a tree of plan nodes, each clause's node
// wrapping the plan built so far, in the order FROM, WHERE, GROUP BY, fields, DISTINCT, ORDER BY,
// OFFSET, LIMIT. A plan is built anew for every execution, from the statement and that
// execution's arguments (WHERE conditions are cloned with them).

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "zb/plan/plan.h"
#include "zb/storage/catalog.h"

namespace zb::plan {

// What planning and the sorting nodes need of a statement's execution context beyond its
// arguments: the catalogue the statement sees (and, through it, the back end whose temporary
// tables the nodes use), and the run's cache of EXISTS results, keyed by the sub-select, guarded
// by mu. The database object registers how its contexts give it (SetPlanEnv), once, before any
// statement is planned; until then planning fails with "the statement has no database".
struct planEnv {
  storage::root* root = nullptr;
  std::shared_mutex* mu = nullptr;
  std::unordered_map<const void*, bool>* exists = nullptr;
};
using PlanEnvFunc = std::function<common::Result<planEnv>(execCtx* ec)>;
void SetPlanEnv(PlanEnvFunc f);
common::Result<planEnv> envOf(execCtx* ec);
// Whether t is still the table of its name in env's catalogue. A record set is read after its
// statement ran, maybe after later statements dropped the table (or rolled back the level that
// made it); its records and index trees are then freed, and in the file their blocks may already
// hold other rows, which must not pass for this table's.
bool isCurrent(const planEnv& env, const std::shared_ptr<storage::table>& t);

// The plan of a SELECT, also used for sub-selects (FROM, IN, EXISTS, INSERT ... SELECT).
common::Result<PlanRef> planSelect(const stmt::selectStmt& s, execCtx* ec);
// The plan of a FROM part; none for a SELECT without FROM.
common::Result<PlanRef> planFrom(const stmt::joinRset& from, execCtx* ec);
// The plan of a WHERE clause over src.
common::Result<PlanRef> planWhere(const stmt::whereRset& w, PlanRef src, execCtx* ec);

// Registers planSelect as the statements' SELECT planner and explainer (stmt::SetSelectPlanner,
// stmt::SetSelectExplainer).
void RegisterSelectPlanner();

// The engine's test switch: an index name in FROM scans the index's values.
void TEST_setIsTesting(bool on);

}  // namespace zb::plan
