// The account index of a loaded configuration and its lookups.

#include <charconv>

#include "chain/crypto/base58.h"
#include "chainlib/cfg/config.h"
#include "common/format.h"
#include "common/plainlog.h"
#include "common/strings.h"

namespace chainlib::cfg {
namespace {

namespace crypto = chain::crypto;
namespace data = chain::data;

// A text as messages may show it: one that reads or looks like a secret (a seed or a private key,
// perhaps mistyped, pasted where an address or a nickname belongs) is left out.
std::string shown(std::string_view text) {
  return crypto::ShownText(text);
}

// A decimal unsigned 64-bit number; the destination tag keeps its low 32 bits.
common::Result<uint32_t> parseTag(std::string_view text) {
  // Reading into 64 bits first lets a value above the 32-bit range parse: 5000000000 is accepted
  // and comes back as 705032704, which is 5000000000 - 4294967296.
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (ec == std::errc::result_out_of_range) {
    return common::Fail(common::Sprintf("parsing %q: value out of range", shown(text)));
  }
  // from_chars stops at the first character that is not a digit and reports success, so the end
  // check is what rejects "12a". Signs and leading spaces fail as well.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return common::Fail(common::Sprintf("parsing %q: invalid syntax", shown(text)));
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

// Rebuilds both maps from scratch. A section counts as an account in one of two forms: named by
// address with a "nickname" key, or named by nickname with an "address" key. A section with a bad
// address is logged and skipped, and the rest are still indexed. The accounts map holds pointers
// into s.file, so the sections must stay in place while the index is used.
void Config::indexAccounts(state& s) {
  s.accounts.clear();
  s.nicknames.clear();
  for (const auto& name : s.file.SectionNames()) {
    Section& section = *s.file.GetSection(name);
    if (section.HasKey("nickname")) {
      auto account = data::NewAccountFromAddress(name);
      if (!account) {
        common::PlainLogf("Bad address %s in [%s]", shown(name), shown(name));
        continue;
      }
      // A copy: setting "address" below may move the section's keys.
      const std::string nickname = section.Get("nickname");
      // On duplicates the later section wins. Two nicknames for one account both stay in accounts,
      // but the reverse map keeps only the last.
      s.accounts[nickname] = &section;
      // Gives this form the same "address" key as the other, because the lookups below read the
      // address from the section and not from its name.
      section.Set("address", name);
      s.nicknames[*account] = nickname;
    } else if (section.HasKey("address")) {
      const std::string& address = section.Get("address");
      auto account = data::NewAccountFromAddress(address);
      if (!account) {
        common::PlainLogf("Bad address [%s] with nickname \"%s\"\n", shown(address), shown(name));
        continue;
      }
      s.accounts[name] = &section;
      s.nicknames[*account] = name;
    }
  }
}

std::optional<NamedAccount> Config::GetDefaultAccount() const {
  return GetAccountByNickname(GetAccountXXX());
}

// One address that fails to parse fails the whole call; no partial map is returned.
common::Result<std::map<std::string, data::Account>> Config::GetAccountMap() const {
  std::map<std::string, data::Account> out;
  for (const auto& [nickname, section] : state_->accounts) {
    const std::string& address = section->Get("address");
    auto account = data::NewAccountFromAddress(address);
    if (!account) {
      common::PlainLogf("Bad address: %s\n", shown(address));
      return std::unexpected(account.error());
    }
    out[nickname] = *account;
  }
  return out;
}

// An unknown nickname, a bad address and a bad tag all give nullopt; only the latter two are
// logged.
std::optional<NamedAccount> Config::GetAccountByNickname(std::string_view nickname) const {
  auto it = state_->accounts.find(nickname);
  if (it == state_->accounts.end()) return std::nullopt;
  const Section& section = *it->second;
  const std::string& address = section.Get("address");
  auto account = data::NewAccountFromAddress(address);
  if (!account) {
    common::PlainLogf("Bad address: %s\n", shown(address));
    return std::nullopt;
  }
  if (!section.HasKey("tag")) return NamedAccount{*account, std::nullopt};
  const std::string& tagText = section.Get("tag");
  auto tag = parseTag(tagText);
  // A "tag" key that is present but empty or malformed rejects the account instead of returning it
  // without a tag.
  if (!tag) {
    common::PlainLogf("config [%s] bad tag \"%s\": %s", shown(section.Name()), shown(tagText),
                      tag.error().Message());
    return std::nullopt;
  }
  return NamedAccount{*account, *tag};
}

// The bool tells a real nickname from the fallback, which is the address text.
std::pair<std::string, bool> Config::GetAccountNickname(const data::Account& account) const {
  auto it = state_->nicknames.find(account);
  if (it == state_->nicknames.end()) return {account.String(), false};
  return {it->second, true};
}

common::Result<util::Keypair> Config::GetAccountKeypair(const data::Account& account) const {
  std::string address = account.String();
  // The first non-empty value wins: "secret" in the section named by the address, then the address
  // as a key in "ecdsa", then as a key in the default section.
  const std::string* secret = &Get(address, "secret");
  if (secret->empty()) secret = &Get("ecdsa", address);
  if (secret->empty()) secret = &Get(File::kDefaultSection, address);
  if (secret->empty()) return common::Fail(common::Sprintf("No secret found for %s", address));
  return util::NewEcdsaFromSecret(*secret);
}

common::Result<NamedAccount> Config::AccountFromArg(std::string_view text) const {
  // The address form is tried first, so a nickname that is also a valid address is never looked
  // up. Only the nickname path can supply a tag.
  if (auto account = data::NewAccountFromAddress(text)) {
    return NamedAccount{*account, std::nullopt};
  }
  if (auto named = GetAccountByNickname(text)) return *named;
  return common::Fail(common::Sprintf("Not an address: %s", shown(text)));
}

// Parses the text as it stands, then retries with the third part taken as a nickname: for
// "10/USD/bob", "bob" is replaced by its account's address. A tag configured for that nickname is
// not used.
common::Result<data::Amount> Config::AmountFromArg(std::string_view text) const {
  auto amount = data::NewAmount(text);
  if (amount) return amount;
  std::vector<std::string_view> parts = common::Split(text, '/');
  std::vector<std::string> logged;
  // Each part is filtered on its own, since any of them may be a pasted secret.
  for (const auto& part : parts) logged.push_back(shown(part));
  common::PlainLogln(logged);
  if (parts.size() == 3 && !parts[2].empty()) {
    if (auto issuer = GetAccountByNickname(parts[2])) {
      return data::NewAmount(
          common::Sprintf("%s/%s/%s", parts[0], parts[1], issuer->Account.String()));
    }
  }
  // Still holds the error from the first parse, so an unknown issuer nickname is reported that
  // way.
  return amount;
}

std::string Config::FormatAccountName(const data::Account& account) const {
  return GetAccountNickname(account).first;
}

// Writes the nickname in the issuer's place, the same three-part form that AmountFromArg resolves.
std::string Config::FormatAmount(const data::Amount& amount) const {
  auto it = state_->nicknames.find(amount.Issuer);
  if (it == state_->nicknames.end()) return amount.String();
  return common::Sprintf("%s/%s/%s", amount.value.String(), amount.Currency.String(), it->second);
}

}  // namespace chainlib::cfg
