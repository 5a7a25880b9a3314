/*
 * Maps a token code to its name by using the code's distance from the first named token as an
 * index into a constant table.
 */
#include "zb/lexer/tokens.h"

#include <array>

namespace zb::lexer {

std::string_view TokenName(int code) {
  // The order must follow the Token enum exactly: selectKwd is 57419 - 57344 = 75, so its name is
  // entry 75. A surplus name does not compile, but a missing one does: later names shift down and
  // the last entry is left empty.
  static constexpr std::array<std::string_view, kLastToken - kFirstToken + 1> kNames{
      // clang-format off
      "yyEOFCode", "yyErrCode", "floatLit", "identifier", "imaginaryLit", "intLit", "zbParam",
      "stringLit", "add", "alter", "and", "andand", "andnot", "as", "asc", "begin", "between",
      "bigIntType", "bigRatType", "blobType", "boolType", "by", "byteType", "column", "commit",
      "complex128Type", "complex64Type", "create", "defaultKwd", "deleteKwd", "desc", "distinct",
      "drop", "durationType", "eq", "exists", "explain", "falseKwd", "floatType", "float32Type",
      "float64Type", "from", "full", "ge", "group", "ifKwd", "in", "index", "insert", "intType",
      "int16Type", "int32Type", "int64Type", "int8Type", "into", "is", "join", "le", "left", "like",
      "limit", "lsh", "neq", "not", "null", "offset", "on", "or", "order", "oror", "outer", "right",
      "rollback", "rsh", "runeType", "selectKwd", "set", "stringType", "tableKwd", "timeType",
      "transaction", "trueKwd", "truncate", "uintType", "uint16Type", "uint32Type", "uint64Type",
      "uint8Type", "unique", "update", "values", "where", "parseExpression", "yyDefault",
      // clang-format on
  };
  // Also covers the end of text (0), single characters and kBadLiteral, which lie outside the
  // named range.
  if (code < kFirstToken || code > kLastToken) return "";
  return kNames[size_t(code - kFirstToken)];
}

}  // namespace zb::lexer
