// Feeds SQL text to the table-driven parser (lexer, parse tables and rule actions), as a statement
// list or (first byte odd) as a single expression. Properties: the parse ends with 0 or 1; it
// stops at its first failure, so a syntax-error message ("unexpected ...") is at most one and is
// the last entry of the error list, an accepted text has none, and a refused text has at least
// one message (a syntax error or a rule action's).
#include <string>

#include "fuzz/fuzz.h"
#include "zb/lexer/lexer.h"
#include "zb/parser/parser.h"

namespace {

// The grammar's accepted forms, one a seed; the first byte picks the mode.
std::vector<common::Bytes> Seeds() {
  const char* texts[] = {
      "\x02SELECT a, b AS c FROM t, (SELECT * FROM u;) AS v LEFT OUTER JOIN w ON t.a == w.a "
      "WHERE x IN (1, 2,) && y NOT BETWEEN 1 AND 2 || z IS NOT NULL GROUP BY a, b "
      "ORDER BY a, b DESC LIMIT 2 OFFSET 1;",
      "\x02SELECT DISTINCT int(x)[1], s[:2], s[1:], count(*), f(1,)(2), -a * ^b &^ c << 2 % 3 "
      "FROM t WHERE EXISTS (SELECT * FROM u) AND a LIKE \"%x\"",
      "\x02INSERT INTO t (a, b,) VALUES (1, 2), (3, 4),; INSERT INTO t SELECT * FROM u",
      "\x02UPDATE t SET a = a + 1, b = $1 WHERE c = ?2; UPDATE t c = 1; DELETE FROM t WHERE "
      "NOT EXISTS (SELECT * FROM u); DELETE FROM t",
      "\x02"
      "CREATE TABLE IF NOT EXISTS t (a int64 NOT NULL DEFAULT 1, b string b != \"\",);"
      "CREATE UNIQUE INDEX IF NOT EXISTS x ON t (a, id(),); ALTER TABLE t ADD c float;"
      "ALTER TABLE t DROP COLUMN c; DROP TABLE IF EXISTS t; DROP INDEX IF EXISTS x;"
      "TRUNCATE TABLE t; BEGIN TRANSACTION; COMMIT; ROLLBACK; EXPLAIN SELECT 1;;",
      "\x01-(-x) + !(!y) * 1.5e3i - 'a' >= 0x1F && b IS NULL || c IN (SELECT d FROM e)",
      "\x01"
      "duration(\"1s\") < time(x) && bigint(1) != bigrat(2)",
  };
  std::vector<common::Bytes> out;
  for (const char* t : texts) out.emplace_back(t, t + std::char_traits<char>::length(t));
  return out;
}

void Run(fuzz::Input in) {
  if (in.empty()) return;
  std::string text(in.begin() + 1, in.end());
  auto lx = zb::lexer::newLexer(text);
  FUZZ_CHECK(lx.has_value(), "newLexer failed");
  if (in[0] & 1) (*lx)->inj = zb::lexer::parseExpression;
  int rc = zb::parser::yyParse(**lx);
  FUZZ_CHECK(rc == 0 || rc == 1, "yyParse gave %d", rc);
  const auto& errs = (*lx)->errs;
  size_t syntax = 0;
  for (const auto& e : errs.Entries()) syntax += e.msg.starts_with("unexpected ") ? 1 : 0;
  if (rc == 0) {
    FUZZ_CHECK(syntax == 0, "accepted with %zu syntax errors", syntax);
    return;
  }
  FUZZ_CHECK(!errs.Empty(), "refused without a message");
  FUZZ_CHECK(syntax == 0 || (syntax == 1 && errs[errs.Size() - 1].msg.starts_with("unexpected ")),
             "%zu syntax errors, the last entry %s", syntax, errs[errs.Size() - 1].msg.c_str());
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
