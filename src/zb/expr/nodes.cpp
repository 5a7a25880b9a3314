#include <algorithm>
#include <cmath>
#include <functional>

#include "common/format.h"
#include "zb/expr/expr.h"
#include "zb/value/convert.h"
#include "zb/value/numeric.h"

namespace zb::expr {

namespace vl = ::zb::value;
using common::Result;
using vl::Kind;

std::string_view NodeKindName(NodeKind k) {
  switch (k) {
    case NodeKind::binaryOperation:
      return "binaryOperation";
    case NodeKind::call:
      return "call";
    case NodeKind::conversion:
      return "conversion";
    case NodeKind::ident:
      return "ident";
    case NodeKind::indexOp:
      return "indexOp";
    case NodeKind::isNull:
      return "isNull";
    case NodeKind::pIn:
      return "pIn";
    case NodeKind::pLike:
      return "pLike";
    case NodeKind::pexpr:
      return "pexpr";
    case NodeKind::slice:
      return "slice";
    case NodeKind::unaryOperation:
      return "unaryOperation";
    case NodeKind::parameter:
      return "parameter";
    case NodeKind::value:
      return "value";
  }
  return "";
}

namespace {

// A float's text. The dialect has no literal for an infinity or a NaN: those print as constant
// expressions that fold back to the same float (as an untyped constant, like every float text).
std::string floatText(double f, bool float32) {
  if (std::isnan(f)) return "1e308 * 10 - 1e308 * 10";
  if (std::isinf(f)) return f > 0 ? "1e308 * 10" : "-1e308 * 10";
  return vl::FloatText(f, float32);
}

bool isFloat(Kind k) {
  return k == Kind::Float32 || k == Kind::Float64 || k == Kind::IdealFloat;
}

bool isComplex(Kind k) {
  return k == Kind::Complex64 || k == Kind::Complex128 || k == Kind::IdealComplex;
}

// A double-quoted literal that reads back as one token. The lexer's string rule lets a backslash
// stand for itself as well as start an escape, and takes the longest match, so a closing quote
// right after a backslash does not end the token when a later double quote follows in the text
// ("a\\" == s || s == "b" fails to compile). A final backslash is written as \x5c instead.
std::string quoted(std::string_view text) {
  std::string q = common::Quote(text);
  if (text.ends_with('\\')) q.replace(q.size() - 3, 2, "\\x5c");
  return q;
}

// A time constant's text: the calls that make the same instant in the same zone again. The
// instant's civil fields in UTC go through date(); a zone of the database is put back by timeIn(),
// a fixed offset (which only parseTime makes) by reading the fields in that zone with parseTime.
// The month is a number and the zone a quoted name: a month's name or a bare abbreviation would
// read back as column names, so that a constraint, default or index expression holding a time,
// which is kept as its text and compiled again, failed every row with "unknown field March".
std::string timeText(const vl::Time& t) {
  vl::Time inUTC = t;
  inUTC.zone = vl::UTC();
  vl::Civil u = vl::ToCivil(inUTC);
  std::string date = common::Sprintf("date(%d, %d, %d, %d, %d, %d, %d, \"UTC\")", u.year, u.month,
                                     u.day, u.hour, u.minute, u.second, u.nsec);
  const vl::Zone& zone = t.Location();
  if (!vl::IsFixedZone(zone)) return "timeIn(" + date + ", " + common::Quote(zone.Name()) + ")";
  vl::Civil c = vl::ToCivil(t);
  if (c.zone.offset == 0 && zone.Name() == "UTC") return date;
  // The layout reads a year of four digits: an instant beyond keeps its instant, shown in UTC.
  if (c.year < 0 || c.year > 9999) return date;
  int64_t off = c.zone.offset < 0 ? -int64_t{c.zone.offset} : int64_t{c.zone.offset};
  std::string layout = "2006-01-02 15:04:05.000000000 -07:00:00";
  std::string text = common::Sprintf("%04d-%02d-%02d %02d:%02d:%02d.%09d %c%02d:%02d:%02d", c.year,
                                     c.month, c.day, c.hour, c.minute, c.second, c.nsec,
                                     c.zone.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60,
                                     off % 60);
  // The abbreviations the layout reads back: three to five capitals, "UTC..." aside.
  const std::string& abbrev = c.zone.abbrev;
  bool readable = abbrev.size() >= 3 && abbrev.size() <= 5 && !abbrev.starts_with("UTC") &&
                  std::all_of(abbrev.begin(), abbrev.end(), [](char ch) {
                    return ch >= 'A' && ch <= 'Z';
                  });
  if (readable) {
    layout += " MST";
    text += " " + abbrev;
  }
  return "parseTime(" + common::Quote(layout) + ", " + common::Quote(text) + ")";
}

// Whether a signed integer lies below every negated literal that reads back as itself: a literal
// of 9223372036854775807 and above is an untyped unsigned constant, whose negation wraps, so the
// text -9223372036854775808 reads as the unsigned 9223372036854775808. Such a value's node text is
// a subtraction that folds back to it.
bool belowNegatedLiterals(const Value& v) {
  return vl::IsSignedInt(v.kind()) && v.AsInt() < -9223372036854775806;
}

// A character constant outside ASCII. An untyped rune takes a narrower integer type by its low
// bits where an untyped integer must fit it (int8 of the rune 233 is -23, of the integer 233 a type
// mismatch), so its text must read back as a rune, not as its number: a constraint a != '\xe9' on
// an int8 column, kept as "a != 233", failed every row. A rune of one byte is a character literal;
// any other is put together from the literals of its bytes, shifted into place.
bool runeNeedsLiterals(const Value& v) {
  return v.kind() == Kind::IdealRune && (v.AsInt() < 0 || v.AsInt() > 127);
}

std::string runeText(int64_t v) {
  auto literal = [](uint32_t b) { return common::Sprintf("'\\x%02x'", b); };
  uint32_t u = static_cast<uint32_t>(v);
  if (u <= 0xFF) return literal(u);
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint32_t b = (u >> shift) & 0xFF;
    if (b == 0) continue;
    if (!out.empty()) out += " | ";
    out += literal(b);
    if (shift > 0) out += " << " + literal(static_cast<uint32_t>(shift));
  }
  return out;
}

}  // namespace

bool LiteralIsCompound(const Value& v) {
  return isComplex(v.kind()) || (isFloat(v.kind()) && !std::isfinite(v.AsFloat())) ||
         belowNegatedLiterals(v) ||
         (runeNeedsLiterals(v) && static_cast<uint32_t>(v.AsInt()) > 0xFF);
}

std::string LiteralText(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "NULL";
    case Kind::String:
      return quoted(v.AsString());
    case Kind::BigInt:
      return "bigint(\"" + v.String() + "\")";
    case Kind::BigRat:
      return "bigrat(" + common::Quote(v.String()) + ")";
    case Kind::Duration:
      return "duration(" + common::Quote(v.String()) + ")";
    case Kind::IdealRune:
      if (runeNeedsLiterals(v)) return runeText(v.AsInt());
      return v.String();
    case Kind::Blob:
      // Its bytes as a quoted text converted: a bracketed list of numbers does not parse, and an
      // index expression or constraint holding a blob constant, kept as its text and compiled
      // again at the open, left the database unopenable.
      return "blob(" + quoted(common::AsText(v.AsBlob())) + ")";
    case Kind::Time:
      return timeText(v.AsTime());
    case Kind::Complex64:
    case Kind::Complex128:
    case Kind::IdealComplex: {
      auto c = v.AsComplex();
      bool complex64 = v.kind() == Kind::Complex64;
      // The sum re+imi reads back as an untyped complex, whose arithmetic works at complex64
      // precision: a part that a float32 does not hold exactly came back rounded (a default
      // real(complex(0.1, 0.2)), kept as real(0.1+0.2i), gave 0.10000000149011612, and 1e300 as
      // a part gave +Inf). complex() of the two float texts keeps both parts as they are.
      auto single = [](double f) { return vl::RoundToFloat32(f) == f; };
      if (!std::isfinite(c.real()) || !std::isfinite(c.imag()) || !single(c.real()) ||
          !single(c.imag())) {
        return "complex(" + floatText(c.real(), complex64) + ", " + floatText(c.imag(), complex64) +
               ")";
      }
      std::string s = v.String();
      return s.substr(1, s.size() - 2);
    }
    case Kind::Float32:
    case Kind::Float64:
    case Kind::IdealFloat:
      return floatText(v.AsFloat(), v.kind() == Kind::Float32);
    default:
      return v.String();
  }
}

std::string TypedText(const expression& e) {
  if (e.kind() != NodeKind::value) return e.String();
  const Value& v = static_cast<const value&>(e).val;
  // A number's literal reads back as an untyped constant, which takes its type again only from an
  // operand it meets. A built-in takes its arguments as they are (formatFloat refuses an untyped
  // float, real of an untyped complex gives a float64), and a prefix operator, or a column default
  // that is one, works on the untyped value (-(-128) is 128, -int8(-128) is -128): there the
  // constant keeps its type by its conversion, or a constraint or default holding it, kept as its
  // text and compiled again, failed every row or gave another value.
  bool typedNumber = vl::IsIntegerKind(v.kind()) || isFloat(v.kind()) || isComplex(v.kind());
  if (!typedNumber || vl::IsUntyped(v.kind()) || v.kind() == Kind::Int || v.kind() == Kind::Uint) {
    return e.String();
  }
  return std::string(vl::TypeName(static_cast<int>(v.kind()))) + "(" + e.String() + ")";
}

std::string value::String() const {
  if (belowNegatedLiterals(val)) {
    return "-9223372036854775806 - " + std::to_string(-9223372036854775806 - val.AsInt());
  }
  return LiteralText(val);
}

Result<ExprRef> value::clone(const std::vector<Value>&, const std::vector<std::string>&) const {
  return std::make_shared<value>(val);
}

std::string parameter::String() const {
  return common::Sprintf("$%d", n);
}

Result<ExprRef> parameter::clone(const std::vector<Value>& arg,
                                 const std::vector<std::string>&) const {
  if (n < 1 || static_cast<size_t>(n) > arg.size()) {
    return common::Fail(common::Sprintf("missing %s", String()));
  }
  return std::make_shared<value>(arg[static_cast<size_t>(n - 1)]);
}

Result<Value> parameter::eval(execCtx* ec, EvalMap*) const {
  if (ec == nullptr || n < 1 || static_cast<size_t>(n) > ec->arg.size()) {
    return common::Fail(common::Sprintf("missing %s", String()));
  }
  return ec->arg[static_cast<size_t>(n - 1)];
}

Result<ExprRef> ident::clone(const std::vector<Value>&,
                             const std::vector<std::string>& unqualify) const {
  size_t dot = s.find('.');
  if (dot != std::string::npos) {
    std::string_view q = std::string_view(s).substr(0, dot);
    if (std::find(unqualify.begin(), unqualify.end(), q) != unqualify.end()) {
      return std::make_shared<ident>(s.substr(dot + 1));
    }
  }
  return std::make_shared<ident>(s);
}

Result<Value> ident::eval(execCtx*, EvalMap* ctx) const {
  if (ctx != nullptr && ctx->HasAgg0()) return Value::Int64(0);
  if (ctx != nullptr) {
    if (const Value* v = ctx->Get(s)) return *v;
  }
  return common::Fail(common::Sprintf("unknown field %s", s));
}

Result<ExprRef> pexpr::clone(const std::vector<Value>& arg,
                             const std::vector<std::string>& unqualify) const {
  return std::make_shared<pexpr>(TRY(expr->clone(arg, unqualify)));
}

std::string conversion::String() const {
  return common::Sprintf("%s(%s)", vl::TypeName(typ), val->String());
}

Result<ExprRef> conversion::clone(const std::vector<Value>& arg,
                                  const std::vector<std::string>& unqualify) const {
  return std::make_shared<conversion>(typ, TRY(val->clone(arg, unqualify)));
}

Result<Value> conversion::eval(execCtx* ec, EvalMap* ctx) const {
  Value v = TRY(val->eval(ec, ctx));
  v = TRY(vl::expand1(v));
  return vl::convert(v, typ);
}

std::string isNull::String() const {
  return expr->String() + (not_ ? " IS NOT NULL" : " IS NULL");
}

Result<ExprRef> isNull::clone(const std::vector<Value>& arg,
                              const std::vector<std::string>& unqualify) const {
  return std::make_shared<isNull>(TRY(expr->clone(arg, unqualify)), not_);
}

Result<Value> isNull::eval(execCtx* ec, EvalMap* ctx) const {
  Value v = TRY(expr->eval(ec, ctx));
  return Value::Bool(v.IsNull() != not_);
}

ExprRef stripParens(ExprRef e) {
  while (e && e->kind() == NodeKind::pexpr) e = static_cast<const pexpr&>(*e).expr;
  return e;
}

Result<std::vector<ExprRef>> cloneExpressionList(const std::vector<Value>& arg,
                                                 const std::vector<ExprRef>& list,
                                                 const std::vector<std::string>& unqualify) {
  std::vector<ExprRef> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(TRY(e->clone(arg, unqualify)));
  return out;
}

Result<ExprRef> staticExpr(ExprRef e) {
  if (!e->isStatic()) return e;
  Value v = TRY(e->eval(nullptr, nullptr));
  return std::make_shared<value>(std::move(v));
}

Value isConstValue(const expression& e) {
  if (e.kind() == NodeKind::value) return static_cast<const value&>(e).val;
  return Value();
}

Value isConstValue(const Value& v) {
  return vl::IsUntyped(v.kind()) ? v : Value();
}

namespace {

// The operands of e in order, absent ones left out: what the tree functions below walk. A
// sub-select under IN is none: it has a plan of its own.
common::Result<std::vector<const expression*>> operandsOf(const expression& e) {
  std::vector<const expression*> out;
  auto add = [&](const ExprRef& x) {
    if (x) out.push_back(x.get());
  };
  switch (e.kind()) {
    case NodeKind::binaryOperation: {
      const auto& b = static_cast<const binaryOperation&>(e);
      add(b.l);
      add(b.r);
      return out;
    }
    case NodeKind::call:
      for (const auto& a : static_cast<const callNode&>(e).arg) add(a);
      return out;
    case NodeKind::conversion:
      add(static_cast<const conversion&>(e).val);
      return out;
    case NodeKind::isNull:
      add(static_cast<const isNull&>(e).expr);
      return out;
    case NodeKind::pexpr:
      add(static_cast<const pexpr&>(e).expr);
      return out;
    case NodeKind::unaryOperation:
      add(static_cast<const unaryOperation&>(e).v);
      return out;
    case NodeKind::indexOp: {
      const auto& x = static_cast<const indexOp&>(e);
      add(x.expr);
      add(x.x);
      return out;
    }
    case NodeKind::pLike: {
      const auto& l = static_cast<const pLike&>(e);
      add(l.expr);
      add(l.pattern);
      return out;
    }
    case NodeKind::slice: {
      const auto& sl = static_cast<const slice&>(e);
      add(sl.expr);
      add(sl.lo);
      add(sl.hi);
      return out;
    }
    case NodeKind::pIn: {
      const auto& p = static_cast<const pIn&>(e);
      add(p.expr);
      for (const auto& x : p.list) add(x);
      return out;
    }
    case NodeKind::ident:
    case NodeKind::parameter:
    case NodeKind::value:
      return out;
  }
  return common::Fail(vl::internalError(52));
}

}  // namespace

common::Status mentionedColumns0(const expression& e, bool q, bool nq, std::set<std::string>& m) {
  if (e.kind() == NodeKind::ident) {
    const auto& i = static_cast<const ident&>(e);
    if (i.isQualified() ? q : nq) m.insert(i.s);
    return common::Ok();
  }
  // id's argument names a table, not a column.
  if (e.kind() == NodeKind::call && static_cast<const callNode&>(e).f == "id") return common::Ok();
  for (const expression* x : TRY(operandsOf(e))) TRY(mentionedColumns0(*x, q, nq, m));
  return common::Ok();
}

void aggregateCalls(const expression& e, std::vector<const callNode*>& out) {
  if (e.kind() == NodeKind::call && static_cast<const callNode&>(e).isAggregate()) {
    out.push_back(static_cast<const callNode*>(&e));
    return;
  }
  auto operands = operandsOf(e);
  if (!operands) return;
  for (const expression* x : *operands) aggregateCalls(*x, out);
}

std::set<std::string> mentionedColumns(const expression& e) {
  std::set<std::string> m;
  (void)mentionedColumns0(e, false, true, m);  // every node kind is known: it cannot fail
  return m;
}

std::vector<std::string> mentionedColumnsInOrder(const expression& e) {
  std::vector<std::string> out;
  // The operands are walked in the order the text writes them.
  std::function<void(const expression&)> walk = [&](const expression& x) {
    if (x.kind() == NodeKind::ident) {
      const auto& i = static_cast<const ident&>(x);
      if (!i.isQualified() && std::find(out.begin(), out.end(), i.s) == out.end()) {
        out.push_back(i.s);
      }
      return;
    }
    if (x.kind() == NodeKind::call && static_cast<const callNode&>(x).f == "id") return;
    auto operands = operandsOf(x);
    if (!operands) return;
    for (const expression* o : *operands) walk(*o);
  };
  walk(e);
  return out;
}

Result<Value> eval(const expression& e, execCtx* ec, EvalMap* ctx) {
  Value v = TRY(e.eval(ec, ctx));
  if (v.kind() != Kind::Cell) return v;
  return vl::expand1(v);
}

Result<std::pair<Value, Value>> eval2(const expression& a, const expression& b, execCtx* ec,
                                      EvalMap* ctx) {
  Value x = TRY(eval(a, ec, ctx));
  Value y = TRY(eval(b, ec, ctx));
  return std::pair<Value, Value>{std::move(x), std::move(y)};
}

}  // namespace zb::expr
