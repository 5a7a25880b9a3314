// Unary operations ! ^ + -: construction (parentheses dropped, a constant operand folded, a
// negation pushed into a comparison) and evaluation per value kind. No unary operator coerces its
// operand: an untyped constant stays untyped.

#include "common/format.h"
#include "zb/expr/expr.h"

namespace zb::expr {

namespace vl = ::zb::value;
using common::Result;
using vl::Kind;

namespace {

int opposite(int op) {
  switch (op) {
    case '<':
      return vl::ge;
    case '>':
      return vl::le;
    case vl::eq:
      return vl::neq;
    case vl::ge:
      return '<';
    case vl::le:
      return '>';
    case vl::neq:
      return vl::eq;
    default:
      return 0;
  }
}

}  // namespace

Result<ExprRef> newUnaryOperation(int op, ExprRef x) {
  if (!x) return common::Fail(vl::internalError(38));
  x = stripParens(std::move(x));
  if (x->isStatic()) {
    Value v = TRY(x->eval(nullptr, nullptr));
    x = std::make_shared<value>(std::move(v));
  }
  if (op == '!') {
    if (x->kind() == NodeKind::binaryOperation) {
      const auto& b = static_cast<const binaryOperation&>(*x);
      if (int o = opposite(b.op); o != 0) return std::make_shared<binaryOperation>(o, b.l, b.r);
    }
    if (x->kind() == NodeKind::unaryOperation) {
      const auto& u = static_cast<const unaryOperation&>(*x);
      if (u.op == '!') return u.v;
    }
  }
  return std::make_shared<unaryOperation>(op, std::move(x));
}

Result<Value> unaryOp(int op, const Value& v) {
  if (op != '!' && op != '+' && op != '-' && op != '^') return common::Fail(vl::internalError(39));
  if (v.IsNull()) return Value();
  Kind k = v.kind();
  auto undefined = [&] { return common::Fail(vl::undOp(v, op)); };
  if (k == Kind::Bool) {
    if (op != '!') return undefined();
    return Value::Bool(!v.AsBool());
  }
  if (op == '!') return undefined();
  switch (k) {
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::IdealInt:
    case Kind::IdealRune:
    case Kind::Duration: {
      uint64_t u = static_cast<uint64_t>(v.AsInt());
      if (op == '+') return v;
      uint64_t r = op == '-' ? 0 - u : ~u;
      return Value::Signed(k, static_cast<int64_t>(r));
    }
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::IdealUint: {
      if (op == '+') return v;
      return Value::Unsigned(k, op == '-' ? 0 - v.AsUint() : ~v.AsUint());
    }
    case Kind::Float32:
    case Kind::Float64:
    case Kind::IdealFloat:
      if (op == '^') return undefined();
      if (op == '+') return v;
      return Value::Float(k, -v.AsFloat());
    case Kind::Complex64:
    case Kind::Complex128:
    case Kind::IdealComplex:
      if (op == '^') return undefined();
      if (op == '+') return v;
      return Value::Complex(k, {-v.AsComplex().real(), -v.AsComplex().imag()});
    case Kind::BigInt:
      if (op == '+') return Value::BigInt(mpz_class(v.AsBigInt()));
      if (op == '-') return Value::BigInt(mpz_class(-v.AsBigInt()));
      return Value::BigInt(mpz_class(-v.AsBigInt() - 1));
    case Kind::BigRat:
      if (op == '^') return undefined();
      if (op == '+') return Value::BigRat(mpq_class(v.AsBigRat()));
      return Value::BigRat(mpq_class(-v.AsBigRat()));
    default:
      return undefined();
  }
}

std::string unaryOperation::String() const {
  std::string o = vl::OpText(op);
  // A constant of a narrower integer type keeps its type: over an untyped constant the operator
  // works in 64 bits, and -uint8(1), 255, would read back as -1.
  if (v->kind() == NodeKind::value) {
    Kind k = static_cast<const value&>(*v).val.kind();
    if (vl::IsIntegerKind(k) && !vl::IsUntyped(k) && k != Kind::Int64 && k != Kind::Int &&
        k != Kind::Uint) {
      return o + TypedText(*v);
    }
  }
  std::string x = v->String();
  // The literal 9223372036854775807 is an untyped unsigned constant, whose negation or complement
  // wraps as unsigned: the largest signed integer under an operator prints as a sum that folds
  // back to it.
  bool largest = false;
  if (v->kind() == NodeKind::value) {
    const Value& val = static_cast<const value&>(*v).val;
    largest = vl::IsSignedInt(val.kind()) && val.AsInt() == INT64_MAX;
    if (largest) x = "9223372036854775806 + 1";
  }
  // A nested prefix operator needs its parentheses too: "--x" would read as a comment, "!!x"
  // not at all. So does a negative constant ("--8"), and a constant whose text is a sum or a
  // product: "-1+2i" is not -(1+2i).
  // The predicates IS NULL, IN and LIKE bind looser than a prefix operator: "!x IS NULL" reads
  // as (!x) IS NULL, so !(x IS NULL) keeps its parentheses.
  bool compound =
      v->kind() == NodeKind::value && LiteralIsCompound(static_cast<const value&>(*v).val);
  bool predicate = v->kind() == NodeKind::isNull || v->kind() == NodeKind::pIn ||
                   v->kind() == NodeKind::pLike;
  if (v->kind() == NodeKind::binaryOperation || v->kind() == NodeKind::unaryOperation || compound ||
      predicate || largest || x.starts_with('-')) {
    return o + "(" + x + ")";
  }
  return o + x;
}

Result<ExprRef> unaryOperation::clone(const std::vector<Value>& arg,
                                      const std::vector<std::string>& unqualify) const {
  return std::make_shared<unaryOperation>(op, TRY(v->clone(arg, unqualify)));
}

Result<Value> unaryOperation::eval(execCtx* ec, EvalMap* ctx) const {
  if (op != '!' && op != '+' && op != '-' && op != '^') return common::Fail(vl::internalError(39));
  Value x = TRY(expr::eval(*v, ec, ctx));
  return unaryOp(op, x);
}

}  // namespace zb::expr
