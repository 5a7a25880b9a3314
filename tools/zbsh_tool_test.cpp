// The SQL test shell run as a program, its input written to a file of the test's own.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class Zbsh : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zbsh_test_XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    input_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove(input_); }

  // Runs zbsh with args over the input text; returns its standard output.
  std::string run(const std::string& args, const std::string& input, int& rc) {
    std::ofstream(input_, std::ios::binary) << input;
    std::string out;
    FILE* p = ::popen((std::string(ZBSH) + " " + args + " < " + input_ + " 2>&1").c_str(), "r");
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    rc = WEXITSTATUS(::pclose(p));
    return out;
  }

  std::string input_;
};

TEST_F(Zbsh, Tokens) {
  int rc;
  std::string out = run("--tokens", "SELECT a, \"x y\", 'é' FROM t\nWHERE $0 > 1e999 + %", rc);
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
  EXPECT_EQ(run("--parse --whole", "", rc), "OK\n");
  EXPECT_EQ(run("--parse --whole", "SELECT 1;\nSELECT\n2 FROM", rc),
            "3:7: unexpected $end, expected RecordSetList or one of ['(', identifier]\n");
}

TEST_F(Zbsh, Usage) {
  int rc;
  std::string out = run("--nothing", "", rc);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(out,
            "usage: zbsh --tokens | --parse [--whole] | --compile [--whole] | [--whole] "
            "(--mem NAME | FILE) < INPUT\n");
  EXPECT_EQ(run("--mem", "", rc), out);
  EXPECT_EQ(rc, 2);
}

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
  EXPECT_EQ(run("--compile --whole", "SELECT 1;\n;\nSELECT 2", rc), "SELECT 1;\nSELECT 2;\n");
  EXPECT_EQ(run("--compile --whole", "", rc), "");
}

TEST_F(Zbsh, RunsAgainstADatabaseFile) {
  int rc;
  std::string dir = input_ + ".d";
  std::filesystem::create_directory(dir);
  std::string lines =
      "COMMIT\nROLLBACK\nBEGIN TRANSACTION\nBEGIN TRANSACTION\nCOMMIT\nCOMMIT\nCOMMIT\n";
  std::string want =
      "error: COMMIT: Not in transaction\n"
      "error: ROLLBACK: Not in transaction\n"
      "error: COMMIT: Not in transaction\n";
  EXPECT_EQ(run(dir + "/t.zb", lines, rc), want);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(std::filesystem::exists(dir + "/t.zb"));
  EXPECT_EQ(run(dir + "/t.zb", lines, rc), want);  // and again on the existing file
  EXPECT_EQ(rc, 0);
  std::filesystem::remove_all(dir);
}

TEST_F(Zbsh, RunsAgainstADatabaseInMemory) {
  int rc;
  std::string out = run("--mem x",
                        "COMMIT\n"
                        "ROLLBACK\n"
                        "BEGIN TRANSACTION\n"
                        "BEGIN TRANSACTION\n"
                        "\n"
                        "COMMIT\n"
                        "COMMIT\n"
                        "COMMIT\n"
                        "EXPLAIN CREATE TABLE t (a int NOT NULL, b int b > 0 DEFAULT 1)\n"
                        "EXPLAIN EXPLAIN DROP TABLE IF EXISTS t\n"
                        "BEGIN\n"
                        "CREATE TABLE t (a int)\n",
                        rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "error: COMMIT: Not in transaction\n"
            "error: ROLLBACK: Not in transaction\n"
            "error: COMMIT: Not in transaction\n"
            "CREATE TABLE t (a int64 NOT NULL, b int64 b > 0 DEFAULT 1);\n"
            "DROP TABLE t;\n"
            "error: 1:6: unexpected $end, expected TRANSACTION\n"
            "error: attempt to update the DB outside of a transaction\n");
  // A table created in a rolled-back transaction is gone; rows print with NULL and raw texts.
  EXPECT_EQ(run("--mem x",
                "BEGIN TRANSACTION; CREATE TABLE t (a int); ROLLBACK;\n"
                "SELECT * FROM t\n"
                "BEGIN TRANSACTION; CREATE TABLE u (a int, s string); "
                "INSERT INTO u VALUES (1, \"a b\"), (NULL, \"c\"); COMMIT;\n"
                "SELECT * FROM u ORDER BY s\n",
                rc),
            "error: table t does not exist\n"
            "1|a b\n"
            "NULL|c\n");
  // The whole input as one text: the record set is read after the COMMIT.
  EXPECT_EQ(run("--whole --mem x", "BEGIN TRANSACTION;\nEXPLAIN COMMIT;\nCOMMIT;", rc),
            "COMMIT;\n");
  EXPECT_EQ(rc, 0);
}

}  // namespace
