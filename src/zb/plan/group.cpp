#include "zb/plan/group.h"

#include "common/format.h"
#include "zb/file/temp.h"
#include "zb/plan/scan.h"
#include "zb/plan/select.h"
#include "zb/value/collate.h"

namespace zb::plan {

namespace vl = ::zb::value;
using common::Result;
using common::Status;
using storage::Values;

namespace {

// A run's temporary table: dropped when the run ends, however it ends. A failed drop becomes the
// run's error only when the run had none.
Status withTemp(execCtx* ec, bool asc, const std::function<Status(storage::temp&)>& body) {
  planEnv env = TRY(envOf(ec));
  if (!env.root || !env.root->store) return common::Fail("the statement has no database");
  std::shared_ptr<storage::temp> t = TRY(env.root->store->CreateTemp(asc));
  Status run = body(*t);
  Status dropped = t->Drop();
  if (!run) return run;
  return dropped;
}

// Passes every entry of t in key order to visit until it answers false; each entry is read
// afresh, so visit may take its values.
Status eachEntry(storage::temp& t,
                 const std::function<Result<bool>(const Values& k, Values& v)>& visit) {
  auto it = t.SeekFirst();
  if (!it)
    return it.error().Is(storage::errEOF()) ? common::Ok() : Status(std::unexpected(it.error()));
  for (;;) {
    auto kv = (*it)->Next();
    if (!kv)
      return kv.error().Is(storage::errEOF()) ? common::Ok() : Status(std::unexpected(kv.error()));
    if (!TRY(visit(kv->first, kv->second))) return common::Ok();
  }
}

std::string fieldList(const std::vector<stmt::fld>& flds) {
  std::string line = "┌Evaluate";
  for (const auto& fl : flds) line += common::Sprintf(" %s as %q,", fl.expr->String(), fl.name);
  return line;
}

}  // namespace

// ---- groupByDefaultPlan ------------------------------------------------------------------------

Status groupByDefaultPlan::run(execCtx* ec, const HeaderFunc& header,
                               const GroupFunc& group) const {
  return withTemp(ec, true, [&](storage::temp& t) -> Status {
    const std::vector<std::string> names = src->fieldNames();
    std::vector<size_t> keyAt;
    for (const auto& n : colNames) {
      auto p = std::find(names.begin(), names.end(), n);
      if (p == names.end()) return common::Fail(common::Sprintf("unknown field %s", n));
      keyAt.push_back(size_t(p - names.begin()));
    }
    std::vector<storage::col> cols;
    TRY(src->Do(ec, [&](const RowID&, const Values& vals) -> Result<bool> {
      Values row = vals;
      TRY(file::infer(row, cols));
      Values key;
      key.reserve(keyAt.size());
      for (size_t p : keyAt) key.push_back(p < row.size() ? row[p] : Value());
      Values prev = TRY(t.Get(key));
      int64_t last = 0;
      if (!prev.empty() && prev[0].kind() == vl::Kind::Int64) last = prev[0].AsInt();
      Values rec{Value::Int64(last), Value()};
      rec.insert(rec.end(), row.begin(), row.end());
      int64_t h = TRY(t.Create(rec));
      TRY(t.Set(key, Values{Value::Int64(h)}));
      return true;
    }));
    for (size_t i = 0; i < cols.size(); i++) {
      cols[i].name = i < names.size() ? names[i] : std::string();
      cols[i].index = int(i);
    }
    TRY(header(t, cols));
    return eachEntry(t, [&](const Values&, const Values& v) -> Result<bool> {
      if (v.empty() || v[0].kind() != vl::Kind::Int64) return common::Fail("damaged group key");
      return group(v[0].AsInt());
    });
  });
}

Status groupByDefaultPlan::Do(execCtx* ec, const RowFunc& f) const {
  Values row(1);
  return run(
      ec, [](storage::temp&, const std::vector<storage::col>&) { return common::Ok(); },
      [&](int64_t h) -> Result<bool> {
        row[0] = Value::Int64(h);
        return f(RowID{}, row);
      });
}

void groupByDefaultPlan::explain(indentWriter& w) const {
  src->explain(w);
  std::string line = "┌Group by";
  if (colNames.empty()) line += " distinct rows";
  for (const auto& n : colNames) line += " " + n + ",";
  w.format("%s\n└Output field names %v\n", line, vl::qnames(fields));
}

// ---- selectFieldsGroupPlan ---------------------------------------------------------------------

Status selectFieldsGroupPlan::Do(execCtx* ec, const RowFunc& f) const {
  // The run works on its own copy: another task may be filling the node's list meanwhile.
  std::vector<stmt::fld> flds;
  {
    std::lock_guard lock(fldsMu);
    flds = this->flds;
  }
  Values out(flds.size());
  storage::temp* t = nullptr;
  std::vector<storage::col> cols;
  bool any = false;
  // Fields are evaluated with the operand evaluator, so that no output value is a cell of the
  // temporary table, which is gone after the run.
  auto header = [&](storage::temp& tt, const std::vector<storage::col>& cc) -> Status {
    t = &tt;
    cols = cc;
    if (flds.empty()) {
      for (const auto& c : cols)
        flds.push_back(stmt::fld{std::make_shared<expr::ident>(c.name), c.name});
      out.assign(flds.size(), Value());
      std::lock_guard lock(fldsMu);
      if (this->flds.empty()) this->flds = flds;
    }
    return common::Ok();
  };
  // A group's rows are fed to the aggregate calls themselves, not to the fields around them: a
  // field's other parts see an aggregate's value only once the group is done, so an operator that
  // skips an operand (&&, ||) on the NULL an aggregate gives meanwhile would keep the aggregates
  // in that operand from ever seeing a row.
  std::vector<const expr::callNode*> aggregates;
  for (const auto& fl : flds) expr::aggregateCalls(*fl.expr, aggregates);
  auto group = [&](int64_t h) -> Result<bool> {
    any = true;
    expr::EvalMap m;
    while (h != 0) {
      Values rec = TRY(t->Read(h, &cols));
      for (const auto& c : cols) {
        size_t p = size_t(c.index) + 2;
        if (!c.name.empty()) m.Set(c.name, p < rec.size() ? rec[p] : Value());
      }
      m.Set("$id", Value());
      for (const auto* a : aggregates) TRY(expr::eval(*a, ec, &m));
      if (rec.empty() || rec[0].kind() != vl::Kind::Int64) {
        return common::Fail(common::Sprintf("damaged group record %d", h));
      }
      h = rec[0].AsInt();
    }
    m.Set("$agg", Value::Bool(true));
    for (size_t i = 0; i < flds.size(); i++) out[i] = TRY(expr::eval(*flds[i].expr, ec, &m));
    return f(RowID{}, out);
  };
  TRY(src->run(ec, header, group));
  if (any) return common::Ok();
  expr::EvalMap m;
  m.Set("$agg0", Value::Bool(true));
  for (size_t i = 0; i < flds.size(); i++) out[i] = TRY(expr::eval(*flds[i].expr, ec, &m));
  TRY(f(RowID{}, out));
  return common::Ok();
}

void selectFieldsGroupPlan::explain(indentWriter& w) const {
  src->explain(w);
  std::string list;
  {
    std::lock_guard lock(fldsMu);
    list = fieldList(flds);
  }
  w.format("%s\n└Output field names %v\n", list, vl::qnames(fields));
}

// ---- distinctDefaultPlan -----------------------------------------------------------------------

Status distinctDefaultPlan::Do(execCtx* ec, const RowFunc& f) const {
  return withTemp(ec, true, [&](storage::temp& t) -> Status {
    TRY(src->Do(ec, [&](const RowID&, const Values& vals) -> Result<bool> {
      TRY(t.Set(vals, Values{}));
      return true;
    }));
    return eachEntry(t, [&](const Values& k, const Values&) { return f(RowID{}, k); });
  });
}

void distinctDefaultPlan::explain(indentWriter& w) const {
  src->explain(w);
  w.format("┌Compute distinct rows\n└Output field names %v\n", fields);
}

// ---- orderByDefaultPlan ------------------------------------------------------------------------

Status orderByDefaultPlan::Do(execCtx* ec, const RowFunc& f) const {
  return DoTaking(ec, [&](const RowID& id, Values& row) { return f(id, row); });
}

Status orderByDefaultPlan::DoTaking(execCtx* ec, const TakeFunc& f) const {
  return withTemp(ec, asc, [&](storage::temp& t) -> Status {
    expr::EvalMap m;
    int64_t seq = -1;
    // The cells of the row that a key expanded (ORDER BY a time column), each with the key
    // position holding its value.
    std::vector<std::pair<const vl::Cell*, size_t>> expanded;
    TRY(src->DoTaking(ec, [&](const RowID& id, Values& vals) -> Result<bool> {
      seq++;
      for (size_t i = 0; i < fields.size() && i < vals.size(); i++) {
        if (!fields[i].empty()) m.Set(fields[i], vals[i]);
      }
      setID(m, id);
      Values key(by.size() + 1);
      expanded.clear();
      for (size_t i = 0; i < by.size(); i++) {
        Value v = TRY(by[i]->eval(ec, &m));
        if (!v.IsNull()) {
          const vl::Cell* cell = v.kind() == vl::Kind::Cell ? v.AsCell().get() : nullptr;
          vl::Ordered o = TRY(vl::isOrderedType(v));
          if (!o.ordered) {
            return common::Fail(common::Sprintf("cannot order by %v (type %T)", o.y, o.y));
          }
          v = std::move(o.y);
          if (cell != nullptr) expanded.emplace_back(cell, i);
        }
        key[i] = std::move(v);
      }
      key.back() = Value::Int64(seq);
      // The table expands the row's cells as it stores them; one that a key has expanded already
      // (the same cell: the same value) is handed over expanded, so it is loaded once.
      Values row = std::move(vals);
      for (const auto& [cell, i] : expanded) {
        for (Value& x : row) {
          if (x.kind() == vl::Kind::Cell && x.AsCell().get() == cell) x = key[i];
        }
      }
      TRY(t.SetRow(std::move(key), std::move(row)));
      return true;
    }));
    // The table is dropped after this one walk, so it may hand its rows over, and f may take them.
    return t.TakeValues([&](Values& v) { return f(RowID{}, v); });
  });
}

void orderByDefaultPlan::explain(indentWriter& w) const {
  src->explain(w);
  std::string line = common::Sprintf("┌Order%s by", asc ? "" : " descending");
  for (const auto& e : by) line += " " + e->String() + ",";
  w.format("%s\n└Output field names %v\n", line, vl::qnames(fields));
}

}  // namespace zb::plan
