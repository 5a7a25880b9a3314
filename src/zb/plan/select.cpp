/*
 * Builds the plan tree from the inside out: planSelect hands the plan so far to one helper per
 * clause and gets back a wrapping node, a narrower plan or the same plan. A WHERE condition that
 * suits it is offered to the source's filter method, and whatever the source does not take stays
 * in a filterDefaultPlan above. Sub-selects in FROM and EXISTS come back into planSelect with the
 * same execution context. Each step resolves columns against the field names of the plan below it,
 * so the order of the steps decides which names a clause can see.
 */
#include "zb/plan/select.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <string_view>

#include "common/format.h"
#include "zb/plan/fields.h"
#include "zb/plan/group.h"
#include "zb/plan/join.h"
#include "zb/plan/scan.h"
#include "zb/plan/sys.h"
#include "zb/value/check.h"

namespace zb::plan {

namespace vl = ::zb::value;
using common::Result;
using common::Status;
using expr::ExprRef;
using expr::NodeKind;
using storage::Values;

namespace {

// A function-local static is built on first use, so registration does not depend on the order in
// which source files initialise their statics. Replacing the function is not synchronised with
// envOf calling it.
PlanEnvFunc& envFunc() {
  static PlanEnvFunc f;
  return f;
}

// Process-wide, so a test that switches it on must switch it off again.
std::atomic<bool> isTesting{false};

// Bytes from 0x80 up count as name bytes, which keeps the parts of a multi-byte UTF-8 letter
// together. The cast matters: isalnum is undefined for a negative char.
bool isNameByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '_' || c == '$';
}

// Where the name n first stands in an expression's text as a whole name: not as part of a longer
// name or of a qualified one, nor inside a quoted literal; npos when it does not.
size_t nameAt(std::string_view text, std::string_view n) {
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'' || c == '`') {
      // Skip the literal; only the raw literal has no escapes.
      for (i++; i < text.size() && text[i] != c; i++) {
        // Steps over the escaped byte too, so the inner quote of "a\"b" does not end the literal.
        if (c != '`' && text[i] == '\\') i++;
      }
      i++;
      continue;
    }
    if (!isNameByte(c)) {
      i++;
      continue;
    }
    // Takes the longest run, dots included, and compares it whole. Looking for x in "xa + x"
    // rejects xa and returns 5; looking for a in "t.a" finds nothing.
    size_t end = i;
    while (end < text.size() && (isNameByte(text[end]) || text[end] == '.')) end++;
    // A name followed by "(" is a function's.
    if (text.substr(i, end - i) == n && (end == text.size() || text[end] != '(')) return i;
    i = end;
  }
  return std::string_view::npos;
}

// The name that the error names when several are unknown: the first in the texts' order.
std::optional<std::string> firstUnknown(const std::set<std::string>& mentioned,
                                        const std::vector<std::string>& known,
                                        const std::vector<std::string>& texts) {
  std::optional<std::string> best;
  // Positions are pairs of text index and offset, compared in that order. With the texts "a + zz"
  // and "z", zz stands at {0, 4} and z at {1, 0}, so zz is reported although the set yields z
  // first.
  std::pair<size_t, size_t> bestAt{SIZE_MAX, SIZE_MAX};
  for (const auto& n : mentioned) {
    if (std::find(known.begin(), known.end(), n) != known.end()) continue;
    std::pair<size_t, size_t> at{SIZE_MAX, SIZE_MAX};
    for (size_t i = 0; i < texts.size(); i++) {
      size_t p = nameAt(texts[i], n);
      if (p != std::string_view::npos) {
        at = {i, p};
        break;
      }
    }
    // The test for an empty best lets a name that nameAt finds in no text still be reported, since
    // its position equals the initial bestAt and is not less than it.
    if (!best || at < bestAt) {
      best = n;
      bestAt = at;
    }
  }
  return best;
}

Status unknownField(const std::set<std::string>& mentioned, const std::vector<std::string>& known,
                    const std::vector<std::string>& texts) {
  if (auto n = firstUnknown(mentioned, known, texts)) {
    return common::Fail(common::Sprintf("unknown field %s", *n));
  }
  return common::Ok();
}

// Matches id() without arguments; id(t), which asks for one source of a join, is left to ordinary
// filtering.
bool isIDCall(const ExprRef& e) {
  if (e->kind() != NodeKind::call) return false;
  const auto& c = static_cast<const expr::callNode&>(*e);
  return c.f == "id" && c.arg.empty();
}

PlanRef filterOver(PlanRef src, ExprRef e, std::vector<std::string> hints) {
  return std::make_shared<filterDefaultPlan>(std::move(src), std::move(e), std::move(hints));
}

// Keeps the source's field names, so the later clauses can still resolve their columns over the
// empty plan.
PlanRef nothing(const PlanRef& src) {
  return std::make_shared<nullPlan>(src->fieldNames());
}

// A condition offered to the source as it is: its narrower plan, else a filter with its hints.
Result<PlanRef> offer(const PlanRef& src, const ExprRef& e) {
  filterResult r = TRY(src->filter(e));
  if (r.p) return r.p;
  return filterOver(src, e, std::move(r.hints));
}

// Flattens nested && from left to right: a && b && c gives a, b, c however it is nested. Any other
// node, an || included, goes in whole.
void conjuncts(const ExprRef& e, std::vector<ExprRef>& out) {
  if (e->kind() == NodeKind::binaryOperation) {
    const auto& b = static_cast<const expr::binaryOperation&>(*e);
    if (b.op == vl::andand) {
      conjuncts(b.l, out);
      conjuncts(b.r, out);
      return;
    }
  }
  out.push_back(e);
}

Result<PlanRef> planBinOp(const PlanRef& src, const ExprRef& e) {
  const auto& b = static_cast<const expr::binaryOperation&>(*e);
  if (isIDCall(b.l) && b.r->kind() == NodeKind::value) {
    // The type check comes before hasID is asked, so a constant of the wrong type, as in id() ==
    // "a", fails planning whatever the source is.
    Value v = TRY(typeCheck1(static_cast<const expr::value&>(*b.r).val, storage::idCol()));
    // The limits below rest on ids starting at 1. Without ids, id() is NULL and no comparison
    // holds, so returning src for id() > 0 would let rows through wrongly.
    if (src->hasID() && v.kind() == vl::Kind::Int64) {
      const int64_t n = v.AsInt();
      switch (b.op) {
        // id() < 1 can match no row, but id() < 2 matches row 1 and must be tested.
        case '<':
          if (n <= 1) return nothing(src);
          break;
        case vl::le:
        case vl::eq:
          if (n <= 0) return nothing(src);
          break;
        // An id of 1 or more is above, and different from, any n up to 0, so the condition is
        // dropped and the source returned bare.
        case '>':
        case vl::neq:
          if (n <= 0) return src;
          break;
        case vl::ge:
          if (n <= 1) return src;
          break;
        default:
          break;
      }
    }
  }
  switch (b.op) {
    case '<':
    case '>':
    case vl::le:
    case vl::ge:
    case vl::eq:
    case vl::neq:
      return offer(src, e);
    case vl::andand: {
      std::vector<ExprRef> parts;
      conjuncts(e, parts);
      // Each conjunct is offered to the plan already narrowed by the earlier ones, so bounds can
      // combine: with an index on c, c > 1 gives one range and c < 10 then closes it.
      PlanRef cur = src;
      std::vector<ExprRef> rest;
      std::vector<std::string> hints;
      for (const auto& c : parts) {
        filterResult r = TRY(cur->filter(c));
        if (r.p) {
          cur = r.p;
          continue;
        }
        rest.push_back(c);
        hints.insert(hints.end(), r.hints.begin(), r.hints.end());
      }
      // Nothing was taken, so cur is still src and the condition keeps the form it was written in.
      if (rest.size() == parts.size()) return filterOver(src, e, std::move(hints));
      if (rest.empty()) return cur;
      // Rebuilds from the back to keep the written order: p, q, r becomes p && (q && r). The loop
      // tests i before decrementing it, so the unsigned index reaches 0 and stops.
      ExprRef joined = rest.back();
      for (size_t i = rest.size() - 1; i-- > 0;) {
        joined = TRY(expr::newBinaryOperation(vl::andand, rest[i], joined));
      }
      return filterOver(cur, joined, std::move(hints));
    }
    // Other operators cannot be split: under ||, for instance, a row failing one side may still
    // pass by the other.
    default:
      return filterOver(src, e, {});
  }
}

// For id() IS NULL over a table, hasID() is true and not_ is false, so they differ and the plan is
// empty. Over a source without ids they agree and every row passes.
Result<PlanRef> planIsNull(const PlanRef& src, const ExprRef& e) {
  const auto& n = static_cast<const expr::isNull&>(*e);
  if (isIDCall(n.expr)) {
    // Rows with ids always have one; rows without never do.
    return (src->hasID() == n.not_) ? src : nothing(src);
  }
  if (n.expr->kind() != NodeKind::ident) return filterOver(src, e, {});
  return offer(src, e);
}

// The sub-select runs here, while planning, and its one answer settles the condition for all rows
// of src. The cache key is the sub-select's address, so an entry means something only while that
// statement is alive.
Result<PlanRef> planExists(const stmt::whereRset& w, const PlanRef& src, execCtx* ec) {
  planEnv env = TRY(envOf(ec));
  const void* key = w.sel.get();
  std::optional<bool> found;
  if (env.exists && env.mu) {
    // The lock is released before the sub-select is planned and run, because an EXISTS nested in
    // it comes back here and locks the same mutex.
    std::shared_lock lock(*env.mu);
    if (auto it = env.exists->find(key); it != env.exists->end()) found = it->second;
  }
  if (!found) {
    PlanRef p = TRY(planSelect(*w.sel, ec));
    bool any = false;
    // Returning false ends the run after the first row, which is enough to decide. A row without
    // values does not count as existing.
    TRY(p->Do(ec, [&](const RowID&, const Values& row) -> Result<bool> {
      if (!row.empty()) any = true;
      return false;
    }));
    found = any;
    if (env.exists && env.mu) {
      std::unique_lock lock(*env.mu);
      (*env.exists)[key] = any;
    }
  }
  return w.exists == *found ? src : nothing(src);
}

Result<PlanRef> planTable(const std::string& name, execCtx* ec) {
  planEnv env = TRY(envOf(ec));
  // System names are looked up before the catalogue and need no root, though the environment call
  // above must have succeeded.
  if (PlanRef p = sysPlanOf(name)) return p;
  if (!env.root) return common::Fail("the statement has no database");
  if (auto it = env.root->tables.find(name); it != env.root->tables.end()) {
    return std::make_shared<tableDefaultPlan>(it->second, it->second->fieldNames());
  }
  if (isTesting) {
    if (auto x = env.root->findIndexByName(name)) {
      return std::make_shared<selectIndexDefaultPlan>(name, x->second);
    }
  }
  return common::Fail(common::Sprintf("table %s does not exist", name));
}

Result<PlanRef> planFields(const std::vector<stmt::fld>& flds, const PlanRef& src) {
  // A grouping leaves this function wrapped in a selectFieldsGroupPlan, so an enclosing SELECT
  // does not mistake a sub-select's grouping for its own.
  auto g = std::dynamic_pointer_cast<groupByDefaultPlan>(src);
  if (flds.empty() && !g) return src;  // SELECT *
  const std::vector<std::string> names = src->fieldNames();
  if (!flds.empty()) {
    std::set<std::string> mentioned;
    std::vector<std::string> texts;
    for (const auto& fl : flds) {
      TRY(expr::mentionedColumns0(*fl.expr, true, true, mentioned));
      texts.push_back(fl.expr->String());
    }
    TRY(unknownField(mentioned, names, texts));
  }
  if (g) {
    // * over a grouping selects the grouping's columns by name: the row of an empty source then
    // has a value for each of them too, and EXPLAIN lists them.
    std::vector<stmt::fld> sel = flds;
    if (sel.empty()) {
      for (const auto& n : g->fieldNames()) sel.push_back({std::make_shared<expr::ident>(n), n});
    }
    std::vector<std::string> out;
    for (const auto& fl : sel) out.push_back(fl.name);
    return std::make_shared<selectFieldsGroupPlan>(std::move(sel), g, std::move(out));
  }
  if (flds.empty()) return src;
  // A list that repeats the source's columns in order and under their own names needs no node:
  // SELECT a, b over fields a, b returns src, while SELECT b, a or a AS x does not.
  if (flds.size() == names.size()) {
    bool same = true;
    for (size_t i = 0; i < flds.size() && same; i++) {
      same = flds[i].expr->kind() == NodeKind::ident &&
             static_cast<const expr::ident&>(*flds[i].expr).s == names[i] &&
             flds[i].name == names[i];
    }
    if (same) return src;
  }
  PlanRef from = src;
  // When all fields are constants, as in SELECT 1 FROM t, only the number of rows matters, so a
  // plain table scan is swapped for one that outputs no columns.
  if (auto t = std::dynamic_pointer_cast<tableDefaultPlan>(src)) {
    bool constant = std::all_of(flds.begin(), flds.end(), [](const stmt::fld& fl) {
      return !expr::isConstValue(*fl.expr).IsNull();
    });
    if (constant) from = std::make_shared<tableNilPlan>(t->t);
  }
  std::vector<std::string> out;
  for (const auto& fl : flds) out.push_back(fl.name);
  return std::make_shared<selectFieldsDefaultPlan>(flds, from, std::move(out));
}

// src is the plan after the field list, so a term can use output names only: SELECT c FROM n ORDER
// BY d fails even if n has a column d.
Result<PlanRef> planOrderBy(const stmt::orderByRset& o, const PlanRef& src) {
  if (std::dynamic_pointer_cast<nullPlan>(src)) return src;
  std::vector<std::string> names = src->fieldNames();
  std::vector<ExprRef> kept;
  for (const auto& e : o.by) {
    std::set<std::string> mentioned = expr::mentionedColumns(*e);
    // The term's text only names a missing field; most terms have none.
    const bool known = std::all_of(mentioned.begin(), mentioned.end(), [&](const std::string& n) {
      return std::find(names.begin(), names.end(), n) != names.end();
    });
    if (!known) TRY(unknownField(mentioned, names, {e->String()}));
    if (mentioned.empty()) {
      // A term without columns that gives an untyped constant cannot change the order.
      auto v = e->eval(nullptr, nullptr);
      // Dropping the term leaves the rows in arrival order, as with ORDER BY 1. A term whose
      // evaluation fails here is kept, so planning does not fail on it.
      if (v && !expr::isConstValue(*v).IsNull()) continue;
    }
    kept.push_back(e);
  }
  return std::make_shared<orderByDefaultPlan>(o.asc, std::move(kept), src, std::move(names));
}

}  // namespace

void SetPlanEnv(PlanEnvFunc f) {
  envFunc() = std::move(f);
}

Result<planEnv> envOf(execCtx* ec) {
  // Calling an empty std::function would throw, so this test must stay first. SetPlanEnv(nullptr)
  // brings this state back.
  if (!envFunc()) return common::Fail("the statement has no database");
  return envFunc()(ec);
}

// Compares identity, not just the name: a table dropped and made again under the same name is a
// different object and does not pass. t must not be null.
bool isCurrent(const planEnv& env, const std::shared_ptr<storage::table>& t) {
  if (!env.root) return false;
  auto it = env.root->tables.find(t->name);
  return it != env.root->tables.end() && it->second == t;
}

void TEST_setIsTesting(bool on) {
  isTesting = on;
}

Result<PlanRef> planWhere(const stmt::whereRset& w, PlanRef src, execCtx* ec) {
  if (w.sel) return planExists(w, src, ec);
  if (!w.expr) return PlanRef(std::make_shared<nullPlan>(std::vector<std::string>{}));
  // Cloning puts the arguments in before the switch looks at the node's kind. With $1 = 3, $1 < c
  // can then be planned as the index range c > 3.
  ExprRef e = TRY(w.expr->clone(ec ? ec->arg : std::vector<Value>{}, {}));
  // Nothing is pushed into an outer join: its padded rows must meet the whole condition.
  if (std::dynamic_pointer_cast<outerJoinPlan>(src)) return filterOver(src, e, {});
  switch (e->kind()) {
    case NodeKind::isNull:
      return planIsNull(src, e);
    // A bool column, bare or under !, can be answered by its index, so both forms are offered.
    case NodeKind::unaryOperation:
    case NodeKind::ident:
      return offer(src, e);
    case NodeKind::binaryOperation:
      return planBinOp(src, e);
    default:
      return filterOver(src, e, {});
  }
}

Result<PlanRef> planFrom(const stmt::joinRset& from, execCtx* ec) {
  // The null plan means there is no FROM; a caller must test for it before using the result.
  if (from.isZero()) return PlanRef();
  std::vector<PlanRef> rsets;
  std::vector<std::string> aliases;
  std::vector<std::string> fields;
  for (const auto& src : from.sources) {
    std::string alias = src.alias;
    PlanRef p;
    if (auto* name = std::get_if<std::string>(&src.source)) {
      if (alias.empty()) alias = *name;
    }
    // Sub-selects without an alias are exempt, so several of them may stand in one FROM.
    if (!alias.empty() && std::find(aliases.begin(), aliases.end(), alias) != aliases.end()) {
      return common::Fail(common::Sprintf("%s: duplicate name %s", from.String(), alias));
    }
    if (auto* name = std::get_if<std::string>(&src.source)) {
      p = TRY(planTable(*name, ec));
    } else if (auto* sel = std::get_if<std::shared_ptr<const stmt::selectStmt>>(&src.source)) {
      if (!*sel) return common::Fail(vl::internalError(8));
      p = TRY(planSelect(**sel, ec));
    } else {
      return common::Fail(vl::internalError(8));
    }
    // A source's names are checked before the next source is planned, so that of two faults
    // in a FROM list the earlier one is reported.
    if (from.sources.size() > 1) {
      for (const auto& n : p->fieldNames()) {
        if (n.find('.') != std::string::npos) {
          return common::Fail(common::Sprintf(
              "cannot join on recordset with already qualified field names (use the AS clause): "
              "%s",
              n));
        }
        // A field without a name stays empty, and the fields of an unnamed sub-select stay
        // unqualified: a table a(x) joined with an unnamed sub-select giving v yields a.x and v.
        fields.push_back(!n.empty() && !alias.empty() ? alias + "." + n : n);
      }
    }
    rsets.push_back(std::move(p));
    aliases.push_back(alias);
  }
  if (rsets.size() == 1) return rsets[0];
  // The width of the last source, that is, how many names at the end of fields belong to it.
  const size_t right = rsets.back()->fieldNames().size();
  switch (from.typ) {
    case stmt::crossJoin:
      return PlanRef(std::make_shared<crossJoinDefaultPlan>(std::move(rsets), std::move(aliases),
                                                            std::move(fields)));
    case stmt::leftJoin:
      return PlanRef(std::make_shared<leftJoinDefaultPlan>(
          from.on, std::move(rsets), std::move(aliases), right, std::move(fields)));
    case stmt::rightJoin:
      return PlanRef(std::make_shared<rightJoinDefaultPlan>(
          from.on, std::move(rsets), std::move(aliases), right, std::move(fields)));
    case stmt::fullJoin:
      return PlanRef(std::make_shared<fullJoinDefaultPlan>(
          from.on, std::move(rsets), std::move(aliases), right, std::move(fields)));
    default:
      return common::Fail(vl::internalError(10));
  }
}

Result<PlanRef> planSelect(const stmt::selectStmt& s, execCtx* ec) {
  PlanRef p = TRY(planFrom(s.from, ec));
  // Without FROM the other clauses are not looked at: SELECT 1 + 2 AS x WHERE false still gives 3.
  if (!p) return PlanRef(std::make_shared<selectDummyPlan>(s.flds));
  if (s.where) p = TRY(planWhere(*s.where, p, ec));
  if (s.group || s.hasAggregates) {
    // Aggregates without GROUP BY leave cols empty, which makes one group of all rows: SELECT
    // count(*) over three rows gives 3.
    std::vector<std::string> cols = s.group ? s.group->colNames : std::vector<std::string>{};
    const std::vector<std::string> names = p->fieldNames();
    for (const auto& c : cols) {
      if (std::find(names.begin(), names.end(), c) == names.end()) {
        return common::Fail(common::Sprintf("unknown field %s", c));
      }
    }
    p = std::make_shared<groupByDefaultPlan>(std::move(cols), p, names);
  }
  p = TRY(planFields(s.flds, p));
  if (s.distinct) p = std::make_shared<distinctDefaultPlan>(p, p->fieldNames());
  if (s.order) p = TRY(planOrderBy(*s.order, p));
  // OFFSET goes beneath LIMIT, so skipped rows do not use up the limit: LIMIT 2 OFFSET 1 over 3,
  // 2, 1 gives 2, 1.
  if (s.offset) p = std::make_shared<offsetDefaultPlan>(s.offset->expr, p, p->fieldNames());
  if (s.limit) p = std::make_shared<limitDefaultPlan>(s.limit->expr, p, p->fieldNames());
  return p;
}

void RegisterSelectPlanner() {
  stmt::SetSelectPlanner([](const stmt::selectStmt& s,
                            expr::execCtx* ec) -> Result<std::shared_ptr<const expr::plan>> {
    return std::shared_ptr<const expr::plan>(TRY(planSelect(s, ec)));
  });
  stmt::SetSelectExplainer([](const stmt::selectStmt& s, expr::execCtx* ec, indentWriter& w) {
    // Explaining goes through the full planning, so an EXISTS sub-select in the statement may be
    // run here too. The callback returns nothing, so a planning error is written into the output.
    auto p = planSelect(s, ec);
    if (!p) {
      w.format("ERROR: %s\n", p.error().Message());
      return;
    }
    (*p)->explain(w);
  });
}

}  // namespace zb::plan
