#pragma once
// StmtCache: compiled statement texts kept by text, so that a caller running the same few texts
// over and over (a service writing one row per call) parses each once. Compiling reads nothing of
// a database, so a kept list serves every database and stays right whatever later statements do
// to the schema: the tables and indices a statement names are looked up when it runs.
//
// At most `capacity` texts are kept; past that the one used longest ago is forgotten. A text that
// does not compile is not kept. Thread safety: every call may come from any thread; a list handed
// out stays valid while its holder keeps it, even once forgotten.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "zb/db/db.h"

namespace zb::db {

class StmtCache {
 public:
  explicit StmtCache(size_t capacity = 4096) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The compiled list of src, compiled now unless kept.
  common::Result<std::shared_ptr<const List>> Get(std::string_view src);
  // What db.Run(ctx, src, arg) does, with src compiled through this cache.
  RunResult Run(DB& db, TCtx* ctx, std::string_view src, std::vector<Value> arg = {});
  // Runs the SELECT `shape` over the table named `table` in place of its FROM table: shape is one
  // SELECT whose FROM is one table by name (any name), and for an identifier `table` the run is
  // what Run does for the text with `table` in that name's place. The shape is compiled once and
  // kept as a text, so a caller with a table per account compiles no text per account. Another
  // shape fails with "RunFrom: not one SELECT from one table: <shape>" and runs nothing.
  RunResult RunFrom(DB& db, TCtx* ctx, std::string_view shape, std::string_view table,
                    std::vector<Value> arg = {});

  size_t Size() const;

 private:
  using entry = std::pair<std::string, std::shared_ptr<const List>>;

  const size_t capacity_;
  mutable std::mutex mu_;  // guards lru_ and byText_
  std::list<entry> lru_;   // the most recently used first
  std::unordered_map<std::string_view, std::list<entry>::iterator> byText_;  // keys view lru_
};

}  // namespace zb::db
