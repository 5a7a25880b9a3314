// The tarsk inspection tool run as a program over a store made here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "tarsk/tx.h"

namespace {

// Runs the tool with args; returns its standard output and sets rc.
std::string run(const std::string& args, int& rc) {
  std::string out;
  FILE* p = ::popen((std::string(TARSK_TOOL) + " " + args + " 2>&1").c_str(), "r");
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  rc = WEXITSTATUS(::pclose(p));
  return out;
}

class TarskTool : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("tarsk_tool_" + std::to_string(::getpid()) + ".db"))
                .string();
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_;
};

TEST_F(TarskTool, InfoOfANewStore) {
  { ASSERT_TRUE(tarsk::DB::Open(path_, 0600)); }
  int rc;
  std::string out = run("info " + path_, rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out,
            "Page size: 4096\n"
            "Meta page: 1\n"
            "Transaction id: 1\n"
            "Root page: 3\n"
            "Free-list page: 2\n"
            "High-water mark: 4\n"
            "Free pages: 0\n"
            "Free ids: []\n");
  out = run("pages " + path_, rc);
  EXPECT_NE(out.find("       3 leaf              0        0\n"), std::string::npos) << out;
}

TEST_F(TarskTool, KeysAndGet) {
  {
    auto db = tarsk::DB::Open(path_, 0600);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([](tarsk::Tx& tx) -> common::Status {
      auto b = TRY(tx.CreateBucket("blocks"));
      TRY(b->Put("a", "hello"));
      uint8_t bin[3] = {0, 1, 255};
      TRY(b->Put(tarsk::AsBytes("b"), tarsk::Bytes(bin, 3)));
      TRY(b->CreateBucket("nested"));
      return common::Ok();
    }));
  }
  struct {
    std::string args;
    int rc;
    std::string out;
  } cases[] = {
      {"keys " + path_ + " blocks", 0, "a\nb\nnested/\n"},
      {"get " + path_ + " blocks a b", 0, "hello\n0x0001ff\n"},
      {"get " + path_ + " blocks zz", 1, "tarsk: key not found: zz\n"},
      {"get " + path_ + " none a", 1, "tarsk: bucket not found: none\n"},
      {"get " + path_ + " blocks", 2, ""},
  };
  for (const auto& c : cases) {
    int rc;
    std::string out = run(c.args, rc);
    EXPECT_EQ(rc, c.rc) << c.args;
    if (c.rc != 2) {
      EXPECT_EQ(out, c.out) << c.args;
    }
  }
}

}  // namespace
