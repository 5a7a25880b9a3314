#pragma once
// The SQL engine's expression trees: the `expression` interface, its node kinds, the folding
// constructors the parser calls, and evaluation over one row's evaluation map.
//
// Nodes are immutable once built and shared between trees (`ExprRef`), with one exception: a
// `pLike` fills its two caches (compiled pattern, subject text) on first use; each is published
// once under std::call_once, so a tree may be evaluated by several tasks at once. The evaluation
// map and the IN sub-select state kept in it belong to the one task that runs a plan.
//
// Errors are values: evaluation returns the node's value or its error; a failure of an operand,
// of machine arithmetic (an integer division by zero) or a missing rule becomes the enclosing
// operation's error with no value. Nothing here throws or ends the process.
//
// Texts: a node's String() is an expression of the SQL dialect that reads back as an equivalent
// tree; column constraints, defaults and index expressions are stored as these texts.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/error.h"
#include "zb/value/value.h"

namespace re2 {
class RE2;
}

namespace zb::expr {

using ::zb::value::Value;

class expression;
using ExprRef = std::shared_ptr<const expression>;

class plan;

// The execution context of one statement run; the planner extends it. The nodes read `arg` (the
// statement's argument values, $1 first) and hand the whole context to the planner for the
// sub-select of an IN.
struct execCtx {
  virtual ~execCtx() = default;
  std::vector<Value> arg;
};

// The row ids of joined sources by source name; a source padded with NULLs maps to none.
using JoinIDs = std::unordered_map<std::string, std::optional<int64_t>>;

// The id a plan hands on with each row: none, a number (a table row id or a running count), or
// the ids of joined sources. The map is lent with the row.
using RowID = std::variant<std::monostate, int64_t, const JoinIDs*>;

// A node of a query plan, as the IN sub-select uses it (the planner's full interface extends it).
class plan {
 public:
  virtual ~plan() = default;
  virtual std::vector<std::string> fieldNames() const = 0;
  // Calls f(id, row) for each result row until f answers false or fails; returns the first error.
  // The row and the id are lent for the duration of the call.
  using RowFunc =
      std::function<common::Result<bool>(const RowID& id, const std::vector<Value>& row)>;
  virtual common::Status Do(execCtx* ec, const RowFunc& f) const = 0;
  // As Do, for a caller that keeps rows: f may move values out of each row it gets, because the
  // node reads a row no more once it has handed it over. This default hands over a copy of each
  // lent row; a node whose rows are its own to give (read fresh for each row) hands them over
  // without one.
  using TakeFunc = std::function<common::Result<bool>(const RowID& id, std::vector<Value>& row)>;
  virtual common::Status DoTaking(execCtx* ec, const TakeFunc& f) const {
    std::vector<Value> copy;
    return Do(ec, [&](const RowID& id, const std::vector<Value>& row) {
      copy = row;
      return f(id, copy);
    });
  }
};

// A SELECT statement as the IN sub-select uses it.
class selectStmt {
 public:
  virtual ~selectStmt() = default;
  virtual std::string String() const = 0;  // "SELECT ...;"
  virtual common::Result<std::shared_ptr<const plan>> makePlan(execCtx* ec) const = 0;
};

// The evaluation map of one plan run: the current row's fields by name (a NULL field is present),
// the special keys "$id", "$agg", "$agg0" among them, the join ids by source name, the call node
// being evaluated ("$fn"), and the state that nodes keep under their own identity (IN sub-select
// sets, aggregate sums). Text keys and node keys never collide.
class EvalMap {
 public:
  void Set(std::string_view name, Value&& v) { set(name, std::move(v)); }
  // A row's values are copied into the slots they had for the row before.
  void Set(std::string_view name, const Value& v) { set(name, v); }
  // The field's value; the pointer lives until the next Set of a new name or an Erase.
  const Value* Get(std::string_view name) const { return const_cast<EvalMap*>(this)->find(name); }
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  void Erase(std::string_view name) {
    for (size_t n = 0; n < fields_.size(); ++n) {
      if (fields_[n].first != name) continue;
      if (name == "$agg0") hasAgg0_ = false;
      fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(n));
      index_.clear();
      if (fields_.size() > kLinear) reindex();
      return;
    }
  }
  // Whether "$agg0" is present: every column name then reads as 0 (the empty group).
  bool HasAgg0() const { return hasAgg0_; }

  // "$id" of joined sources: row id by source name.
  std::unordered_map<std::string, int64_t>& JoinIds() { return joinIds_; }
  const std::unordered_map<std::string, int64_t>& JoinIds() const { return joinIds_; }
  bool HasJoinIds() const { return hasJoinIds_; }
  void SetHasJoinIds(bool on) { hasJoinIds_ = on; }

  // "$fn": the call node being evaluated.
  const expression* Fn() const { return fn_; }
  void SetFn(const expression* fn) { fn_ = fn; }

  // State kept under a node's identity.
  std::shared_ptr<void> State(const expression* node) const {
    auto it = state_.find(node);
    return it == state_.end() ? nullptr : it->second;
  }
  void SetState(const expression* node, std::shared_ptr<void> s) { state_[node] = std::move(s); }

 private:
  // A row's few fields are found faster by a scan than by hashing; past kLinear names an index
  // by name takes over.
  static constexpr size_t kLinear = 12;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  template <typename V>
  void set(std::string_view name, V&& v) {
    if (Value* slot = find(name)) {
      *slot = std::forward<V>(v);
      return;
    }
    if (name == "$agg0") hasAgg0_ = true;
    fields_.emplace_back(std::string(name), std::forward<V>(v));
    if (!index_.empty()) {
      index_.emplace(fields_.back().first, fields_.size() - 1);
    } else if (fields_.size() > kLinear) {
      reindex();
    }
  }

  Value* find(std::string_view name) {
    if (!index_.empty()) {
      auto it = index_.find(name);
      return it == index_.end() ? nullptr : &fields_[it->second].second;
    }
    for (auto& [key, v] : fields_) {
      if (key.size() == name.size() && (name.empty() || key[0] == name[0]) && key == name) {
        return &v;
      }
    }
    return nullptr;
  }
  void reindex() {
    index_.clear();
    for (size_t n = 0; n < fields_.size(); ++n) index_.emplace(fields_[n].first, n);
  }

  std::vector<std::pair<std::string, Value>> fields_;
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index_;  // empty: scan
  bool hasAgg0_ = false;
  std::unordered_map<std::string, int64_t> joinIds_;
  bool hasJoinIds_ = false;
  const expression* fn_ = nullptr;
  std::unordered_map<const expression*, std::shared_ptr<void>> state_;
};

enum class NodeKind {
  binaryOperation,
  call,
  conversion,
  ident,
  indexOp,
  isNull,
  pIn,
  pLike,
  pexpr,
  slice,
  unaryOperation,
  parameter,
  value,
};
std::string_view NodeKindName(NodeKind k);

class expression {
 public:
  virtual ~expression() = default;
  virtual NodeKind kind() const = 0;
  virtual std::string String() const = 0;
  // A copy with each parameter replaced by a literal of its argument and each column name
  // qualified by one of `unqualify` stripped of that qualifier.
  virtual common::Result<ExprRef> clone(const std::vector<Value>& arg,
                                        const std::vector<std::string>& unqualify) const = 0;
  // The node's value for the current row; ec and ctx are null when a constant is folded.
  virtual common::Result<Value> eval(execCtx* ec, EvalMap* ctx) const = 0;
  virtual bool isStatic() const = 0;
};

// ---- Node kinds -------------------------------------------------------------------------------

class value final : public expression {
 public:
  explicit value(Value v) : val(std::move(v)) {}
  NodeKind kind() const override { return NodeKind::value; }
  std::string String() const override;
  common::Result<ExprRef> clone(const std::vector<Value>&,
                                const std::vector<std::string>&) const override;
  common::Result<Value> eval(execCtx*, EvalMap*) const override { return val; }
  bool isStatic() const override { return true; }

  const Value val;
};

class parameter final : public expression {
 public:
  explicit parameter(int n) : n(n) {}
  NodeKind kind() const override { return NodeKind::parameter; }
  std::string String() const override;
  common::Result<ExprRef> clone(const std::vector<Value>& arg,
                                const std::vector<std::string>&) const override;
  common::Result<Value> eval(execCtx* ec, EvalMap*) const override;
  bool isStatic() const override { return false; }

  const int n;
};

class ident final : public expression {
 public:
  explicit ident(std::string s) : s(std::move(s)) {}
  NodeKind kind() const override { return NodeKind::ident; }
  std::string String() const override { return s; }
  common::Result<ExprRef> clone(const std::vector<Value>&,
                                const std::vector<std::string>& unqualify) const override;
  common::Result<Value> eval(execCtx*, EvalMap* ctx) const override;
  bool isStatic() const override { return false; }
  bool isQualified() const { return s.find('.') != std::string::npos; }

  const std::string s;
};

class pexpr final : public expression {
 public:
  explicit pexpr(ExprRef e) : expr(std::move(e)) {}
  NodeKind kind() const override { return NodeKind::pexpr; }
  std::string String() const override {
    std::string out = "(";
    out += expr->String();
    out += ")";
    return out;
  }
  common::Result<ExprRef> clone(const std::vector<Value>& arg,
                                const std::vector<std::string>& unqualify) const override;
  common::Result<Value> eval(execCtx* ec, EvalMap* ctx) const override {
    return expr->eval(ec, ctx);
  }
  bool isStatic() const override { return expr->isStatic(); }

  const ExprRef expr;
};

class conversion final : public expression {
 public:
  conversion(int typ, ExprRef v) : typ(typ), val(std::move(v)) {}
  NodeKind kind() const override { return NodeKind::conversion; }
  std::string String() const override;
  common::Result<ExprRef> clone(const std::vector<Value>& arg,
                                const std::vector<std::string>& unqualify) const override;
  common::Result<Value> eval(execCtx* ec, EvalMap* ctx) const override;
  bool isStatic() const override { return val->isStatic(); }

  const int typ;
  const ExprRef val;
};

class isNull final : public expression {
 public:
  isNull(ExprRef e, bool n) : expr(std::move(e)), not_(n) {}
  NodeKind kind() const override { return NodeKind::isNull; }
  std::string String() const override;
  common::Result<ExprRef> clone(const std::vector<Value>& arg,
                                const std::vector<std::string>& unqualify) const override;
  common::Result<Value> eval(execCtx* ec, EvalMap* ctx) const override;
  bool isStatic() const override { return expr->isStatic(); }

  const ExprRef expr;
  const bool not_;  // IS NOT NULL
};

class binaryOperation final : public expression {
 public:
  binaryOperation(int op, ExprRef l, ExprRef r) : op(op), l(std::move(l)), r(std::move(r)) {}
  NodeKind kind() const override { return NodeKind::binaryOperation; }
  std::string String() const override;
  common::Result<ExprRef> clone(const std::vector<Value>& arg,
                                const std::vector<std::string>& unqualify) const override;
  common::Result<Value> eval(execCtx* ec, EvalMap* ctx) const override;
  bool isStatic() const override { return l->isStatic() && r->isStatic(); }

  // The planner's test for "column op constant".
  struct IdentRelOpVal {
    bool ok = false;
    std::string name;
    Value val;
  };
  IdentRelOpVal isIdentRelOpVal() const;

  // Whether String() puts the left (right) operand, itself an operation, in parentheses it does
  // not carry (a mirrored comparison's left side, NOT BETWEEN's "||" under "&&"): read again,
  // the text is a level deeper there than this tree.
  bool parenthesisesOperation(bool right) const;

  const int op;
  const ExprRef l, r;
};

class unaryOperation final : public expression {
 public:
  unaryOperation(int op, ExprRef v) : op(op), v(std::move(v)) {}
  NodeKind kind() const override { return NodeKind::unaryOperation; }
  std::string String() const override;
  common::Result<ExprRef> clone(const std::vector<Value>& arg,
                                const std::vector<std::string>& unqualify) const override;
  common::Result<Value> eval(execCtx* ec, EvalMap* ctx) const override;
  bool isStatic() const override { return v->isStatic(); }

  const int op;
  const ExprRef v;
};

class pIn final : public expression {
 public:
  pIn(ExprRef e, std::vector<ExprRef> list, bool n, std::shared_ptr<const selectStmt> sel)
      : expr(std::move(e)), list(std::move(list)), not_(n), sel(std::move(sel)) {}
  NodeKind kind() const override { return NodeKind::pIn; }
  std::string String() const override;
  common::Result<ExprRef> clone(const std::vector<Value>& arg,
                                const std::vector<std::string>& unqualify) const override;
  common::Result<Value> eval(execCtx* ec, EvalMap* ctx) const override;
  bool isStatic() const override;

  const ExprRef expr;
  const std::vector<ExprRef> list;
  const bool not_;
  const std::shared_ptr<const selectStmt> sel;  // null for the list form
};

class pLike final : public expression {
 public:
  pLike(ExprRef e, ExprRef pattern);
  ~pLike() override;
  NodeKind kind() const override { return NodeKind::pLike; }
  std::string String() const override { return expr->String() + " LIKE " + pattern->String(); }
  common::Result<ExprRef> clone(const std::vector<Value>& arg,
                                const std::vector<std::string>& unqualify) const override;
  common::Result<Value> eval(execCtx* ec, EvalMap* ctx) const override;
  bool isStatic() const override { return expr->isStatic() && pattern->isStatic(); }

  const ExprRef expr, pattern;

  // The caches, each filled once (std::call_once) from a static part and shared by clones.
  struct Caches;

 private:
  std::shared_ptr<Caches> caches_;
  pLike(ExprRef e, ExprRef pattern, std::shared_ptr<Caches> caches);
};

class indexOp final : public expression {
 public:
  indexOp(ExprRef e, ExprRef x) : expr(std::move(e)), x(std::move(x)) {}
  NodeKind kind() const override { return NodeKind::indexOp; }
  std::string String() const override { return expr->String() + "[" + x->String() + "]"; }
  common::Result<ExprRef> clone(const std::vector<Value>& arg,
                                const std::vector<std::string>& unqualify) const override;
  common::Result<Value> eval(execCtx* ec, EvalMap* ctx) const override;
  bool isStatic() const override { return expr->isStatic() && x->isStatic(); }

  const ExprRef expr, x;
};

class slice final : public expression {
 public:
  slice(ExprRef e, ExprRef lo, ExprRef hi)
      : expr(std::move(e)), lo(std::move(lo)), hi(std::move(hi)) {}
  NodeKind kind() const override { return NodeKind::slice; }
  std::string String() const override;
  common::Result<ExprRef> clone(const std::vector<Value>& arg,
                                const std::vector<std::string>& unqualify) const override;
  common::Result<Value> eval(execCtx* ec, EvalMap* ctx) const override;
  bool isStatic() const override;

  const ExprRef expr, lo, hi;  // lo and hi may be null (absent)
};

// The base of the `call` node, which the built-in functions implement: the function's name and
// its arguments, which the tree functions here walk.
class callNode : public expression {
 public:
  callNode(std::string f, std::vector<ExprRef> arg) : f(std::move(f)), arg(std::move(arg)) {}
  NodeKind kind() const override { return NodeKind::call; }
  // Whether the function folds the rows of a group into one value.
  virtual bool isAggregate() const { return false; }

  const std::string f;
  const std::vector<ExprRef> arg;
};

// ---- Constructors and tree functions ----------------------------------------------------------

common::Result<ExprRef> newBinaryOperation(int op, ExprRef x, ExprRef y);
common::Result<ExprRef> newBetween(ExprRef expr, ExprRef lo, ExprRef hi, bool not_);
common::Result<ExprRef> newUnaryOperation(int op, ExprRef x);
common::Result<ExprRef> newIndex(ExprRef sv, ExprRef xv);
common::Result<ExprRef> newSlice(ExprRef e, ExprRef lo, ExprRef hi);

// The innermost expression inside enclosing parenthesis nodes.
ExprRef stripParens(ExprRef e);

common::Result<std::vector<ExprRef>> cloneExpressionList(const std::vector<Value>& arg,
                                                         const std::vector<ExprRef>& list,
                                                         const std::vector<std::string>& unqualify);
// A static node evaluated into a literal; any other node unchanged.
common::Result<ExprRef> staticExpr(ExprRef e);
// The constant a node (or a plain value) stands for, NULL when it is none.
Value isConstValue(const expression& e);
Value isConstValue(const Value& v);
// Adds the column names e mentions: qualified ones when q, unqualified ones when nq.
common::Status mentionedColumns0(const expression& e, bool q, bool nq, std::set<std::string>& m);
// The unqualified column names e mentions.
std::set<std::string> mentionedColumns(const expression& e);
// The unqualified column names e mentions, each once, in the order they first appear in its text.
std::vector<std::string> mentionedColumnsInOrder(const expression& e);
// Adds the aggregate calls in e, outermost first, not those inside another aggregate's arguments
// (which that aggregate evaluates itself) nor inside a sub-select.
void aggregateCalls(const expression& e, std::vector<const callNode*>& out);

// The operand evaluator: the node's value with a lazily loaded cell loaded.
common::Result<Value> eval(const expression& e, execCtx* ec, EvalMap* ctx);
// eval of a, then of b; an error of a leaves b unevaluated.
common::Result<std::pair<Value, Value>> eval2(const expression& a, const expression& b, execCtx* ec,
                                              EvalMap* ctx);

// The checkers of index, slice bound, LIMIT/OFFSET and count values. s is the text indexed or
// sliced, when known; mod is 0 for a low bound and 1 for a high bound.
common::Result<uint64_t> indexExpr(const std::string* s, const Value& x);
common::Result<uint64_t> sliceExpr(const std::string* s, const Value& x, int mod);
common::Result<uint64_t> limOffExpr(const Value& x);
common::Result<int64_t> intExpr(const Value& x);

// The binary operator applied to two values (the evaluation's typed part, after both operands are
// known): what a binaryOperation over two literals evaluates to.
common::Result<Value> binaryOp(int op, const Value& x, const Value& y);
// The unary operator applied to a value.
common::Result<Value> unaryOp(int op, const Value& v);

// "division by zero": the error of a constant zero divisor and of big-number division.
const common::Error& errDivByZero();

// The largest bigint (in bits; a bigrat counts its numerator's and denominator's bits together)
// and the longest string (in bytes) that an operator computes. A result past them is refused
// rather than allocated: each sub-select or UPDATE that squares a bigint or doubles a string
// (x * x, s + s) doubles its size, so a text of a few dozen steps would otherwise ask for
// terabytes.
inline constexpr uint64_t kMaxBigBits = uint64_t{1} << 26;
inline constexpr size_t kMaxStringBytes = size_t{1} << 26;

// The literal text of a value node holding v.
std::string LiteralText(const Value& v);
// Whether v's literal text is itself an expression of several tokens (a complex constant's sum,
// the folding expression of an infinity or a NaN), which an operand must parenthesise.
bool LiteralIsCompound(const Value& v);
// The text of e where nothing gives a constant its type back: a value node holding a number of a
// column type (int8 ... uint64, float32, float64, complex64, complex128) prints inside its
// conversion, every other node as its String.
std::string TypedText(const expression& e);

}  // namespace zb::expr
