#pragma once
// Joins of several FROM sources, run as nested loops that re-run the inner sources for every row
// of the outer ones: the Cartesian product, and the left, right and full outer joins of the
// product of all sources but the last with the last source under an ON condition. Each row's id
// is the map of the sources' row ids by source name (none for a source padded with NULLs).

#include <memory>
#include <string>
#include <vector>

#include "zb/plan/plan.h"

namespace zb::plan {

class joinPlan : public plan {
 public:
  joinPlan(std::vector<PlanRef> rsets, std::vector<std::string> names,
           std::vector<std::string> fields)
      : rsets(std::move(rsets)), names(std::move(names)), fields(std::move(fields)) {}
  std::vector<std::string> fieldNames() const override { return fields; }
  // Offered to the sources in order, each seeing it with its own qualifier removed; the first
  // that answers a narrower plan takes its place.
  common::Result<filterResult> filter(const expr::ExprRef& e) override;
  bool hasID() const override { return false; }

  std::vector<PlanRef> rsets;
  const std::vector<std::string> names;
  const std::vector<std::string> fields;

 protected:
  // The index of the source whose field is at this position of `fields`.
  size_t sourceOf(size_t field) const;
  // The sources' blocks one level deeper, a source that is not a table or index scan framed as a
  // virtual table.
  void explainSources(indentWriter& w) const;
};

class crossJoinDefaultPlan final : public joinPlan {
 public:
  using joinPlan::joinPlan;
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
};

// The outer joins; `right` is the number of fields of the last source.
class outerJoinPlan : public joinPlan {
 public:
  outerJoinPlan(expr::ExprRef on, std::vector<PlanRef> rsets, std::vector<std::string> names,
                size_t right, std::vector<std::string> fields)
      : joinPlan(std::move(rsets), std::move(names), std::move(fields)),
        on(std::move(on)),
        right(right) {}
  // A condition above an outer join must also see the rows it pads with NULLs, which a source
  // narrowed by it would pad instead of leaving out: the join keeps every condition to test.
  common::Result<filterResult> filter(const expr::ExprRef&) override { return filterResult{}; }

  const expr::ExprRef on;
  const size_t right;
};

class leftJoinDefaultPlan final : public outerJoinPlan {
 public:
  using outerJoinPlan::outerJoinPlan;
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
};

class rightJoinDefaultPlan final : public outerJoinPlan {
 public:
  using outerJoinPlan::outerJoinPlan;
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
};

class fullJoinDefaultPlan final : public outerJoinPlan {
 public:
  using outerJoinPlan::outerJoinPlan;
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
};

}  // namespace zb::plan
