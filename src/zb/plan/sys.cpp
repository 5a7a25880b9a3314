/*
 * Turns a catalogue root into a plain description of its tables and indices and serves that
 * description as rows. A run of sysPlan::Do takes the root from the plan environment, calls
 * describe once, then lets the subclass's rows build the values and pass them to a callback that
 * numbers them. describe joins two sources: the catalogue gives names, types and indices, and the
 * stored __Column2 rows give NOT NULL, constraints and defaults. The description holds copies of
 * the names and texts, so emitting rows no longer reads the catalogue.
 */
#include "zb/plan/sys.h"

#include <algorithm>
#include <map>

#include "common/format.h"
#include "zb/plan/scan.h"
#include "zb/plan/select.h"

namespace zb::plan {

namespace vl = ::zb::value;
using common::Result;
using common::Sprintf;
using common::Status;
using storage::Values;

std::string Type::String() const {
  return std::string(vl::TypeName(code));
}

namespace {

struct column2 {
  bool notNull = false;
  std::string constraint, dflt;
};

// TableName → column name → what __Column2 holds for it.
using column2Map = std::map<std::string, std::map<std::string, column2>>;

// The register's rows, read with one scan of its table.
Result<column2Map> readColumn2(const std::shared_ptr<storage::table>& t, execCtx* ec) {
  // Positions are found by field name, so the register's column order does not matter. A missing
  // field fails the whole description instead of reading a wrong value.
  const std::vector<std::string> names = t->fieldNames();
  auto at = [&](std::string_view n) -> Result<size_t> {
    auto it = std::find(names.begin(), names.end(), n);
    if (it == names.end()) return common::Fail(Sprintf("unknown field %s", n));
    return static_cast<size_t>(it - names.begin());
  };
  const size_t tn = TRY(at("TableName")), nm = TRY(at("Name")), nn = TRY(at("NotNull")),
               ce = TRY(at("ConstraintExpr")), de = TRY(at("DefaultExpr"));
  column2Map out;
  // A value that is not a string, NULL included, reads as "", which the description takes as no
  // constraint or no default.
  auto text = [](const Value& v) -> Result<std::string> {
    Value x = TRY(vl::expand1(v));
    return x.kind() == vl::Kind::String ? x.AsString() : std::string();
  };
  // The scan gets the same list the positions were computed from, so that tn, nm and the others
  // index its rows correctly.
  tableDefaultPlan scan(t, names);
  TRY(scan.Do(ec, [&](const RowID&, const Values& row) -> Result<bool> {
    Value notNull = TRY(vl::expand1(row[nn]));
    column2 c{notNull.kind() == vl::Kind::Bool && notNull.AsBool(), TRY(text(row[ce])),
              TRY(text(row[de]))};
    // Two rows for the same table and column do not add up: the one scanned last replaces the
    // earlier.
    out[TRY(text(row[tn]))][TRY(text(row[nm]))] = std::move(c);
    return true;
  }));
  return out;
}

// Searches cols0, where a dropped column keeps its place with an empty name, so the result is ""
// both for such a column and for an unknown slot.
std::string columnName(const storage::table& t, int slot) {
  for (const auto& c : t.cols0) {
    if (c.index == slot) return c.name;
  }
  return "";
}

}  // namespace

Result<DbInfo> describe(const storage::root& r, execCtx* ec) {
  column2Map c2;
  // Without the register c2 stays empty, and the columns below keep false and "".
  if (auto it = r.tables.find("__Column2"); it != r.tables.end()) {
    c2 = TRY(readColumn2(it->second, ec));
  }
  std::vector<const storage::table*> tables;
  for (const auto& [_, t] : r.tables) tables.push_back(t.get());
  // Sorting makes the order independent of how r.tables iterates; the row ids of the virtual
  // tables follow from it.
  std::sort(tables.begin(), tables.end(),
            [](const storage::table* a, const storage::table* b) { return a->name < b->name; });
  DbInfo d;
  for (const storage::table* t : tables) {
    const auto kept = c2.find(t->name);
    TableInfo ti{t->name, {}};
    for (const auto& c : t->cols) {
      ColumnInfo ci{c.name, Type{c.typ}, false, "", ""};
      // The loop runs over the catalogue's current columns, so a register row for an unknown table
      // or column has no effect.
      if (kept != c2.end()) {
        if (auto k = kept->second.find(c.name); k != kept->second.end()) {
          ci.NotNull = k->second.notNull;
          ci.Constraint = k->second.constraint;
          ci.Default = k->second.dflt;
        }
      }
      ti.Columns.push_back(std::move(ci));
    }
    d.Tables.push_back(std::move(ti));
    // Slot 0 belongs to the row id and slot n + 1 to the column whose index is n: an index on
    // column 1 sits in slot 2 and is looked up as 2 - 1. Slots without an index are null and
    // skipped.
    for (size_t slot = 0; slot < t->indices.size(); slot++) {
      const auto& x = t->indices[slot];
      if (!x) continue;
      std::string col = slot == 0 ? "id()" : columnName(*t, static_cast<int>(slot) - 1);
      d.Indices.push_back(IndexInfo{x->name, t->name, col, x->unique, {col}});
    }
    std::vector<std::pair<std::string, const storage::index2*>> xs;
    for (const auto& [name, x] : t->indices2) xs.emplace_back(name, x.get());
    // Map keys are unique, so the pairs are ordered by name alone and the pointers are never
    // compared.
    std::sort(xs.begin(), xs.end());
    for (const auto& [name, x] : xs) {
      IndexInfo ii{name, t->name, "", x->unique, {}};
      for (const auto& e : x->exprList) ii.ExpressionList.push_back(e->String());
      d.Indices.push_back(std::move(ii));
    }
  }
  return d;
}

// ---- the virtual tables
// --------------------------------------------------------------------------

Status sysPlan::Do(execCtx* ec, const RowFunc& f) const {
  planEnv env = TRY(envOf(ec));
  if (!env.root) return common::Fail("the statement has no database");
  const DbInfo d = TRY(describe(*env.root, ec));
  int64_t id = 0;
  // The count is raised before use, so the first row gets id 1. The consumer's answer goes back to
  // rows, where false ends the run with success, not with an error.
  return rows(d, [&](const Values& row) -> Result<bool> { return f(RowID{++id}, row); });
}

void sysPlan::explain(indentWriter& w) const {
  w.format("┌Iterate all rows of table %q\n└Output field names %v\n", tableName(),
           vl::qnames(fieldNames()));
}

Status sysTableDefaultPlan::rows(const DbInfo& d,
                                 const std::function<Result<bool>(const Values&)>& emit) const {
  // One buffer serves all the rows and is overwritten for the next, so a consumer that keeps a row
  // must copy it.
  Values row(2);
  for (const auto& t : d.Tables) {
    std::string defs;
    for (size_t i = 0; i < t.Columns.size(); i++) {
      const ColumnInfo& c = t.Columns[i];
      // Every option brings its own leading space, so any subset joins up: NOT NULL with default 7
      // on "a int64" gives "a int64 NOT NULL DEFAULT 7".
      std::string opts;
      if (c.NotNull) opts += " NOT NULL";
      if (!c.Constraint.empty()) opts += " " + c.Constraint;
      if (!c.Default.empty()) opts += " DEFAULT " + c.Default;
      if (i) defs += ", ";
      defs += Sprintf("%s %s%s", c.Name, c.Type.String(), opts);
    }
    row[0] = Value::String(t.Name);
    row[1] = Value::String(Sprintf("CREATE TABLE %s (%s);", t.Name, defs));
    if (!TRY(emit(row))) return common::Ok();
  }
  return common::Ok();
}

Status sysColumnDefaultPlan::rows(const DbInfo& d,
                                  const std::function<Result<bool>(const Values&)>& emit) const {
  Values row(4);
  for (const auto& t : d.Tables) {
    for (size_t i = 0; i < t.Columns.size(); i++) {
      const ColumnInfo& c = t.Columns[i];
      row[0] = Value::String(t.Name);
      // The ordinal is the position among the current columns, from 1 in each table, and so closes
      // up after a column is dropped.
      row[1] = Value::Int64(static_cast<int64_t>(i) + 1);
      row[2] = Value::String(c.Name);
      row[3] = Value::String(c.Type.String());
      if (!TRY(emit(row))) return common::Ok();
    }
  }
  return common::Ok();
}

Status sysIndexDefaultPlan::rows(const DbInfo& d,
                                 const std::function<Result<bool>(const Values&)>& emit) const {
  Values row(4);
  for (const auto& x : d.Indices) {
    row[0] = Value::String(x.Table);
    // Empty for an index on expressions; their texts stay in ExpressionList and do not appear in
    // the row.
    row[1] = Value::String(x.Column);
    row[2] = Value::String(x.Name);
    row[3] = Value::Bool(x.Unique);
    if (!TRY(emit(row))) return common::Ok();
  }
  return common::Ok();
}

// The whole name is compared, case included, so "__Column2" does not match "__Column" and gets no
// plan here.
PlanRef sysPlanOf(const std::string& name) {
  if (name == "__Table") return std::make_shared<sysTableDefaultPlan>();
  if (name == "__Column") return std::make_shared<sysColumnDefaultPlan>();
  if (name == "__Index") return std::make_shared<sysIndexDefaultPlan>();
  return nullptr;
}

}  // namespace zb::plan
