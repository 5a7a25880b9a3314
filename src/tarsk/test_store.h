#pragma once
// Test fixture: a store file in a fresh temporary directory, and small helpers. Tests only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tarsk/db.h"
#include "tarsk/tx.h"

namespace tarsk::testing {

class TempStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() / ("tarsk_" + std::to_string(::getpid()) + "_" +
                                                     info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "store.db").string();
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  DB& open(const Options* o = nullptr) {
    db_.reset();
    auto db = DB::Open(path_, 0600, o);
    EXPECT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    return *db_;
  }
  std::unique_ptr<Tx> begin(bool writable) {
    auto tx = db_->Begin(writable);
    EXPECT_TRUE(tx) << tx.error().Message();
    return std::move(*tx);
  }
  // Runs the audit in a fresh read transaction: every page used once or free.
  void expectConsistent() {
    auto tx = begin(false);
    for (const auto& e : tx->TestOnlyCheck()) ADD_FAILURE() << e.Message();
  }
  // The seed of a randomized test: TARSK_SEED when set, else a fresh one; printed and recorded so
  // that a failing run can be replayed.
  uint64_t testSeed(const char* what) {
    const char* env = std::getenv("TARSK_SEED");
    const uint64_t seed = env != nullptr ? std::strtoull(env, nullptr, 10) : std::random_device{}();
    std::printf("tarsk %s seed: %llu (TARSK_SEED=%llu replays it)\n", what,
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    RecordProperty("seed", std::to_string(seed));
    return seed;
  }
  std::vector<uint8_t> readFile() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void writeFile(const std::vector<uint8_t>& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
};

inline std::string Str(std::optional<ByteView> b) {
  return b ? std::string(AsText(*b)) : std::string("<null>");
}

}  // namespace tarsk::testing
