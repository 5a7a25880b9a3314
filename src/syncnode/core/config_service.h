#pragma once
// ConfigService: the service that holds the program's loaded configuration, so that services and
// methods reach the configured accounts through the same registry as everything else. It owns
// nothing: the configuration belongs to the program and outlives every service.
//
// Thread safety: Init, Start and Close do nothing; GetAccountKeypair only reads the configuration,
// which is read-only once loaded, and may be called from any thread.

#include "chain/data/account.h"
#include "chainlib/cfg/config.h"
#include "chainlib/util/keypair.h"
#include "syncnode/core/service.h"

namespace syncnode::core {

class ConfigService final : public Service {
 public:
  // Requires: `config` outlives the service.
  explicit ConfigService(const chainlib::cfg::Config& config) : Config(&config) {}

  common::Status Close() override { return common::Ok(); }
  common::Status Init(const ParamT&) override { return common::Ok(); }
  common::Status Start() override { return common::Ok(); }

  // The key pair of the account's configured secret, or the configuration's error ("No secret
  // found for %s", or the seed parser's error).
  common::Result<chainlib::util::Keypair> GetAccountKeypair(
      const chain::data::Account& account) const {
    return Config->GetAccountKeypair(account);
  }

  const chainlib::cfg::Config* Config;
};

}  // namespace syncnode::core
