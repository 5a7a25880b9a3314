// String index s[i] and slice s[lo:hi] (by bytes), and the checkers of LIMIT, OFFSET and count
// values.

#include <cmath>

#include "common/format.h"
#include "zb/expr/expr.h"
#include "zb/value/numeric.h"

namespace zb::expr {

namespace vl = ::zb::value;
using common::Result;
using vl::Kind;

namespace {

// The index or bound as a count, or nothing for a kind that is not accepted. `negative` is set
// for a negative signed value.
std::optional<uint64_t> countOf(const Value& x, bool allowFloat, bool& negative) {
  negative = false;
  Kind k = x.kind();
  // Any integer kind but the machine words, which only statement arguments hold.
  if (vl::IsSignedInt(k) && k != Kind::Int) {
    // The sign is reported apart from the count because the cast below wraps: -1 comes back as
    // 18446744073709551615. Callers have to test `negative` before they use the count.
    negative = x.AsInt() < 0;
    return static_cast<uint64_t>(x.AsInt());
  }
  if (vl::IsUnsignedInt(k) && k != Kind::Uint) return x.AsUint();
  // Float32 and Float64 are refused even when allowFloat is set; they fall through to nullopt like
  // a string or a bool.
  if (allowFloat && k == Kind::IdealFloat) {
    double f = x.AsFloat();
    // The sign is taken from the float itself, before the conversion, so -0.5 counts as negative.
    negative = f < 0;
    // A count is unsigned: 1e19 is a count too, only out of every string's bounds.
    return vl::TruncToBits(f, vl::FloatRange::kMag64);
  }
  return std::nullopt;
}

// Names the node kind of the index expression, not a value type: callers raise this before the
// index has been evaluated.
common::Error invXOpText(const std::string& s, const expression& x) {
  return common::Error(common::Sprintf("invalid operation: %s[%s] (index of type %s)", s,
                                       x.String(), NodeKindName(x.kind())));
}

ExprRef literal(Value v) {
  return std::make_shared<value>(std::move(v));
}

}  // namespace

// With a null s only the kind and the sign are checked, which lets newIndex test a constant index
// while the string is still unknown.
Result<uint64_t> indexExpr(const std::string* s, const Value& x) {
  bool negative;
  auto n = countOf(x, true, negative);
  if (!n) {
    return common::Fail(common::Sprintf("non-integer string index %v (value of type %T)", x, x));
  }
  if (negative) return common::Fail(vl::invNegX(x));
  // For "abc" index 2 passes and 3 fails; an empty string has no valid index.
  if (s != nullptr && *n >= s->size()) return common::Fail(vl::invBoundX(*s, *n));
  return *n;
}

// `mod` widens the upper limit: slice::eval passes 0 for the low bound, which must stay below the
// length, and 1 for the high bound, which may equal it. For "abc" that is 0 to 2 and 0 to 3.
Result<uint64_t> sliceExpr(const std::string* s, const Value& x, int mod) {
  bool negative;
  auto n = countOf(x, true, negative);
  if (!n) return common::Fail(common::Sprintf("invalid slice index %s (type %T)", x, x));
  if (negative) return common::Fail(vl::invSliceNegX(x));
  if (s != nullptr && *n >= s->size() + static_cast<uint64_t>(mod)) {
    return common::Fail(vl::invSliceBoundX(*s, *n));
  }
  return *n;
}

// Unlike an index or a slice bound, a float constant is refused here, even one with a whole value.
Result<uint64_t> limOffExpr(const Value& x) {
  bool negative;
  auto n = countOf(x, false, negative);
  if (!n) {
    return common::Fail(
        common::Sprintf("non-integer used in LIMIT or OFFSET: %v (value of type %T)", x, x));
  }
  if (negative) return common::Fail(vl::invNegLO(x));
  return *n;
}

Result<int64_t> intExpr(const Value& x) {
  bool negative;
  auto n = countOf(x, false, negative);
  if (!n) {
    return common::Fail(common::Sprintf("non-integer expression: %v (value of type %T)", x, x));
  }
  if (negative) return common::Fail(vl::invNegLO(x));
  return static_cast<int64_t>(*n);
}

// Folds the static parts while the node is built, evaluating them with null contexts. A static
// NULL on either side turns the whole expression into a NULL literal.
Result<ExprRef> newIndex(ExprRef sv, ExprRef xv) {
  std::optional<std::string> text;
  if (sv->isStatic()) {
    Value s = TRY(sv->eval(nullptr, nullptr));
    if (s.IsNull()) return literal(Value());
    if (s.kind() != Kind::String) return common::Fail(invXOpText(sv->String(), *xv));
    // Copied before `s` is moved into the literal, since the bounds check below still needs the
    // text.
    text = s.AsString();
    sv = literal(std::move(s));
  }
  if (xv->isStatic()) {
    Value x = TRY(xv->eval(nullptr, nullptr));
    if (x.IsNull()) return literal(Value());
    uint64_t n = TRY(indexExpr(text ? &*text : nullptr, x));
    // The index is kept in its converted form, a kind that countOf accepts again when eval repeats
    // the check.
    xv = literal(Value::Unsigned(Kind::Uint64, n));
  }
  return std::make_shared<indexOp>(std::move(sv), std::move(xv));
}

// Builds the node directly instead of through newIndex, so nothing is folded or checked until
// eval.
Result<ExprRef> indexOp::clone(const std::vector<Value>& arg,
                               const std::vector<std::string>& unqualify) const {
  ExprRef e = TRY(expr->clone(arg, unqualify));
  return std::make_shared<indexOp>(e, TRY(x->clone(arg, unqualify)));
}

Result<Value> indexOp::eval(execCtx* ec, EvalMap* ctx) const {
  auto s = expr::eval(*expr, ec, ctx);
  if (!s) return common::Fail(vl::runErr(s.error()));
  // A NULL string ends the evaluation before the index is looked at, so an error in the index goes
  // unreported.
  if (s->IsNull()) return Value();
  if (s->kind() != Kind::String) return common::Fail(vl::runErr(invXOpText(s->String(), *x)));
  auto i = expr::eval(*x, ec, ctx);
  if (!i) return common::Fail(vl::runErr(i.error()));
  if (i->IsNull()) return Value();
  auto n = indexExpr(&s->AsString(), *i);
  if (!n) return common::Fail(vl::runErr(n.error()));
  // The cast keeps bytes from 0x80 up positive where char is signed: the first byte of a UTF-8 "é"
  // gives 195, not -61.
  return Value::Unsigned(Kind::Uint8, static_cast<uint8_t>(s->AsString()[*n]));
}

// Only folds; kinds, ranges and the order of the bounds are left to slice::eval. A static NULL
// bound yields NULL even if `e` is not static.
Result<ExprRef> newSlice(ExprRef e, ExprRef lo, ExprRef hi) {
  if (e->isStatic()) {
    Value v = TRY(e->eval(nullptr, nullptr));
    if (v.IsNull()) return literal(Value());
    e = literal(std::move(v));
  }
  for (ExprRef* bound : {&lo, &hi}) {
    // An omitted bound stays a null pointer, which String, isStatic, clone and eval each test for.
    if (!*bound) continue;
    ExprRef inner = stripParens(*bound);
    if (!inner->isStatic()) continue;
    Value v = TRY(inner->eval(nullptr, nullptr));
    if (v.IsNull()) return literal(Value());
    *bound = literal(std::move(v));
  }
  return std::make_shared<slice>(std::move(e), std::move(lo), std::move(hi));
}

std::string slice::String() const {
  std::string out = expr->String();
  // A slice binds tighter than a prefix operator or a sum, so a folded constant whose text is one
  // keeps its parentheses: -1[0:] reads as -(1[0:]), and a column default (-1)[0:], kept as
  // -1[0:] and compiled again, failed to compile and left the database unopenable.
  if (expr->kind() == NodeKind::value &&
      (LiteralIsCompound(static_cast<const value&>(*expr).val) || out.starts_with('-'))) {
    out = "(" + out + ")";
  }
  out += "[";
  if (lo) out += lo->String();
  out += ":";
  if (hi) out += hi->String();
  return out + "]";
}

bool slice::isStatic() const {
  return expr->isStatic() && (!lo || lo->isStatic()) && (!hi || hi->isStatic());
}

Result<ExprRef> slice::clone(const std::vector<Value>& arg,
                             const std::vector<std::string>& unqualify) const {
  ExprRef e = TRY(expr->clone(arg, unqualify));
  ExprRef l, h;
  if (lo) l = TRY(lo->clone(arg, unqualify));
  if (hi) h = TRY(hi->clone(arg, unqualify));
  return std::make_shared<slice>(e, l, h);
}

Result<Value> slice::eval(execCtx* ec, EvalMap* ctx) const {
  Value s = TRY(expr::eval(*expr, ec, ctx));
  if (s.IsNull()) return Value();
  if (s.kind() != Kind::String) return common::Fail(vl::runErr(vl::invSOp(s)));
  const std::string& text = s.AsString();
  // The defaults for omitted bounds select the whole string.
  uint64_t l = 0, h = text.size();
  if (lo) {
    Value v = TRY(expr::eval(*lo, ec, ctx));
    if (v.IsNull()) return Value();
    // The low bound is checked before the high one is evaluated, so an out-of-range low bound is
    // an error even when the high bound is NULL.
    l = TRY(sliceExpr(&text, v, 0));
  }
  if (hi) {
    Value v = TRY(expr::eval(*hi, ec, ctx));
    if (v.IsNull()) return Value();
    h = TRY(sliceExpr(&text, v, 1));
  }
  // Both bounds can be in range and still be crossed. Without this test h - l would wrap, and
  // substr would return the rest of the text instead of failing. Equal bounds give an empty
  // string.
  if (l > h) {
    return common::Fail(
        common::Sprintf("invalid slice indices %d > %d (low bound above high bound)", l, h));
  }
  // substr takes a length, not an end: "hello"[1:3] becomes substr(1, 2), "el".
  return Value::String(text.substr(l, h - l));
}

}  // namespace zb::expr
