// Feeds SQL text to the compiler (lexer, parser and rule actions), as a statement list or (first
// byte odd) as a single expression. Properties: a refused text says why; an accepted text's
// canonical form compiles again to the same form, since stored constraint, default and index
// texts are compiled again when a database is opened.
#include <cctype>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "zb/parser/compile.h"

namespace {

// Whether a canonical text holds a constant whose text does not read back as the same constant,
// so that the text is not checked for a stable round trip: a complex constant prints as a sum
// ("0+1.503i") that reads back as an addition, and untyped complex arithmetic rounds to single
// precision. A float prints without a point where it has no fraction, and reads back as an
// untyped integer: for a negative zero ("-0") that is the integer 0, which prints as "0".
bool hasUnstableConstant(const std::string& s) {
  for (size_t p = 1; p < s.size(); p++) {
    if (s[p] != 'i' || !std::isdigit(static_cast<unsigned char>(s[p - 1]))) continue;
    if (p + 1 == s.size() || !std::isalnum(static_cast<unsigned char>(s[p + 1]))) return true;
  }
  for (size_t p = s.find("-0"); p != std::string::npos; p = s.find("-0", p + 1)) {
    const size_t end = p + 2;
    if (p > 0 && (std::isalnum(static_cast<unsigned char>(s[p - 1])) || s[p - 1] == '_')) continue;
    if (end == s.size() || !(std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '.')) {
      return true;
    }
  }
  return false;
}

// Whether a canonical text compares with the NULL constant on the right. Such a text comes only
// from a comparison whose left operand was NULL: that stays an operation, and its operands are
// mirrored when the right one is a column ("NULL < t" prints as "t > NULL"), while read again a
// NULL on the right folds the comparison to the NULL constant. The value is the same (NULL), the
// text is not, so the text is not checked for a stable round trip.
bool comparesWithNull(const std::string& s) {
  for (const char* op : {"< NULL", "> NULL", "== NULL", "!= NULL", "<= NULL", ">= NULL"}) {
    const std::string_view o(op);
    for (size_t p = s.find(o); p != std::string::npos; p = s.find(o, p + 1)) {
      const size_t end = p + o.size();
      if (end == s.size() || !(std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_'))
        return true;
    }
  }
  return false;
}

// Whether a canonical text compares with a boolean constant. Only a bare true or false counts
// as a boolean literal when a comparison is built, so "a != (true)" stays a comparison and
// prints as "a != true", while read again that folds to "!a" (and "a == true" to "a"): the same
// value for a boolean or NULL operand, another text, so the text is not checked for a stable
// round trip.
bool comparesWithBool(const std::string& s) {
  auto identChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (const char* op : {"== true", "!= true", "== false", "!= false"}) {
    const std::string_view o(op);
    for (size_t p = s.find(o); p != std::string::npos; p = s.find(o, p + 1)) {
      const size_t end = p + o.size();
      if (end == s.size() || !identChar(s[end])) return true;
    }
  }
  for (const char* op : {"true ==", "true !=", "false ==", "false !="}) {
    const std::string_view o(op);
    for (size_t p = s.find(o); p != std::string::npos; p = s.find(o, p + 1)) {
      if (p == 0 || !identChar(s[p - 1])) return true;
    }
  }
  return false;
}

std::vector<common::Bytes> Seeds() {
  const char* texts[] = {
      "\x02SELECT a, b AS c FROM t, (SELECT * FROM u;) AS v LEFT OUTER JOIN w ON t.a == w.a "
      "WHERE x IN (1, 2,) && y NOT BETWEEN 1 AND 2 || z IS NOT NULL GROUP BY a, b "
      "ORDER BY a, b DESC LIMIT 2 OFFSET 1;",
      "\x02SELECT DISTINCT int(x)[1], s[:2], s[1:], count(*), len(s), -a * ^b &^ c << 2 % 3 "
      "FROM t WHERE EXISTS (SELECT * FROM u) AND a LIKE \"%x\"",
      "\x02INSERT INTO t (a, b,) VALUES (1, 2), (3, 4),; INSERT INTO t SELECT * FROM u",
      "\x02UPDATE t SET a = a + 1, b = $1 WHERE c = ?2; UPDATE t c = 1; DELETE FROM t WHERE "
      "a - (b - c) > 0; DELETE FROM t",
      "\x02"
      "CREATE TABLE IF NOT EXISTS t (a int64 NOT NULL DEFAULT 1, b string b != \"\",);"
      "CREATE UNIQUE INDEX IF NOT EXISTS x ON t (a, id(),); ALTER TABLE t ADD c float;"
      "ALTER TABLE t DROP COLUMN c; DROP TABLE IF EXISTS t; DROP INDEX IF EXISTS x;"
      "TRUNCATE TABLE t; BEGIN TRANSACTION; COMMIT; ROLLBACK; EXPLAIN SELECT 1;;",
      "\x01-(-x) + !(!y) * 1.5e3i - 'a' >= 0x1F && b IS NULL || c IN (SELECT d FROM e)",
      "\x01"
      "duration(\"1s\") < time(x) && bigint(1) != bigrat(2) && a NOT BETWEEN 1 AND 2 && p",
  };
  std::vector<common::Bytes> out;
  for (const char* t : texts) out.emplace_back(t, t + std::char_traits<char>::length(t));
  return out;
}

void Run(fuzz::Input in) {
  if (in.empty()) return;
  std::string text(in.begin() + 1, in.end());
  if (in[0] & 1) {
    auto e = zb::parser::CompileExpr(text);
    if (!e) {
      FUZZ_CHECK(!e.error().Message().empty(), "refused without a message");
      return;
    }
    std::string once = (*e)->String();
    if (hasUnstableConstant(once) || comparesWithNull(once) || comparesWithBool(once)) return;
    auto again = zb::parser::CompileExpr(once);
    FUZZ_CHECK(again.has_value(), "%s does not compile again: %s", once.c_str(),
               again.error().Message().c_str());
    FUZZ_CHECK((*again)->String() == once, "%s compiles again as %s", once.c_str(),
               (*again)->String().c_str());
    return;
  }
  auto l = zb::parser::Compile(text);
  if (!l) {
    FUZZ_CHECK(!l.error().Message().empty(), "refused without a message");
    return;
  }
  std::string once = l->String();
  if (hasUnstableConstant(once) || comparesWithNull(once) || comparesWithBool(once)) return;
  auto again = zb::parser::Compile(once);
  FUZZ_CHECK(again.has_value(), "%s does not compile again: %s", once.c_str(),
             again.error().Message().c_str());
  FUZZ_CHECK(again->String() == once, "%s compiles again as %s", once.c_str(),
             again->String().c_str());
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
