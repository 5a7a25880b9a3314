// The SQL test shell run as a program, its input written to a file of the test's own.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Gives each test a temporary input file and a way to run the shell on it. SetUp creates the file,
// run overwrites it with the SQL text and starts a new shell process reading it, and TearDown
// removes it. Nothing carries over between two calls of run except what the shell left in a
// database file, which is how the tests check that data survives. Tests that need a database file
// derive a directory from the input file's name, or make one of their own, and remove it
// themselves.
class Zbsh : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkstemp replaces the X's in place with the name it chose.
    char tmpl[] = "/tmp/zbsh_test_XXXXXX";
    // mkstemp also creates the file, which reserves the name; the descriptor is not needed, as run
    // opens the file by name.
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    input_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove(input_); }

  // Runs zbsh with args over the input text; returns its standard output.
  std::string run(const std::string& args, const std::string& input, int& rc) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell starts to read it. Opening it also truncates what an earlier call
    // wrote.
    std::ofstream(input_, std::ios::binary) << input;
    std::string out;
    // Standard error joins the pipe, so the usage text, which the shell prints there, is part of
    // the returned string.
    FILE* p = ::popen((std::string(ZBSH) + " " + args + " < " + input_ + " 2>&1").c_str(), "r");
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose must come after the loop has read to the end of the output; it waits for the process
    // and yields the status that WEXITSTATUS decodes.
    rc = WEXITSTATUS(::pclose(p));
    return out;
  }

  // Path of the input file; with ".d" added it also names the directory of tests that need a
  // database file.
  std::string input_;
};

// Columns count bytes from 1: the two-byte é pushes FROM to column 23, and the literal around it
// has the value 195, the first byte of its UTF-8 form C3 A9. The number too large for a double
// comes out as a bare decimal code instead of a floatLit. The recorded errors follow the whole
// token list, and their columns lie just behind the token concerned: $0 starts at 7 and is
// reported at 9.
TEST_F(Zbsh, Tokens) {
  int rc;
  std::string out = run("--tokens", "SELECT a, \"x y\", 'é' FROM t\nWHERE $0 > 1e999 + %", rc);
  // Errors in the text do not change the exit status; in this mode only a lexer that cannot be
  // created gives 1.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "1:1 selectKwd\n"
            "1:8 identifier a\n"
            "1:9 ','\n"
            "1:12 stringLit \"x y\"\n"
            "1:16 ','\n"
            "1:18 intLit 195\n"
            "1:23 from\n"
            "1:28 identifier t\n"
            "2:1 where\n"
            "2:7 zbParam 0\n"
            "2:10 '>'\n"
            "2:12 65533\n"
            "2:18 '+'\n"
            "2:20 '%'\n"
            "2:21 $end\n"
            "2:9: parameter number must be non zero\n"
            "2:17: float literal: parsing \"1e999\": value out of range\n");
}

// Eight results come from nine lines, because the empty one is skipped. A syntax error is placed
// just behind the unexpected token: in "DROP t" the t stands in column 6 and the error says 1:7.
// The 5000 nested parentheses check that the parser copes with deep nesting. When several errors
// are recorded, the list's text shows the first and counts the rest.
TEST_F(Zbsh, Parse) {
  int rc;
  std::string out = run("--parse",
                        "BEGIN\n"
                        "COMMIT TRANSACTION\n"
                        "SELECT * FROM\n"
                        "\n"
                        "DROP t\n"
                        ";;\n"
                        ";\n"
                        "SELECT " +
                            std::string(5000, '(') + "1" + std::string(5000, ')') +
                            "\n"
                            "SELECT 1e999",
                        rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "1:6: unexpected $end, expected TRANSACTION\n"
            "1:19: unexpected TRANSACTION, expected one of [$end, ';']\n"
            "1:14: unexpected $end, expected RecordSetList or one of ['(', identifier]\n"
            "1:7: unexpected identifier, expected one of [INDEX, TABLE]\n"
            "OK\n"
            "OK\n"
            "OK\n"
            "1:13: float literal: parsing \"1e999\": value out of range (and 1 more errors)\n");
  // With --whole even an empty input is handed to the parser as one text, so it prints OK, where
  // line mode would print nothing.
  EXPECT_EQ(run("--parse --whole", "", rc), "OK\n");
  // Line numbers now run through the whole input: the text ends after the six characters of its
  // third line, hence 3:7.
  EXPECT_EQ(run("--parse --whole", "SELECT 1;\nSELECT\n2 FROM", rc),
            "3:7: unexpected $end, expected RecordSetList or one of ['(', identifier]\n");
}

// An unknown option discards the names gathered so far, so no mode applies and the shell stops
// with status 2 before it reads its input.
TEST_F(Zbsh, Usage) {
  int rc;
  std::string out = run("--nothing", "", rc);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(out,
            "usage: zbsh --tokens | --parse [--whole] | --compile [--whole] | [--whole] "
            "(--mem NAME | FILE) < INPUT\n");
  // --mem is only a flag and the name is a separate argument, so without one the shell has no
  // database to run against and prints the same usage text.
  EXPECT_EQ(run("--mem", "", rc), out);
  EXPECT_EQ(rc, 2);
}

// The printed text is the compiled form, not the input. A DELETE without WHERE becomes TRUNCATE
// TABLE, = in a condition becomes ==, and an alias equal to the field's own name is dropped. A
// constant or parameter on the left moves to the right with the comparison turned round, so $1 < c
// reads c > $1. NOT BETWEEN 2 AND 4 becomes a < 2 || a > 4. The INSERT ends in two semicolons
// because the text of its SELECT already has one.
TEST_F(Zbsh, Compile) {
  int rc;
  std::string out = run("--compile",
                        "DELETE FROM t\n"
                        "update t set b = b + 1 where a = 1\n"
                        "SELECT * FROM t WHERE $1 < c\n"
                        "select a as a, b as c from t order by a, b desc limit 2 offset 1\n"
                        "insert into t select * from u\n"
                        "SELECT * FROM a, b AS x LEFT OUTER JOIN c ON a.i == c.i\n"
                        "SELECT * FROM t WHERE a NOT BETWEEN 2 AND 4 && b\n"
                        "SELECT a, a\n"
                        "CREATE INDEX x ON x (a)\n"
                        "SELECT COUNT(*)\n"
                        "DELETE FROM t WHERE EXISTS (SELECT * FROM u)\n"
                        "BEGIN TRANSACTION; DROP TABLE t; COMMIT\n",
                        rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "TRUNCATE TABLE t;\n"
            "UPDATE t b=b + 1 WHERE a == 1;\n"
            "SELECT * FROM t WHERE c > $1;\n"
            "SELECT a, b AS c FROM t ORDER BY a, b DESC LIMIT 2 OFFSET 1;\n"
            "INSERT INTO t SELECT * FROM u;;\n"
            "SELECT * FROM a,b AS x LEFT OUTER JOIN c ON a.i == c.i;\n"
            "SELECT * FROM t WHERE (a < 2 || a > 4) && b;\n"
            "1:12: duplicate field name \"a\"\n"
            "1:24: index name collision: x\n"
            "1:16: invalid expression COUNT(*)\n"
            "1:45: DELETE FROM: WHERE EXISTS is not supported\n"
            "BEGIN TRANSACTION;\n"
            "\tDROP TABLE t;\n"
            "COMMIT;\n");
  // The empty statement between the semicolons leaves no trace in the list.
  EXPECT_EQ(run("--compile --whole", "SELECT 1;\n;\nSELECT 2", rc), "SELECT 1;\nSELECT 2;\n");
  // An empty input compiles to an empty list, whose text is empty too, without even a line feed.
  EXPECT_EQ(run("--compile --whole", "", rc), "");
}

TEST_F(Zbsh, RunsAgainstADatabaseFile) {
  int rc;
  // The input file's name is unique, so this one is as well. A directory lets remove_all also take
  // whatever the engine may put beside the database file.
  std::string dir = input_ + ".d";
  std::filesystem::create_directory(dir);
  // The two BEGINs nest, so it takes two COMMITs to close them; only the third finds no
  // transaction. With the COMMIT and ROLLBACK at the start that makes three errors.
  std::string lines =
      "COMMIT\nROLLBACK\nBEGIN TRANSACTION\nBEGIN TRANSACTION\nCOMMIT\nCOMMIT\nCOMMIT\n";
  std::string want =
      "error: COMMIT: Not in transaction\n"
      "error: ROLLBACK: Not in transaction\n"
      "error: COMMIT: Not in transaction\n";
  EXPECT_EQ(run(dir + "/t.zb", lines, rc), want);
  // A failing statement only prints its error; the status stays 0 as long as the database opens
  // and closes.
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(std::filesystem::exists(dir + "/t.zb"));
  EXPECT_EQ(run(dir + "/t.zb", lines, rc), want);  // and again on the existing file
  EXPECT_EQ(rc, 0);
  std::filesystem::remove_all(dir);
}

// Started with its output streams closed, the shell must not print into the database file that
// took a free standard descriptor: the rows a SELECT prints would overwrite its blocks.
TEST_F(Zbsh, ClosedOutputStreamsLeaveTheDatabaseAlone) {
  int rc;
  std::string dir = input_ + ".d";
  std::filesystem::create_directory(dir);
  std::string db = dir + "/t.zb";
  // Table and rows go in as one transaction in one text, which is why this run needs no line
  // breaks but does need --whole.
  std::string fill = "BEGIN TRANSACTION; CREATE TABLE t (s string);";
  // Each printed row has 35 bytes besides its number, line feed included, and the numbers 0 to 299
  // have 790 digits, so the SELECT prints 300 * 35 + 790 = 11290 bytes. That is more than a usual
  // output buffer holds, so some of it is written while the database is still open.
  for (int i = 0; i < 300; ++i) {
    fill +=
        " INSERT INTO t VALUES (\"row " + std::to_string(i) + " of a table too long to buffer\");";
  }
  fill += " COMMIT;";
  EXPECT_EQ(run("--whole " + db, fill, rc), "");
  ASSERT_EQ(rc, 0);
  // Opening a file takes the lowest free descriptor. The first form frees only 1, the second frees
  // both 1 and 2.
  for (const char* closed : {">&-", ">&- 2>&-"}) {
    SCOPED_TRACE(closed);
    // The fixture's run would attach a pipe to the output, so this case writes the input and
    // starts the shell by itself.
    std::ofstream(input_, std::ios::binary) << "SELECT * FROM t;\n";
    int status =
        std::system((std::string(ZBSH) + " " + db + " < " + input_ + " " + closed).c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A fresh process with normal streams reads the file again; overwritten blocks would show as
    // an error or a wrong count.
    EXPECT_EQ(run(db, "SELECT count(*) FROM t;\n", rc), "300\n");
    EXPECT_EQ(rc, 0);
  }
  std::filesystem::remove_all(dir);
}

// Past the file-size limit a write must fail with EFBIG and the statement report it; the shell
// goes on, and the database keeps its last committed state.
TEST_F(Zbsh, AWritePastTheFileSizeLimitFailsTheStatement) {
  int rc;
  std::string dir = input_ + ".d";
  std::filesystem::create_directory(dir);
  std::string db = dir + "/t.zb";
  // The table is created without the limit, so that later only the large INSERT runs into it.
  EXPECT_EQ(run(db, "BEGIN TRANSACTION; CREATE TABLE t (b blob); COMMIT;\n", rc), "");
  ASSERT_EQ(rc, 0);
  // Text that does not compress, so that its log entry outgrows the limit.
  std::string big;
  // A fixed seed gives the same text on every run.
  uint32_t x = 1;
  for (int i = 0; i < 600000; ++i) {
    // A linear congruential step; the unsigned product wraps modulo 2^32 by definition. The low
    // bits of such a sequence repeat after short periods, so the letter comes from the upper 16.
    // The first step gives 1103527590, whose upper half is 16838, and 16838 % 26 = 16 selects 'Q'.
    // Using letters only means the text needs no escapes inside the SQL string.
    x = x * 1103515245u + 12345u;
    big += static_cast<char>('A' + (x >> 16) % 26);
  }
  // The count stands on a line of its own so that it runs as a separate text after the first one
  // has failed.
  std::ofstream(input_, std::ios::binary)
      << "BEGIN TRANSACTION; INSERT INTO t VALUES (blob(\"" + big + "\")); COMMIT;\n"
      << "SELECT count(*) FROM t;\n";
  std::string out;
  // ulimit acts in the shell that popen starts and is inherited by zbsh, leaving the test process
  // unlimited. Depending on that shell the unit is 512 or 1024 bytes, so the limit is 102400 or
  // 204800 bytes. 600000 random letters carry about 4.7 bits each, some 350 KB even when packed
  // perfectly, which exceeds both.
  FILE* p = ::popen(
      ("ulimit -f 200; " + std::string(ZBSH) + " " + db + " < " + input_ + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  // If the signal ended zbsh, the starting shell would either report a nonzero status or, having
  // been replaced by zbsh, count as killed itself; the two conditions cover both.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("File too large\n"), std::string::npos) << out;
  // The error must come first and the count last: the 0 shows that the same process still answers
  // queries and no longer sees the row.
  EXPECT_TRUE(out.starts_with("error: ") && out.ends_with("\n0\n")) << out;
  // Without the limit the file opens again and accepts a new row. A count of 1 means that nothing
  // of the failed INSERT was kept.
  EXPECT_EQ(run(db,
                "BEGIN TRANSACTION; INSERT INTO t VALUES (blob(\"x\")); COMMIT;\n"
                "SELECT count(*) FROM t;\n",
                rc),
            "1\n");
  EXPECT_EQ(rc, 0);
  std::filesystem::remove_all(dir);
}

// EXPLAIN yields a record set holding the statement's text and does not execute it, so the final
// COMMIT still has a transaction to close.
TEST_F(Zbsh, RunsAgainstADatabaseInMemory) {
  int rc;
  // The whole input as one text: the record set is read after the COMMIT.
  EXPECT_EQ(run("--whole --mem x", "BEGIN TRANSACTION;\nEXPLAIN COMMIT;\nCOMMIT;", rc),
            "COMMIT;\n");
  EXPECT_EQ(rc, 0);
}

// The SQL-level runs of the engine, one script per feature group, each line one Run. Each
// script runs on a database file of its own and then under --mem, which prints the same except
// that the memory back end's unique-index text names no file.
struct Script {
  // Shown by SCOPED_TRACE when an expectation fails, to tell which script it was.
  const char* name;
  std::string lines;
  // The output of all lines run together; a statement that succeeds without a record set adds
  // nothing, so the entries do not pair up one to one with the lines.
  std::string want;
  // Left empty, it means that there is no second run, and wantReopen is then not looked at.
  std::string reopen = "";  // lines run on the same file afterwards (file only)
  std::string wantReopen = "";
};

// A plain scan returns the newest row first: after inserting 1, 2, 3 it prints 3, 2, 1, and LIMIT
// 2 OFFSET 1 leaves 2 and 1. In a cross join the right table varies fastest, giving 2 * 3 = 6 rows
// from 2|3 to 1|1. A column added by ALTER TABLE reads NULL in older rows, while its default
// applies to later ones. The reopened file lists only index sb, since ra was rolled back. EXPLAIN
// prints one block per step, the source first.
const Script kScripts[] = {
    {"transactions and EXPLAIN of statements; an empty line runs nothing",
     "COMMIT\nROLLBACK\nBEGIN TRANSACTION\nBEGIN TRANSACTION\n\nCOMMIT\nCOMMIT\nCOMMIT\n"
     "EXPLAIN CREATE TABLE t (a int NOT NULL, b int b > 0 DEFAULT 1)\n"
     "EXPLAIN EXPLAIN DROP TABLE IF EXISTS t\n"
     "BEGIN\n"
     "CREATE TABLE t (a int)\n",
     "error: COMMIT: Not in transaction\n"
     "error: ROLLBACK: Not in transaction\n"
     "error: COMMIT: Not in transaction\n"
     "CREATE TABLE t (a int64 NOT NULL, b int64 b > 0 DEFAULT 1);\n"
     "DROP TABLE t;\n"
     "error: 1:6: unexpected $end, expected TRANSACTION\n"
     "error: attempt to update the DB outside of a transaction\n"},
    // A table created in a rolled-back transaction is gone; rows print with NULL and raw texts.
    {"a rolled-back table and rows with NULL",
     "BEGIN TRANSACTION; CREATE TABLE t (a int); ROLLBACK;\n"
     "SELECT * FROM t\n"
     "BEGIN TRANSACTION; CREATE TABLE u (a int, s string); "
     "INSERT INTO u VALUES (1, \"a b\"), (NULL, \"c\"); COMMIT;\n"
     "SELECT * FROM u ORDER BY s\n",
     "error: table t does not exist\n"
     "1|a b\n"
     "NULL|c\n"},
    {"SELECT over one source",
     "BEGIN TRANSACTION; CREATE TABLE t (a int64, b string); INSERT INTO t VALUES (1, \"x\"); "
     "INSERT INTO t VALUES (2, \"y\"); INSERT INTO t VALUES (3, \"z\"); COMMIT;\n"
     "SELECT * FROM t\n"
     "SELECT a FROM t LIMIT 2 OFFSET 1\n"
     "SELECT 1 FROM t\n"
     "SELECT x FROM t\n"
     "SELECT * FROM nosuch\n"
     "SELECT 1 + 2 AS x WHERE false\n"
     "SELECT v FROM (SELECT a AS v FROM t;) AS s\n"
     "SELECT x.a FROM t AS x\n"
     "BEGIN TRANSACTION; CREATE TABLE n (c int64, d int64); "
     "INSERT INTO n VALUES (1, 1), (2, 2), (3, 3), (4, 4); COMMIT;\n"
     "EXPLAIN SELECT * FROM n WHERE d > 1\n"
     "EXPLAIN SELECT * FROM n WHERE d > 1 && d < 3\n"
     "SELECT c FROM n WHERE c\n"
     "SELECT c FROM n WHERE NULL\n"
     "SELECT c FROM n WHERE NULL || d == 2\n"
     "SELECT c FROM n LIMIT 1.5\n"
     "SELECT c FROM n LIMIT 1 OFFSET 2\n",
     "3|z\n2|y\n1|x\n"
     "2\n1\n"
     "1\n1\n1\n"
     "error: unknown field x\n"
     "error: table nosuch does not exist\n"
     "3\n"
     "3\n2\n1\n"
     "error: unknown field x.a\n"
     "┌Iterate all rows of table \"n\"\n"
     "└Output field names [\"c\" \"d\"]\n"
     "┌Filter on d > 1\n"
     "│Possibly useful indices\n"
     "│CREATE INDEX xn_d ON n(d);\n"
     "└Output field names [\"c\" \"d\"]\n"
     "┌Iterate all rows of table \"n\"\n"
     "└Output field names [\"c\" \"d\"]\n"
     "┌Filter on d > 1 && d < 3\n"
     "│Possibly useful indices\n"
     "│CREATE INDEX xn_d ON n(d);\n"
     "└Output field names [\"c\" \"d\"]\n"
     "error: invalid boolean expression %!s(int64=4) (value of type int64)\n"
     "2\n"
     "error: non-integer used in LIMIT or OFFSET: 1.5 (value of type idealFloat)\n"
     "2\n"},
    {"data definition and row statements",
     "BEGIN TRANSACTION; CREATE TABLE t (a int, b string); "
     "INSERT INTO t VALUES (1, \"x\"), (2, \"y\"), (3, \"z\"); COMMIT;\n"
     "BEGIN TRANSACTION; UPDATE t a = a * 10 WHERE b == \"y\"; DELETE FROM t WHERE a == 3; "
     "COMMIT;\n"
     "SELECT id(), a FROM t\n"
     "INSERT INTO t VALUES (4, \"w\")\n"
     "BEGIN TRANSACTION; CREATE TABLE c (a int NOT NULL, b int b > 0 DEFAULT 1); "
     "INSERT INTO c (a) VALUES (5); COMMIT;\n"
     "BEGIN TRANSACTION; INSERT INTO c VALUES (NULL, 2); COMMIT;\n"
     "BEGIN TRANSACTION; INSERT INTO c VALUES (1, -1); COMMIT;\n"
     "BEGIN TRANSACTION; ALTER TABLE c ADD d int NOT NULL; COMMIT;\n"
     "BEGIN TRANSACTION; ALTER TABLE c ADD e string DEFAULT \"dflt\"; "
     "INSERT INTO c (a) VALUES (7); COMMIT;\n"
     "SELECT a, b, e FROM c\n"
     "BEGIN TRANSACTION; CREATE TABLE r (a int); CREATE INDEX ra ON r (a); ROLLBACK;\n"
     "BEGIN TRANSACTION; CREATE TABLE s (b int); CREATE INDEX sb ON s (b); COMMIT;\n"
     "BEGIN TRANSACTION; CREATE TABLE w (a int); INSERT INTO w SELECT 1, 2; COMMIT;\n"
     "BEGIN TRANSACTION; CREATE TABLE u (a int); CREATE UNIQUE INDEX ux ON u (a); "
     "INSERT INTO u VALUES (1); INSERT INTO u VALUES (1); COMMIT;\n",
     "2|20\n1|1\n"
     "error: attempt to update the DB outside of a transaction\n"
     "error: column a: constraint violation: NOT NULL\n"
     "error: column b: constraint violation: b > 0\n"
     "error: ALTER TABLE c ADD d: cannot add constrained column to table with existing data\n"
     "7|1|dflt\n5|1|NULL\n"
     "error: INSERT INTO w: expected 1 value(s), have 2\n"
     "error: (file-018) cannot insert into unique index: duplicate value(s): [1]\n",
     "SELECT a, b, e FROM c\n"
     "SELECT IndexName FROM __Index2 WHERE TableName == \"r\" || TableName == \"s\"\n",
     "7|1|dflt\n5|1|NULL\nsb\n"},
    {"index scans, WHERE planning, grouping and ordering",
     "BEGIN TRANSACTION; CREATE TABLE n (c int, d int); CREATE INDEX nx ON n (c); "
     "INSERT INTO n VALUES (1, 10), (2, 20), (11, 30), (12, 40); COMMIT;\n"
     "SELECT c FROM n WHERE c > 1 && c < 10\n"
     "EXPLAIN SELECT * FROM n WHERE c > 1 && c < 10\n"
     "EXPLAIN SELECT * FROM n WHERE c > 5 && c < 5\n"
     "EXPLAIN SELECT * FROM n WHERE c BETWEEN 1 AND 5\n"
     "EXPLAIN SELECT * FROM n ORDER BY d DESC LIMIT 2 OFFSET 1\n"
     "SELECT c FROM n WHERE id() < 1\n"
     "SELECT c FROM n WHERE id() == 0\n"
     "EXPLAIN SELECT * FROM n WHERE id() < 1\n"
     "EXPLAIN SELECT * FROM n WHERE id() == 0\n"
     "SELECT count(*) FROM n WHERE id() >= 2\n"
     "SELECT c FROM n WHERE id() == \"a\"\n"
     "BEGIN TRANSACTION; CREATE TABLE m (k string, v int); "
     "INSERT INTO m VALUES (\"x\", 1), (\"y\", 2), (\"x\", 3); COMMIT;\n"
     "SELECT k, count(*), sum(v) FROM m GROUP BY k ORDER BY k\n"
     "SELECT DISTINCT k FROM m\n"
     "SELECT v FROM m ORDER BY v DESC\n"
     "SELECT v FROM m ORDER BY v > 1\n"
     "EXPLAIN SELECT k, v FROM m GROUP BY k, v\n",
     "2\n"
     "┌Iterate all rows of table \"n\" using index \"nx\" where c > 1 && c < 10\n"
     "└Output field names [\"c\" \"d\"]\n"
     "┌Iterate no rows\n"
     "└Output field names [\"c\" \"d\"]\n"
     "┌Iterate all rows of table \"n\" using index \"nx\" where c >= 1 && c <= 5\n"
     "└Output field names [\"c\" \"d\"]\n"
     "┌Iterate all rows of table \"n\"\n"
     "└Output field names [\"c\" \"d\"]\n"
     "┌Order descending by d,\n"
     "└Output field names [\"c\" \"d\"]\n"
     "┌Skip first 1 records\n"
     "└Output field names [\"c\" \"d\"]\n"
     "┌Pass first 2 records\n"
     "└Output field names [c d]\n"
     "┌Iterate no rows\n"
     "└Output field names [\"c\" \"d\"]\n"
     "┌Iterate no rows\n"
     "└Output field names [\"c\" \"d\"]\n"
     "4\n"
     "error: cannot use a (type string) in assignment to, or comparison with, column id() "
     "(type int64)\n"
     "x|2|4\ny|1|2\n"
     "x\ny\n"
     "3\n2\n1\n"
     "error: cannot order by true (type bool)\n"
     "┌Iterate all rows of table \"m\"\n"
     "└Output field names [\"k\" \"v\"]\n"
     "┌Group by k, v,\n"
     "└Output field names [\"k\" \"v\"]\n"
     "┌Evaluate k as \"k\", v as \"v\",\n"
     "└Output field names [\"k\" \"v\"]\n"},
    {"joins and system tables",
     "BEGIN TRANSACTION; CREATE TABLE a (x int); CREATE TABLE b (y int); "
     "INSERT INTO a VALUES (1), (2); INSERT INTO b VALUES (1), (2), (3); COMMIT;\n"
     "SELECT * FROM a, b\n"
     "SELECT * FROM a FULL JOIN b ON a.x == b.y\n"
     "SELECT Schema FROM __Table WHERE Name == \"a\"\n"
     "SELECT * FROM a, a\n"
     "EXPLAIN SELECT * FROM a, b\n",
     "2|3\n2|2\n2|1\n1|3\n1|2\n1|1\n"
     "2|2\n1|1\nNULL|3\n"
     "CREATE TABLE a (x int64);\n"
     "error: a, a: duplicate name a\n"
     "┌Compute Cartesian product of\n"
     "│   ┌Iterate all rows of table \"a\"\n"
     "│   └Output field names [\"x\"]\n"
     "│   ┌Iterate all rows of table \"b\"\n"
     "│   └Output field names [\"y\"]\n"
     "└Output field names [\"a.x\" \"b.y\"]\n"},
};

// Each script gets a new directory and thus a database that does not exist yet, so tables of the
// same name in different scripts cannot meet.
TEST_F(Zbsh, ScriptsOnADatabaseFile) {
  for (const Script& s : kScripts) {
    SCOPED_TRACE(s.name);
    // Declared inside the loop because mkdtemp overwrites the X's; a second call needs the pattern
    // afresh.
    char tmpl[] = "/tmp/zbsh_script_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string db = std::string(tmpl) + "/s.zb";
    int rc;
    EXPECT_EQ(run(db, s.lines, rc), s.want);
    EXPECT_EQ(rc, 0);
    // A second process sees only what reached the file, which separates committed changes from
    // rolled-back ones.
    if (!s.reopen.empty()) {
      EXPECT_EQ(run(db, s.reopen, rc), s.wantReopen);
    }
    std::filesystem::remove_all(tmpl);
  }
}

// The reopen lines are left out here, as a database in memory ends with its process. For the same
// reason every script starts from an empty one.
TEST_F(Zbsh, ScriptsInMemoryPrintAsOnAFile) {
  for (const Script& s : kScripts) {
    SCOPED_TRACE(s.name);
    // A copy, because the table is constant and the other test compares with the original text.
    std::string want = s.want;
    const std::string file = "error: (file-018) cannot insert into unique index";
    // Replaces every occurrence. The loop ends because the new text lacks "(file-018)" and so
    // cannot match again.
    for (size_t at; (at = want.find(file)) != std::string::npos;)
      want.replace(at, file.size(), "error: cannot insert into unique index");
    int rc;
    EXPECT_EQ(run("--mem x", s.lines, rc), want);
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
