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
  EXPECT_EQ(out, "usage: zbsh --tokens | --parse [--whole] < FILE\n");
}

}  // namespace
