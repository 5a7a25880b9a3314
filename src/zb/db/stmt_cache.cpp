/*
 * Looks a statement text up in a hash index over a recency list, compiles it on a miss, and passes
 * the shared result to the database. Run and RunFrom both go through Get, which alone changes the
 * list and index; the mutex is released before anything executes. RunFrom also puts another table
 * name into a copy of the kept SELECT.
 */
#include "zb/db/stmt_cache.h"

#include "common/format.h"
#include "zb/parser/compile.h"

namespace zb::db {

common::Result<std::shared_ptr<const List>> StmtCache::Get(std::string_view src) {
  {
    std::lock_guard lock(mu_);
    if (auto it = byText_.find(src); it != byText_.end()) {
      // Splicing relinks the node without moving it, so the iterator and the key held in byText_
      // stay valid.
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
  }
  // Compiled outside the lock: another thread may compile the same text meanwhile, and the one
  // stored last is kept; both lists are equal.
  auto l = parser::Compile(std::string(src));
  if (!l) return common::Fail(l.error());
  auto compiled = std::make_shared<const List>(std::move(*l));
  std::lock_guard lock(mu_);
  if (auto it = byText_.find(src); it != byText_.end()) {
    it->second->second = compiled;
    lru_.splice(lru_.begin(), lru_, it->second);
    return compiled;
  }
  lru_.emplace_front(std::string(src), compiled);
  // The key must view the node's own string, since src may not outlive the call.
  byText_.emplace(lru_.front().first, lru_.begin());
  while (lru_.size() > capacity_) {
    // Erased before the pop, because the key views the text that pop_back destroys. Capacity is at
    // least 1, so the entry just added at the front survives.
    byText_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return compiled;
}

RunResult StmtCache::Run(DB& db, TCtx* ctx, std::string_view src, std::vector<Value> arg) {
  auto l = Get(src);
  if (!l) return RunResult{{}, -1, l.error()};
  return db.Execute(ctx, **l, std::move(arg));
}

RunResult StmtCache::RunFrom(DB& db, TCtx* ctx, std::string_view shape, std::string_view table,
                             std::vector<Value> arg) {
  auto l = Get(shape);
  if (!l) return RunResult{{}, -1, l.error()};
  // The pointer in l keeps this list alive through Execute, even if another thread evicts it.
  const List& kept = **l;
  const auto* sel = kept.l.size() == 1 && kept.l[0]->kind() == stmt::Kind::select
                        ? static_cast<const stmt::selectStmt*>(kept.l[0].get())
                        : nullptr;
  if (sel == nullptr || sel->from.sources.size() != 1 ||
      !std::holds_alternative<std::string>(sel->from.sources[0].source)) {
    return RunResult{
        {}, 0, common::Error(common::Sprintf("RunFrom: not one SELECT from one table: %s", shape))};
  }
  // The kept SELECT's clauses are shared, never changed; only the table name is this run's.
  auto s = std::make_shared<stmt::selectStmt>(*sel);
  s->from.sources[0].source = std::string(table);
  List one;
  one.l.push_back(std::move(s));
  // A fresh List lacks the shape's parameter count, which a shape using $1 still needs.
  one.params = kept.params;
  return db.Execute(ctx, one, std::move(arg));
}

size_t StmtCache::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace zb::db
