#pragma once
// The SQL engine's values: NULL, a value of one of the 19 column types, an untyped constant, a
// machine-word integer brought by a statement argument, or a lazily loaded cell.
//
// Every kind stays distinct: the untyped constant 5 (kind IdealInt) and the int64 5 are different
// values until coercion (coerce.h) or a column check (check.h) makes them alike. Fixed-width
// integers are held widened to 64 bits and always lie inside their kind's range; the constructors
// wrap a wider argument into it. float32 and complex64 hold values that are exact 32-bit floats.
// bigint and bigrat are shared, immutable GMP numbers (a bigrat always in lowest terms).
//
// Text forms: %v prints String(), %T prints TypeName(), %s prints a text, a blob's bytes, or the
// text form of a time, duration, bigint or bigrat, and "%!s(int64=5)" for everything else
// ("%!s(<nil>)" for NULL); %q quotes a text; %d prints an integer.
//
// Thread safety: a Value is immutable once made and may be read from any thread; copies share the
// big numbers, blobs are copied.

#include <gmpxx.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/format.h"

namespace zb::value {

// The column type codes, each an ASCII letter; the catalogue stores them as that letter.
// DO NOT CHANGE: the codes are part of the database file.
// clang-format off
inline constexpr int qBigInt     = 'I';
inline constexpr int qBigRat     = 'R';
inline constexpr int qBlob       = 'B';
inline constexpr int qBool       = 'b';
inline constexpr int qComplex128 = 'd';
inline constexpr int qComplex64  = 'c';
inline constexpr int qDuration   = 'D';
inline constexpr int qFloat32    = 'f';
inline constexpr int qFloat64    = 'g';
inline constexpr int qInt16      = 'j';
inline constexpr int qInt32      = 'k';
inline constexpr int qInt64      = 'l';
inline constexpr int qInt8       = 'i';
inline constexpr int qString     = 's';
inline constexpr int qTime       = 'T';
inline constexpr int qUint16     = 'v';
inline constexpr int qUint32     = 'w';
inline constexpr int qUint64     = 'x';
inline constexpr int qUint8      = 'u';
// clang-format on

// The exported type of a column; its text form is the type name ("" for an unknown code).
enum class Type : int {
  BigInt = qBigInt,
  BigRat = qBigRat,
  Blob = qBlob,
  Bool = qBool,
  Complex128 = qComplex128,
  Complex64 = qComplex64,
  Duration = qDuration,
  Float32 = qFloat32,
  Float64 = qFloat64,
  Int16 = qInt16,
  Int32 = qInt32,
  Int64 = qInt64,
  Int8 = qInt8,
  String = qString,
  Time = qTime,
  Uint16 = qUint16,
  Uint32 = qUint32,
  Uint64 = qUint64,
  Uint8 = qUint8,
};

// What a value is. A column kind's number is its type code, so `static_cast<int>(kind) == code`
// tests a value against a column type.
enum class Kind : uint8_t {
  Null = 0,
  IdealInt = 1,      // signed 64-bit; default type int64
  IdealUint = 2,     // unsigned 64-bit; default type uint64
  IdealFloat = 3,    // 64-bit float; default type float64
  IdealComplex = 4,  // two 64-bit floats; default type complex128
  IdealRune = 5,     // signed 32-bit code point; default type int64
  Int = 6,           // signed machine word (statement arguments only)
  Uint = 7,          // unsigned machine word (statement arguments only)
  Cell = 8,          // a lazily loaded cell of the storage layer
  BigInt = qBigInt,
  BigRat = qBigRat,
  Blob = qBlob,
  Bool = qBool,
  Complex128 = qComplex128,
  Complex64 = qComplex64,
  Duration = qDuration,
  Float32 = qFloat32,
  Float64 = qFloat64,
  Int16 = qInt16,
  Int32 = qInt32,
  Int64 = qInt64,
  Int8 = qInt8,
  String = qString,
  Time = qTime,
  Uint16 = qUint16,
  Uint32 = qUint32,
  Uint64 = qUint64,
  Uint8 = qUint8,
};

// The map from type code to type name, with exactly the 19 column types.
const std::vector<std::pair<int, std::string_view>>& type2Str();
// The type name of a code, "" when it is not one of the 19.
std::string_view TypeName(int code);
// True for the 19 column type codes.
bool IsTypeCode(int code);

bool IsUntyped(Kind k);             // the five ideal kinds
bool IsSignedInt(Kind k);           // int8..int64, IdealInt, IdealRune, Int
bool IsUnsignedInt(Kind k);         // uint8..uint64, IdealUint, Uint
bool IsIntegerKind(Kind k);         // the two above
int KindBits(Kind k);               // width of a fixed-width integer kind, 64 for the 64-bit ones
std::string_view KindName(Kind k);  // what %T prints

// A time zone: the offset east of UTC and the abbreviation in force at each instant.
class Zone {
 public:
  struct At {
    int offset = 0;      // seconds east of UTC
    std::string abbrev;  // "" when the zone has none
  };
  virtual ~Zone() = default;
  virtual std::string Name() const = 0;
  virtual At Lookup(int64_t unixSeconds) const = 0;
};
using ZoneRef = std::shared_ptr<const Zone>;

ZoneRef UTC();
ZoneRef FixedZone(std::string name, int offsetSeconds);
// True for UTC() and the zones FixedZone makes: one offset, and a name that is no zone of the
// time-zone database.
bool IsFixedZone(const Zone& z);

// An instant with nanosecond resolution, the zone it is shown in (null: UTC) and, for times made
// by now(), a reading of the monotonic clock (nanoseconds from process start).
struct Time {
  int64_t sec = 0;   // since 1970-01-01 00:00:00 UTC
  int32_t nsec = 0;  // 0..999999999
  ZoneRef zone;
  bool hasMono = false;
  int64_t mono = 0;

  const Zone& Location() const;
  Zone::At ZoneAt() const { return Location().Lookup(sec); }
};

// Civil fields of an instant in its zone.
struct Civil {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  int weekday = 0;  // 0 Sunday
  int yearDay = 0;  // 1..366
  Zone::At zone;
};
Civil ToCivil(const Time& t);
// Days since 1970-01-01 of a proleptic Gregorian date; month and day may lie outside their
// ranges and are normalised.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);

class Value;

// A lazily loaded cell: what the storage layer puts in a row in place of a long value.
class Cell {
 public:
  virtual ~Cell() = default;
  virtual common::Result<Value> Expand() const = 0;
};
using CellRef = std::shared_ptr<const Cell>;

// A cell that gives a preset value or error: stands in for the storage layer's cells in tests and
// probes.
class PresetCell final : public Cell {
 public:
  explicit PresetCell(common::Result<Value> result);
  common::Result<Value> Expand() const override;

 private:
  std::unique_ptr<common::Result<Value>> result_;  // Value is incomplete here
};

using BigIntRef = std::shared_ptr<const mpz_class>;
using BigRatRef = std::shared_ptr<const mpq_class>;

class Value {
 public:
  Value() = default;  // NULL

  // Constructors. Integer kinds wrap their argument into the kind's width.
  static Value Bool(bool b);
  static Value Signed(Kind k, int64_t v);     // int8..int64, IdealInt, IdealRune, Int, Duration
  static Value Unsigned(Kind k, uint64_t v);  // uint8..uint64, IdealUint, Uint
  static Value Int64(int64_t v) { return Signed(Kind::Int64, v); }
  static Value IdealInt(int64_t v) { return Signed(Kind::IdealInt, v); }
  static Value IdealUint(uint64_t v) { return Unsigned(Kind::IdealUint, v); }
  static Value IdealRune(int32_t v) { return Signed(Kind::IdealRune, v); }
  static Value Duration(int64_t ns) { return Signed(Kind::Duration, ns); }
  static Value Float(Kind k, double f);  // Float32 (rounded), Float64, IdealFloat
  static Value Float64(double f) { return Float(Kind::Float64, f); }
  static Value IdealFloat(double f) { return Float(Kind::IdealFloat, f); }
  static Value Float32(float f) { return Float(Kind::Float32, f); }
  static Value Complex(Kind k, std::complex<double> c);  // Complex64 (rounded), Complex128, Ideal
  static Value String(std::string s);
  static Value Blob(common::Bytes b);
  static Value BigInt(mpz_class v);
  static Value BigInt(BigIntRef v);
  static Value BigRat(mpq_class v);  // canonicalised
  static Value BigRat(BigRatRef v);
  static Value TimeOf(Time t);
  static Value CellOf(CellRef c);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }

  // Accessors; each requires the matching kind.
  bool AsBool() const { return std::get<bool>(data_); }
  int64_t AsInt() const { return std::get<int64_t>(data_); }     // signed kinds, Duration
  uint64_t AsUint() const { return std::get<uint64_t>(data_); }  // unsigned kinds
  double AsFloat() const { return std::get<double>(data_); }     // float kinds
  std::complex<double> AsComplex() const { return std::get<std::complex<double>>(data_); }
  const std::string& AsString() const { return std::get<std::string>(data_); }
  const common::Bytes& AsBlob() const { return std::get<common::Bytes>(data_); }
  const mpz_class& AsBigInt() const { return *std::get<BigIntRef>(data_); }
  const BigIntRef& BigIntRefOf() const { return std::get<BigIntRef>(data_); }
  const mpq_class& AsBigRat() const { return *std::get<BigRatRef>(data_); }
  const BigRatRef& BigRatRefOf() const { return std::get<BigRatRef>(data_); }
  const Time& AsTime() const { return std::get<Time>(data_); }
  const CellRef& AsCell() const { return std::get<CellRef>(data_); }

  // The %v text form, and the %T type name.
  std::string String() const;
  std::string_view TypeName() const { return KindName(kind_); }

 private:
  using Data = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::complex<double>,
                            std::string, common::Bytes, BigIntRef, BigRatRef, Time, CellRef>;
  Value(Kind k, Data d) : kind_(k), data_(std::move(d)) {}

  Kind kind_ = Kind::Null;
  Data data_;
};

// The value of a lazily loaded cell (its load error when that fails); any other value unchanged.
common::Result<Value> expand1(const Value& v);

// The default-typed form of an untyped constant; every other value unchanged.
Value ideal(const Value& v);

// Each name in %q form, in order.
std::vector<std::string> qnames(const std::vector<std::string>& names);

// Operator codes: the multi-character operators have parser token numbers, every other operator
// is its character's code ('+', '!').
enum iop : int {
  andand = 57355,
  andnot = 57356,
  eq = 57378,
  ge = 57387,
  le = 57401,
  lsh = 57405,
  neq = 57406,
  oror = 57413,
  rsh = 57417,
};
std::string OpText(int op);

// Text forms of single pieces, shared with the expression and built-in layers.
std::string FloatText(double f, bool float32);
std::string ComplexText(std::complex<double> c, bool complex64);
std::string DurationText(int64_t ns);
std::string TimeText(const Time& t);
std::string BigRatText(const mpq_class& q);

// Formatter hooks (see common/format.h).
void FormatValue(common::Formatter& f, const Value& v, char32_t verb);
std::string FormatTypeName(const Value& v);
void FormatValue(common::Formatter& f, const Type& t, char32_t verb);
std::string FormatTypeName(const Type& t);
void FormatValue(common::Formatter& f, const iop& op, char32_t verb);
std::string FormatTypeName(const iop& op);

// The run-time error constructors; their texts are the ones users see.
common::Error runErr(const common::Error& err);
common::Error invXOp(const Value& s, const Value& x);
common::Error invSOp(const Value& s);
common::Error invNegX(const Value& x);
common::Error invNegLO(const Value& x);
common::Error invSliceNegX(const Value& x);
common::Error invBoundX(std::string_view s, uint64_t x);
common::Error invSliceBoundX(std::string_view s, uint64_t x);
common::Error invOp2(const Value& x, const Value& y, int op);
common::Error undOp(const Value& x, int op);
common::Error undOp2(const Value& x, const Value& y, int op);
common::Error invConv(const Value& val, int code);
common::Error truncConv(const Value& val);
common::Error invShiftRHS(const Value& lhs, const Value& rhs);
common::Error invTruncInt(const Value& v);
common::Error overflow(const Value& v, int code);

// "internal error NNN": a state that no input should reach.
common::Error internalError(int n);

}  // namespace zb::value
