// Binary operations: construction with folding, and evaluation of the nineteen operators.
//
// Evaluation frame (every operator):
//   1. An operator code outside the nineteen is "internal error 037".
//   2. && and || evaluate their left operand, then the right one only where the truth table needs
//      it; << and >> evaluate both (left first) and leave untyped constants untyped; every other
//      operator evaluates both and coerces the pair (zb/value/coerce.h).
//   3. A NULL operand of a pair gives NULL before any kind is looked at.
//   4. The left operand's kind picks the rule; a pair without one is the mismatched-types error
//      (invOp2), a kind on which the operator is not defined the operator-not-defined error
//      (undOp2).

#include <cmath>
#include <limits>

#include "common/format.h"
#include "zb/expr/expr.h"
#include "zb/value/coerce.h"
#include "zb/value/numeric.h"

namespace zb::expr {

namespace vl = ::zb::value;
using common::Result;
using vl::Kind;

namespace {

// A bigint shifted left past this many bits is refused rather than allocated.
constexpr uint64_t kMaxShiftedBits = kMaxBigBits;

bool isComparison(int op) {
  return op == '<' || op == '>' || op == vl::eq || op == vl::neq || op == vl::ge || op == vl::le;
}

bool isArithmetic(int op) {
  switch (op) {
    case '+':
    case '-':
    case '*':
    case '/':
    case '%':
    case '&':
    case '|':
    case '^':
    case vl::andnot:
      return true;
    default:
      return false;
  }
}

bool isBoolLiteral(const ExprRef& e, bool& b) {
  if (e->kind() != NodeKind::value) return false;
  const Value& v = static_cast<const value&>(*e).val;
  if (v.kind() != Kind::Bool) return false;
  b = v.AsBool();
  return true;
}

bool isIdCall(const ExprRef& e, bool noArgs) {
  if (e->kind() != NodeKind::call) return false;
  const auto& c = static_cast<const callNode&>(*e);
  return c.f == "id" && (!noArgs || c.arg.empty());
}

int mirror(int op) {
  switch (op) {
    case '<':
      return '>';
    case '>':
      return '<';
    case vl::ge:
      return vl::le;
    case vl::le:
      return vl::ge;
    default:
      return op;
  }
}

ExprRef literal(Value v) {
  return std::make_shared<value>(std::move(v));
}

Result<ExprRef> newBinaryOperation0(int op, ExprRef x, ExprRef y) {
  bool b;
  if (op == vl::eq) {
    if (isBoolLiteral(x, b)) return b ? y : newUnaryOperation('!', y);
    if (isBoolLiteral(y, b)) return b ? x : newUnaryOperation('!', x);
  } else if (op == vl::neq) {
    if (isBoolLiteral(x, b)) return b ? newUnaryOperation('!', y) : y;
    if (isBoolLiteral(y, b)) return b ? newUnaryOperation('!', x) : x;
  }
  ExprRef l = x, r = y;
  bool leftNull = false;
  if (l->isStatic()) {
    Value v = TRY(l->eval(nullptr, nullptr));
    leftNull = v.IsNull();
    l = literal(std::move(v));
  }
  if (r->isStatic()) {
    Value v = TRY(r->eval(nullptr, nullptr));
    if (v.IsNull()) return literal(Value());
    if (op == '/' || op == '%') {
      binaryOperation zeroTest(vl::eq, r, literal(Value::IdealInt(0)));
      Value isZero = TRY(zeroTest.eval(nullptr, nullptr));
      if (isZero.kind() == Kind::Bool && isZero.AsBool()) return common::Fail(errDivByZero());
    }
    if (leftNull) return literal(Value());
    r = literal(std::move(v));
  }
  auto node = std::make_shared<binaryOperation>(op, l, r);
  if (!node->isStatic()) return node;
  Value v = TRY(node->eval(nullptr, nullptr));
  return literal(std::move(v));
}

// ---- Comparisons ------------------------------------------------------------------------------

int cmp3(auto a, auto b) {
  return a < b ? -1 : a == b ? 0 : 1;
}

int64_t timeNanosCmp(const vl::Time& a, const vl::Time& b) {
  if (a.sec != b.sec) return a.sec < b.sec ? -1 : 1;
  return cmp3(a.nsec, b.nsec);
}

Result<Value> equality(int op, const Value& x, const Value& y) {
  if (x.kind() != y.kind() || x.kind() == Kind::Int || x.kind() == Kind::Uint) {
    return common::Fail(vl::invOp2(x, y, op));
  }
  bool equal;
  switch (x.kind()) {
    case Kind::Bool:
      equal = x.AsBool() == y.AsBool();
      break;
    case Kind::Float32:
    case Kind::Float64:
    case Kind::IdealFloat:
      equal = x.AsFloat() == y.AsFloat();
      break;
    case Kind::Complex64:
    case Kind::Complex128:
    case Kind::IdealComplex:
      equal = x.AsComplex().real() == y.AsComplex().real() &&
              x.AsComplex().imag() == y.AsComplex().imag();
      break;
    case Kind::String:
      equal = x.AsString() == y.AsString();
      break;
    case Kind::Blob:
      equal = x.AsBlob() == y.AsBlob();
      break;
    case Kind::BigInt:
      equal = x.AsBigInt() == y.AsBigInt();
      break;
    case Kind::BigRat:
      equal = x.AsBigRat() == y.AsBigRat();
      break;
    case Kind::Time:
      equal = timeNanosCmp(x.AsTime(), y.AsTime()) == 0;
      break;
    default:
      if (vl::IsUnsignedInt(x.kind())) {
        equal = x.AsUint() == y.AsUint();
      } else if (vl::IsSignedInt(x.kind()) || x.kind() == Kind::Duration) {
        equal = x.AsInt() == y.AsInt();
      } else {
        return common::Fail(vl::invOp2(x, y, op));
      }
  }
  return Value::Bool(op == vl::eq ? equal : !equal);
}

Result<Value> ordering(int op, const Value& x, const Value& y) {
  Kind k = x.kind();
  if (k == Kind::Bool || k == Kind::Complex64 || k == Kind::Complex128 || k == Kind::IdealComplex) {
    return common::Fail(vl::undOp2(x, y, op));
  }
  if (k != y.kind() || k == Kind::Int || k == Kind::Uint) {
    return common::Fail(vl::invOp2(x, y, op));
  }
  int c;  // -1, 0, 1; 2 for unordered (a NaN)
  switch (k) {
    case Kind::Float32:
    case Kind::Float64:
    case Kind::IdealFloat: {
      double a = x.AsFloat(), b = y.AsFloat();
      c = a < b ? -1 : a == b ? 0 : a > b ? 1 : 2;
      break;
    }
    case Kind::String:
      c = cmp3(x.AsString().compare(y.AsString()), 0);
      break;
    case Kind::Blob:
      c = cmp3(common::AsText(x.AsBlob()).compare(common::AsText(y.AsBlob())), 0);
      break;
    case Kind::BigInt:
      c = cmp3(cmp(x.AsBigInt(), y.AsBigInt()), 0);
      break;
    case Kind::BigRat:
      c = cmp3(cmp(x.AsBigRat(), y.AsBigRat()), 0);
      break;
    case Kind::Time:
      c = static_cast<int>(timeNanosCmp(x.AsTime(), y.AsTime()));
      break;
    default:
      if (vl::IsUnsignedInt(k)) {
        c = cmp3(x.AsUint(), y.AsUint());
      } else if (vl::IsSignedInt(k) || k == Kind::Duration) {
        c = cmp3(x.AsInt(), y.AsInt());
      } else {
        return common::Fail(vl::invOp2(x, y, op));
      }
  }
  bool r;
  switch (op) {
    case '<':
      r = c == -1;
      break;
    case '>':
      r = c == 1;
      break;
    case vl::le:
      r = c == -1 || c == 0;
      break;
    default:  // ge
      r = c == 1 || c == 0;
      break;
  }
  return Value::Bool(r);
}

// ---- Shifts -----------------------------------------------------------------------------------

Result<Value> shift(int op, const Value& x, const Value& y) {
  uint64_t n;
  switch (y.kind()) {
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::IdealUint:
      n = y.AsUint();
      break;
    case Kind::IdealInt:
    case Kind::IdealRune:
      n = static_cast<uint64_t>(y.AsInt());
      break;
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Float32:
    case Kind::Float64:
    case Kind::IdealFloat:
    case Kind::Complex64:
    case Kind::Complex128:
    case Kind::IdealComplex:
    case Kind::String:
    case Kind::Bool:
      return common::Fail(vl::invShiftRHS(x, y));
    default:
      return common::Fail(vl::invOp2(x, y, op));
  }
  Kind k = x.kind();
  bool left = op == vl::lsh;
  switch (k) {
    case Kind::BigInt: {
      uint64_t bits = n & 0xFFFFFFFFu;
      mpz_class z;
      if (left) {
        uint64_t have = mpz_sizeinbase(x.AsBigInt().get_mpz_t(), 2);
        if (x.AsBigInt() != 0 && have + bits > kMaxShiftedBits) {
          return common::Fail(common::Sprintf(
              "invalid operation: %v << %v (result would exceed %d bits)", x, y, kMaxShiftedBits));
        }
        mpz_mul_2exp(z.get_mpz_t(), x.AsBigInt().get_mpz_t(), bits);
      } else {
        mpz_fdiv_q_2exp(z.get_mpz_t(), x.AsBigInt().get_mpz_t(), bits);
      }
      return Value::BigInt(std::move(z));
    }
    case Kind::String:
    case Kind::Float32:
    case Kind::Float64:
    case Kind::IdealFloat:
    case Kind::Complex64:
    case Kind::Complex128:
    case Kind::IdealComplex:
    case Kind::Bool:
      return common::Fail(vl::undOp2(x, y, op));
    default:
      break;
  }
  uint64_t width = static_cast<uint64_t>(vl::KindBits(k));
  if (vl::IsSignedInt(k) && k != Kind::Int) {
    int64_t v = x.AsInt();
    if (left) {
      if (n >= width) return Value::Signed(k, 0);
      return Value::Signed(k, static_cast<int64_t>(static_cast<uint64_t>(v) << n));
    }
    if (n >= width) return Value::Signed(k, v < 0 ? -1 : 0);
    return Value::Signed(k, v >> n);
  }
  if (k == Kind::Duration) {
    int64_t v = x.AsInt();
    if (left) {
      if (n >= 64) return Value::Duration(0);
      return Value::Duration(static_cast<int64_t>(static_cast<uint64_t>(v) << n));
    }
    if (n >= 64) return Value::Duration(v < 0 ? -1 : 0);
    return Value::Duration(v >> n);
  }
  if (vl::IsUnsignedInt(k) && k != Kind::Uint) {
    uint64_t v = x.AsUint();
    if (n >= width) return Value::Unsigned(k, 0);
    return Value::Unsigned(k, left ? v << n : v >> n);
  }
  return common::Fail(vl::invOp2(x, y, op));
}

// ---- Logical operators ------------------------------------------------------------------------

// The truth tables of && and ||, given the left value and a way to get the right one.
template <typename Right>
Result<Value> logical(int op, const Value& x, Right right) {
  bool isAnd = op == vl::andand;
  if (x.kind() != Kind::Bool && !x.IsNull()) return common::Fail(vl::undOp(x, op));
  if (x.kind() == Kind::Bool && x.AsBool() != isAnd) return Value::Bool(!isAnd);
  Value y = TRY(right());
  if (y.kind() != Kind::Bool && !y.IsNull()) return common::Fail(vl::invOp2(x, y, op));
  if (x.IsNull()) {
    // NULL && false is false, NULL || true is true; everything else unknown.
    if (y.kind() == Kind::Bool && y.AsBool() != isAnd) return Value::Bool(!isAnd);
    return Value();
  }
  return y;
}

}  // namespace

const common::Error& errDivByZero() {
  static const common::Error err = common::Error::Named("division by zero");
  return err;
}

Result<Value> arithmetic(int op, const Value& x, const Value& y);  // arith.cpp

namespace {

Result<Value> typedOp(int op, const Value& x, const Value& y) {
  if (op == vl::eq || op == vl::neq) return equality(op, x, y);
  if (isComparison(op)) return ordering(op, x, y);
  return arithmetic(op, x, y);
}

}  // namespace

namespace {

// A comparison of an int64 with an untyped integer, which always coerces to int64: the common
// "column op constant" filter, answered without building the coerced pair.
bool compareInt64(int op, const Value& x, const Value& y, Value& out) {
  Kind kx = x.kind(), ky = y.kind();
  bool pair = (kx == Kind::Int64 && (ky == Kind::IdealInt || ky == Kind::Int64)) ||
              (kx == Kind::IdealInt && ky == Kind::Int64);
  if (!pair) return false;
  int64_t a = x.AsInt(), b = y.AsInt();
  bool r;
  switch (op) {
    case '<':
      r = a < b;
      break;
    case '>':
      r = a > b;
      break;
    case vl::le:
      r = a <= b;
      break;
    case vl::ge:
      r = a >= b;
      break;
    case vl::eq:
      r = a == b;
      break;
    case vl::neq:
      r = a != b;
      break;
    default:
      return false;
  }
  out = Value::Bool(r);
  return true;
}

// The operand's value where it can be read in place: a literal, or a loaded field of the map.
// Null where the node must be evaluated (a missing field's error, a cell to load, "$agg0").
const Value* inPlace(const expression& e, const EvalMap* ctx) {
  const Value* v = nullptr;
  if (e.kind() == NodeKind::value) {
    v = &static_cast<const value&>(e).val;
  } else if (e.kind() == NodeKind::ident && ctx != nullptr && !ctx->HasAgg0()) {
    v = ctx->Get(static_cast<const ident&>(e).s);
  }
  return v != nullptr && v->kind() != Kind::Cell ? v : nullptr;
}

}  // namespace

Result<Value> binaryOp(int op, const Value& x0, const Value& y0) {
  if (op == vl::andand || op == vl::oror) {
    return logical(op, x0, [&]() -> Result<Value> { return y0; });
  }
  if (op == vl::lsh || op == vl::rsh) {
    if (x0.IsNull() || y0.IsNull()) return Value();
    return shift(op, x0, y0);
  }
  if (!isComparison(op) && !isArithmetic(op)) return common::Fail(vl::internalError(37));
  if (x0.IsNull() || y0.IsNull()) return Value();
  if (Value r; compareInt64(op, x0, y0, r)) return r;
  // Two typed operands need no coercion: skip the copies.
  if (!vl::IsUntyped(x0.kind()) && !vl::IsUntyped(y0.kind())) return typedOp(op, x0, y0);
  auto [x, y] = vl::coerce(x0, y0);
  return typedOp(op, x, y);
}

Result<ExprRef> newBinaryOperation(int op, ExprRef x, ExprRef y) {
  ExprRef v = TRY(newBinaryOperation0(op, std::move(x), std::move(y)));
  if (v->kind() != NodeKind::binaryOperation) return v;
  const auto& b = static_cast<const binaryOperation&>(*v);
  if (b.l->kind() == NodeKind::ident || isIdCall(b.l, false)) return v;
  if (b.r->kind() != NodeKind::ident && !isIdCall(b.r, true)) return v;
  if (!isComparison(b.op)) return v;
  return std::make_shared<binaryOperation>(mirror(b.op), b.r, b.l);
}

Result<ExprRef> newBetween(ExprRef expr, ExprRef lo, ExprRef hi, bool not_) {
  expr = TRY(staticExpr(expr));
  lo = TRY(staticExpr(lo));
  hi = TRY(staticExpr(hi));
  ExprRef left = TRY(newBinaryOperation(not_ ? int{'<'} : int{vl::ge}, expr, lo));
  ExprRef right = TRY(newBinaryOperation(not_ ? int{'>'} : int{vl::le}, expr, hi));
  left = TRY(staticExpr(left));
  right = TRY(staticExpr(right));
  ExprRef joined = TRY(newBinaryOperation(not_ ? vl::oror : vl::andand, left, right));
  return staticExpr(joined);
}

namespace {

// The grammar's layers, loosest first. Every layer groups from the left.
int precedence(int op) {
  switch (op) {
    case vl::oror:
      return 1;
    case vl::andand:
      return 2;
    case '<':
    case '>':
    case vl::le:
    case vl::ge:
    case vl::eq:
    case vl::neq:
      return 3;
    case '^':
    case '|':
    case '-':
    case '+':
      return 4;
    default:
      return 5;
  }
}

// An operand's text, parenthesised where the text alone would group differently. Parsed
// operands carry their parentheses as pexpr nodes; the ones made by the constructors (NOT
// BETWEEN's "x < lo || x > hi", a folded constant) do not.
bool operandNeedsParens(const ExprRef& e, int parentOp, bool right) {
  if (e->kind() == NodeKind::value) {
    // A complex constant's text is itself a sum ("0+1500i"), an infinity's a product.
    return LiteralIsCompound(static_cast<const value&>(*e).val);
  }
  if (e->kind() != NodeKind::binaryOperation) return false;
  int p = precedence(static_cast<const binaryOperation&>(*e).op);
  int parent = precedence(parentOp);
  return p < parent || (right && p == parent);
}

std::string operandText(const ExprRef& e, int parentOp, bool right) {
  // A shift does not coerce its operands: a typed constant shifted keeps its type by its
  // conversion (uint8(1) << x read back as 1 << x would shift in 64 bits).
  // Only a constant is looked at: printing any other operand twice here would double the work at
  // each level of a chain of shifts (a << 1 << 1 ...), exponential in its length.
  if (!right && (parentOp == vl::lsh || parentOp == vl::rsh) && e->kind() == NodeKind::value) {
    std::string typed = TypedText(*e);
    if (typed != e->String()) return typed;
  }
  return operandNeedsParens(e, parentOp, right) ? "(" + e->String() + ")" : e->String();
}

}  // namespace

bool binaryOperation::parenthesisesOperation(bool right) const {
  const ExprRef& e = right ? r : l;
  return e->kind() == NodeKind::binaryOperation && operandNeedsParens(e, op, right);
}

std::string binaryOperation::String() const {
  return common::Sprintf("%s %s %s", operandText(l, op, false), vl::OpText(op),
                         operandText(r, op, true));
}

Result<ExprRef> binaryOperation::clone(const std::vector<Value>& arg,
                                       const std::vector<std::string>& unqualify) const {
  // BETWEEN stands its tested operand, one node, in both of its comparisons. Cloning each side on
  // its own would copy that operand twice, and the operand of a BETWEEN nested n deep 2^n times
  // (a statement of a few hundred bytes planned into gigabytes), so it is cloned once and shared.
  if (l->kind() == NodeKind::binaryOperation && r->kind() == NodeKind::binaryOperation) {
    const auto& a = static_cast<const binaryOperation&>(*l);
    const auto& b = static_cast<const binaryOperation&>(*r);
    const expression* shared = nullptr;
    for (const expression* x : {a.l.get(), a.r.get()}) {
      if (x == b.l.get() || x == b.r.get()) shared = x;
    }
    if (shared != nullptr) {
      ExprRef once = TRY(shared->clone(arg, unqualify));
      auto side = [&](const binaryOperation& s) -> Result<ExprRef> {
        ExprRef sl = s.l.get() == shared ? once : TRY(s.l->clone(arg, unqualify));
        ExprRef sr = s.r.get() == shared ? once : TRY(s.r->clone(arg, unqualify));
        return newBinaryOperation(s.op, sl, sr);
      };
      ExprRef cl = TRY(side(a));
      ExprRef cr = TRY(side(b));
      return newBinaryOperation(op, cl, cr);
    }
  }
  ExprRef cl = TRY(l->clone(arg, unqualify));
  ExprRef cr = TRY(r->clone(arg, unqualify));
  return newBinaryOperation(op, cl, cr);
}

binaryOperation::IdentRelOpVal binaryOperation::isIdentRelOpVal() const {
  IdentRelOpVal out;
  std::string name;
  if (l->kind() == NodeKind::ident && !static_cast<const ident&>(*l).isQualified()) {
    name = static_cast<const ident&>(*l).s;
  } else if (isIdCall(l, true)) {
    name = "id()";
  } else {
    return out;
  }
  if (r->kind() != NodeKind::value || !isComparison(op)) return out;
  out.ok = true;
  out.name = std::move(name);
  out.val = static_cast<const value&>(*r).val;
  return out;
}

Result<Value> binaryOperation::eval(execCtx* ec, EvalMap* ctx) const {
  if (op == vl::andand || op == vl::oror) {
    auto operand = [&](const ExprRef& e) -> Result<Value> {
      Value v = TRY(e->eval(ec, ctx));
      if (v.kind() != Kind::Cell) return v;
      return vl::expand1(v);
    };
    Value x = TRY(operand(l));
    return logical(op, x, [&] { return operand(r); });
  }
  if (!isComparison(op) && !isArithmetic(op) && op != vl::lsh && op != vl::rsh) {
    return common::Fail(vl::internalError(37));
  }
  // Literals and loaded fields are read where they are, not copied out.
  if (const Value* px = inPlace(*l, ctx)) {
    if (const Value* py = inPlace(*r, ctx)) return binaryOp(op, *px, *py);
  }
  auto [x, y] = TRY(eval2(*l, *r, ec, ctx));
  return binaryOp(op, x, y);
}

}  // namespace zb::expr
