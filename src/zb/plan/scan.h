#pragma once
// The leaves that read a table, and the row filter: the full scan (newest row first), the id-only
// scan for field lists that need no column values, the scan of an index's own values, and the
// filter that evaluates a WHERE condition row by row over any source.
//
// A full scan offered a condition on an indexed column answers an index scan (index.h) in its
// place; on a column without an index it answers none with a hint naming the table and column,
// which a filter's EXPLAIN turns into a suggested CREATE INDEX.

#include <memory>
#include <string>
#include <vector>

#include "zb/plan/plan.h"
#include "zb/storage/catalog.h"

namespace zb::plan {

// Rows of a table from its newest to its oldest, with the values of its current columns.
class tableDefaultPlan final : public plan {
 public:
  tableDefaultPlan(std::shared_ptr<storage::table> t, std::vector<std::string> fields)
      : t(std::move(t)), fields(std::move(fields)) {}
  std::vector<std::string> fieldNames() const override { return fields; }
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
  common::Result<filterResult> filter(const expr::ExprRef& e) override;
  bool hasID() const override { return true; }

  const std::shared_ptr<storage::table> t;
  const std::vector<std::string> fields;

 private:
  common::Result<filterResult> filterBinOp(const expr::binaryOperation& x);
  common::Result<filterResult> filterIdent(const expr::ident& x, bool trueValue);
  common::Result<filterResult> filterIsNull(const expr::isNull& x);
};

// The row ids of a table in scan order, with no values.
class tableNilPlan final : public plan {
 public:
  explicit tableNilPlan(std::shared_ptr<storage::table> t) : t(std::move(t)) {}
  std::vector<std::string> fieldNames() const override { return {}; }
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
  common::Result<filterResult> filter(const expr::ExprRef&) override { return filterResult{}; }
  bool hasID() const override { return true; }

  const std::shared_ptr<storage::table> t;
};

// The key values of an index in index order, numbered from 1.
class selectIndexDefaultPlan final : public plan {
 public:
  selectIndexDefaultPlan(std::string nm, storage::foundIndex x)
      : nm(std::move(nm)), x(std::move(x)) {}
  std::vector<std::string> fieldNames() const override { return {nm}; }
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
  common::Result<filterResult> filter(const expr::ExprRef&) override { return filterResult{}; }
  bool hasID() const override { return false; }

  const std::string nm;
  const storage::foundIndex x;
};

// The rows of its source for which the condition is true; NULL drops a row.
class filterDefaultPlan final : public plan {
 public:
  filterDefaultPlan(PlanRef src, expr::ExprRef e, std::vector<std::string> is)
      : src(std::move(src)), expr(std::move(e)), is(std::move(is)) {}
  std::vector<std::string> fieldNames() const override { return src->fieldNames(); }
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
  // Offered to the source; a narrower source replaces it, and the filter's own condition stays.
  common::Result<filterResult> filter(const expr::ExprRef& e) override;
  bool hasID() const override { return src->hasID(); }

  PlanRef src;
  const expr::ExprRef expr;
  const std::vector<std::string> is;
};

// The index name EXPLAIN suggests for a hint: "t(c)" gives "t_c", "t(id())" gives "t_id".
std::string hintIndexName(std::string_view hint);

// A constant checked against a column of the catalogue and converted to its type.
common::Result<Value> typeCheck1(const Value& v, const storage::col& c);

// Sets "$id" (or the join ids) of an evaluation map from a row's id.
void setID(expr::EvalMap& m, const RowID& id);

}  // namespace zb::plan
