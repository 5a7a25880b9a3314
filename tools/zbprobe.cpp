// zbprobe: the SQL engine's value layer from the command line.
//
//   zbprobe show OPERAND...              "<%v> <%T>" of each operand
//   zbprobe convert TYPE OPERAND         explicit conversion TYPE(OPERAND)
//   zbprobe check TYPE OPERAND [NAME]    OPERAND checked against a column NAME (default c) of TYPE
//   zbprobe collate A... [/ B...]        collate1(A, B) of two operands, or collate of two rows
//   zbprobe call NAME OPERAND...         the built-in NAME called with the operands
//   zbprobe agg NAME[()] OPERAND...      the aggregate NAME(x) over one group whose rows' x are
//                                        the operands (none: the empty input); NAME() calls it
//                                        without argument, each operand then one row
//
// An operand is written kind:literal, the kind being a type name, one of idealInt, idealUint,
// idealFloat, idealComplex, idealRune, int, uint, or null:
//   int8:-5  uint64:18446744073709551615  float32:0.1  idealComplex:1,2  bigrat:3/2
//   string:abc  blob:00ff (hex)  bool:true  duration:1m30s  time:1136214245.5[@MST-25200]  null:
// A time is seconds since 1970 with an optional fraction, and optionally "@" a zone name and its
// offset east of UTC in seconds.
// Each result prints as "<%v> <%T>" or "error: <text>"; a bad command line ends with status 2.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/format.h"
#include "zb/builtin/builtin.h"
#include "zb/expr/expr.h"
#include "zb/value/check.h"
#include "zb/value/collate.h"
#include "zb/value/convert.h"
#include "zb/value/value.h"

namespace {

using common::Result;
using zb::value::Kind;
using zb::value::Value;

template <typename T>
Result<T> number(std::string_view text) {
  T v{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return common::Fail(common::Sprintf("bad number %q", text));
  }
  return v;
}

Result<int> typeCode(std::string_view name) {
  for (const auto& [code, typeName] : zb::value::type2Str()) {
    if (typeName == name) return code;
  }
  if (name == "int") return zb::value::qInt64;
  if (name == "uint") return zb::value::qUint64;
  if (name == "float") return zb::value::qFloat64;
  if (name == "byte") return zb::value::qUint8;
  if (name == "rune") return zb::value::qInt32;
  return common::Fail(common::Sprintf("unknown type %q", name));
}

Result<Value> timeOperand(std::string_view lit) {
  zb::value::Time t;
  std::string_view zone;
  if (size_t at = lit.find('@'); at != std::string_view::npos) {
    zone = lit.substr(at + 1);
    lit = lit.substr(0, at);
  }
  std::string_view frac;
  if (size_t dot = lit.find('.'); dot != std::string_view::npos) {
    frac = lit.substr(dot + 1);
    lit = lit.substr(0, dot);
  }
  t.sec = TRY(number<int64_t>(lit));
  if (frac.size() > 9) return common::Fail("at most nine fraction digits");
  std::string ns(frac);
  ns.resize(9, '0');
  t.nsec = TRY(number<int32_t>(ns));
  if (!zone.empty()) {
    size_t sign = zone.find_first_of("+-");
    if (sign == std::string_view::npos) return common::Fail("zone needs an offset");
    int offset = TRY(number<int>(zone.substr(zone[sign] == '+' ? sign + 1 : sign)));
    t.zone = zb::value::FixedZone(std::string(zone.substr(0, sign)), offset);
  }
  return Value::TimeOf(t);
}

Result<Value> operand(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return common::Fail(common::Sprintf("operand %q is not kind:literal", text));
  }
  std::string_view kind = text.substr(0, colon), lit = text.substr(colon + 1);
  if (kind == "null") return Value();
  if (kind == "idealInt") return Value::IdealInt(TRY(number<int64_t>(lit)));
  if (kind == "idealUint") return Value::IdealUint(TRY(number<uint64_t>(lit)));
  if (kind == "idealRune") return Value::IdealRune(TRY(number<int32_t>(lit)));
  if (kind == "idealFloat") return Value::IdealFloat(TRY(number<double>(lit)));
  if (kind == "int") return Value::Signed(Kind::Int, TRY(number<int64_t>(lit)));
  if (kind == "uint") return Value::Unsigned(Kind::Uint, TRY(number<uint64_t>(lit)));
  if (kind == "idealComplex" || kind == "complex64" || kind == "complex128") {
    size_t comma = lit.find(',');
    if (comma == std::string_view::npos) return common::Fail("complex literal is re,im");
    double re = TRY(number<double>(lit.substr(0, comma)));
    double im = TRY(number<double>(lit.substr(comma + 1)));
    Kind k = kind == "idealComplex" ? Kind::IdealComplex
             : kind == "complex64"  ? Kind::Complex64
                                    : Kind::Complex128;
    return Value::Complex(k, {re, im});
  }
  int code = TRY(typeCode(kind));
  Kind k = static_cast<Kind>(code);
  switch (k) {
    case Kind::Bool:
      if (lit != "true" && lit != "false") return common::Fail("bool literal is true or false");
      return Value::Bool(lit == "true");
    case Kind::String:
      return Value::String(std::string(lit));
    case Kind::Blob:
      return Value::Blob(TRY(common::HexDecode(lit)));
    case Kind::Float32:
    case Kind::Float64:
      return Value::Float(k, TRY(number<double>(lit)));
    case Kind::Time:
      return timeOperand(lit);
    case Kind::BigInt:
    case Kind::BigRat:
    case Kind::Duration:
      // Through the engine's own text readers.
      return zb::value::convert(Value::String(std::string(lit)), code);
    default:
      if (zb::value::IsUnsignedInt(k)) return Value::Unsigned(k, TRY(number<uint64_t>(lit)));
      return Value::Signed(k, TRY(number<int64_t>(lit)));
  }
}

std::string shown(const Result<Value>& r) {
  if (!r) return "error: " + r.error().Message();
  return common::Sprintf("%v %T", *r, *r);
}

Result<std::vector<Value>> operands(const std::vector<std::string>& texts) {
  std::vector<Value> out;
  for (const auto& t : texts) out.push_back(TRY(operand(t)));
  return out;
}

Result<Value> call(const std::string& name, const std::vector<std::string>& texts) {
  std::vector<zb::expr::ExprRef> args;
  for (const Value& v : TRY(operands(texts))) args.push_back(std::make_shared<zb::expr::value>(v));
  auto node = TRY(zb::builtin::newCall(name, std::move(args)));
  return node->eval(nullptr, nullptr);
}

// One group through the grouped evaluation's phases: each row accumulates, then "$agg" reads the
// result; without rows, "$agg0" gives the empty input's value.
Result<Value> aggregate(std::string name, const std::vector<std::string>& texts) {
  bool noArg = name.ends_with("()");
  if (noArg) name.resize(name.size() - 2);
  std::vector<zb::expr::ExprRef> args;
  if (!noArg) args.push_back(std::make_shared<zb::expr::ident>("x"));
  bool isAgg = false;
  auto node = TRY(zb::builtin::newCall(name, std::move(args), &isAgg));
  if (!isAgg) return common::Fail(common::Sprintf("%s is not an aggregate", name));
  zb::expr::EvalMap m;
  auto rows = TRY(operands(texts));
  if (rows.empty()) m.Set("$agg0", Value::Bool(true));
  for (const Value& x : rows) {
    m.Set("x", x);
    TRY(node->eval(nullptr, &m));
  }
  m.Set("$agg", Value::Bool(true));
  return node->eval(nullptr, &m);
}

Result<std::vector<std::string>> run(const std::vector<std::string>& args) {
  if (args.empty()) {
    return common::Fail("usage: zbprobe show|convert|check|collate|call|agg ...");
  }
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  std::vector<std::string> out;
  if (cmd == "show") {
    for (const Value& v : TRY(operands(rest))) out.push_back(shown(v));
    return out;
  }
  if (cmd == "convert" && rest.size() == 2) {
    int code = TRY(typeCode(rest[0]));
    out.push_back(shown(zb::value::convert(TRY(operand(rest[1])), code)));
    return out;
  }
  if (cmd == "check" && (rest.size() == 2 || rest.size() == 3)) {
    zb::value::col c{0, rest.size() == 3 ? rest[2] : "c", TRY(typeCode(rest[0]))};
    out.push_back(shown(zb::value::typeCheck1(TRY(operand(rest[1])), c)));
    return out;
  }
  if (cmd == "collate") {
    auto slash = std::find(rest.begin(), rest.end(), "/");
    Result<int> r = 0;
    if (slash == rest.end()) {
      if (rest.size() != 2) return common::Fail("collate takes two operands, or two rows");
      r = zb::value::collate1(TRY(operand(rest[0])), TRY(operand(rest[1])));
    } else {
      auto x = TRY(operands({rest.begin(), slash}));
      auto y = TRY(operands({slash + 1, rest.end()}));
      r = zb::value::collate(x, y);
    }
    out.push_back(r ? std::to_string(*r) : "error: " + r.error().Message());
    return out;
  }
  if (cmd == "call" && !rest.empty()) {
    out.push_back(shown(call(rest[0], {rest.begin() + 1, rest.end()})));
    return out;
  }
  if (cmd == "agg" && !rest.empty()) {
    out.push_back(shown(aggregate(rest[0], {rest.begin() + 1, rest.end()})));
    return out;
  }
  return common::Fail(common::Sprintf("bad command %q", cmd));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto lines = run(args);
  if (!lines) {
    std::fprintf(stderr, "zbprobe: %s\n", lines.error().Message().c_str());
    return 2;
  }
  for (const auto& line : *lines) std::printf("%s\n", line.c_str());
  return 0;
}
