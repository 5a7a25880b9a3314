#pragma once
// The query plan: a tree of nodes through which rows flow upward by callback. A node's `Do` runs
// its source's `Do` with a callback of its own that transforms, filters, stores or forwards each
// row to the callback its caller passed in; nothing is materialised unless a node must see every
// row first (grouping, distinct, ordering, the right side of a full outer join).
//
// The row callback (`RowFunc`) gets an id and the row's values, one per name of `fieldNames`
// (a NULL is a NULL value), and answers whether to go on. Answering false stops the whole run of
// the node without an error; an error stops it and is passed up. The id is a table row id (table
// and index scans), a running count from 1 (system tables, the index-values scan), the joined
// sources' ids (joins) or none (rows that are not table rows); nodes that pass rows through hand
// on the id they received. The values and the id map are lent for the duration of the call: a
// node may write its next row into the same storage, so a consumer that keeps a row copies it.
//
// A tree is built for one execution of a statement and run by one task at a time, which holds the
// database's read lock or its write transaction. `Do` may run any number of times; every run
// starts afresh. Only building changes a tree (`filter` may narrow a node in place).

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "zb/expr/expr.h"
#include "zb/stmt/stmt.h"
#include "zb/value/value.h"

namespace zb::plan {

using expr::execCtx;
using expr::JoinIDs;
using expr::RowID;
using stmt::indentWriter;
using value::Value;
using RowFunc = expr::plan::RowFunc;
using TakeFunc = expr::plan::TakeFunc;

class plan;
using PlanRef = std::shared_ptr<plan>;

// What a node answers when offered a WHERE condition: a plan that yields exactly this node's rows
// for which the condition holds (the caller uses it instead and drops the condition), or none
// (the caller keeps the condition in a row filter); and hints "%s(%s)" (table and column) naming
// columns on which an index would have let the node take the condition.
struct filterResult {
  PlanRef p;
  std::vector<std::string> hints;
};

class plan : public expr::plan, public std::enable_shared_from_this<plan> {
 public:
  // fieldNames() and Do(ctx, f) come from expr::plan, the part an IN sub-select uses.

  // Writes the node's EXPLAIN block after its source's: "┌<what it does>", optional "│…" lines,
  // "└Output field names %v".
  virtual void explain(indentWriter& w) const = 0;
  // Offers one conjunct of a WHERE clause. Nodes that cannot take conditions answer none, no
  // hints, no error.
  virtual common::Result<filterResult> filter(const expr::ExprRef& e) = 0;
  // Whether the ids this node hands on are table row ids.
  virtual bool hasID() const = 0;
};

// An EXPLAIN statement read as a record set: one row per line of the explanation of `s`, in a
// single column with an empty name, id none.
class explainDefaultPlan final : public plan {
 public:
  explicit explainDefaultPlan(stmt::StmtRef s) : s(std::move(s)) {}
  std::vector<std::string> fieldNames() const override { return {""}; }
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter&) const override {}
  common::Result<filterResult> filter(const expr::ExprRef&) override { return filterResult{}; }
  bool hasID() const override { return false; }

  const stmt::StmtRef s;
};

// No rows, with the field names of the plan it stands for. Any further condition leaves it empty,
// so `filter` answers the node itself.
class nullPlan final : public plan {
 public:
  explicit nullPlan(std::vector<std::string> fields) : fields(std::move(fields)) {}
  std::vector<std::string> fieldNames() const override { return fields; }
  common::Status Do(execCtx*, const RowFunc&) const override { return common::Ok(); }
  void explain(indentWriter& w) const override;
  common::Result<filterResult> filter(const expr::ExprRef&) override {
    return filterResult{shared_from_this(), {}};
  }
  bool hasID() const override { return false; }

  const std::vector<std::string> fields;
};

}  // namespace zb::plan
