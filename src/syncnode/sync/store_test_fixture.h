#pragma once
// The fixture the sync tests share: a fresh store in a temporary directory of the test's own,
// removed after it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "syncnode/core/service.h"
#include "syncnode/kv/kv.h"

namespace syncnode::sync::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::path(::testing::TempDir()) / "syncnode_sync_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    params_.DataDir = dir_.string();
    params_.BlockDBName = "orvane.db";
    params_.StateDBName = "state.db";
    ASSERT_TRUE(kv_.Init(params_));
  }
  void TearDown() override {
    (void)kv_.Close();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  core::ParamT params_;
  kv::KvService kv_;
};

}  // namespace syncnode::sync::testing
