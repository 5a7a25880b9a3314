// Column constraints and defaults applied to a row before it is stored.

#include "common/format.h"
#include "zb/storage/catalog.h"
#include "zb/value/check.h"

namespace zb::storage {

using common::Fail;
using common::Sprintf;
using common::Status;

namespace {

// Binds each column's name to its value in row, which starts at slot 0 without a record's two
// leading entries. A place past the end of row binds as NULL.
void bindRow(const std::vector<col>& cols, const Values& row, expr::EvalMap& m) {
  for (const col& c : cols) {
    size_t at = static_cast<size_t>(c.index);
    m.Set(c.name, at < row.size() ? row[at] : Value());
  }
}

}  // namespace

// Defaults run first, so constraints judge the row as it will be stored. On an error, defaults
// already filled in stay in row.
Status table::checkConstraintsAndDefaults(expr::execCtx* ctx, Values& row, expr::EvalMap& m) const {
  if (row.size() < cols0.size()) row.resize(cols0.size());
  if (!defaults.empty()) {
    // Defaults see the other columns as they were before any default was applied.
    bindRow(cols, row, m);
    for (size_t i = 0; i < cols.size() && i < defaults.size(); ++i) {
      const col& c = cols[i];
      Value& v = row[static_cast<size_t>(c.index)];
      // defaults runs parallel to cols, while row is addressed by slot number. A NULL given
      // explicitly gets the default too.
      if (!v.IsNull() || !defaults[i]) continue;
      Value d = TRY(expr::eval(*defaults[i], ctx, &m));
      v = TRY(value::typeCheck1(d, value::col{c.index, c.name, c.typ}));
    }
  }
  if (!constraints.empty()) {
    // m still holds the values from before the defaults, or none of this row's if there are no
    // defaults.
    bindRow(cols, row, m);
    for (size_t i = 0; i < cols.size() && i < constraints.size(); ++i) {
      const auto& k = constraints[i];
      if (!k) continue;
      const col& c = cols[i];
      if (!k->expr) {
        if (row[static_cast<size_t>(c.index)].IsNull()) {
          return Fail(Sprintf("column %s: constraint violation: NOT NULL", c.name));
        }
        continue;
      }
      Value v = TRY(expr::eval(*k->expr, ctx, &m));
      // A NULL outcome counts as a violation, unlike an SQL CHECK, which lets it pass.
      if (v.IsNull()) {
        return Fail(Sprintf("column %s: constraint violation: %s", c.name, k->expr->String()));
      }
      if (v.kind() != value::Kind::Bool) {
        return Fail(
            Sprintf("column %s: non bool constraint expression: %s", c.name, k->expr->String()));
      }
      if (!v.AsBool()) {
        return Fail(Sprintf("column %s: constraint violation: %s", c.name, k->expr->String()));
      }
    }
  }
  return common::Ok();
}

}  // namespace zb::storage
