#pragma once
// The simulator's ledger state: account roots, trust lines, offers and the fee
// settings, held as the project's own ledger-entry records, and the application
// of a transaction to them, which writes the metadata the chain server would
// (the affected nodes with their final and previous fields, ordered by state
// key, the result and the delivered amount).
//
// What is applied: native payments (creating the destination's root when it has
// none); issued payments over the trust lines with the issuer, passing through
// the issuer between two holders (the payer's holding must cover the amount;
// limits are not checked; else tecPATH_DRY); trust sets (creating or changing a line: the sender's
// limit, qualities, and no-flow, freeze and authorization flags); offer creations, which first
// cross the standing offers of the opposite book at their price or better (best first; not the
// sender's own, nor offers their owner cannot fund; issued value passes through the issuer's lines;
// limits are not checked) and leave what is left as an offer; account sets (fee and sequence only);
// and the fee-settings pseudo-transaction. Every other type gives temDISABLED. A tec result still
// takes the fee and the sequence, as the chain does; any other failed result (tem) changes
// nothing, and the chain keeps it out of the ledger.
//
// Thread safety: a plain value; the chain guards its copies.

#include <cstdint>
#include <map>
#include <optional>

#include "chain/data/account.h"
#include "chain/data/account_rows.h"
#include "chain/data/ledger_entry.h"
#include "chain/data/metadata.h"
#include "chain/data/result.h"
#include "chain/data/transaction.h"
#include "common/error.h"

namespace chainsim {

// Account i's secret seed: a fixed test seed, so that tests can sign with it.
chain::data::Seed AccountSeed(uint32_t i);
// The account of AccountSeed(i) (ECDSA, key index 0).
chain::data::Account AccountAddress(uint32_t i);

inline constexpr int64_t kBaseFee = 10;                   // drops
inline constexpr int64_t kStartBalance = 10'000'000'000;  // drops, each generated account

struct State {
  std::map<chain::data::Account, chain::data::AccountRoot> roots;
  std::map<chain::data::Hash256, chain::data::TavrinState> lines;  // by state key
  std::map<chain::data::Hash256, chain::data::Offer> offers;       // by state key
  chain::data::FeeSettings fees;

  // `accounts` funded accounts. Account 0 issues USD; every other account
  // trusts it for 1000 USD and holds 10 x its number; account 1 has one offer
  // (10 TVZ for 5 USD).
  static State Genesis(uint32_t accounts);

  const chain::data::AccountRoot* Root(const chain::data::Account& account) const;
  // The account's trust lines in currency-then-account order, and its offers by
  // descending sequence, as the reply rows.
  chain::data::AccountLineSlice Lines(const chain::data::Account& account) const;
  chain::data::AccountOfferSlice Offers(const chain::data::Account& account) const;

  // The checks made before a transaction is taken (also at submission): the
  // sender exists, the sequence is the next one (`pending` more already queued
  // from it), the fee is native and at least the base fee and can be paid.
  // tesSUCCESS when it may be applied.
  chain::data::TransactionResult Check(const chain::data::Transaction& tx, uint32_t pending) const;

  // Applies the transaction as the ledger `ledger`'s transaction number
  // `index`; its metadata. A transaction that fails Check changes nothing and
  // gets that result with no affected nodes.
  chain::data::MetaData Apply(const chain::data::Transaction& tx, uint32_t ledger, uint32_t index);
};

// What `owner` can give of `like`'s asset, as an issued number: its native balance in drops, its
// holding on its line with the issuer (0 without one), or, for the issuer itself, the amount.
chain::data::Value OwnerFunds(const State& state, const chain::data::Account& owner,
                              const chain::data::Amount& like);

}  // namespace chainsim
