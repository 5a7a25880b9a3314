#pragma once
// Config: the program's configuration, every "*.cfg" file of the configuration directory read as
// one merged ini file (see ini.h for the dialect and the merge rules), with the index of its
// account sections.
//
// Account sections come in two layouts:
//   by address   [<address>]   nickname = <nickname>, secret = <seed text>, tag = <n>
//                (the key files; "type" and "sequence" are written but not read; "address" is
//                set to the section name in memory at load)
//   by nickname  [<nickname>]  address = <address>, tag = <n>
// A section with neither "nickname" nor "address" is no account section. An account's secret is
// the first non-empty of: "secret" in the section named by its address; the key named by its
// address in section "ecdsa"; that key in the default section.
//
// Secrets: no message of this module, on the plain log or in an error, holds a secret seed text;
// a text from the files or the caller that reads as a secret stands as "<secret withheld>".
//
// Config is a small value: copies share one loaded file and one index. Nothing here writes the
// files back.
//
// Thread safety: loaded once and then only read; any number of tasks may read one Config, and no
// lookup changes it (a missing section or key reads as the empty text).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/data/account.h"
#include "chain/data/amount.h"
#include "chainlib/cfg/ini.h"
#include "chainlib/util/keypair.h"
#include "common/error.h"

namespace chainlib::cfg {

// "No configuration file": no file matched the pattern, or the pattern is malformed.
extern const common::Error FileNotFound;

// An account with its destination tag, when one is configured.
struct NamedAccount {
  chain::data::Account Account;
  std::optional<uint32_t> Tag;
};

class Config {
 public:
  // An empty configuration: no files, no accounts; every key reads as the empty text.
  Config();

  const cfg::File& File() const { return state_->file; }
  std::vector<std::string> SectionNames() const { return state_->file.SectionNames(); }
  const Section* GetSection(std::string_view name) const { return state_->file.GetSection(name); }
  const std::string& Get(std::string_view section, std::string_view key) const {
    return state_->file.Get(section, key);
  }

  // "tavrind" of the default section: the chain server's WebSocket address.
  const std::string& GetTavrind() const { return Get(File::kDefaultSection, "tavrind"); }
  // "account" of the default section: the nickname of the default account.
  const std::string& GetAccountXXX() const { return Get(File::kDefaultSection, "account"); }

  // GetAccountByNickname of GetAccountXXX().
  std::optional<NamedAccount> GetDefaultAccount() const;
  // Nickname to account of every indexed account section.
  common::Result<std::map<std::string, chain::data::Account>> GetAccountMap() const;
  // The account indexed under `nickname` with its tag. A bad "tag" is logged and finds nothing.
  std::optional<NamedAccount> GetAccountByNickname(std::string_view nickname) const;
  // The account's nickname and true, or its address text and false.
  std::pair<std::string, bool> GetAccountNickname(const chain::data::Account& account) const;
  // The key pair of the account's configured secret: "No secret found for %s" without one, the
  // seed parser's error for a secret that does not parse.
  common::Result<util::Keypair> GetAccountKeypair(const chain::data::Account& account) const;
  // An address, or a nickname with its tag; otherwise "Not an address: %s".
  common::Result<NamedAccount> AccountFromArg(std::string_view text) const;
  // An amount text, or value/currency/nickname for a configured issuer.
  common::Result<chain::data::Amount> AmountFromArg(std::string_view text) const;
  // The nickname, or the address text when the account has none.
  std::string FormatAccountName(const chain::data::Account& account) const;
  // value/currency/nickname when the issuer has a nickname, otherwise the amount's own text.
  std::string FormatAmount(const chain::data::Amount& amount) const;

 private:
  friend common::Result<Config> LooseLoad(std::span<const std::string> sources);

  struct state {
    cfg::File file;
    // Nickname to account section; the sections live in `file`.
    std::map<std::string, const Section*, std::less<>> accounts;
    std::map<chain::data::Account, std::string> nicknames;
  };

  // Fills the two maps from the sections of `s.file`, setting "address" of by-address sections.
  static void indexAccounts(state& s);

  std::shared_ptr<const state> state_;
};

// Loads every file matching the wildcard pattern (for example "cfg/*.cfg") in ascending name
// order. No match, or a malformed pattern: FileNotFound.
common::Result<Config> LooseLoadGlob(std::string_view pattern);

// Loads the files in the given order as one configuration, skipping files that do not exist. A
// file that cannot be read or parsed fails the load with its error.
common::Result<Config> LooseLoad(std::span<const std::string> sources);

}  // namespace chainlib::cfg
