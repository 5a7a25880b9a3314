/*
 * Turns rows read from the register tables into catalogue state, and lists the simple indices back
 * out of it. loadIndex2 and applyColumn2 check the shape of a row, compile its texts through the
 * exprCache they are given and attach the results to the table; a malformed row or a text that
 * does not compile ends the call with an error. Only the cache takes a lock, so the caller must
 * keep others off the catalogue meanwhile.
 */
#include "zb/stmt/register.h"

#include "common/format.h"

namespace zb::stmt {

using common::Fail;
using common::Result;
using common::Sprintf;
using common::Status;
using storage::Values;
using value::Kind;

Result<expr::ExprRef> exprCache::str2expr(const std::string& text) {
  {
    // This scope gives the lock back before compile_ runs, so a slow compile does not hold up
    // other callers.
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(text); it != cache_.end()) return it->second;
  }
  // Two callers that miss on the same text both compile it; the later store replaces the earlier
  // one, and each returns the expression it compiled itself.
  expr::ExprRef e = TRY(compile_(text));
  // Another caller may have stored the text since the first lookup; then nothing is evicted,
  // because the store below does not grow the map.
  std::lock_guard lock(mu_);
  while (cache_.size() >= capacity_ && !cache_.contains(text)) cache_.erase(cache_.begin());
  cache_[text] = e;
  return e;
}

size_t exprCache::size() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

bool isSystemName(std::string_view name) {
  for (std::string_view s : {"__Column", "__Column2", "__Index", "__Index2", "__Index2_Column",
                             "__Index2_Expr", "__Table"}) {
    if (name == s) return true;
  }
  return false;
}

std::vector<simpleIndexEntry> simpleIndices(const storage::root& r) {
  std::vector<simpleIndexEntry> out;
  for (const storage::table* t = r.thead; t; t = t->tnext) {
    for (size_t i = 0; i < t->indices.size(); ++i) {
      const auto& ix = t->indices[i];
      if (!ix) continue;
      // Slot 0 is the index on the row id and slot i belongs to cols0[i - 1], so slot 2 takes its
      // name from cols0[1].
      std::string colName = i == 0 ? "id()" : t->cols0[i - 1].name;
      out.push_back({t->name, ix->name, std::move(colName), ix->unique, ix->xroot});
    }
  }
  return out;
}

Status loadIndex2(storage::root& r, const std::vector<Values>& rows,
                  const std::function<Result<Values>(int64_t id)>& exprRows, exprCache& cache) {
  for (const Values& row : rows) {
    // The size is tested first, so a short row never reaches the element reads.
    if (row.size() < 5 || row[0].kind() != Kind::Int64 || row[1].kind() != Kind::String ||
        row[2].kind() != Kind::String || row[3].kind() != Kind::Bool ||
        row[4].kind() != Kind::Int64) {
      return Fail(Sprintf("error loading DB indices: unexpected row %v", row));
    }
    const std::string& tableName = row[1].AsString();
    const std::string& indexName = row[2].AsString();
    auto it = r.tables.find(tableName);
    if (it == r.tables.end()) {
      return Fail(Sprintf("DB index refers to nonexistent table: %s", tableName));
    }
    r.Touch(it->second.get());
    storage::table& t = *it->second;
    const bool unique = row[3].AsBool();
    const int64_t root = row[4].AsInt();
    auto x = TRY(t.store->OpenIndex(unique, root));
    if (t.indices2.contains(indexName)) return Fail(Sprintf("duplicate DB index: %s", indexName));
    Values exprs = TRY(exprRows(row[0].AsInt()));
    if (exprs.empty()) return Fail(Sprintf("index has no expression: %s", indexName));
    auto ix = std::make_shared<storage::index2>();
    ix->unique = unique;
    ix->x = x;
    ix->xroot = root;
    for (const value::Value& v : exprs) {
      if (v.kind() != Kind::String) {
        return Fail(Sprintf("index %s: expression of type %T", indexName, v));
      }
      // The error is wrapped instead of passed on by TRY, so that the message names the index.
      auto e = cache.str2expr(v.AsString());
      if (!e)
        return Fail(Sprintf("index %s: expression error: %s", indexName, e.error().Message()));
      ix->sources.push_back(v.AsString());
      ix->exprList.push_back(*e);
    }
    // Entered last, so an index that fails leaves no entry of its own, while those of earlier rows
    // stay in their tables.
    t.indices2[indexName] = std::move(ix);
  }
  return common::Ok();
}

Status applyColumn2(storage::table& t, const std::vector<Values>& rows, exprCache& cache) {
  if (isSystemName(t.name)) return common::Ok();
  // Both lists are built aside, one slot per entry of t.cols, and moved in at the end, so a
  // failing row leaves the table's old lists as they were.
  std::vector<std::shared_ptr<const storage::constraint>> constraints(t.cols.size());
  std::vector<expr::ExprRef> defaults(t.cols.size());
  bool anyConstraint = false, anyDefault = false;
  auto compile = [&](const std::string& text) -> Result<expr::ExprRef> {
    auto e = cache.str2expr(text);
    if (!e) return Fail(Sprintf("constraint %q: %s", text, e.error().Message()));
    return *e;
  };
  for (const Values& row : rows) {
    if (row.size() < 4 || row[0].kind() != Kind::String || row[1].kind() != Kind::Bool ||
        row[2].kind() != Kind::String || row[3].kind() != Kind::String) {
      return Fail(Sprintf("corrupted DB: __Column2 row %v", row));
    }
    const std::string& k = row[2].AsString();
    const std::string& d = row[3].AsString();
    for (size_t i = 0; i < t.cols.size(); ++i) {
      // A row that names no current column matches nothing and is ignored.
      if (t.cols[i].name != row[0].AsString()) continue;
      // NotNull without a text gives a constraint whose expr is null; a text sets expr whatever
      // the flag says.
      if (row[1].AsBool() || !k.empty()) {
        auto c = std::make_shared<storage::constraint>();
        if (!k.empty()) c->expr = TRY(compile(k));
        constraints[i] = std::move(c);
        anyConstraint = true;
      }
      if (!d.empty()) {
        defaults[i] = TRY(compile(d));
        anyDefault = true;
      }
    }
  }
  t.constraints = anyConstraint ? std::move(constraints) : decltype(constraints){};
  t.defaults = anyDefault ? std::move(defaults) : decltype(defaults){};
  return common::Ok();
}

}  // namespace zb::stmt
