// The aggregates and id(): each works only through the evaluation map.
//
// The grouped SELECT drives the aggregates in three phases: with "$agg0" in the map (no group at
// all) each returns its value for no rows; with "$agg" (after a group's last row) each returns its
// result; otherwise each accumulates the row and returns NULL. The running state of one group sits
// in the map under the call node ("$fn"), so two calls keep two states.

#include <memory>

#include "common/format.h"
#include "zb/builtin/functions.h"

namespace zb::builtin {

namespace ex = ::zb::expr;
namespace vl = ::zb::value;
using common::Result;
using vl::Kind;

namespace {

enum class Phase { empty, result, accumulate };

Phase phaseOf(const EvalMap* ctx) {
  if (ctx->HasAgg0()) return Phase::empty;
  if (ctx->Has("$agg")) return Phase::result;
  return Phase::accumulate;
}

// An aggregate outside a grouped evaluation has no map and no node to keep state under.
Result<EvalMap*> aggregateMap(EvalMap* ctx, std::string_view name) {
  if (ctx == nullptr || ctx->Fn() == nullptr) {
    return common::Fail(common::Sprintf("%s: aggregate evaluated outside a grouped query", name));
  }
  return ctx;
}

std::shared_ptr<Value> storedValue(const EvalMap* ctx) {
  return std::static_pointer_cast<Value>(ctx->State(ctx->Fn()));
}

bool isSumKind(Kind k) {
  return isTypedInteger(k) || k == Kind::Float32 || k == Kind::Float64 || k == Kind::Complex64 ||
         k == Kind::Complex128;
}

bool isAvgKind(Kind k) {
  return isSumKind(k) && k != Kind::Complex64 && k != Kind::Complex128;
}

bool isOrderedKind(Kind k) {
  return isAvgKind(k) || k == Kind::String || k == Kind::Time;
}

common::Error refused(std::string_view name, const Value& v) {
  return common::Error(common::Sprintf("%s: cannot accept %v (value if type %T)", name, v, v));
}

// A later value must be of the state's kind; values of one typed column always are.
common::Status sameKind(std::string_view name, const Value& state, const Value& v) {
  if (state.kind() == v.kind()) return common::Ok();
  return common::Fail(common::Sprintf("%s: value %v of type %T does not match the %s so far", name,
                                      v, v, state.TypeName()));
}

// x + y in their common kind, integers wrapping at the kind's width.
Result<Value> add(const Value& x, const Value& y) {
  return ex::binaryOp('+', x, y);
}

struct avgState {
  Value sum;
  uint64_t n = 0;
};

// Times by instant, or by their monotonic readings when both hold one.
int timeCmp(const vl::Time& a, const vl::Time& b) {
  if (a.hasMono && b.hasMono) return (a.mono > b.mono) - (a.mono < b.mono);
  if (a.sec != b.sec) return a.sec < b.sec ? -1 : 1;
  return (a.nsec > b.nsec) - (a.nsec < b.nsec);
}

Result<Value> extreme(const Args& arg, EvalMap* ctx, std::string_view name, int op) {
  ctx = TRY(aggregateMap(ctx, name));
  auto stored = storedValue(ctx);
  switch (phaseOf(ctx)) {
    case Phase::empty:
      return Value();
    case Phase::result:
      return stored ? *stored : Value();
    case Phase::accumulate:
      break;
  }
  const Value& v = arg[0];
  if (v.IsNull()) return Value();
  if (!stored) {
    if (!isOrderedKind(v.kind())) return common::Fail(refused(name, v));
    ctx->SetState(ctx->Fn(), std::make_shared<Value>(v));
    return Value();
  }
  TRY(sameKind(name, *stored, v));
  // Strictly beyond: a NaN never replaces and is never replaced, ties keep the first.
  bool beyond;
  if (v.kind() == Kind::Time) {
    int c = timeCmp(v.AsTime(), stored->AsTime());
    beyond = op == '>' ? c > 0 : c < 0;
  } else {
    Value b = TRY(ex::binaryOp(op, v, *stored));
    beyond = b.kind() == Kind::Bool && b.AsBool();
  }
  if (beyond) {
    ctx->SetState(ctx->Fn(), std::make_shared<Value>(v));
  }
  return Value();
}

}  // namespace

Result<Value> builtinCount(const Args& arg, EvalMap* ctx) {
  ctx = TRY(aggregateMap(ctx, "count"));
  auto stored = storedValue(ctx);
  switch (phaseOf(ctx)) {
    case Phase::empty:
      return Value::Int64(0);
    case Phase::result:
      return stored ? *stored : Value::Int64(0);
    case Phase::accumulate:
      break;
  }
  int64_t n = stored ? stored->AsInt() : 0;
  if (arg.size() == 0 || !arg[0].IsNull()) {
    n = static_cast<int64_t>(static_cast<uint64_t>(n) + 1);
  }
  ctx->SetState(ctx->Fn(), std::make_shared<Value>(Value::Int64(n)));
  return Value();
}

Result<Value> builtinSum(const Args& arg, EvalMap* ctx) {
  ctx = TRY(aggregateMap(ctx, "sum"));
  auto stored = storedValue(ctx);
  switch (phaseOf(ctx)) {
    case Phase::empty:
      return Value();
    case Phase::result:
      return stored ? *stored : Value();
    case Phase::accumulate:
      break;
  }
  const Value& v = arg[0];
  if (v.IsNull()) return Value();
  if (!stored) {
    if (!isSumKind(v.kind())) return common::Fail(refused("sum", v));
    ctx->SetState(ctx->Fn(), std::make_shared<Value>(v));
    return Value();
  }
  TRY(sameKind("sum", *stored, v));
  ctx->SetState(ctx->Fn(), std::make_shared<Value>(TRY(add(*stored, v))));
  return Value();
}

Result<Value> builtinAvg(const Args& arg, EvalMap* ctx) {
  ctx = TRY(aggregateMap(ctx, "avg"));
  auto stored = std::static_pointer_cast<avgState>(ctx->State(ctx->Fn()));
  switch (phaseOf(ctx)) {
    case Phase::empty:
      return Value();
    case Phase::result:
      break;
    case Phase::accumulate: {
      const Value& v = arg[0];
      if (v.IsNull()) return Value();
      if (!stored) {
        if (!isAvgKind(v.kind())) return common::Fail(refused("avg", v));
        ctx->SetState(ctx->Fn(), std::make_shared<avgState>(avgState{v, 1}));
        return Value();
      }
      TRY(sameKind("avg", stored->sum, v));
      ctx->SetState(ctx->Fn(),
                    std::make_shared<avgState>(avgState{TRY(add(stored->sum, v)), stored->n + 1}));
      return Value();
    }
  }
  if (!stored) return Value();
  const Value& sum = stored->sum;
  uint64_t n = stored->n;
  Kind k = sum.kind();
  switch (k) {
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: {
      // n counts rows, far below 2^63; MIN / n cannot overflow for n >= 1.
      return Value::Signed(k, sum.AsInt() / static_cast<int64_t>(n));
    }
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      return Value::Unsigned(k, sum.AsUint() / n);
    case Kind::Float64:
      return Value::Float64(sum.AsFloat() / static_cast<double>(n));
    case Kind::Float32:
      return Value::Float(Kind::Float32, sum.AsFloat() / static_cast<double>(n));
    default:
      return Value();
  }
}

Result<Value> builtinMax(const Args& arg, EvalMap* ctx) {
  return extreme(arg, ctx, "max", '>');
}

Result<Value> builtinMin(const Args& arg, EvalMap* ctx) {
  return extreme(arg, ctx, "min", '<');
}

Result<Value> builtinID(const Args& arg, EvalMap* ctx) {
  if (ctx == nullptr) return Value();
  const Value* id = ctx->Get("$id");
  if (id != nullptr && id->kind() == Kind::Int64) return *id;
  if (ctx->HasJoinIds()) {
    if (arg.size() == 0) return Value();
    if (arg.identArg == nullptr) {
      return common::Fail(
          common::Sprintf("id(%v): the argument of id in a join must name a source", arg[0]));
    }
    const std::string& name = arg.identArg->s;
    auto it = ctx->JoinIds().find(name);
    if (it == ctx->JoinIds().end()) {
      return common::Fail(common::Sprintf("value not available: id(%s)", name));
    }
    return Value::Int64(it->second);
  }
  return Value();
}

}  // namespace zb::builtin
