/*
 * Each node here runs by handing its source a callback that does the work on one row and then
 * calls the consumer's own callback, so nothing is buffered. The callback's bool travels back up
 * the chain: true asks for the next row, false ends the walk, and errors leave through TRY.
 * Expressions see a row through a map from field name to value, which setRow fills before each
 * evaluation. The running count of a LIMIT or OFFSET lives in a local of Do, so the const plan
 * node keeps no state between runs.
 */
#include "zb/plan/fields.h"

#include <optional>

#include "common/format.h"
#include "zb/plan/scan.h"

namespace zb::plan {

namespace vl = ::zb::value;
using common::Result;
using common::Status;
using storage::Values;

namespace {

void setRow(expr::EvalMap& m, const std::vector<std::string>& names, const RowID& id,
            const Values& vals) {
  for (size_t i = 0; i < names.size() && i < vals.size(); i++) {
    if (!names[i].empty()) m.Set(names[i], vals[i]);
  }
  setID(m, id);
}

// The count of a LIMIT or OFFSET, evaluated on the first row whose evaluation is not NULL.
class counter {
 public:
  counter(const expr::expression& e, const std::vector<std::string>& names)
      : e_(e), names_(names) {}
  // The count, or none while the expression stays NULL.
  Result<std::optional<uint64_t>> get(execCtx* ec, const RowID& id, const Values& vals) {
    if (n_) return n_;
    setRow(m_, names_, id, vals);
    Value v = TRY(expr::eval(e_, ec, &m_));
    // NULL is not stored, so the next row evaluates the expression again.
    if (v.IsNull()) return std::optional<uint64_t>();
    n_ = TRY(expr::limOffExpr(v));
    return n_;
  }
  void set(uint64_t n) { n_ = n; }

 private:
  // Both references point into the plan node, which must outlive the counter.
  const expr::expression& e_;
  const std::vector<std::string>& names_;
  expr::EvalMap m_;
  std::optional<uint64_t> n_;
};

}  // namespace

Status selectFieldsDefaultPlan::Do(execCtx* ec, const RowFunc& f) const {
  // The expressions refer to the source's columns, so the map uses its names, not the output names
  // in fields.
  const std::vector<std::string> names = src->fieldNames();
  expr::EvalMap m;
  return src->Do(ec, [&](const RowID& id, const Values& vals) -> Result<bool> {
    setRow(m, names, id, vals);
    Values out;
    out.reserve(flds.size());
    for (const auto& fl : flds) out.push_back(TRY(fl.expr->eval(ec, &m)));
    return f(id, out);
  });
}

void selectFieldsDefaultPlan::explain(indentWriter& w) const {
  src->explain(w);
  std::string line = "┌Evaluate";
  for (const auto& fl : flds) line += common::Sprintf(" %s as %q,", fl.expr->String(), fl.name);
  w.format("%s\n└Output field names %v\n", line, vl::qnames(fields));
}

Status limitDefaultPlan::Do(execCtx* ec, const RowFunc& f) const {
  counter c(*expr, fields);
  return src->Do(ec, [&](const RowID& id, const Values& vals) -> Result<bool> {
    auto n = TRY(c.get(ec, id, vals));
    // While the count is NULL, rows are dropped rather than passed on.
    if (!n) return true;
    // With LIMIT 2 the count goes 2, 1, 0: two rows pass and the third ends the walk.
    if (*n == 0) return false;
    c.set(*n - 1);
    return f(id, vals);
  });
}

void limitDefaultPlan::explain(indentWriter& w) const {
  src->explain(w);
  w.format("┌Pass first %v records\n└Output field names %v\n", expr->String(), fields);
}

Status offsetDefaultPlan::Do(execCtx* ec, const RowFunc& f) const {
  counter c(*expr, fields);
  return src->Do(ec, [&](const RowID& id, const Values& vals) -> Result<bool> {
    auto n = TRY(c.get(ec, id, vals));
    if (!n) return true;
    // The test also keeps the unsigned count from wrapping below zero; with OFFSET 2, rows one and
    // two are used up and row three passes.
    if (*n > 0) {
      c.set(*n - 1);
      return true;
    }
    return f(id, vals);
  });
}

void offsetDefaultPlan::explain(indentWriter& w) const {
  src->explain(w);
  w.format("┌Skip first %v records\n└Output field names %v\n", expr->String(), vl::qnames(fields));
}

Status selectDummyPlan::Do(execCtx* ec, const RowFunc& f) const {
  expr::EvalMap m;
  Values out;
  out.reserve(flds.size());
  for (const auto& fl : flds) out.push_back(TRY(fl.expr->eval(ec, &m)));
  // Only an error matters here: with a single row, the consumer's wish to continue or stop changes
  // nothing.
  TRY(f(RowID{}, out));
  return common::Ok();
}

void selectDummyPlan::explain(indentWriter& w) const {
  w.format("┌Selects values from dummy table\n└Output field names %v\n", vl::qnames(fieldNames()));
}

}  // namespace zb::plan
