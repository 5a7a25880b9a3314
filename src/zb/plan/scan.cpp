/*
 * Runs the scans that read a table's rows or an index's entries, and the filter that tests a
 * condition on another plan's rows. Both table scans check that the table is still current and
 * then share one walk along the row chain; they differ in the values they hand on. While a plan is
 * being built, the full scan may answer a condition with an index scan or with a hint. A condition
 * kept in a filter is evaluated for each row through one evaluation map, which is loaded with the
 * row's values and id first.
 */
#include "zb/plan/scan.h"

#include <optional>
#include <unordered_set>

#include "common/chain_guard.h"
#include "common/format.h"
#include "zb/plan/index.h"
#include "zb/plan/select.h"
#include "zb/value/check.h"

namespace zb::plan {

namespace vl = ::zb::value;
using common::Result;
using common::Status;
using expr::NodeKind;
using storage::Values;

namespace {

// Walks the row chain of t from its newest record; visit gets each record (next and id checked to
// be int64) and answers whether to go on. A chain that loops ends the walk with an error.
Status walkRows(const storage::table& t, const std::function<Result<Values>(int64_t)>& read,
                const std::function<Result<bool>(const Values&)>& visit) {
  common::ChainGuard guard;
  // Handle 0 ends the chain, so a table whose head is 0 gives no rows and no error.
  for (int64_t h = t.head; h != 0;) {
    if (guard.Loops(h)) return std::unexpected(storage::rowChainLoops(t.name, h));
    Values rec = TRY(read(h));
    // Slot 0 is the handle of the next record and slot 1 the row id. This loop and the visitors
    // read them with `AsInt`, so both kinds are checked before the record is passed on.
    if (rec.size() < 2 || rec[0].kind() != vl::Kind::Int64 || rec[1].kind() != vl::Kind::Int64) {
      return common::Fail(common::Sprintf("corrupted DB: row record %d of table %s", h, t.name));
    }
    if (!TRY(visit(rec))) return common::Ok();
    h = rec[0].AsInt();
  }
  return common::Ok();
}

// The table may have been dropped since the statement ran (see isCurrent).
Status checkCurrent(execCtx* ec, const std::shared_ptr<storage::table>& t) {
  if (!isCurrent(TRY(envOf(ec)), t)) {
    return common::Fail(common::Sprintf("table %s was dropped", t->name));
  }
  return common::Ok();
}

// The column name a condition's operand stands for: an unqualified identifier, or "id()".
std::optional<std::string> columnName(const expr::ExprRef& e) {
  // `c` gives "c" and `id()` gives "id()", the spellings used for the index lookup and the hint; a
  // qualified name or another call gives none.
  if (e->kind() == NodeKind::ident) {
    const auto& id = static_cast<const expr::ident&>(*e);
    if (id.isQualified()) return std::nullopt;
    return id.s;
  }
  if (e->kind() == NodeKind::call) {
    const auto& c = static_cast<const expr::callNode&>(*e);
    if (c.f == "id" && c.arg.empty()) return std::string("id()");
  }
  return std::nullopt;
}

std::string hint(const storage::table& t, std::string_view column) {
  return common::Sprintf("%s(%s)", t.name, std::string(column));
}

}  // namespace

Result<Value> typeCheck1(const Value& v, const storage::col& c) {
  return vl::typeCheck1(v, vl::col{c.index, c.name, c.typ});
}

void setID(expr::EvalMap& m, const RowID& id) {
  // A map serves every row of a run, and one source may hand on ids of both kinds (a full join's
  // right rows without a match have none): the ids of an earlier row must not outlive it.
  m.SetHasJoinIds(false);
  m.JoinIds().clear();
  if (auto* n = std::get_if<int64_t>(&id)) {
    m.Set("$id", Value::Int64(*n));
    return;
  }
  if (auto* ids = std::get_if<const expr::JoinIDs*>(&id)) {
    m.SetHasJoinIds(true);
    for (const auto& [name, h] : **ids) {
      // A source padded with NULLs has no id and gets no entry: if `b` is padded in a join of `a`
      // and `b`, only `a` is in the map.
      if (h) m.JoinIds()[name] = *h;
    }
    m.Set("$id", Value());
    return;
  }
  // Written for rows without an id too, or the number of an earlier row would still be there.
  m.Set("$id", Value());
}

std::string hintIndexName(std::string_view hint) {
  std::string s;
  for (char c : hint) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    s += keep ? c : '_';
  }
  // Each pass drops one underscore of the first pair and searches again, so a run of any length
  // shrinks to one: "t(id())" is "t_id___" before the loop, "t_id_" after it and "t_id" once the
  // end is trimmed.
  for (size_t p; (p = s.find("__")) != std::string::npos;) s.erase(p, 1);
  while (!s.empty() && s.back() == '_') s.pop_back();
  return s;
}

// ---- tableDefaultPlan --------------------------------------------------------------------------

Status tableDefaultPlan::Do(execCtx* ec, const RowFunc& f) const {
  TRY(checkCurrent(ec, t));
  // The consumers know the values by the names the scan was planned with; a record set read after
  // ALTER TABLE changed the columns must not hand one column's values under another's name.
  std::vector<storage::col> cols;
  cols.reserve(fields.size());
  for (const auto& name : fields) {
    const storage::col* c = storage::findCol(t->cols, name);
    if (c == nullptr) return common::Fail(common::Sprintf("unknown field %s", name));
    cols.push_back(*c);
  }
  Values row(cols.size());
  return walkRows(
      *t, [&](int64_t h) { return t->store->Read(h, &cols); },
      [&](const Values& rec) -> Result<bool> {
        for (size_t i = 0; i < cols.size(); i++) {
          // The next handle and the id take slots 0 and 1, so column index 0 is slot 2. A record
          // of 3 slots has nothing for column index 1 (p = 3) and gives NULL. That NULL must be
          // assigned, since `row` still holds the previous record's values.
          size_t p = size_t(cols[i].index) + 2;
          row[i] = p < rec.size() ? rec[p] : Value();
        }
        return f(RowID{rec[1].AsInt()}, row);
      });
}

void tableDefaultPlan::explain(indentWriter& w) const {
  w.format("┌Iterate all rows of table %q\n└Output field names %v\n", t->name, vl::qnames(fields));
}

Result<filterResult> tableDefaultPlan::filter(const expr::ExprRef& e) {
  // The first missing name in the condition's text order, so that the message is stable. The
  // tree is walked rather than the text searched: a name may also occur inside another name or
  // inside a string literal.
  for (const auto& n : expr::mentionedColumnsInOrder(*e)) {
    if (std::find(fields.begin(), fields.end(), n) == fields.end()) {
      return common::Fail(common::Sprintf("unknown field %s", n));
    }
  }

  // Only these shapes can become an index scan; any other answers none without a hint and stays
  // with the caller.
  switch (e->kind()) {
    case NodeKind::binaryOperation:
      return filterBinOp(static_cast<const expr::binaryOperation&>(*e));
    case NodeKind::ident:
      return filterIdent(static_cast<const expr::ident&>(*e), true);
    case NodeKind::isNull:
      return filterIsNull(static_cast<const expr::isNull&>(*e));
    case NodeKind::unaryOperation: {
      const auto& u = static_cast<const expr::unaryOperation&>(*e);
      // `!b` on a bare column asks the index for false; the negation of anything larger answers
      // none.
      if (u.op == '!' && u.v->kind() == NodeKind::ident) {
        return filterIdent(static_cast<const expr::ident&>(*u.v), false);
      }
      return filterResult{};
    }
    default:
      return filterResult{};
  }
}

Result<filterResult> tableDefaultPlan::filterBinOp(const expr::binaryOperation& x) {
  auto rel = x.isIdentRelOpVal();
  if (!rel.ok) return filterResult{};
  auto found = t->findIndexByColName(rel.name);
  if (!found) return filterResult{nullptr, {hint(*t, rel.name)}};
  const auto& [c, ix] = *found;
  // A constant that fails the check ends planning with an error instead of falling back to the row
  // filter.
  Value v = TRY(typeCheck1(rel.val, c));
  // NaN is handled apart and never becomes a bound of the index scan built below.
  if (hasNaN(v)) return planNaNComparison(x.op, fieldNames());
  int kind = 0;
  Value lval, hval;
  // Each operator sets only the bounds it needs: `c > 5` puts 5 in `lval` and leaves `hval` NULL,
  // `c <= 5` does the reverse.
  switch (x.op) {
    case '<':
      kind = indexLt, hval = std::move(v);
      break;
    case '>':
      kind = indexGt, lval = std::move(v);
      break;
    case vl::eq:
      // Equality needs the value on both sides; the copy into `lval` has to come before the move
      // empties `v`.
      kind = indexEq, lval = v, hval = std::move(v);
      break;
    case vl::ge:
      kind = indexGe, lval = std::move(v);
      break;
    case vl::le:
      kind = indexLe, hval = std::move(v);
      break;
    case vl::neq:
      kind = indexNe, lval = v, hval = std::move(v);
      break;
    default:
      return common::Fail(vl::internalError(69));
  }
  return filterResult{std::make_shared<indexPlan>(t, std::move(rel.name), ix->name, ix->x, kind,
                                                  std::move(lval), std::move(hval)),
                      {}};
}

Result<filterResult> tableDefaultPlan::filterIdent(const expr::ident& x, bool trueValue) {
  const storage::col* c = storage::findCol(t->cols, x.s);
  // A column of another type is left, without a hint, to the row filter, which fails on a value
  // that is neither NULL nor a bool.
  if (!c || c->typ != vl::qBool) return filterResult{};
  // Index slots are shifted by one against column indexes: column index 0 uses `indices[1]`. A
  // slot past the end answers none, while an empty slot also gives a hint.
  size_t pos = size_t(c->index) + 1;
  if (pos >= t->indices.size()) return filterResult{};
  const auto& ix = t->indices[pos];
  if (!ix) return filterResult{nullptr, {hint(*t, x.s)}};
  return filterResult{
      std::make_shared<indexPlan>(t, x.s, ix->name, ix->x, trueValue ? indexTrue : indexFalse,
                                  Value(), Value()),
      {}};
}

Result<filterResult> tableDefaultPlan::filterIsNull(const expr::isNull& x) {
  auto name = columnName(x.expr);
  if (!name) return filterResult{};
  auto found = t->findIndexByColName(*name);
  if (!found) return filterResult{nullptr, {hint(*t, *name)}};
  const auto& ix = found->second;
  // The test needs no constant, so both bounds stay NULL and the kind alone tells the two forms
  // apart.
  return filterResult{
      std::make_shared<indexPlan>(t, *name, ix->name, ix->x, x.not_ ? indexIsNotNull : indexIsNull,
                                  Value(), Value()),
      {}};
}

// ---- tableNilPlan ------------------------------------------------------------------------------

Status tableNilPlan::Do(execCtx* ec, const RowFunc& f) const {
  TRY(checkCurrent(ec, t));
  // One empty list serves every row, as only the id differs.
  const Values none;
  return walkRows(
      *t, [&](int64_t h) { return t->store->Read(h, &t->cols); },
      [&](const Values& rec) -> Result<bool> { return f(RowID{rec[1].AsInt()}, none); });
}

void tableNilPlan::explain(indentWriter& w) const {
  w.format("┌Iterate all rows of table %q\n└Output field names %v\n", t->name,
           std::vector<std::string>{});
}

// ---- selectIndexDefaultPlan --------------------------------------------------------------------

Status selectIndexDefaultPlan::Do(execCtx*, const RowFunc& f) const {
  std::shared_ptr<storage::btreeIndex> tree;
  if (x.simple)
    tree = x.simple->x;
  else if (x.expression)
    tree = x.expression->x;
  if (!tree) return common::Fail(vl::internalError(7));
  auto it = tree->SeekFirst();
  // EOF on the first seek means an empty index, which is a run without rows; other errors are
  // passed up.
  if (!it)
    return it.error().Is(storage::errEOF()) ? common::Ok() : Status(std::unexpected(it.error()));
  // Numbers the entries handed on, from 1 in each run. These are not table row ids, which is why
  // `hasID` answers false.
  for (int64_t id = 1;; id++) {
    auto entry = (*it)->Next();
    if (!entry) {
      return entry.error().Is(storage::errEOF()) ? common::Ok()
                                                 : Status(std::unexpected(entry.error()));
    }
    // An all-NULL entry of a unique index has no values: it stands for NULL.
    Values vals = entry->values && !entry->values->empty() ? *entry->values : Values{Value()};
    if (!TRY(f(RowID{id}, vals))) return common::Ok();
  }
}

void selectIndexDefaultPlan::explain(indentWriter& w) const {
  w.format("┌Iterate all values of index %q\n└Output field names N/A\n", nm);
}

// ---- filterDefaultPlan -------------------------------------------------------------------------

Status filterDefaultPlan::Do(execCtx* ec, const RowFunc& f) const {
  // The names are fetched once per run, and the map is reused, with each row's values written over
  // the last row's.
  const std::vector<std::string> names = src->fieldNames();
  expr::EvalMap m;
  return src->Do(ec, [&](const RowID& id, const Values& vals) -> Result<bool> {
    for (size_t i = 0; i < names.size() && i < vals.size(); i++) m.Set(names[i], vals[i]);
    setID(m, id);
    Value v = TRY(expr::eval(*expr, ec, &m));
    // Has to come before the kind check: a condition that evaluates to NULL drops the row, where
    // the check would fail the whole run.
    if (v.IsNull()) return true;
    if (v.kind() != vl::Kind::Bool) {
      return common::Fail(
          common::Sprintf("invalid boolean expression %s (value of type %T)", v, v));
    }
    if (!v.AsBool()) return true;
    // Here the consumer's answer goes back to the source and may stop the run, whereas the `true`
    // returned above only skips a row.
    return f(id, vals);
  });
}

void filterDefaultPlan::explain(indentWriter& w) const {
  src->explain(w);
  w.format("┌Filter on %v\n", expr->String());
  if (!is.empty()) {
    w.format("│Possibly useful indices\n");
    std::unordered_set<std::string> printed;
    for (const auto& h : is) {
      // Several conditions can bring the same hint; it is printed once, at its first place.
      if (!printed.insert(h).second) continue;
      // The hint "t(c)" prints `CREATE INDEX xt_c ON t(c);`.
      w.format("│CREATE INDEX x%s ON %s;\n", hintIndexName(h), h);
    }
  }
  w.format("└Output field names %v\n", vl::qnames(src->fieldNames()));
}

Result<filterResult> filterDefaultPlan::filter(const expr::ExprRef& e) {
  filterResult r = TRY(src->filter(e));
  // The source could not take the condition, so this node is unchanged and the hints go up to the
  // caller.
  if (!r.p) return filterResult{nullptr, std::move(r.hints)};
  // The narrowed source changes this node in place, so the node answers itself: its rows now meet
  // both its own condition and the new one.
  src = std::move(r.p);
  return filterResult{shared_from_this(), std::move(r.hints)};
}

}  // namespace zb::plan
