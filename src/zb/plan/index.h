#pragma once
// Index range scans: the rows whose indexed column lies in a range, read through the column's
// simple index from the first key that can match up to the first key past the range. A table scan
// makes one for a comparison, a bare bool column or an IS [NOT] NULL test on an indexed column;
// each further conjunct of the WHERE clause on the same column narrows the range in place or
// proves it empty. The range yields exactly the rows satisfying every condition it took, because
// the caller drops those conditions.

#include <memory>
#include <optional>
#include <string>

#include "zb/plan/plan.h"
#include "zb/storage/catalog.h"

namespace zb::plan {

// The scan kinds; the rows whose column value c satisfies the comment.
enum indexKind : int {
  indexEq = 1,           // c == lval
  indexFalse = 2,        // c is false
  indexGe = 3,           // c >= lval
  indexGt = 4,           // c > lval
  indexIsNotNull = 5,    // c is not NULL
  indexIsNull = 6,       // c is NULL
  indexIntervalCC = 7,   // lval <= c <= hval
  indexIntervalCO = 8,   // lval <= c < hval
  indexIntervalOC = 9,   // lval < c <= hval
  indexIntervalOO = 10,  // lval < c < hval
  indexLe = 11,          // c <= hval
  indexLt = 12,          // c < hval
  indexNe = 13,          // c != lval (== hval), NULL excluded
  indexTrue = 14,        // c is true
};

class indexPlan final : public plan {
 public:
  indexPlan(std::shared_ptr<storage::table> src, std::string cname, std::string xname,
            std::shared_ptr<storage::btreeIndex> x, int kind, Value lval, Value hval)
      : src(std::move(src)),
        cname(std::move(cname)),
        xname(std::move(xname)),
        x(std::move(x)),
        kind(kind),
        lval(std::move(lval)),
        hval(std::move(hval)) {}
  std::vector<std::string> fieldNames() const override { return src->fieldNames(); }
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  // Each row is read afresh, so it is handed over as read.
  common::Status DoTaking(execCtx* ec, const TakeFunc& f) const override;
  void explain(indentWriter& w) const override;
  common::Result<filterResult> filter(const expr::ExprRef& e) override;
  bool hasID() const override { return true; }

  const std::shared_ptr<storage::table> src;
  const std::string cname;
  const std::string xname;
  const std::shared_ptr<storage::btreeIndex> x;
  // Narrowed in place while the WHERE clause is planned; fixed afterwards.
  int kind;
  Value lval;  // NULL: none
  Value hval;  // NULL: none

 private:
  common::Result<filterResult> narrow(int op, const Value& v);
};

// Whether v is a float with a NaN, or a complex number with a NaN part. The index order puts
// NaNs after every number, but no comparison but != holds for one, so a range scan leaves them
// out and a bound that is one makes the range empty.
bool hasNaN(const Value& v);

// What a comparison of a column with a NaN constant plans to over a source with these field
// names: c != NaN holds for every value, which a filter tests (no plan); any other comparison
// holds for none (an empty plan).
filterResult planNaNComparison(int op, std::vector<std::string> fieldNames);

}  // namespace zb::plan
