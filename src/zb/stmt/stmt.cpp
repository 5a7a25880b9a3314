/*
 * Renders statement records as SQL text and supplies their default execution and explanation. The
 * String methods build on each other from expressions through clauses to whole statements, and
 * List::String puts those on indented lines. Planning and explaining a SELECT go through two
 * function pointers that must be registered first; until then both report an error. The records
 * are only read here, and an indentWriter carries its level and line position from one format call
 * to the next.
 */
#include "zb/stmt/stmt.h"

#include <atomic>

#include "zb/stmt/exec.h"
#include "zb/value/value.h"

namespace zb::stmt {
namespace {

// Puts sep between items only, so an empty list gives an empty string and a single item stands
// without a separator.
template <typename T, typename F>
std::string join(const std::vector<T>& items, std::string_view sep, F text) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += text(items[i]);
  }
  return out;
}

std::string exprs(const std::vector<ExprRef>& list) {
  return join(list, ", ", [](const ExprRef& e) { return e->String(); });
}

std::string names(const std::vector<std::string>& list) {
  return join(list, ", ", [](const std::string& s) { return s; });
}

// The constraint and default of a column definition, each with its leading blank.
std::string columnTail(const storage::col& c) {
  std::string out;
  if (c.constraint) {
    // A constraint without an expression is NOT NULL. A column with the constraint b > 0 and the
    // default 1 gets the tail " b > 0 DEFAULT 1".
    out += c.constraint->expr ? " " + c.constraint->expr->String() : " NOT NULL";
  }
  if (c.dflt) out += " DEFAULT " + c.dflt->String();
  return out;
}

std::string columnDef(const storage::col& c) {
  return common::Sprintf("%s %s%s", c.name, value::TypeName(c.typ), columnTail(c));
}

// A SELECT's text without its closing ";", for the places that nest it.
std::string withoutSemicolon(const selectStmt& s) {
  std::string t = s.String();
  // The check keeps the last character of a text that does not end in ";".
  if (t.ends_with(';')) t.pop_back();
  return t;
}

// Null until registered. They are atomic because statements may be planned by several tasks while
// a pointer is stored.
std::atomic<SelectPlanner> selectPlanner{nullptr};
std::atomic<SelectExplainer> selectExplainer{nullptr};

}  // namespace

std::string indentWriter::rewrite(std::string_view fmt) {
  std::string out;
  out.reserve(fmt.size() + 16);
  // Writes the indent once per line, just before its first character. Since lineStart_ is a
  // member, a line put together by several format calls is still indented only once. At level 0,
  // "x\n%iy\n%u" gives x without indent, y after one unit, and leaves the level at 0 again.
  auto indent = [&] {
    if (!lineStart_) return;
    for (int n = 0; n < level_; ++n) out += unit_;
    lineStart_ = false;
  };
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '\n') {
      out += c;
      // Only the flag is set here; a second newline straight after finds no indent written, which
      // keeps empty lines empty.
      lineStart_ = true;
      continue;
    }
    // A "%" that ends the text has no verb after it and is copied below as an ordinary character.
    if (c == '%' && i + 1 < fmt.size()) {
      char verb = fmt[i + 1];
      ++i;
      if (verb == 'i') {
        ++level_;
        continue;
      }
      if (verb == 'u') {
        --level_;
        continue;
      }
      // Both characters are copied together, so in "%%i" the second "%" is not taken for the start
      // of "%i" and the level stays. Flags or widths after them follow as ordinary characters.
      indent();
      out += c;
      out += verb;
      continue;
    }
    indent();
    out += c;
  }
  return out;
}

common::Result<std::shared_ptr<const expr::plan>> stmt::exec(expr::execCtx* ctx) const {
  switch (kind()) {
    case Kind::beginTransaction:
      return common::Fail(value::internalError(59));
    case Kind::commit:
      return common::Fail(value::internalError(61));
    case Kind::rollback:
      return common::Fail(value::internalError(63));
    default:
      if (isDataStmt(kind())) {
        // Data statements yield no rows, so success is a null plan; callers must tell that apart
        // from a failed result.
        TRY(execData(*this, ctx));
        return nullptr;
      }
      return common::Fail(common::Sprintf("%s: not executable", String()));
  }
}

void stmt::explain(expr::execCtx*, indentWriter& w) const {
  // The text goes in as an argument, not as the format, so a "%" inside the statement is not read
  // as a verb or a level change.
  w.format("%s\n", String());
}

// The three transaction kinds use numbers of their own here, 60, 62 and 64, next to 59, 61 and 63
// in exec, so the number tells which call was made on which kind.
common::Result<bool> beginTransactionStmt::isUpdating() const {
  return common::Fail(value::internalError(60));
}
common::Result<bool> commitStmt::isUpdating() const {
  return common::Fail(value::internalError(62));
}
common::Result<bool> rollbackStmt::isUpdating() const {
  return common::Fail(value::internalError(64));
}

std::string assignment::String() const {
  return common::Sprintf("%s=%s", colName, expr->String());
}

std::string recordSet::String() const {
  // The variant holds either a table name or a sub-select; only the latter is put in parentheses.
  if (const auto* name = std::get_if<std::string>(&source)) {
    return alias.empty() ? *name : common::Sprintf("%s AS %s", *name, alias);
  }
  // A sub-select keeps its ";" inside the parentheses.
  std::string sub = std::get<std::shared_ptr<const selectStmt>>(source)->String();
  return alias.empty() ? common::Sprintf("(%s)", sub) : common::Sprintf("(%s) AS %s", sub, alias);
}

std::string joinRset::String() const {
  if (isZero() || sources.empty()) return "";
  auto text = [](const recordSet& r) { return r.String(); };
  if (typ == crossJoin) return join(sources, ", ", text);
  // The joined source is the last one and is printed after the join words. Sources t and u with a
  // left join on c give "t LEFT OUTER JOIN u ON c"; with u alone the text starts with a blank,
  // which selectStmt::String relies on.
  std::vector<recordSet> listed(sources.begin(), sources.end() - 1);
  std::string_view kind = typ == leftJoin ? " LEFT" : typ == rightJoin ? " RIGHT" : " FULL";
  return common::Sprintf("%s%s OUTER JOIN %s ON %s", join(listed, ",", text), kind,
                         sources.back().String(), on ? on->String() : "");
}

std::string whereRset::String() const {
  // Without sel this is a plain condition and expr must be set; with sel, expr is not looked at.
  if (!sel) return expr->String();
  return common::Sprintf("%s EXISTS ( %s )", exists ? "" : " NOT ", withoutSemicolon(*sel));
}

std::string orderByRset::String() const {
  // One direction holds for the whole list, so DESC is written once after the last expression, as
  // in "a, b DESC".
  return exprs(by) + (asc ? "" : " DESC");
}

std::string alterTableAddStmt::String() const {
  return common::Sprintf("ALTER TABLE %s ADD %s %s%s;", tableName, c.name, value::TypeName(c.typ),
                         columnTail(c));
}

std::string alterTableDropColumnStmt::String() const {
  return common::Sprintf("ALTER TABLE %s DROP COLUMN %s;", tableName, colName);
}

std::string createIndexStmt::String() const {
  // A non-empty colName wins; exprList is printed only when colName is empty.
  return common::Sprintf("CREATE %sINDEX %s%s ON %s (%s);", unique ? "UNIQUE " : "",
                         ifNotExists ? "IF NOT EXISTS " : "", indexName, tableName,
                         colName.empty() ? exprs(exprList) : colName);
}

std::string createTableStmt::String() const {
  return common::Sprintf("CREATE TABLE %s%s (%s);", ifNotExists ? "IF NOT EXISTS " : "", tableName,
                         join(cols, ", ", columnDef));
}

std::string deleteStmt::String() const {
  if (!where) return common::Sprintf("DELETE FROM %s;", tableName);
  return common::Sprintf("DELETE FROM %s WHERE %s;", tableName, where->String());
}

void explainStmt::explain(expr::execCtx* ctx, indentWriter& w) const {
  // The cast is sound because explainStmt is the class that returns Kind::explain. Each EXPLAIN
  // must wrap a statement, since the loop dereferences s without a test.
  const stmt* inner = s.get();
  while (inner->kind() == Kind::explain) inner = static_cast<const explainStmt*>(inner)->s.get();
  inner->explain(ctx, w);
}

std::string insertIntoStmt::String() const {
  std::string cols = colNames.empty() ? "" : common::Sprintf(" (%s)", names(colNames));
  if (sel) return common::Sprintf("INSERT INTO %s%s %s;", tableName, cols, sel->String());
  // Each row gets its own parentheses: two rows of two values print as "(1, 2), (3, 4)".
  std::string rows =
      join(lists, ", ", [](const std::vector<ExprRef>& row) { return "(" + exprs(row) + ")"; });
  return common::Sprintf("INSERT INTO %s%s VALUES %s;", tableName, cols, rows);
}

std::string updateStmt::String() const {
  std::string head = common::Sprintf("UPDATE %s", tableName);
  std::string sets = join(list, ", ", [](const assignment& a) { return a.String(); });
  return common::Sprintf("%s %s%s;", head, sets, where ? " WHERE " + where->String() : "");
}

std::string selectStmt::String() const {
  std::string out = "SELECT";
  if (distinct) out += " DISTINCT";
  if (flds.empty()) {
    out += " *";
  } else {
    out += " " + join(flds, ", ", [](const fld& f) {
             std::string t = f.expr->String();
             // AS is left out when it would only repeat the expression: column a named "a" prints
             // "a", while a + 1 named "b" prints "a + 1 AS b".
             return f.name.empty() || f.name == t ? t : t + " AS " + f.name;
           });
  }
  if (!from.isZero()) {
    // An outer join without a FROM list ("SELECT * LEFT JOIN u ON c") has no FROM to print:
    // " FROM  LEFT OUTER JOIN" would not read back.
    std::string j = from.String();
    // A leading blank marks an outer join with nothing before the join words.
    out += j.starts_with(' ') ? j : " FROM " + j;
  }
  if (where) out += " WHERE " + where->String();
  if (group) out += " GROUP BY " + names(group->colNames);
  if (order) out += " ORDER BY " + order->String();
  if (limit) out += " LIMIT " + limit->expr->String();
  if (offset) out += " OFFSET " + offset->expr->String();
  // The closing ";" is part of the text, which is why the EXISTS form strips it.
  return out + ";";
}

common::Result<std::shared_ptr<const expr::plan>> selectStmt::makePlan(expr::execCtx* ec) const {
  // Loaded once into a local, so the pointer tested is the one called even if another is
  // registered in between.
  SelectPlanner p = selectPlanner.load();
  if (p == nullptr) return common::Fail("no SELECT planner is registered");
  return p(*this, ec);
}

void SetSelectPlanner(SelectPlanner p) {
  selectPlanner.store(p);
}

void SetSelectExplainer(SelectExplainer e) {
  selectExplainer.store(e);
}

void selectStmt::explain(expr::execCtx* ctx, indentWriter& w) const {
  SelectExplainer e = selectExplainer.load();
  if (e == nullptr) {
    // This method returns no result, so the failure is written into the explanation itself.
    w.format("ERROR: %s\n", "no SELECT planner is registered");
    return;
  }
  e(*this, ctx, w);
}

std::string List::String() const {
  std::string out;
  int level = 0;
  for (const auto& s : l) {
    Kind k = s->kind();
    // The level drops before the line is written, so BEGIN TRANSACTION, an INSERT and COMMIT get
    // 0, 1 and 0 tabs. The test against 0 keeps an unmatched COMMIT from making the level
    // negative, which size_t would turn into a huge count.
    if ((k == Kind::commit || k == Kind::rollback) && level > 0) level--;
    out += std::string(size_t(level), '\t') + s->String() + "\n";
    if (k == Kind::beginTransaction) level++;
  }
  return out;
}

bool List::IsExplainStmt() const {
  // The size is tested before the elements are read, so an empty list gives false.
  if (l.size() == 1) return l[0]->kind() == Kind::explain;
  return l.size() == 3 && l[0]->kind() == Kind::beginTransaction && l[1]->kind() == Kind::explain &&
         l[2]->kind() == Kind::commit;
}

}  // namespace zb::stmt
