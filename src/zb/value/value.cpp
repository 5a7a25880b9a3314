/*
 * Builds the SQL values of the system and turns them into text: the tagged constructors narrow a
 * payload to its kind, and String and FormatValue switch on that kind to print it. Type codes and
 * kinds share their numbers, so one name table serves both. Times pass through ToCivil, which asks
 * the zone for its offset and splits the shifted seconds into calendar fields for TimeText. The
 * error builders at the end feed values, types and operators to Sprintf, which prints them by way
 * of the FormatValue and FormatTypeName overloads.
 */
#include "zb/value/value.h"

#include <array>
#include <cmath>
#include <unordered_map>

#include "zb/value/numeric.h"

namespace zb::value {

namespace {

// clang-format off
const std::vector<std::pair<int, std::string_view>> kTypeNames = {
    {qBigInt, "bigint"},   {qBigRat, "bigrat"},     {qBlob, "blob"},         {qBool, "bool"},
    {qComplex128, "complex128"}, {qComplex64, "complex64"}, {qDuration, "duration"},
    {qFloat32, "float32"}, {qFloat64, "float64"},   {qInt16, "int16"},       {qInt32, "int32"},
    {qInt64, "int64"},     {qInt8, "int8"},         {qString, "string"},     {qTime, "time"},
    {qUint16, "uint16"},   {qUint32, "uint32"},     {qUint64, "uint64"},     {qUint8, "uint8"},
};
// clang-format on

class FixedZoneImpl final : public Zone {
 public:
  FixedZoneImpl(std::string name, int offset) : name_(std::move(name)), offset_(offset) {}
  std::string Name() const override { return name_; }
  // The instant is ignored because the offset and abbreviation hold for the zone's whole history.
  At Lookup(int64_t) const override { return At{offset_, name_}; }

 private:
  std::string name_;
  int offset_;
};

// Division that rounds towards minus infinity, where C++ rounds towards zero; the calendar code
// needs this for years and days before its epoch. For -1 and 12, q is 0 with a remainder of -1 and
// the signs differ, so the result is -1. b must not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Offset as sign, hours and minutes; odd seconds are dropped. For -19800 the magnitude gives 19800
// / 3600 = 5 and 330 % 60 = 30, hence -0530.
std::string offsetText(int offset) {
  char sign = offset < 0 ? '-' : '+';
  int abs = offset < 0 ? -offset : offset;
  return common::Sprintf("%c%02d%02d", sign, abs / 3600, abs / 60 % 60);
}

}  // namespace

// The entries are ordered by name, not by code.
const std::vector<std::pair<int, std::string_view>>& type2Str() {
  return kTypeNames;
}

std::string_view TypeName(int code) {
  // Every code is an ASCII letter: a table by code answers each row's checks without a search.
  static const std::array<std::string_view, 128> byCode = [] {
    std::array<std::string_view, 128> t{};
    // The index is unchecked, so a code added to kTypeNames must stay below 128.
    for (const auto& [c, name] : kTypeNames) t[static_cast<size_t>(c)] = name;
    return t;
  }();
  // Codes outside the table give an empty name, as do the unused slots within it; IsTypeCode
  // relies on that to tell types from other numbers.
  if (code < 0 || code >= static_cast<int>(byCode.size())) return "";
  return byCode[static_cast<size_t>(code)];
}

bool IsTypeCode(int code) {
  return !TypeName(code).empty();
}

// A range test, so it depends on the order of the enumerators: a kind declared between IdealInt
// and IdealRune becomes untyped by its position alone.
bool IsUntyped(Kind k) {
  return k >= Kind::IdealInt && k <= Kind::IdealRune;
}

// Duration is not in this set although its payload is read with AsInt, so String and FormatValue
// handle it in a case of its own before they fall back on this test.
bool IsSignedInt(Kind k) {
  switch (k) {
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::IdealInt:
    case Kind::IdealRune:
    case Kind::Int:
      return true;
    default:
      return false;
  }
}

bool IsUnsignedInt(Kind k) {
  switch (k) {
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::IdealUint:
    case Kind::Uint:
      return true;
    default:
      return false;
  }
}

bool IsIntegerKind(Kind k) {
  return IsSignedInt(k) || IsUnsignedInt(k);
}

// Non-integer kinds also get 64 from the default branch, so the answer means something only for a
// kind that passes IsIntegerKind.
int KindBits(Kind k) {
  switch (k) {
    case Kind::Int8:
    case Kind::Uint8:
      return 8;
    case Kind::Int16:
    case Kind::Uint16:
      return 16;
    case Kind::Int32:
    case Kind::Uint32:
    case Kind::IdealRune:
      return 32;
    default:
      return 64;
  }
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "<nil>";
    case Kind::IdealInt:
      return "idealInt";
    case Kind::IdealUint:
      return "idealUint";
    case Kind::IdealFloat:
      return "idealFloat";
    case Kind::IdealComplex:
      return "idealComplex";
    case Kind::IdealRune:
      return "idealRune";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint";
    case Kind::Cell:
      return "chunk";
    default:
      // The remaining kinds have the number of their type code, so the cast finds their name; an
      // unknown kind yields an empty one.
      return TypeName(static_cast<int>(k));
  }
}

ZoneRef UTC() {
  static const ZoneRef utc = std::make_shared<FixedZoneImpl>("UTC", 0);
  return utc;
}

ZoneRef FixedZone(std::string name, int offsetSeconds) {
  return std::make_shared<FixedZoneImpl>(std::move(name), offsetSeconds);
}

// Also true for the zone from UTC(), which is built from the same class.
bool IsFixedZone(const Zone& z) {
  return dynamic_cast<const FixedZoneImpl*>(&z) != nullptr;
}

// A time without a zone counts as UTC. The static reference keeps that zone alive for the returned
// reference; otherwise the result lives only as long as the zone that t holds.
const Zone& Time::Location() const {
  static const ZoneRef utc = UTC();
  return zone ? *zone : *utc;
}

// Days from civil and back: the proleptic Gregorian calendar in 400-year eras.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Normalise the month into 1..12, carrying into the year.
  int64_t m0 = month - 1;
  // Month 14 gives m0 = 13, a carry of 1 and month 2; month 0 gives m0 = -1, a carry of -1 and
  // month 12 of the year before.
  year += floorDiv(m0, 12);
  month = m0 - floorDiv(m0, 12) * 12 + 1;
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  year -= month <= 2;
  int64_t era = floorDiv(year, 400);
  int64_t yoe = year - era * 400;
  int64_t mp = (month + 9) % 12;
  // Days before month mp, with March as 0: mp = 1 gives 155 / 5 = 31, the length of March.
  int64_t doy = (153 * mp + 2) / 5;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01,
  // which therefore maps to 0. The day is added last and is not checked, so day 0 or day 32 runs
  // over into the neighbouring month.
  return era * 146097 + doe - 719468 + (day - 1);
}

Civil ToCivil(const Time& t) {
  Civil c;
  c.zone = t.ZoneAt();
  // Shift by the offset in unsigned arithmetic: far instants must not overflow.
  int64_t local = static_cast<int64_t>(static_cast<uint64_t>(t.sec) +
                                       static_cast<uint64_t>(static_cast<int64_t>(c.zone.offset)));
  // The day's start of an instant within a day of the int64 limits lies outside them: take the
  // remainder rather than multiplying the day back.
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  // C++ division leaves a negative remainder before 1970. For local = -1, days is 0 and secs is
  // -1; this makes them -1 and 86399, the last second of 1969-12-31.
  if (secs < 0) secs += 86400, days--;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nsec = t.nsec;
  // Sunday is 0. The inner remainder may be negative, so 7 is added before the final one: day -1
  // gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
  c.weekday = static_cast<int>((days % 7 + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  // From here on DaysFromCivil is run backwards, with day 0 at 0000-03-01.
  int64_t z = days + 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // The leap days are taken out before dividing by 365. On the last day of an era, doe = 146096,
  // this gives 146096 - 100 + 4 - 1 = 145999 and year 399; without the last term it would be year
  // 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverse of the month formula: doy = 31 gives 157 / 153 = 1, which is April, and the day below
  // becomes 31 - 31 + 1 = 1.
  int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the calendar year they open, undoing the shift to years that
  // start in March.
  c.year = yoe + era * 400 + (c.month <= 2);
  c.yearDay = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

Value Value::Bool(bool b) {
  return Value(Kind::Bool, b);
}

// Wraps v to the width of the kind and does not report overflow: 200 as Int8 is stored as -56. A
// caller that must reject such values has to check the range first.
Value Value::Signed(Kind k, int64_t v) {
  switch (k) {
    case Kind::Int8:
      return Value(k, static_cast<int64_t>(static_cast<int8_t>(v)));
    case Kind::Int16:
      return Value(k, static_cast<int64_t>(static_cast<int16_t>(v)));
    case Kind::Int32:
    case Kind::IdealRune:
      return Value(k, static_cast<int64_t>(static_cast<int32_t>(v)));
    default:
      return Value(k, v);
  }
}

// Keeps the low bits that fit the kind, so 300 as Uint8 is stored as 44.
Value Value::Unsigned(Kind k, uint64_t v) {
  switch (k) {
    case Kind::Uint8:
      return Value(k, static_cast<uint64_t>(static_cast<uint8_t>(v)));
    case Kind::Uint16:
      return Value(k, static_cast<uint64_t>(static_cast<uint16_t>(v)));
    case Kind::Uint32:
      return Value(k, static_cast<uint64_t>(static_cast<uint32_t>(v)));
    default:
      return Value(k, v);
  }
}

Value Value::Float(Kind k, double f) {
  // float32 rounding of a finite double beyond float's range gives an infinity, as IEEE says.
  if (k == Kind::Float32) f = RoundToFloat32(f);
  return Value(k, f);
}

Value Value::Complex(Kind k, std::complex<double> c) {
  if (k == Kind::Complex64) {
    c = {RoundToFloat32(c.real()), RoundToFloat32(c.imag())};
  }
  return Value(k, c);
}

Value Value::String(std::string s) {
  return Value(Kind::String, std::move(s));
}

Value Value::Blob(common::Bytes b) {
  return Value(Kind::Blob, std::move(b));
}

Value Value::BigInt(mpz_class v) {
  return Value(Kind::BigInt, std::make_shared<const mpz_class>(std::move(v)));
}

Value Value::BigInt(BigIntRef v) {
  return Value(Kind::BigInt, std::move(v));
}

// Reduces to lowest terms with a positive denominator, so 6/4 is stored as 3/2. The denominator
// must not be zero, since GMP treats that as a division by zero.
Value Value::BigRat(mpq_class v) {
  v.canonicalize();
  return Value(Kind::BigRat, std::make_shared<const mpq_class>(std::move(v)));
}

// Nothing is reduced here, so the rational passed in must already be canonical.
Value Value::BigRat(BigRatRef v) {
  return Value(Kind::BigRat, std::move(v));
}

Value Value::TimeOf(Time t) {
  return Value(Kind::Time, std::move(t));
}

Value Value::CellOf(CellRef c) {
  return Value(Kind::Cell, std::move(c));
}

// A float32 is carried in a double; the width tells the formatter to pick digits for the narrower
// type rather than spell out the widened value.
std::string FloatText(double f, bool float32) {
  return common::FormatFloat(f, 'g', -1, float32 ? 32 : 64);
}

std::string ComplexText(std::complex<double> c, bool complex64) {
  std::string im = FloatText(c.imag(), complex64);
  // The imaginary part needs a sign to separate it from the real one; a text that already begins
  // with a sign keeps it.
  if (im[0] != '-' && im[0] != '+') im.insert(0, "+");
  return "(" + FloatText(c.real(), complex64) + im + "i)";
}

std::string DurationText(int64_t ns) {
  return common::FormatDuration(std::chrono::nanoseconds(ns));
}

// The denominator is written even when it is 1, so the integer 3 appears as 3/1.
std::string BigRatText(const mpq_class& q) {
  return q.get_num().get_str() + "/" + q.get_den().get_str();
}

std::string TimeText(const Time& t) {
  Civil c = ToCivil(t);
  // The sign stands before the year's four digits at least: -0001, not -001.
  uint64_t year = c.year < 0 ? 0 - static_cast<uint64_t>(c.year) : static_cast<uint64_t>(c.year);
  std::string out = common::Sprintf("%s%04d-%02d-%02d %02d:%02d:%02d", c.year < 0 ? "-" : "", year,
                                    c.month, c.day, c.hour, c.minute, c.second);
  if (c.nsec != 0) {
    // Padding to nine digits comes before trimming: 500000000 ends as .5 and 5000000 as .005. The
    // trimming loop stops because nsec is not zero here.
    std::string frac = common::Sprintf("%09d", c.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  std::string offset = offsetText(c.zone.offset);
  // A zone without an abbreviation shows its offset twice.
  out += " " + offset + " " + (c.zone.abbrev.empty() ? offset : c.zone.abbrev);
  if (t.hasMono) {
    // Negated as unsigned so that the lowest int64 has a magnitude too. A reading of -1500000000
    // ns is printed as m=-1.500000000.
    uint64_t m = t.mono < 0 ? 0 - static_cast<uint64_t>(t.mono) : static_cast<uint64_t>(t.mono);
    out += common::Sprintf(" m=%c%d.%09d", t.mono < 0 ? '-' : '+', m / 1000000000, m % 1000000000);
  }
  return out;
}

std::string Value::String() const {
  switch (kind_) {
    case Kind::Null:
      return "<nil>";
    case Kind::Bool:
      return AsBool() ? "true" : "false";
    case Kind::Float32:
    case Kind::Float64:
    case Kind::IdealFloat:
      return FloatText(AsFloat(), kind_ == Kind::Float32);
    case Kind::Complex64:
    case Kind::Complex128:
    case Kind::IdealComplex:
      return ComplexText(AsComplex(), kind_ == Kind::Complex64);
    case Kind::String:
      return AsString();
    case Kind::Blob: {
      std::string out = "[";
      // Bytes are written as decimal numbers separated by spaces, so the bytes 1 and 255 give [1
      // 255].
      for (size_t n = 0; n < AsBlob().size(); ++n) {
        if (n > 0) out += " ";
        out += std::to_string(AsBlob()[n]);
      }
      return out + "]";
    }
    case Kind::BigInt:
      return AsBigInt().get_str();
    case Kind::BigRat:
      return BigRatText(AsBigRat());
    case Kind::Duration:
      return DurationText(AsInt());
    case Kind::Time:
      return TimeText(AsTime());
    case Kind::Cell:
      // The cell is not expanded; a caller that wants its contents must call expand1 first.
      return "<chunk>";
    default:
      if (IsSignedInt(kind_)) return std::to_string(AsInt());
      return std::to_string(AsUint());
  }
}

PresetCell::PresetCell(common::Result<Value> result)
    : result_(std::make_unique<common::Result<Value>>(std::move(result))) {}

// Hands out a copy, so the stored value or error is the same for later calls.
common::Result<Value> PresetCell::Expand() const {
  return *result_;
}

// Resolves one level only: what Expand returns, be it a value or an error, is passed on without
// looking at its kind again.
common::Result<Value> expand1(const Value& v) {
  if (v.kind() != Kind::Cell) return v;
  return v.AsCell()->Expand();
}

// Gives an untyped constant the type it takes by default. An IdealRune becomes an int64 here, not
// an int32. Typed values come back unchanged.
Value ideal(const Value& v) {
  switch (v.kind()) {
    case Kind::IdealInt:
    case Kind::IdealRune:
      return Value::Int64(v.AsInt());
    case Kind::IdealUint:
      return Value::Unsigned(Kind::Uint64, v.AsUint());
    case Kind::IdealFloat:
      return Value::Float64(v.AsFloat());
    case Kind::IdealComplex:
      return Value::Complex(Kind::Complex128, v.AsComplex());
    default:
      return v;
  }
}

std::vector<std::string> qnames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(common::Quote(n));
  return out;
}

std::string OpText(int op) {
  switch (op) {
    case andand:
      return "&&";
    case andnot:
      return "&^";
    case eq:
      return "==";
    case ge:
      return ">=";
    case le:
      return "<=";
    case lsh:
      return "<<";
    case neq:
      return "!=";
    case oror:
      return "||";
    case rsh:
      return ">>";
    // Single-character operators use their character as code, so '+' needs no case; only the
    // longer operators have codes of their own.
    default: {
      std::string s;
      char32_t c = static_cast<char32_t>(op);
      // UTF-8 of the operator's character; every operator of the dialect is ASCII.
      if (c < 0x80) {
        s.push_back(static_cast<char>(c));
      } else {
        s = common::Sprintf("%c", static_cast<int64_t>(c));
      }
      return s;
    }
  }
}

void FormatValue(common::Formatter& f, const Value& v, char32_t verb) {
  switch (v.kind()) {
    case Kind::Null:
      // With a verb other than v, a null prints in the bad-verb form, for example %!d(<nil>).
      if (verb == 'v') {
        f.Pad("<nil>");
      } else {
        f.Write("%!");
        f.Write(common::Sprintf("%c", static_cast<int64_t>(verb)));
        f.Write("(<nil>)");
      }
      return;
    case Kind::Bool:
      f.FormatBool(v.AsBool(), verb);
      return;
    case Kind::Float32:
    case Kind::Float64:
    case Kind::IdealFloat:
      f.FormatFloat(v.AsFloat(), verb, v.kind() == Kind::Float32);
      return;
    case Kind::String:
      f.FormatString(v.AsString(), verb);
      return;
    case Kind::Blob:
      if (verb == 'v') {
        f.Pad(v.String());
      } else {
        // Verbs other than v treat a blob as text, whereas v prints the list of byte values.
        f.FormatString(common::AsText(v.AsBlob()), verb);
      }
      return;
    case Kind::Complex64:
    case Kind::Complex128:
    case Kind::IdealComplex:
    case Kind::Cell:
      if (verb == 'v') {
        f.Pad(v.String());
      } else {
        f.BadVerb(verb);
      }
      return;
    case Kind::Duration:
      // Only d shows the raw nanosecond count; other verbs work on the readable text.
      if (verb == 'd') {
        f.FormatInteger(v.AsInt(), verb);
      } else {
        f.FormatText(v.String(), verb);
      }
      return;
    case Kind::BigInt:
    case Kind::BigRat:
    case Kind::Time:
      f.FormatText(v.String(), verb);
      return;
    default:
      // Integers of either signedness end up here. A new kind without a case would be read as
      // unsigned, so it needs its own case above.
      if (IsSignedInt(v.kind())) {
        f.FormatInteger(v.AsInt(), verb);
      } else {
        f.FormatUnsigned(v.AsUint(), verb);
      }
  }
}

std::string FormatTypeName(const Value& v) {
  return std::string(v.TypeName());
}

void FormatValue(common::Formatter& f, const Type& t, char32_t verb) {
  f.FormatText(TypeName(static_cast<int>(t)), verb);
}

std::string FormatTypeName(const Type&) {
  return "Type";
}

void FormatValue(common::Formatter& f, const iop& op, char32_t verb) {
  if (verb == 'd') {
    f.FormatInteger(op, verb);
  } else {
    f.FormatText(OpText(op), verb);
  }
}

std::string FormatTypeName(const iop&) {
  return "iop";
}

namespace {

// A value's operator code as a formatter operand.
iop opArg(int op) {
  return static_cast<iop>(op);
}

}  // namespace

common::Error runErr(const common::Error& err) {
  return common::Error(common::Sprintf("run time error: %s", err));
}

// x is passed twice, once for its value and once for its type.
common::Error invXOp(const Value& s, const Value& x) {
  return common::Error(common::Sprintf("invalid operation: %v[%v] (index of type %T)", s, x, x));
}

common::Error invSOp(const Value& s) {
  return common::Error(common::Sprintf("cannot slice %s (type %T)", s, s));
}

common::Error invNegX(const Value& x) {
  return common::Error(common::Sprintf("invalid string index %v (index must be non-negative)", x));
}

common::Error invNegLO(const Value& x) {
  return common::Error(
      common::Sprintf("invalid LIMIT or OFFSET value %v (must be non-negative)", x));
}

common::Error invSliceNegX(const Value& x) {
  return common::Error(common::Sprintf("invalid slice index %v (index must be non-negative)", x));
}

// Only the length of s enters the message, not its text.
common::Error invBoundX(std::string_view s, uint64_t x) {
  return common::Error(
      common::Sprintf("invalid string index %d (out of bounds for %d-byte string)", x, s.size()));
}

common::Error invSliceBoundX(std::string_view s, uint64_t x) {
  return common::Error(
      common::Sprintf("invalid slice index %d (out of bounds for %d-byte string)", x, s.size()));
}

// The operands print as they are, but their types go through ideal, so an untyped integer constant
// is reported as int64 rather than idealInt.
common::Error invOp2(const Value& x, const Value& y, int op) {
  return common::Error(common::Sprintf("invalid operation: %v %v %v (mismatched types %T and %T)",
                                       x, opArg(op), y, ideal(x), ideal(y)));
}

common::Error undOp(const Value& x, int op) {
  return common::Error(common::Sprintf("invalid operation: %v%v (operator %v not defined on %T)",
                                       opArg(op), x, opArg(op), x));
}

// Only the type of the left operand is named.
common::Error undOp2(const Value& x, const Value& y, int op) {
  return common::Error(
      common::Sprintf("invalid operation: %v %v %v (operator %v not defined on %T)", x, opArg(op),
                      y, opArg(op), x));
}

// TypeName gives an empty string for a code that is not a type, which would leave the end of the
// message blank.
common::Error invConv(const Value& val, int code) {
  return common::Error(
      common::Sprintf("cannot convert %v (type %T) to type %s", val, val, TypeName(code)));
}

common::Error truncConv(const Value& val) {
  return common::Error(common::Sprintf("constant %v truncated to integer", val));
}

common::Error invShiftRHS(const Value& lhs, const Value& rhs) {
  return common::Error(
      common::Sprintf("invalid operation: %v << %v (shift count type %T, must be unsigned integer)",
                      lhs, rhs, rhs));
}

common::Error invTruncInt(const Value& v) {
  return common::Error(common::Sprintf("constant %v truncated to integer", v));
}

common::Error overflow(const Value& v, int code) {
  return common::Error(common::Sprintf("constant %v overflows %s", v, TypeName(code)));
}

// The number is padded to three digits, so 7 reads as internal error 007.
common::Error internalError(int n) {
  return common::Error(common::Sprintf("internal error %03d", n));
}

}  // namespace zb::value
