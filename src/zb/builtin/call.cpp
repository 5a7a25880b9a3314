/*
 * Holds the function table and makes a call in SQL text into a node that can be evaluated. Names
 * are looked up in the table both when a node is made and when it is evaluated or asked whether it
 * is static or an aggregate, so the table's flags decide everywhere. Making a node checks name and
 * count and replaces constant arguments by their values. Evaluating one computes the arguments
 * left to right, records the node in the evaluation map, then runs the table's function.
 */
#include <string>

#include "common/format.h"
#include "zb/builtin/builtin.h"
#include "zb/builtin/functions.h"

namespace zb::builtin {

namespace ex = ::zb::expr;
using common::Result;

// The keys are views of string literals, which live as long as the program, so the table owns no
// name text.
const std::unordered_map<std::string_view, entry>& builtin() {
  // clang-format off
  static const std::unordered_map<std::string_view, entry> table = [] {
    std::unordered_map<std::string_view, entry> t(37);
    //  name              f                    min max static aggregate
    t["__testBlob"]   = {builtinTestBlob,     1, 1, true,  false};
    t["__testString"] = {builtinTestString,   1, 1, true,  false};
    t["avg"]          = {builtinAvg,          1, 1, false, true};
    t["complex"]      = {builtinComplex,      2, 2, true,  false};
    t["contains"]     = {builtinContains,     2, 2, true,  false};
    t["count"]        = {builtinCount,        0, 1, false, true};
    t["date"]         = {builtinDate,         8, 8, true,  false};
    t["day"]          = {builtinDay,          1, 1, true,  false};
    t["formatTime"]   = {builtinFormatTime,   2, 2, true,  false};
    t["formatFloat"]  = {builtinFormatFloat,  1, 4, true,  false};
    t["formatInt"]    = {builtinFormatInt,    1, 2, true,  false};
    t["hasPrefix"]    = {builtinHasPrefix,    2, 2, true,  false};
    t["hasSuffix"]    = {builtinHasSuffix,    2, 2, true,  false};
    t["hour"]         = {builtinHour,         1, 1, true,  false};
    t["hours"]        = {builtinHours,        1, 1, true,  false};
    // Must stay non-static: with no arguments nothing else would keep `id()` from counting as a
    // constant, and it would be folded without a row.
    t["id"]           = {builtinID,           0, 1, false, false};
    t["imag"]         = {builtinImag,         1, 1, true,  false};
    t["len"]          = {builtinLen,          1, 1, true,  false};
    t["max"]          = {builtinMax,          1, 1, false, true};
    t["min"]          = {builtinMin,          1, 1, false, true};
    t["minute"]       = {builtinMinute,       1, 1, true,  false};
    t["minutes"]      = {builtinMinutes,      1, 1, true,  false};
    t["month"]        = {builtinMonth,        1, 1, true,  false};
    t["nanosecond"]   = {builtinNanosecond,   1, 1, true,  false};
    t["nanoseconds"]  = {builtinNanoseconds,  1, 1, true,  false};
    // Takes no arguments, so this flag alone keeps `now()` from being folded to a single moment.
    t["now"]          = {builtinNow,          0, 0, false, false};
    t["parseTime"]    = {builtinParseTime,    2, 2, true,  false};
    t["real"]         = {builtinReal,         1, 1, true,  false};
    t["second"]       = {builtinSecond,       1, 1, true,  false};
    t["seconds"]      = {builtinSeconds,      1, 1, true,  false};
    t["since"]        = {builtinSince,        1, 1, false, false};
    t["sleep"]        = {builtinSleep,        1, 1, false, false};
    t["sum"]          = {builtinSum,          1, 1, false, true};
    t["timeIn"]       = {builtinTimeIn,       2, 2, true,  false};
    t["weekday"]      = {builtinWeekday,      1, 1, true,  false};
    t["year"]         = {builtinYear,         1, 1, true,  false};
    t["yearDay"]      = {builtinYearday,      1, 1, true,  false};
    return t;
  }();
  // clang-format on
  return table;
}

// Meant for a count already known to be out of range: whatever is not below `min` is reported as
// too many.
common::Error badNArgs(int min, std::string_view s, const std::vector<ExprRef>& arg) {
  std::string list;
  for (size_t n = 0; n < arg.size(); ++n) {
    if (n > 0) list += ", ";
    list += arg[n]->String();
  }
  if (static_cast<int64_t>(arg.size()) < min) {
    return common::Error(common::Sprintf("missing argument to %s(%s)", s, list));
  }
  return common::Error(common::Sprintf("too many arguments to %s(%s)", s, list));
}

common::Error invArg(const Value& arg, std::string_view s) {
  return common::Error(common::Sprintf("invalid argument %v (type %T) for %s", arg, arg, s));
}

// Runs in a fixed order: name, count, then folding, so a call with a wrong count reports that
// before any error inside a constant argument.
Result<ExprRef> newCall(const std::string& f, std::vector<ExprRef> arg, bool* isAgg) {
  // Cleared before the first early return, so a caller's old value never survives a refused call.
  if (isAgg != nullptr) *isAgg = false;
  auto it = builtin().find(f);
  if (it == builtin().end()) return common::Fail(common::Sprintf("undefined: %s", f));
  const entry& row = it->second;
  auto n = static_cast<int64_t>(arg.size());
  if (n < row.minArgs || n > row.maxArgs) return common::Fail(badNArgs(row.minArgs, f, arg));
  if (isAgg != nullptr) *isAgg = row.isAggregate;
  std::vector<ExprRef> folded;
  folded.reserve(arg.size());
  for (auto& a : arg) {
    if (!a->isStatic()) {
      folded.push_back(std::move(a));
      continue;
    }
    // A static argument needs neither row nor execution context, hence the two nulls. In
    // `formatInt(len("abc"))` the inner call is evaluated here and becomes the int64 value 3.
    Value v = TRY(ex::eval(*a, nullptr, nullptr));
    folded.push_back(std::make_shared<ex::value>(std::move(v)));
  }
  return std::make_shared<call>(f, std::move(folded));
}

std::string call::String() const {
  std::string out = f + "(";
  for (size_t n = 0; n < arg.size(); ++n) {
    if (n > 0) out += ", ";
    // A folded argument keeps its type: the built-ins do not convert what they are given.
    out += ex::TypedText(*arg[n]);
  }
  return out + ")";
}

// Builds the node directly, not through `newCall`: name and count were settled when this node was
// made, and cloning keeps the number of arguments.
Result<ExprRef> call::clone(const std::vector<Value>& args, const std::vector<std::string>&) const {
  std::vector<ExprRef> list = TRY(ex::cloneExpressionList(args, arg, {}));
  return std::make_shared<call>(f, std::move(list));
}

// With no arguments the loop has nothing to refuse, so the table's flag alone decides. An unknown
// name counts as not static.
bool call::isStatic() const {
  auto it = builtin().find(f);
  if (it == builtin().end() || !it->second.isStatic) return false;
  for (const auto& a : arg) {
    if (!a->isStatic()) return false;
  }
  return true;
}

bool call::isAggregate() const {
  auto it = builtin().find(f);
  return it != builtin().end() && it->second.isAggregate;
}

// The name is checked again because a node can be constructed without `newCall`. The argument
// count is not, so the function relies on it being right.
Result<Value> call::eval(ex::execCtx* ec, EvalMap* ctx) const {
  auto it = builtin().find(f);
  if (it == builtin().end()) return common::Fail(common::Sprintf("unknown function %s", f));
  bool isID = f == "id";
  Args args;
  args.v.reserve(arg.size());
  for (const auto& a : arg) {
    auto v = ex::eval(*a, ec, ctx);
    if (v) {
      args.v.push_back(std::move(*v));
      continue;
    }
    // id(t): t names a source of the row, not a field; `id` looks the name up itself.
    if (isID && a->kind() == ex::NodeKind::ident) {
      // The pointer is borrowed from `arg`, which outlives the call. The NULL pushed next keeps
      // the number of values equal to the number of arguments.
      args.identArg = static_cast<const ex::ident*>(a.get());
      args.v.emplace_back();
      continue;
    }
    return std::unexpected(std::move(v).error());
  }
  // Set after the arguments: a call nested in them must not be the key the function sees.
  if (ctx != nullptr) ctx->SetFn(this);
  return it->second.f(args, ctx);
}

}  // namespace zb::builtin
