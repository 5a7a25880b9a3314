#include "zb/plan/join.h"

#include <algorithm>
#include <map>

#include "common/format.h"
#include "zb/plan/index.h"
#include "zb/plan/scan.h"
#include "zb/plan/sys.h"

namespace zb::plan {

namespace vl = ::zb::value;
using common::Result;
using common::Status;
using storage::Values;

namespace {

std::optional<int64_t> idOf(const RowID& id) {
  if (auto* n = std::get_if<int64_t>(&id)) return *n;
  return std::nullopt;
}

bool isTableOrIndex(const PlanRef& p) {
  return dynamic_cast<const tableDefaultPlan*>(p.get()) ||
         dynamic_cast<const indexPlan*>(p.get()) || dynamic_cast<const sysPlan*>(p.get());
}

// Nested loops over srcs: each row of source x extends the combined row of the levels before it,
// and `leaf` gets every complete combination. A stop answer of leaf ends every level at once.
struct loops {
  execCtx* ec;
  std::vector<PlanRef> srcs;
  std::vector<std::string> names;
  expr::JoinIDs& ids;
  Values& row;
  bool stop = false;

  Status run(size_t x, const std::function<Result<bool>()>& leaf) {
    if (x == srcs.size()) {
      if (!TRY(leaf())) stop = true;
      return common::Ok();
    }
    const size_t base = row.size();
    Status s = srcs[x]->Do(ec, [&](const RowID& id, const Values& vals) -> Result<bool> {
      ids[names[x]] = idOf(id);
      row.resize(base);
      row.insert(row.end(), vals.begin(), vals.end());
      TRY(run(x + 1, leaf));
      return !stop;
    });
    row.resize(base);
    return s;
  }
};

// The ON condition over a combined row whose values stand under `fields`.
class onCheck {
 public:
  onCheck(const expr::expression& on, std::vector<std::string> fields)
      : on_(on), fields_(std::move(fields)) {}
  Result<bool> operator()(execCtx* ec, const Values& row) {
    for (size_t i = 0; i < fields_.size() && i < row.size(); i++) {
      if (!fields_[i].empty()) m_.Set(fields_[i], row[i]);
    }
    Value v = TRY(expr::eval(on_, ec, &m_));
    if (v.IsNull()) return false;
    if (v.kind() != vl::Kind::Bool) {
      return common::Fail(common::Sprintf("invalid ON expression %s (value of type %T)", v, v));
    }
    return v.AsBool();
  }

 private:
  const expr::expression& on_;
  std::vector<std::string> fields_;
  expr::EvalMap m_;
};

// Whether e is a comparison or an IS [NOT] NULL test of id() without an argument, the forms a
// source's filter takes as a condition on its row ids.
bool isIDOperand(const expr::ExprRef& e) {
  auto isID = [](const expr::ExprRef& x) {
    if (!x || x->kind() != expr::NodeKind::call) return false;
    const auto& c = static_cast<const expr::callNode&>(*x);
    return c.f == "id" && c.arg.empty();
  };
  if (e->kind() == expr::NodeKind::isNull) return isID(static_cast<const expr::isNull&>(*e).expr);
  if (e->kind() == expr::NodeKind::binaryOperation) {
    const auto& b = static_cast<const expr::binaryOperation&>(*e);
    return isID(b.l) || isID(b.r);
  }
  return false;
}

}  // namespace

size_t joinPlan::sourceOf(size_t field) const {
  size_t end = 0;
  for (size_t i = 0; i < rsets.size(); i++) {
    end += rsets[i]->fieldNames().size();
    if (field < end) return i;
  }
  return rsets.size();
}

Result<filterResult> joinPlan::filter(const expr::ExprRef& e) {
  // id() without an argument is NULL for a joined row, whereas a source would take it as its own
  // row id: such a condition is the join's to test.
  if (isIDOperand(e)) return filterResult{};
  // An unqualified name in the join's condition is the field of that name in `fields`, the last
  // one where several sources have it (as the row filter's evaluation map holds it), or no field
  // at all. A source may take the condition only when every such name is one of its own fields;
  // otherwise it would read its own column of the same name, or refuse a name it does not have.
  std::vector<size_t> owner;  // per unqualified name: its source, rsets.size() for none
  for (const auto& n : expr::mentionedColumns(*e)) {
    auto at = std::find(fields.rbegin(), fields.rend(), n);
    owner.push_back(at == fields.rend() ? rsets.size()
                                        : sourceOf(size_t(fields.rend() - at) - 1));
  }
  std::vector<std::string> hints;
  for (size_t i = 0; i < rsets.size(); i++) {
    if (std::any_of(owner.begin(), owner.end(), [&](size_t o) { return o != i; })) continue;
    expr::ExprRef own = TRY(e->clone({}, {names[i]}));
    filterResult r = TRY(rsets[i]->filter(own));
    hints.insert(hints.end(), r.hints.begin(), r.hints.end());
    if (r.p) {
      rsets[i] = std::move(r.p);
      return filterResult{shared_from_this(), std::move(hints)};
    }
  }
  return filterResult{nullptr, std::move(hints)};
}

void joinPlan::explainSources(indentWriter& w) const {
  for (size_t i = 0; i < rsets.size(); i++) {
    const bool virt = !isTableOrIndex(rsets[i]);
    if (virt) w.format("┌Iterate all rows of virtual table %q%i\n", names[i]);
    rsets[i]->explain(w);
    if (virt) w.format("%u└Output field names %v\n", vl::qnames(rsets[i]->fieldNames()));
  }
}

Status crossJoinDefaultPlan::Do(execCtx* ec, const RowFunc& f) const {
  if (rsets.size() == 1) return rsets[0]->Do(ec, f);
  expr::JoinIDs ids;
  Values row;
  loops l{ec, rsets, names, ids, row};
  return l.run(0, [&] { return f(RowID{&ids}, row); });
}

void crossJoinDefaultPlan::explain(indentWriter& w) const {
  w.format("┌Compute Cartesian product of%i\n");
  explainSources(w);
  w.format("%u└Output field names %v\n", vl::qnames(fields));
}

Status leftJoinDefaultPlan::Do(execCtx* ec, const RowFunc& f) const {
  const size_t n = rsets.size();
  expr::JoinIDs ids;
  Values row;
  loops l{ec, {rsets.begin(), rsets.end() - 1}, {names.begin(), names.end() - 1}, ids, row};
  onCheck match(*on, fields);
  return l.run(0, [&]() -> Result<bool> {
    bool matched = false, stop = false;
    const size_t base = row.size();
    Status s = rsets[n - 1]->Do(ec, [&](const RowID& id, const Values& vals) -> Result<bool> {
      ids[names[n - 1]] = idOf(id);
      row.resize(base);
      row.insert(row.end(), vals.begin(), vals.end());
      if (!TRY(match(ec, row))) return true;
      matched = true;
      stop = !TRY(f(RowID{&ids}, row));
      return !stop;
    });
    row.resize(base);
    TRY(s);
    if (stop) return false;
    if (matched) return true;
    ids[names[n - 1]] = std::nullopt;
    row.resize(base + right);
    auto more = f(RowID{&ids}, row);
    row.resize(base);
    return more;
  });
}

void leftJoinDefaultPlan::explain(indentWriter& w) const {
  w.format("┌Compute Cartesian product of%i\n");
  explainSources(w);
  w.format("Extend the product with all NULL rows of %q when no match for %v%u\n", names.back(),
           on->String());
  w.format("└Output field names %v\n", vl::qnames(fields));
}

Status rightJoinDefaultPlan::Do(execCtx* ec, const RowFunc& f) const {
  const size_t n = rsets.size();
  const size_t left = fields.size() - right;
  // The last source leads: its fields come first in the combined row and in the ON map.
  std::vector<std::string> rotated(fields.begin() + ptrdiff_t(left), fields.end());
  rotated.insert(rotated.end(), fields.begin(), fields.begin() + ptrdiff_t(left));
  onCheck match(*on, rotated);
  expr::JoinIDs ids;
  Values row, out;
  bool stop = false;
  return rsets[n - 1]->Do(ec, [&](const RowID& id, const Values& vals) -> Result<bool> {
    ids[names[n - 1]] = idOf(id);
    row.assign(vals.begin(), vals.end());
    bool matched = false;
    loops l{ec, {rsets.begin(), rsets.end() - 1}, {names.begin(), names.end() - 1}, ids, row};
    TRY(l.run(0, [&]() -> Result<bool> {
      if (!TRY(match(ec, row))) return true;
      matched = true;
      out.assign(row.begin() + ptrdiff_t(vals.size()), row.end());
      out.insert(out.end(), row.begin(), row.begin() + ptrdiff_t(vals.size()));
      stop = !TRY(f(RowID{&ids}, out));
      return !stop;
    }));
    if (stop) return false;
    if (matched) return true;
    for (size_t i = 0; i + 1 < n; i++) ids[names[i]] = std::nullopt;
    out.assign(left, Value());
    out.insert(out.end(), vals.begin(), vals.end());
    return f(RowID{&ids}, out);
  });
}

void rightJoinDefaultPlan::explain(indentWriter& w) const {
  w.format("┌Compute Cartesian product of%i\n");
  explainSources(w);
  w.format("Extend the product with all NULL rows of all but %q when no match for %v%u\n",
           names.back(), on->String());
  w.format("└Output field names %v\n", vl::qnames(fields));
}

Status fullJoinDefaultPlan::Do(execCtx* ec, const RowFunc& f) const {
  const size_t n = rsets.size();
  const size_t left = fields.size() - right;
  expr::JoinIDs ids;
  Values row;
  loops l{ec, {rsets.begin(), rsets.end() - 1}, {names.begin(), names.end() - 1}, ids, row};
  onCheck match(*on, fields);
  // The last source's rows that have matched nothing yet, by their place in its output.
  std::map<int64_t, Values> unmatched;
  bool firstPass = true, anyLeft = false;
  TRY(l.run(0, [&]() -> Result<bool> {
    anyLeft = true;
    bool matched = false, stop = false;
    int64_t seq = 0;
    const size_t base = row.size();
    Status s = rsets[n - 1]->Do(ec, [&](const RowID& id, const Values& vals) -> Result<bool> {
      seq++;
      if (firstPass) unmatched[seq] = vals;
      ids[names[n - 1]] = idOf(id);
      row.resize(base);
      row.insert(row.end(), vals.begin(), vals.end());
      if (!TRY(match(ec, row))) return true;
      matched = true;
      unmatched.erase(seq);
      stop = !TRY(f(RowID{&ids}, row));
      return !stop;
    });
    firstPass = false;
    row.resize(base);
    TRY(s);
    if (stop) return false;
    if (matched) return true;
    ids[names[n - 1]] = std::nullopt;
    row.resize(base + right);
    auto more = f(RowID{&ids}, row);
    row.resize(base);
    return more;
  }));
  if (l.stop) return common::Ok();
  if (!anyLeft) {
    int64_t seq = 0;
    TRY(rsets[n - 1]->Do(ec, [&](const RowID&, const Values& vals) -> Result<bool> {
      unmatched[++seq] = vals;
      return true;
    }));
  }
  Values out;
  for (const auto& [seq, vals] : unmatched) {
    out.assign(left, Value());
    out.insert(out.end(), vals.begin(), vals.end());
    if (!TRY(f(RowID{}, out))) return common::Ok();
  }
  return common::Ok();
}

void fullJoinDefaultPlan::explain(indentWriter& w) const {
  w.format("┌Compute Cartesian product of%i\n");
  explainSources(w);
  w.format("Extend the product with all NULL rows of %q when no match for %v\n", names.back(),
           on->String());
  w.format("Extend the product with all NULL rows of all but %q when no match for %v%u\n",
           names.back(), on->String());
  w.format("└Output field names %v\n", vl::qnames(fields));
}

}  // namespace zb::plan
