#pragma once
// The SQL engine's built-in functions: the table `builtin` of the 37 functions a call in SQL text
// may name, the `call` node the parser builds through `newCall`, and the calling convention every
// built-in follows.
//
// Calling convention: a built-in receives its argument values (loaded, NULL allowed, their number
// within its row's range) and the evaluation map, which is null when a constant is folded; only
// the non-static functions (`id`, the aggregates) read or write the map, and those are never
// folded. It returns its value (NULL allowed) or its error.
//
// Aggregates keep their running state in the evaluation map under their own `call` node ("$fn"),
// so one node serves many groups and many runs of its statement; a `call` node holds no state.
//
// Thread safety: the table is built once, on first use, and only read afterwards; `call` nodes are
// immutable. Everything a call accumulates lives in the evaluation map of the task that runs it.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "zb/expr/expr.h"
#include "zb/value/value.h"

namespace zb::builtin {

using ::zb::expr::EvalMap;
using ::zb::expr::ExprRef;
using ::zb::value::Value;

// The argument values of one call. Only for "id": an argument that is an identifier naming no
// field of the row arrives as that identifier node (`identArg`), its value slot NULL.
struct Args {
  std::vector<Value> v;
  const ::zb::expr::ident* identArg = nullptr;

  size_t size() const { return v.size(); }
  const Value& operator[](size_t n) const { return v[n]; }
};

using Func = common::Result<Value> (*)(const Args& arg, EvalMap* ctx);

// One row of the table.
struct entry {
  Func f = nullptr;
  int minArgs = 0;
  int maxArgs = 0;
  bool isStatic = false;     // a call whose arguments are all constant is itself constant
  bool isAggregate = false;  // folds the rows of a group into one value
};

// The table: function name (exact, letter case included) to its row.
const std::unordered_map<std::string_view, entry>& builtin();

// The node of a call f(arg...): the function name as written and the arguments in source order, a
// constant argument already replaced by a `value` node.
class call final : public ::zb::expr::callNode {
 public:
  call(std::string f, std::vector<ExprRef> arg) : callNode(std::move(f), std::move(arg)) {}
  std::string String() const override;
  // Arguments are cloned with `arg` but an empty unqualify list: a qualified name inside a call
  // keeps its qualifier.
  common::Result<ExprRef> clone(const std::vector<Value>& arg,
                                const std::vector<std::string>& unqualify) const override;
  common::Result<Value> eval(::zb::expr::execCtx* ec, EvalMap* ctx) const override;
  bool isStatic() const override;
  bool isAggregate() const override;
};

// The node of a call of f. Checks the name ("undefined: %s") and the argument count, folds each
// constant argument (its error is the result), never the call itself. *isAgg (when given) is the
// row's isAggregate once the name and the count are accepted, false before.
common::Result<ExprRef> newCall(const std::string& f, std::vector<ExprRef> arg,
                                bool* isAgg = nullptr);

// "missing argument to %s(%s)" below min arguments, else "too many arguments to %s(%s)"; the
// arguments are shown as their SQL texts.
common::Error badNArgs(int min, std::string_view s, const std::vector<ExprRef>& arg);

// "invalid argument %v (type %T) for %s".
common::Error invArg(const Value& arg, std::string_view s);

}  // namespace zb::builtin
