#include "zb/stmt/dml.h"

#include <unordered_set>

#include "common/chain_guard.h"
#include "common/format.h"
#include "zb/value/check.h"

namespace zb::stmt {

using common::Fail;
using common::Result;
using common::Sprintf;
using common::Status;
using storage::col;
using storage::table;
using storage::Values;
using value::Value;

namespace {

// The row check's columns, each reading its value at its slot plus offset.
std::vector<value::col> checkCols(const std::vector<col>& cols, int offset) {
  std::vector<value::col> out;
  out.reserve(cols.size());
  for (const col& c : cols) out.push_back(value::col{c.index + offset, c.name, c.typ});
  return out;
}

// The statements that look a table up here change it.
table* findTable(storage::root& r, const std::string& name) {
  return r.ForChange(name);
}

// Binds the row (read with its next handle and id in front) for the condition and expressions.
void bindRow(const table& t, const Values& rec, expr::EvalMap& m) {
  for (const col& c : t.cols) m.Set(c.name, rec[static_cast<size_t>(c.index) + 2]);
  m.Set("$id", rec[1]);
}

// Whether the row passes the condition: NULL and false skip it.
Result<bool> where(expr::execCtx* ctx, const expr::ExprRef& cond, expr::EvalMap& m) {
  if (!cond) return true;
  Value v = TRY(expr::eval(*cond, ctx, &m));
  if (v.IsNull()) return false;
  if (v.kind() != value::Kind::Bool) {
    return Fail(Sprintf("invalid WHERE expression %s (value of type %T)", v, v));
  }
  return v.AsBool();
}

// Defaults and constraints over the slot values of a record that has next and id in front.
Status checkRecord(expr::execCtx* ctx, const table& t, Values& rec, expr::EvalMap& m) {
  if (t.defaults.empty() && t.constraints.empty()) return common::Ok();
  Values row(rec.begin() + 2, rec.end());
  TRY(t.checkConstraintsAndDefaults(ctx, row, m));
  std::move(row.begin(), row.end(), rec.begin() + 2);
  return common::Ok();
}

// Runs writes as one unit in a nested level of the back end when `nested`: when one of them fails
// part-way (a duplicate in a unique index, an index expression that fails for the new values, a
// storage error), the ones already made are undone, so that no index keeps an entry for a row
// the table does not hold, or lacks one for a row it does.
template <class F>
Status asUnit(storage::storage& store, bool nested, F&& writes) {
  if (!nested) return writes();
  TRY(store.BeginTransaction());
  Status s = writes();
  if (!s) {
    (void)store.Rollback();
    return s;
  }
  return store.Commit();
}

Result<Values> expressionKey(expr::execCtx* ctx, const table& t, const storage::index2& ix,
                             const Values& rec) {
  return ix.eval(*t.store, ctx, t.cols, rec[1].AsInt(), Values(rec.begin() + 2, rec.end()));
}

Status insertSelectRows(expr::execCtx* ctx, table& t, const insertIntoStmt& s,
                        const std::vector<col>& targets, int64_t& rowsAffected,
                        int64_t& lastInsertID) {
  auto p = TRY(s.sel->makePlan(ctx));
  // A SELECT wider than the target list is refused before any row is stored.
  if (size_t n = p->fieldNames().size(); n > targets.size()) {
    return Fail(
        Sprintf("INSERT INTO %s: expected %d value(s), have %d", s.tableName, targets.size(), n));
  }
  const auto check = checkCols(targets, 0);
  int64_t h = t.head;
  Values row(t.cols0.size());
  expr::EvalMap m;
  // The index entries of the stored rows are made once the SELECT has run: a SELECT that reads
  // this table through one of its indices would otherwise meet the rows stored meanwhile and
  // insert again from them, without end when each new row matches again.
  const bool indexed = t.hasIndices();
  std::vector<std::pair<int64_t, Values>> stored;
  TRY(p->Do(ctx, [&](const expr::RowID&, const std::vector<Value>& vals) -> Result<bool> {
    if (vals.size() > targets.size()) {
      return Fail(Sprintf("INSERT INTO %s: expected %d value(s), have %d", s.tableName,
                          targets.size(), vals.size()));
    }
    for (size_t i = 0; i < vals.size(); ++i) row[static_cast<size_t>(targets[i].index)] = vals[i];
    TRY(value::typeCheck(row, check));
    TRY(t.checkConstraintsAndDefaults(ctx, row, m));
    int64_t id = TRY(t.store->ID());
    Values rec;
    rec.reserve(row.size() + 2);
    rec.push_back(Value::Int64(h));
    rec.push_back(Value::Int64(id));
    rec.insert(rec.end(), row.begin(), row.end());
    int64_t hr = TRY(t.store->Create(rec));
    if (indexed) stored.emplace_back(hr, std::move(rec));
    h = hr;
    ++rowsAffected;
    lastInsertID = id;
    return true;
  }));
  for (const auto& [hr, rec] : stored) {
    for (size_t i = 0; i < t.indices.size(); ++i) {
      if (t.indices[i] && i + 1 < rec.size()) TRY(t.indices[i]->x->Create(Values{rec[i + 1]}, hr));
    }
    for (const auto& [_, ix] : t.indices2) {
      Values key = TRY(expressionKey(ctx, t, *ix, rec));
      TRY(ix->x->Create(key, hr));
    }
  }
  Values headRec{Value::Int64(h)};
  TRY(t.store->Update(t.hhead, headRec));
  t.head = h;
  return common::Ok();
}

Status insertSelect(expr::execCtx* ctx, storage::root& r, table& t, const insertIntoStmt& s,
                    const std::vector<col>& targets, int64_t& rowsAffected) {
  // The head moves only when every row is stored: a failure leaves the table as it was, so the
  // records and index entries of the rows stored before it are undone with it.
  int64_t affected = 0, lastID = r.lastInsertID;
  TRY(asUnit(*t.store, true,
             [&] { return insertSelectRows(ctx, t, s, targets, affected, lastID); }));
  rowsAffected += affected;
  r.lastInsertID = lastID;
  return common::Ok();
}

}  // namespace

Status execInsert(expr::execCtx* ctx, storage::root& r, const insertIntoStmt& s,
                  int64_t& rowsAffected) {
  table* t = findTable(r, s.tableName);
  if (!t) return Fail(Sprintf("INSERT INTO %s: table does not exist", s.tableName));
  std::vector<col> targets;
  if (s.colNames.empty()) {
    targets = t->cols;
  } else {
    for (const std::string& name : s.colNames) {
      const col* c = storage::findCol(t->cols, name);
      if (!c) return Fail(Sprintf("INSERT INTO %s: unknown column %s", s.tableName, name));
      targets.push_back(*c);
    }
  }
  if (s.sel) return insertSelect(ctx, r, *t, s, targets, rowsAffected);
  for (const auto& list : s.lists) {
    if (list.size() != targets.size()) {
      return Fail(Sprintf("INSERT INTO %s: expected %d value(s), have %d", s.tableName,
                          targets.size(), list.size()));
    }
  }
  const auto check = checkCols(targets, 0);
  // One value list and one map for the whole statement: a slot no target sets keeps what the
  // previous row left in it.
  Values row(t->cols0.size());
  expr::EvalMap m;
  for (const auto& list : s.lists) {
    for (size_t i = 0; i < list.size(); ++i) {
      row[static_cast<size_t>(targets[i].index)] = TRY(expr::eval(*list[i], ctx, &m));
    }
    TRY(value::typeCheck(row, check));
    TRY(t->checkConstraintsAndDefaults(ctx, row, m));
    int64_t id = TRY(t->addRecord(ctx, row));
    r.lastInsertID = id;
    ++rowsAffected;
  }
  return common::Ok();
}

Status execUpdate(expr::execCtx* ctx, storage::root& r, const updateStmt& s,
                  int64_t& rowsAffected) {
  table* t = findTable(r, s.tableName);
  if (!t) return Fail(Sprintf("UPDATE: table %s does not exist", s.tableName));
  std::vector<col> assigned;
  for (const auto& a : s.list) {
    const col* c = storage::findCol(t->cols, a.colName);
    if (!c) return Fail(Sprintf("UPDATE: unknown column %s", a.colName));
    assigned.push_back(*c);
  }
  const bool indexed = t->hasIndices();
  Values old(t->cols0.size());
  std::vector<bool> touched(t->cols0.size());
  const auto check = checkCols(t->cols, 2);
  const std::vector<col> blobs = t->blobCols();
  expr::EvalMap m;
  // A chain that loops ends the statement with an error; rows met again before the loop is found
  // are rewritten again.
  common::ChainGuard guard;
  for (int64_t h = t->head; h != 0;) {
    if (guard.Loops(h)) return std::unexpected(storage::rowChainLoops(t->name, h));
    Values rec = TRY(t->row0(ctx, h));
    const int64_t next = rec[0].AsInt();
    bindRow(*t, rec, m);
    if (!TRY(where(ctx, s.where, m))) {
      h = next;
      continue;
    }
    // The keys of the row's expression indices before the change.
    std::vector<Values> oldKeys;
    for (const auto& [_, ix] : t->indices2)
      oldKeys.push_back(TRY(expressionKey(ctx, *t, *ix, rec)));
    // The old values are taken before any assignment: a column assigned twice must still have
    // the entry of its stored value moved, not that of the first assignment's value.
    if (indexed) {
      for (const col& c : assigned) {
        size_t slot = static_cast<size_t>(c.index);
        old[slot] = rec[slot + 2];
        touched[slot] = true;
      }
      // UpdateRow stores every blob-like cell of the row anew, and the file keys an indexed cell by
      // its head, which then names new pieces: that entry moves even when nothing assigns it.
      for (const col& c : blobs) {
        size_t slot = static_cast<size_t>(c.index);
        if (slot + 1 >= t->indices.size() || !t->indices[slot + 1]) continue;
        old[slot] = rec[slot + 2];
        touched[slot] = true;
      }
      // A default fills a stored NULL of a column nothing assigns (one added with its default
      // after the row was stored): that column's entry moves with it.
      for (size_t i = 0; i < t->defaults.size() && i < t->cols.size(); ++i) {
        size_t slot = static_cast<size_t>(t->cols[i].index);
        if (!t->defaults[i] || slot + 1 >= t->indices.size() || !t->indices[slot + 1]) continue;
        old[slot] = rec[slot + 2];
        touched[slot] = true;
      }
    }
    // Every assignment sees the row as it was: the map is not rebound until the next row.
    for (size_t i = 0; i < s.list.size(); ++i) {
      Value v = TRY(expr::eval(*s.list[i].expr, ctx, &m));
      rec[static_cast<size_t>(assigned[i].index) + 2] = std::move(v);
    }
    TRY(value::typeCheck(rec, check));
    TRY(checkRecord(ctx, *t, rec, m));
    // Nothing is written before the new values have passed their checks.
    TRY(asUnit(*t->store, indexed, [&]() -> Status {
      size_t k = 0;
      for (const auto& [_, ix] : t->indices2) TRY(ix->x->Delete(oldKeys[k++], h));
      for (size_t i = 1; i < t->indices.size(); ++i) {
        if (t->indices[i] && touched[i - 1]) TRY(t->indices[i]->x->Delete(Values{old[i - 1]}, h));
      }
      TRY(t->store->UpdateRow(h, blobs, rec));
      for (size_t i = 1; i < t->indices.size(); ++i) {
        if (t->indices[i] && touched[i - 1]) TRY(t->indices[i]->x->Create(Values{rec[i + 1]}, h));
      }
      for (const auto& [_, ix] : t->indices2) {
        Values key = TRY(expressionKey(ctx, *t, *ix, rec));
        TRY(ix->x->Create(key, h));
      }
      return common::Ok();
    }));
    ++rowsAffected;
    h = next;
  }
  return common::Ok();
}

Status execDelete(expr::execCtx* ctx, storage::root& r, const deleteStmt& s,
                  int64_t& rowsAffected) {
  table* t = findTable(r, s.tableName);
  if (!t) return Fail(Sprintf("DELETE FROM: table %s does not exist", s.tableName));
  const std::vector<col> blobs = t->blobCols();
  const bool indexed = t->hasIndices();
  expr::EvalMap m;
  int64_t prev = 0;  // the previous surviving row
  // A chain that loops ends the statement with an error. A freed record met again could read as
  // its old contents and be freed twice, so the freed ones are remembered exactly.
  common::ChainGuard guard;
  std::unordered_set<int64_t> freed;
  for (int64_t h = t->head; h != 0;) {
    if (guard.Loops(h) || (!freed.empty() && freed.contains(h))) {
      return std::unexpected(storage::rowChainLoops(t->name, h));
    }
    Values rec = TRY(t->row0(ctx, h));
    const int64_t next = rec[0].AsInt();
    bindRow(*t, rec, m);
    if (!TRY(where(ctx, s.where, m))) {
      prev = h;
      h = next;
      continue;
    }
    TRY(asUnit(*t->store, indexed, [&]() -> Status {
      for (size_t i = 0; i < t->indices.size(); ++i) {
        if (t->indices[i]) TRY(t->indices[i]->x->Delete(Values{rec[i + 1]}, h));
      }
      for (const auto& [_, ix] : t->indices2) {
        Values key = TRY(expressionKey(ctx, *t, *ix, rec));
        TRY(ix->x->Delete(key, h));
      }
      TRY(t->store->Delete(h, blobs));
      if (prev == 0) {
        Values headRec{Value::Int64(next)};
        return t->store->Update(t->hhead, headRec);
      }
      // The previous row's cells stay in their stored form.
      Values p = TRY(t->store->Read(prev, nullptr));
      if (p.empty()) return Fail(Sprintf("corrupted DB: row record %d is empty", prev));
      p[0] = Value::Int64(next);
      return t->store->Update(prev, p);
    }));
    if (prev == 0) t->head = next;
    freed.insert(h);
    ++rowsAffected;
    h = next;
  }
  return common::Ok();
}

}  // namespace zb::stmt
