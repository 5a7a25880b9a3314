#pragma once
// Nodes that pass rows through one at a time: the field list of a SELECT, OFFSET and LIMIT (each
// evaluating its count once, on the first row that reaches it), and the one-row source of a
// SELECT without FROM.

#include <memory>
#include <string>
#include <vector>

#include "zb/plan/plan.h"

namespace zb::plan {

// Evaluates a SELECT's field list for each row of its source.
class selectFieldsDefaultPlan final : public plan {
 public:
  selectFieldsDefaultPlan(std::vector<stmt::fld> flds, PlanRef src, std::vector<std::string> fields)
      : flds(std::move(flds)), src(std::move(src)), fields(std::move(fields)) {}
  std::vector<std::string> fieldNames() const override { return fields; }
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
  common::Result<filterResult> filter(const expr::ExprRef&) override { return filterResult{}; }
  bool hasID() const override { return src->hasID(); }

  const std::vector<stmt::fld> flds;
  const PlanRef src;
  const std::vector<std::string> fields;
};

// Stops after a number of rows.
class limitDefaultPlan final : public plan {
 public:
  limitDefaultPlan(expr::ExprRef e, PlanRef src, std::vector<std::string> fields)
      : expr(std::move(e)), src(std::move(src)), fields(std::move(fields)) {}
  std::vector<std::string> fieldNames() const override { return fields; }
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
  common::Result<filterResult> filter(const expr::ExprRef&) override { return filterResult{}; }
  bool hasID() const override { return src->hasID(); }

  const expr::ExprRef expr;
  const PlanRef src;
  const std::vector<std::string> fields;
};

// Skips the first rows.
class offsetDefaultPlan final : public plan {
 public:
  offsetDefaultPlan(expr::ExprRef e, PlanRef src, std::vector<std::string> fields)
      : expr(std::move(e)), src(std::move(src)), fields(std::move(fields)) {}
  std::vector<std::string> fieldNames() const override { return fields; }
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
  common::Result<filterResult> filter(const expr::ExprRef&) override { return filterResult{}; }
  bool hasID() const override { return src->hasID(); }

  const expr::ExprRef expr;
  const PlanRef src;
  const std::vector<std::string> fields;
};

// One row: the field expressions evaluated without any source row.
class selectDummyPlan final : public plan {
 public:
  explicit selectDummyPlan(std::vector<stmt::fld> flds) : flds(std::move(flds)) {}
  std::vector<std::string> fieldNames() const override {
    return std::vector<std::string>(flds.size());
  }
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
  common::Result<filterResult> filter(const expr::ExprRef&) override { return filterResult{}; }
  // Its one row has no id, so id() is NULL for it and the WHERE planning must not assume one.
  bool hasID() const override { return false; }

  const std::vector<stmt::fld> flds;
};

}  // namespace zb::plan
