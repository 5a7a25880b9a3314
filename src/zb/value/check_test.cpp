/*
 * Runs typeCheck1 and typeCheck over fixed cases and compares outcomes mostly as text, so that one
 * string pins the value, its kind or the exact wording of an error. The single-value test walks a
 * table in which an entry gives a value, a column type and the text expected. The row test calls
 * typeCheck three times on the same row, so a later call starts from the slots the earlier ones
 * converted.
 */
#include "zb/value/check.h"

#include <gtest/gtest.h>

#include <limits>

namespace zb::value {
namespace {

using common::Sprintf;

// The prefix keeps a failure apart from a value, and %T after %v tells equal numbers of different
// kinds apart, as in "5 int64" against "5 int32".
std::string show(const common::Result<Value>& r) {
  if (!r) return "error: " + r.error().Message();
  return Sprintf("%v %T", *r, *r);
}

const double kInf = std::numeric_limits<double>::infinity();

// Many cases sit on the edge of a range: 127 passes as int8 and 128 does not; the float -2^63
// passes as int64 and 2^63 is one too many. Towards an integer column a NaN is reported as
// truncated, an infinity as overflowing. A string column takes an untyped unsigned integer as a
// code point, 65 giving "A", yet refuses an untyped signed integer or rune.
TEST(TypeCheck, OneValueAgainstAColumn) {
  struct Case {
    Value v;
    int typ;
    std::string want;
  } cases[] = {
      // Untyped integers fit or overflow.
      {Value::IdealInt(128), qInt8, "error: constant 128 overflows int8"},
      {Value::IdealInt(127), qInt8, "127 int8"},
      {Value::IdealInt(-128), qInt8, "-128 int8"},
      {Value::IdealInt(65535), qUint16, "65535 uint16"},
      {Value::IdealInt(65536), qUint16, "error: constant 65536 overflows uint16"},
      {Value::IdealInt(-32769), qInt16, "error: constant -32769 overflows int16"},
      {Value::IdealInt(-1), qUint64, "error: constant -1 overflows uint64"},
      {Value::IdealInt(4294967295), qUint32, "4294967295 uint32"},
      {Value::IdealInt(3), qFloat32, "3 float32"},
      {Value::IdealInt(3), qComplex64, "(3+0i) complex64"},
      {Value::IdealInt(-3), qBigRat, "-3/1 bigrat"},
      {Value::IdealInt(5), qString,
       "error: cannot use 5 (type int64) in assignment to, or comparison with, column c (type "
       "string)"},
      {Value::IdealInt(1000), qDuration,
       "error: cannot use 1000 (type int64) in assignment to, or comparison with, column c (type "
       "duration)"},
      {Value::IdealUint(18446744073709551615u), qString, "\uFFFD string"},
      {Value::IdealUint(9223372036854775808u), qInt64,
       "error: constant 9223372036854775808 overflows int64"},
      {Value::IdealUint(65), qString, "A string"},
      {Value::IdealUint(18446744073709551615u), qBigInt, "18446744073709551615 bigint"},
      {Value::IdealRune('a'), qUint8, "97 uint8"},
      {Value::IdealRune(233), qInt8, "error: constant 233 overflows int8"},
      {Value::IdealRune(-1), qUint32, "error: constant -1 overflows uint32"},
      {Value::IdealRune('a'), qString,
       "error: cannot use 97 (type int64) in assignment to, or comparison with, column c (type "
       "string)"},
      // Untyped floats: integrality first, then the range.
      {Value::IdealFloat(1.5), qInt32, "error: constant 1.5 truncated to integer"},
      {Value::IdealFloat(2.0), qInt32, "2 int32"},
      {Value::IdealFloat(2.0), qBigInt, "2 bigint"},
      {Value::IdealFloat(1.5), qBigInt, "error: constant 1.5 truncated to integer"},
      {Value::IdealFloat(9223372036854775808.0), qInt64,
       "error: constant 9.223372036854776e+18 overflows int64"},
      {Value::IdealFloat(-9223372036854775808.0), qInt64, "-9223372036854775808 int64"},
      {Value::IdealFloat(18446744073709549568.0), qUint64, "18446744073709549568 uint64"},
      {Value::IdealFloat(18446744073709551616.0), qUint64,
       "error: constant 1.8446744073709552e+19 overflows uint64"},
      {Value::IdealFloat(-0.0), qUint8, "0 uint8"},
      {Value::IdealFloat(kInf), qInt8, "error: constant +Inf overflows int8"},
      {Value::IdealFloat(std::nan("")), qInt8, "error: constant NaN truncated to integer"},
      {Value::IdealFloat(kInf), qBigInt, "error: constant +Inf overflows bigint"},
      {Value::IdealFloat(-kInf), qBigRat, "error: constant -Inf overflows bigrat"},
      {Value::IdealFloat(0.5), qBigRat, "1/2 bigrat"},
      {Value::IdealFloat(1e300), qFloat32, "+Inf float32"},
      {Value::IdealFloat(0.5), qComplex128, "(0.5+0i) complex128"},
      {Value::IdealFloat(0.5), qTime,
       "error: cannot use 0.5 (type float64) in assignment to, or comparison with, column c "
       "(type time)"},
      // Untyped complex.
      {Value::Complex(Kind::IdealComplex, {0, 2}), qFloat64,
       "error: constant (0+2i) truncated to real"},
      {Value::Complex(Kind::IdealComplex, {1, 0}), qInt8,
       "error: constant (1+0i) truncated to real"},
      {Value::Complex(Kind::IdealComplex, {0.1, 2}), qComplex64, "(0.1+2i) complex64"},
      {Value::Complex(Kind::IdealComplex, {1, 2}), qBigInt,
       "error: cannot use (1+2i) (type complex128) in assignment to, or comparison with, column "
       "c (type bigint)"},
      // Typed values pass only as their own type.
      {Value::Int64(5), qInt64, "5 int64"},
      {Value::Int64(5), qInt32,
       "error: cannot use 5 (type int64) in assignment to, or comparison with, column c (type "
       "int32)"},
      {Value::Signed(Kind::Int, 5), qInt64,
       "error: cannot use 5 (type int) in assignment to, or comparison with, column c (type "
       "int64)"},
      {Value(), qInt8, "<nil> <nil>"},
      {Value::CellOf(std::make_shared<PresetCell>(common::Fail("not loaded"))), qInt8,
       "<chunk> chunk"},
  };
  for (const auto& c : cases) {
    // The name c is what the refusal messages quote. Index 7 differs from the field's default of
    // 0, so a reset column would show in the check below.
    col column{7, "c", c.typ};
    EXPECT_EQ(show(typeCheck1(c.v, column)), c.want) << Sprintf("%v %T", c.v, c.v);
    EXPECT_EQ(column.index, 7);
  }
}

// A failure at a later column leaves the earlier slots converted.
TEST(TypeCheck, RowKeepsEarlierConversions) {
  std::vector<Value> row{Value::IdealInt(1), Value::String("x"), Value::IdealInt(300)};
  // The columns are listed out of slot order: checking follows cols and not the row, so slot 2
  // comes first and its 300 exceeds 255.
  std::vector<col> cols{{2, "c", qUint8}, {0, "a", qInt8}, {1, "b", qString}};
  EXPECT_EQ(typeCheck(row, cols).error().Message(), "constant 300 overflows uint8");
  EXPECT_EQ(row[0].kind(), Kind::IdealInt);  // not reached

  // Slot 0 now comes first: its 1 becomes an int8 before the 300 in slot 2 stops the call.
  cols = {{0, "a", qInt8}, {2, "c", qUint8}};
  EXPECT_FALSE(typeCheck(row, cols));
  EXPECT_EQ(row[0].kind(), Kind::Int8);
  EXPECT_EQ(row[2].kind(), Kind::IdealInt);

  // 200 fits uint8, and slot 0, an int8 since the last call, passes as a value of its column's own
  // type. A half-converted row can thus be checked again once the bad value is replaced.
  row[2] = Value::IdealInt(200);
  ASSERT_TRUE(typeCheck(row, cols));
  EXPECT_EQ(Sprintf("%v %T", row[2], row[2]), "200 uint8");
}

}  // namespace
}  // namespace zb::value
