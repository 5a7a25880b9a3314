/*
 * Proves that key pairs come straight from a loaded configuration and that the lifecycle calls
 * succeed. A fresh directory receives one account section, the glob loader reads it back, and the
 * service built on the result is asked for a configured and an unconfigured account.
 */
#include "syncnode/core/config_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "chain/crypto/key.h"
#include "chain/data/account.h"

namespace syncnode::core {
namespace {

namespace data = chain::data;

// A key file's account section, written to a directory of the test's own, loaded as the
// program loads its configuration.
class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "cfgsvc_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Set only once mkdtemp has succeeded; otherwise it stays empty and TearDown removes nothing.
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  chainlib::cfg::Config Load(const std::string& text) {
    std::ofstream(dir_ / "a.cfg") << text;
    auto loaded = chainlib::cfg::LooseLoadGlob((dir_ / "*.cfg").string());
    EXPECT_TRUE(loaded.has_value());
    // A failed load is recorded above without ending the test, so an empty configuration is
    // returned.
    return loaded.value_or(chainlib::cfg::Config());
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigServiceTest, LifecycleDoesNothingAndKeypairComesFromTheConfiguration) {
  data::Seed seed;
  for (size_t i = 0; i < seed.bytes.size(); i++) seed.bytes[i] = uint8_t(7 + i);
  data::Account configured = *seed.AccountId(chain::crypto::KeyType::ECDSA, 0);
  data::Seed other = seed;
  // Flipping the lowest bit turns the first byte from 7 into 6, giving a second account that has
  // no section in the file.
  other.bytes[0] ^= 1;
  data::Account unknown = *other.AccountId(chain::crypto::KeyType::ECDSA, 0);

  chainlib::cfg::Config config =
      Load("[" + configured.String() + "]\nnickname = alice\nsecret = " + seed.String() + "\n");
  ConfigService service(config);
  ParamT params;
  EXPECT_TRUE(service.Init(params).has_value());
  EXPECT_TRUE(service.Start().has_value());

  auto pair = service.GetAccountKeypair(configured);
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(pair->Address, configured.String());

  auto missing = service.GetAccountKeypair(unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "No secret found for " + unknown.String());
  EXPECT_TRUE(service.Close().has_value());
}

}  // namespace
}  // namespace syncnode::core
