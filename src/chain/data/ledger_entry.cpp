/*
 * Tells which accounts a ledger entry concerns, by comparing its stored account fields or limit
 * issuers with the given account, and works out an offer's ratio; an absent optional field matches
 * nobody, so a partial entry may match no account at all.
 */
#include "chain/data/ledger_entry.h"

namespace chain::data {
namespace {

bool is(const std::optional<Account>& field, const Account& account) {
  return field && *field == account;
}

bool issuerIs(const std::optional<Amount>& limit, const Account& account) {
  return limit && limit->Issuer == account;
}

}  // namespace

std::vector<std::string_view> Explain(LedgerEntryFlag flags, const LedgerEntry& entry) {
  // The type code selects the other overload, so this does not call itself.
  return Explain(flags, entry.GetLedgerEntryType());
}

bool AccountRoot::Affects(const data::Account& account) const {
  return is(Account, account);
}

bool Offer::Affects(const data::Account& account) const {
  return is(Account, account);
}

Value Offer::Ratio() const {
  // With only TakerPays set, the zero comes from its own value; without TakerPays it is a default
  // Value, even if TakerGets is set.
  if (!TakerPays || !TakerGets) return TakerPays ? TakerPays->value.ZeroClone() : Value();
  return TakerPays->Ratio(*TakerGets);
}

bool TavrinState::Affects(const data::Account& account) const {
  return issuerIs(LowLimit, account) || issuerIs(HighLimit, account);
}

bool Escrow::Affects(const data::Account& account) const {
  return Account == account || Destination == account;
}

bool SignerList::Affects(const data::Account& account) const {
  for (const SignerEntry& entry : SignerEntries)
    if (is(entry.Account, account)) return true;
  return false;
}

bool Ticket::Affects(const data::Account& account) const {
  return is(Account, account);
}

bool PayChannel::Affects(const data::Account& account) const {
  return is(Account, account) || is(Destination, account);
}

bool Check::Affects(const data::Account& account) const {
  return is(Account, account) || is(Destination, account);
}

}  // namespace chain::data
