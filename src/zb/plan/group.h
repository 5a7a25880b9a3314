#pragma once
// The nodes that see every row of their source before yielding the first: grouping (with the
// grouped field list that evaluates aggregates once per group), distinct rows and ordering. Each
// run keeps its rows in a temporary sorted table of the storage back end, dropped on every way out
// of the run.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zb/plan/plan.h"
#include "zb/storage/storage.h"

namespace zb::plan {

// Collects the rows of each group. Its rows are internal: a header [temporary table, column list]
// and then one row per group holding the handle of the group's newest record; only
// selectFieldsGroupPlan consumes them, through run().
class groupByDefaultPlan final : public plan {
 public:
  groupByDefaultPlan(std::vector<std::string> colNames, PlanRef src,
                     std::vector<std::string> fields)
      : colNames(std::move(colNames)), src(std::move(src)), fields(std::move(fields)) {}
  std::vector<std::string> fieldNames() const override { return fields; }
  // Runs the grouping with a callback that sees only the group handles (the header is skipped):
  // a plan consumer gets no table it could outlive.
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
  common::Result<filterResult> filter(const expr::ExprRef&) override { return filterResult{}; }
  bool hasID() const override { return false; }

  // The header: the run's temporary table and the column descriptors of its records.
  using HeaderFunc =
      std::function<common::Status(storage::temp& t, const std::vector<storage::col>&)>;
  // The group rows: the handle of the group's newest record.
  using GroupFunc = std::function<common::Result<bool>(int64_t h)>;
  common::Status run(execCtx* ec, const HeaderFunc& header, const GroupFunc& group) const;

  const std::vector<std::string> colNames;
  const PlanRef src;
  const std::vector<std::string> fields;
};

// Evaluates a field list with aggregates once per group.
class selectFieldsGroupPlan final : public plan {
 public:
  selectFieldsGroupPlan(std::vector<stmt::fld> flds, std::shared_ptr<groupByDefaultPlan> src,
                        std::vector<std::string> fields)
      : flds(std::move(flds)), src(std::move(src)), fields(std::move(fields)) {}
  std::vector<std::string> fieldNames() const override { return fields; }
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
  common::Result<filterResult> filter(const expr::ExprRef&) override { return filterResult{}; }
  bool hasID() const override { return false; }

  // Empty for *: filled from the grouping's columns on the first run and kept. Guarded by
  // fldsMu, since tasks reading one record set at once run the same node.
  mutable std::vector<stmt::fld> flds;
  mutable std::mutex fldsMu;
  const std::shared_ptr<groupByDefaultPlan> src;
  const std::vector<std::string> fields;
};

// Each distinct row once, in ascending row order.
class distinctDefaultPlan final : public plan {
 public:
  distinctDefaultPlan(PlanRef src, std::vector<std::string> fields)
      : src(std::move(src)), fields(std::move(fields)) {}
  std::vector<std::string> fieldNames() const override { return fields; }
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
  common::Result<filterResult> filter(const expr::ExprRef&) override { return filterResult{}; }
  bool hasID() const override { return false; }

  const PlanRef src;
  const std::vector<std::string> fields;
};

// The rows of its source ordered by the `by` expressions; equal rows keep their arrival order
// (reversed, with everything else, when descending).
class orderByDefaultPlan final : public plan {
 public:
  orderByDefaultPlan(bool asc, std::vector<expr::ExprRef> by, PlanRef src,
                     std::vector<std::string> fields)
      : asc(asc), by(std::move(by)), src(std::move(src)), fields(std::move(fields)) {}
  std::vector<std::string> fieldNames() const override { return fields; }
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  // The sorted rows are read out of the temporary table afresh, so they are handed over as read.
  common::Status DoTaking(execCtx* ec, const TakeFunc& f) const override;
  void explain(indentWriter& w) const override;
  common::Result<filterResult> filter(const expr::ExprRef&) override { return filterResult{}; }
  // The sorted rows are handed on without ids, so id() is NULL for each of them whatever the
  // source had.
  bool hasID() const override { return false; }

  const bool asc;
  const std::vector<expr::ExprRef> by;
  const PlanRef src;
  const std::vector<std::string> fields;
};

}  // namespace zb::plan
