/*
 * Carries out parsed schema statements: each function makes its checks, then changes the catalogue
 * and its store, and calls through ddlHost to keep the system tables in step. The order matters
 * for columns: register rows are entered or removed first, because the reload of constraints and
 * defaults at the end reads them back. Column changes are made in cols0, from which columnsChanged
 * has the current list rebuilt. Nothing here opens or rolls back a transaction, so a failure
 * halfway is returned to the caller with the earlier steps still in place.
 */
#include "zb/stmt/ddl.h"

#include <set>

#include "common/format.h"

namespace zb::stmt {

using common::Fail;
using common::Sprintf;
using common::Status;
using storage::col;
using storage::table;
using storage::Values;
using value::Value;

namespace {

// The statements that look a table up here change it.
table* findTable(storage::root& r, const std::string& name) {
  return r.ForChange(name);
}

// Both tables must exist. While only one of them does, the drop statements leave the register
// alone.
bool registerComplete(const storage::root& r) {
  return r.tables.contains("__Index2") && r.tables.contains("__Index2_Expr");
}

bool hasColumn2(const storage::root& r) {
  return r.tables.contains("__Column2");
}

template <typename F, typename... Args>
Status call(const F& f, Args&&... args) {
  if (!f) return common::Ok();
  return f(std::forward<Args>(args)...);
}

// Enters a column with a constraint or a default into __Column2, creating it on first need.
Status enterColumn(const ddlHost& host, const std::string& tableName, const col& c, bool& created) {
  // A plain column gets no row; its absence from __Column2 is what says it has neither constraint
  // nor default.
  if (!c.constraint && !c.dflt) return common::Ok();
  // The flag belongs to one statement, not to the database: the first column that needs a row
  // calls createColumn2 even if __Column2 is already there, and later columns of the statement do
  // not.
  if (!created) {
    TRY(call(host.createColumn2));
    created = true;
  }
  // A constraint without an expression means NOT NULL, so a column is entered either with true and
  // "" or, for a constraint such as c > 0, with false and the text "c > 0".
  bool notNull = c.constraint && !c.constraint->expr;
  std::string k = c.constraint && c.constraint->expr ? c.constraint->expr->String() : "";
  std::string d = c.dflt ? c.dflt->String() : "";
  return call(host.insertColumn2, tableName, c.name, notNull, k, d);
}

// Rebuilds the current columns, reloads constraints and defaults, rewrites the table record.
Status columnsChanged(table& t, const ddlHost& host) {
  // Comes first so that the reload works on a table whose cols already match cols0; the record is
  // written last, once both steps have succeeded.
  t.updateCols();
  TRY(call(host.constraintsAndDefaults, t));
  return t.updated();
}

}  // namespace

Status execCreateTable(expr::execCtx*, storage::root& r, const createTableStmt& s,
                       const ddlHost& host) {
  if (r.tables.contains(s.tableName)) {
    if (s.ifNotExists) return common::Ok();
    return Fail(Sprintf("CREATE TABLE: table exists %s", s.tableName));
  }
  std::vector<col> cols;
  cols.reserve(s.cols.size());
  // The columns are cloned because they get an index and are moved into the table, while the
  // statement itself must stay unchanged.
  for (const col& c : s.cols) cols.push_back(storage::cloneCol(c));
  // Tables and indices share one set of names; execCreateIndex makes the same check from the other
  // side.
  if (auto found = r.findIndexByName(s.tableName)) {
    return Fail(Sprintf("CREATE TABLE: table %s has index %s", found->first->name, s.tableName));
  }
  // Every name is checked before __Column2 gets a row: a refused statement inside a transaction
  // that goes on must not leave constraints that a later table of this name would load.
  std::set<std::string> seen;
  for (const col& c : cols) {
    if (!seen.insert(c.name).second) {
      return Fail(Sprintf("CREATE TABLE: duplicate column %s", c.name));
    }
  }
  bool created = false;
  for (size_t i = 0; i < cols.size(); ++i) {
    col& c = cols[i];
    // The index is the column's place in cols0 and decides which slot an index on it uses, so it
    // must equal the position.
    c.index = static_cast<int>(i);
    TRY(enterColumn(host, s.tableName, c, created));
  }
  auto t = TRY(r.createTable(s.tableName, std::move(cols)));
  // The rows entered above are read back here, which gives the new table its constraints and
  // defaults.
  return call(host.constraintsAndDefaults, *t);
}

Status execCreateIndex(expr::execCtx* ctx, storage::root& r, const createIndexStmt& s,
                       const ddlHost& host) {
  // An ensure run before every row finds its index on the table it names: a look-up there
  // settles it without bringing the catalogue's name map up to date with the tables changed
  // since (every table a row went into).
  if (s.ifNotExists) {
    if (auto it = r.tables.find(s.tableName);
        it != r.tables.end() && it->second->findIndexByName(s.indexName)) {
      return common::Ok();
    }
  }
  // Index names are unique in the whole database, so IF NOT EXISTS is also satisfied by an index
  // of this name on another table.
  if (auto found = r.findIndexByName(s.indexName)) {
    if (s.ifNotExists) return common::Ok();
    return Fail(Sprintf("CREATE INDEX: table %s already has an index named %s", found->first->name,
                        s.indexName));
  }
  if (r.tables.contains(s.indexName)) {
    return Fail(Sprintf("CREATE INDEX: index name collision with existing table: %s", s.indexName));
  }
  table* t = findTable(r, s.tableName);
  if (!t) return Fail(Sprintf("CREATE INDEX: table does not exist %s", s.tableName));
  if (storage::findCol(t->cols, s.indexName)) {
    return Fail(
        Sprintf("CREATE INDEX: index name collision with existing column: %s", s.indexName));
  }
  int64_t xroot = 0;
  std::vector<std::string> exprs;
  const bool simple = !s.colName.empty();
  if (simple) {
    // The slot is -1 for the row id and otherwise the column's index, and the index sits one
    // further on in indices: id() at 0, a column with index 2 at 3.
    int slot = -1;
    if (s.colName != "id()") {
      const col* c = storage::findCol(t->cols, s.colName);
      if (!c) return Fail(Sprintf("CREATE INDEX: column does not exist: %s", s.colName));
      slot = c->index;
    }
    auto h = t->addIndex(s.unique, s.indexName, slot);
    if (!h) {
      // An index refused while it was being filled (a duplicate in a unique index) is not left
      // behind half-filled: a transaction that goes on and commits would keep it, unregistered,
      // and queries through it would miss rows.
      const size_t at = static_cast<size_t>(slot + 1);
      // The name is compared because the slot may hold an older index that was the reason for the
      // refusal; that one must stay.
      if (at < t->indices.size() && t->indices[at] && t->indices[at]->name == s.indexName) {
        (void)t->dropIndex(static_cast<int>(at));
      }
      return Fail(Sprintf("CREATE INDEX: %s", h.error().Message()));
    }
    xroot = *h;
    TRY(t->updated());
    exprs.push_back(s.colName);
  } else {
    for (const auto& e : s.exprList) {
      // Checked for all the expressions before addIndex2 runs, so an unknown column is refused
      // with nothing to undo.
      for (const std::string& name : expr::mentionedColumns(*e)) {
        if (!storage::findCol(t->cols, name)) {
          return Fail(Sprintf("CREATE INDEX: column does not exist: %s", name));
        }
      }
    }
    auto h = t->addIndex2(ctx, s.unique, s.indexName, s.exprList);
    if (!h) {
      // As a simple index: not left behind half-filled.
      if (auto it = t->indices2.find(s.indexName); it != t->indices2.end()) {
        // Taken out before the erase, which removes the entry it is reached through. The result of
        // Drop is ignored so that the caller sees the error that refused the index.
        auto x = it->second->x;
        t->indices2.erase(it);
        (void)x->Drop();
      }
      return Fail(Sprintf("CREATE INDEX: %s", h.error().Message()));
    }
    xroot = *h;
    for (const auto& e : s.exprList) exprs.push_back(e->String());
  }
  // Without a hasIndex2 function the register counts as present; insertIndex2 is then called if
  // the host has it and skipped otherwise.
  const int state = host.hasIndex2 ? host.hasIndex2() : 2;
  switch (state) {
    case 0:
      // Creating the register enters every simple index, this one included.
      TRY(call(host.createIndex2));
      // An index on expressions is not among those entered by createIndex2, so it is added by the
      // call below.
      if (simple) return common::Ok();
      return call(host.insertIndex2, s.tableName, s.indexName, exprs, s.unique, false, xroot);
    // These are the statements that build the register itself; their indices are not entered, as
    // the register is not ready to take rows.
    case 1:
      return common::Ok();
    case 2:
      return call(host.insertIndex2, s.tableName, s.indexName, exprs, s.unique, simple, xroot);
    default:
      return Fail(value::internalError(11));
  }
}

Status execDropTable(expr::execCtx*, storage::root& r, const dropTableStmt& s,
                     const ddlHost& host) {
  table* t = findTable(r, s.tableName);
  if (!t) {
    if (s.ifExists) return common::Ok();
    return Fail(Sprintf("DROP TABLE: table %s does not exist", s.tableName));
  }
  // The system tables are cleaned before the table goes, because the loop below still needs its
  // column list.
  if (registerComplete(r)) TRY(call(host.deleteIndex2ByTableName, s.tableName));
  if (hasColumn2(r)) {
    // Runs for every current column, whether or not it has a row in __Column2.
    for (const col& c : t->cols) TRY(call(host.deleteColumn2, s.tableName, c.name));
  }
  return r.dropTable(t);
}

Status execDropIndex(expr::execCtx*, storage::root& r, const dropIndexStmt& s,
                     const ddlHost& host) {
  auto found = r.findIndexByName(s.indexName);
  if (!found) {
    if (s.ifExists) return common::Ok();
    return Fail(Sprintf("DROP INDEX: index %s does not exist", s.indexName));
  }
  if (registerComplete(r)) TRY(call(host.deleteIndex2ByIndexName, s.indexName));
  // The table was found by index name and not through ForChange as in findTable, so Touch is
  // called before the first change to it.
  r.Touch(found->first);
  table& t = *found->first;
  if (found->second.expression) {
    // Kept in a local because the erase removes the map entry that leads to it, and Drop is still
    // to come.
    auto x = found->second.expression->x;
    t.indices2.erase(s.indexName);
    return x->Drop();
  }
  for (size_t i = 0; i < t.indices.size(); ++i) {
    if (t.indices[i] && t.indices[i]->name == s.indexName) {
      return t.dropIndex(static_cast<int>(i));
    }
  }
  // Reached only when the look-up by name reported an index on a column or the row id that no slot
  // of the table holds.
  return Fail(value::internalError(58));
}

Status execAlterTableAdd(expr::execCtx*, storage::root& r, const alterTableAddStmt& s,
                         const ddlHost& host) {
  table* t = findTable(r, s.tableName);
  if (!t) return Fail(Sprintf("ALTER TABLE: table %s does not exist", s.tableName));
  // A non-zero head means the table has rows, which would not have been checked against the
  // constraint. A default alone passes.
  if (s.c.constraint && t->head != 0) {
    return Fail(
        Sprintf("ALTER TABLE %s ADD %s: cannot add constrained column to table with existing data",
                s.tableName, s.c.name));
  }
  if (storage::findCol(t->cols, s.c.name)) {
    return Fail(Sprintf("ALTER TABLE %s ADD: column %s exists", s.tableName, s.c.name));
  }
  // Once a table has indices, the list keeps one slot for the row id and one for each column in
  // cols0, so it grows with the columns: three columns have four slots, and a fourth makes five.
  // An empty list means no such index yet and needs no slot.
  if (!t->indices.empty()) {
    t->indices.push_back(nullptr);
    t->xroots.push_back(Value::Int64(0));
    Values roots = t->xroots;
    TRY(t->store->Update(t->hxroots, roots));
  }
  bool created = false;
  TRY(enterColumn(host, s.tableName, s.c, created));
  col c = storage::cloneCol(s.c);
  // Counts cols0 and not cols, since dropped columns keep their places: with three entries of
  // which one is dropped, the new column gets index 3, not 2.
  c.index = static_cast<int>(t->cols0.size());
  t->cols0.push_back(std::move(c));
  return columnsChanged(*t, host);
}

Status execAlterTableDropColumn(expr::execCtx*, storage::root& r, const alterTableDropColumnStmt& s,
                                const ddlHost& host) {
  table* t = findTable(r, s.tableName);
  if (!t) return Fail(Sprintf("ALTER TABLE: table %s does not exist", s.tableName));
  const col* c = storage::findCol(t->cols, s.colName);
  if (!c) {
    return Fail(
        Sprintf("ALTER TABLE %s DROP COLUMN: column %s does not exist", s.tableName, s.colName));
  }
  // Dropped columns are not in cols, so this counts only those still in use.
  if (t->cols.size() == 1) {
    return Fail(Sprintf("ALTER TABLE %s DROP COLUMN: cannot drop the only column: %s", s.tableName,
                        s.colName));
  }
  // Copied now because c points into t->cols, which columnsChanged rebuilds.
  const size_t slot = static_cast<size_t>(c->index);
  if (hasColumn2(r)) TRY(call(host.deleteColumn2, s.tableName, s.colName));
  // An empty name marks the column as dropped. The entry stays in cols0, so later columns keep
  // their index and their slot in indices.
  t->cols0[slot].name.clear();
  if (t->hasIndices()) {
    if (slot + 1 < t->indices.size() && t->indices[slot + 1]) {
      // The name is copied because dropIndex removes the index, and the register call after it
      // still needs the name.
      std::string name = t->indices[slot + 1]->name;
      TRY(t->dropIndex(static_cast<int>(slot + 1)));
      if (registerComplete(r)) TRY(call(host.deleteIndex2ByIndexName, name));
    }
    // Names are collected first and the indices dropped afterwards, since erasing from indices2
    // inside this loop would invalidate its iterator. The break keeps a name from being listed
    // twice, as with an index on a + 1 and a * 2 when a is dropped.
    std::vector<std::string> gone;
    for (const auto& [name, ix] : t->indices2) {
      for (const auto& e : ix->exprList) {
        if (expr::mentionedColumns(*e).contains(s.colName)) {
          gone.push_back(name);
          break;
        }
      }
    }
    for (const std::string& name : gone) {
      if (registerComplete(r)) TRY(call(host.deleteIndex2ByIndexName, name));
      auto x = t->indices2[name]->x;
      TRY(x->Drop());
      t->indices2.erase(name);
    }
  }
  return columnsChanged(*t, host);
}

// Takes no ddlHost: the columns and indices stay defined, so the system tables have nothing to
// follow.
Status execTruncateTable(expr::execCtx*, storage::root& r, const truncateTableStmt& s) {
  table* t = findTable(r, s.tableName);
  if (!t) return Fail(Sprintf("TRUNCATE TABLE: table %s does not exist", s.tableName));
  return t->truncate();
}

}  // namespace zb::stmt
