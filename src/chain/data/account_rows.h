#pragma once
// The rows of an account's offers and trust lines as the chain server lists them
// ("account_offers", "account_lines"), the order-book offers of a subscription, and their lists:
// sort orders, binary searches, and upkeep from Offer and TavrinState ledger entries.
//
// The rows have a JSON form only (json.h): their descriptions use JsonField, and keys are those of
// the server's replies. An AccountOfferSlice is kept in descending Sequence order; the searches
// and upkeep of an AccountLineSlice assume currency-then-account order (SortbyCurrencyAccount).
//
// Thread safety: plain values owned by their caller.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "chain/data/account.h"
#include "chain/data/amount.h"
#include "chain/data/currency.h"
#include "chain/data/ledger_entry.h"
#include "chain/data/record.h"
#include "chain/data/types.h"
#include "chain/data/value.h"
#include "common/error.h"

namespace chain::data {

// Trust-line flags: each side's no-tavrin setting.
inline constexpr uint32_t kLowNoTavrin = 0x00100000;
inline constexpr uint32_t kHighNoTavrin = 0x00200000;

// One offer of the account.
struct AccountOffer {
  LedgerEntryFlag Flags = LedgerEntryFlag(0);
  NonNativeValue Quality;  // TakerPays divided by TakerGets
  uint32_t Sequence = 0;   // the offer's key within the list
  Amount TakerGets;
  Amount TakerPays;
  std::optional<uint32_t> Expiration;  // ledger time in seconds

  static constexpr std::string_view kKind = "AccountOffer";
  static constexpr auto Fields() {
    return std::tuple{
        JsonField("Flags", &AccountOffer::Flags, kNoFlags, "flags"),
        JsonField("Quality", &AccountOffer::Quality, kNoFlags, "quality"),
        JsonField("Sequence", &AccountOffer::Sequence, kNoFlags, "seq"),
        JsonField("TakerGets", &AccountOffer::TakerGets, kNoFlags, "taker_gets"),
        JsonField("TakerPays", &AccountOffer::TakerPays, kNoFlags, "taker_pays"),
        JsonField("Expiration", &AccountOffer::Expiration, kJsonNullWhenAbsent, "expiration"),
    };
  }
};

struct AccountOfferSlice : std::vector<AccountOffer> {
  using vector::vector;

  size_t Len() const { return size(); }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  // Offer i has the higher Sequence.
  bool Less(size_t i, size_t j) const { return (*this)[i].Sequence > (*this)[j].Sequence; }
  // Descending by Sequence.
  void Sort();

  // The sequences, in list order, of the offers whose TakerPays matches `pays` and whose
  // TakerGets matches `gets`.
  std::vector<uint32_t> GetSequences(const Asset& pays, const Asset& gets) const;
  // The first position whose Sequence is at most `sequence`; Len() when there is none.
  size_t Find(uint32_t sequence) const;
  // The offer with that sequence, or null. The pointer lives until the list changes.
  const AccountOffer* Get(uint32_t sequence) const;
  AccountOffer* Get(uint32_t sequence);

  // Upkeep from an Offer entry; each answers whether the list changed. Add fails with
  // "impossible quality: %s %s" (TakerPays, TakerGets) when the quality cannot be computed, and
  // names the field when the entry lacks Sequence, TakerPays or TakerGets. Update replaces the
  // amounts only (quality, flags and expiration stay); Update and Delete answer false for an entry
  // without the fields they need.
  common::Result<bool> Add(const Offer& entry);
  bool Update(const Offer& entry);
  bool Delete(const Offer& entry);
};

// One trust line seen from the account.
struct AccountLine {
  data::Account Account;   // the counterparty
  NonNativeValue Balance;  // from the account's side
  data::Currency Currency;
  NonNativeValue Limit;      // the account's
  NonNativeValue LimitPeer;  // the counterparty's
  bool NoTavrin = false;
  bool NoTavrinPeer = false;
  uint32_t QualityIn = 0;  // 0 when not set
  uint32_t QualityOut = 0;

  static constexpr std::string_view kKind = "AccountLine";
  static constexpr auto Fields() {
    return std::tuple{
        JsonField("Account", &AccountLine::Account, kNoFlags, "account"),
        JsonField("Balance", &AccountLine::Balance, kNoFlags, "balance"),
        JsonField("Currency", &AccountLine::Currency, kNoFlags, "currency"),
        JsonField("Limit", &AccountLine::Limit, kNoFlags, "limit"),
        JsonField("LimitPeer", &AccountLine::LimitPeer, kNoFlags, "limit_peer"),
        JsonField("NoTavrin", &AccountLine::NoTavrin, kNoFlags, "no_tavrin"),
        JsonField("NoTavrinPeer", &AccountLine::NoTavrinPeer, kNoFlags, "no_tavrin_peer"),
        JsonField("QualityIn", &AccountLine::QualityIn, kNoFlags, "quality_in"),
        JsonField("QualityOut", &AccountLine::QualityOut, kNoFlags, "quality_out"),
    };
  }

  // The line's currency text and the counterparty's address.
  data::Asset Asset() const;
  // -1, 0 or 1: Currency byte-wise, then Account byte-wise.
  int CompareByCurrencyAccount(const AccountLine& other) const;
  // -1, 0 or 1: Currency byte-wise, then the magnitudes of Balance.
  int CompareByCurrencyAmount(const AccountLine& other) const;
};

struct AccountLineSlice : std::vector<AccountLine> {
  using vector::vector;

  size_t Len() const { return size(); }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  // Ascending; neither sort is stable.
  void SortbyCurrencyAccount();
  void SortByCurrencyAmount();

  // In currency-then-account order: the first position whose line is not below (currency,
  // account); Len() when there is none.
  size_t Find(const data::Account& account, const data::Currency& currency) const;
  // The line with that counterparty and currency, or null. The pointer lives until the list
  // changes.
  const AccountLine* Get(const data::Account& account, const data::Currency& currency) const;

  // Upkeep of `account`'s list from a trust-line entry; each answers whether the list changed. An
  // entry on which `account` is on neither side, or on both, or that lacks a limit, changes
  // nothing. Update keeps the row's qualities.
  bool Add(const data::Account& account, const TavrinState& entry);
  bool Update(const data::Account& account, const TavrinState& entry);
  bool Delete(const data::Account& account, const TavrinState& entry);
};

// An offer of an order book as a subscription lists it: the Offer entry's members, then these.
struct OrderBookOffer {
  data::Offer Offer;
  NonNativeValue OwnerFunds;
  NonNativeValue Quality;
  std::optional<Amount> TakerGetsFunded;
  std::optional<Amount> TakerPaysFunded;

  // The members after the offer's own.
  static constexpr std::string_view kKind = "OrderBookOffer";
  static constexpr auto Fields() {
    return std::tuple{
        JsonField("OwnerFunds", &OrderBookOffer::OwnerFunds, kNoFlags, "owner_funds"),
        JsonField("Quality", &OrderBookOffer::Quality, kNoFlags, "quality"),
        JsonField("TakerGetsFunded", &OrderBookOffer::TakerGetsFunded, kJsonNullWhenAbsent,
                  "taker_gets_funded"),
        JsonField("TakerPaysFunded", &OrderBookOffer::TakerPaysFunded, kJsonNullWhenAbsent,
                  "taker_pays_funded"),
    };
  }
};

}  // namespace chain::data
