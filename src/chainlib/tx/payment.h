#pragma once
// The payment builder: an unsigned transaction prepared from a list of options, each setting one
// part of it and each able to fail.
//
//   auto payment = NewPayment({SetAddress(from), SetSequence(seq), SetFee(12),
//                              SetCanonicalSig(true), SetDestination(to), SetAmount("1.5/TVZ")});
//
// Options are made in advance, holding their argument, and applied in the order given; the first
// that fails ends the preparation with its error, and the transaction keeps what the options
// before it set. A transaction whose Sequence is still 0 after every option is refused with
// "Transaction requires an account sequence number.". Nothing is logged.
//
// Thread safety: options are values; applying one changes only the transaction it is given.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "chain/data/account.h"
#include "chain/data/amount.h"
#include "chain/data/transaction.h"
#include "chain/data/types.h"
#include "common/error.h"
#include "common/format.h"

namespace chainlib::tx {

using Option = std::function<common::Status(chain::data::Transaction&)>;

// Applies the options in order, then requires a Sequence.
common::Status Prepare(chain::data::Transaction& tx, std::initializer_list<Option> options);

// A payment with every field at its zero value, prepared with the options. The payment comes
// with the error, if any; a caller that gets an error discards it.
std::pair<chain::data::Payment, common::Status> NewPayment(std::initializer_list<Option> options);

// Sets (on) or clears the flag bits in the transaction's Flags, which start at 0 when absent.
common::Status Flags(chain::data::Transaction& tx, chain::data::TransactionFlag flag, bool on);

namespace detail {
Option setAddressAccount(chain::data::Account account);
Option setAddressText(std::string text);
Option setAmountValue(chain::data::Amount amount, std::string given);
Option setAmountText(std::string text);
Option fail(std::string message);
}  // namespace detail

// The sending account: an Account, a pointer to one, or an address text ("Bad address %s: cause"
// when it does not parse; a text that is or looks like a secret shows as "<secret withheld>").
// Any other kind fails with "Unexpected address type %T in SetOwner()".
template <typename A>
Option SetAddress(const A& address) {
  using T = std::remove_cvref_t<A>;
  if constexpr (std::same_as<T, chain::data::Account>) {
    return detail::setAddressAccount(address);
  } else if constexpr (std::same_as<T, chain::data::Account*> ||
                       std::same_as<T, const chain::data::Account*>) {
    if (address == nullptr) {
      return detail::fail("Unexpected address type *Account in SetOwner()");
    }
    return detail::setAddressAccount(*address);
  } else if constexpr (std::is_convertible_v<const A&, std::string_view>) {
    return detail::setAddressText(std::string(std::string_view(address)));
  } else {
    return detail::fail(common::Sprintf("Unexpected address type %T in SetOwner()", address));
  }
}

Option SetSequence(uint32_t sequence);
// A fee of `drops` drops; a count outside the native range fails with "Bad fee %s: cause".
Option SetFee(int64_t drops);
// The fully-canonical-signature bit of Flags.
Option SetCanonicalSig(bool value);
// The Destination of a Payment, PaymentChannelCreate, CheckCreate or EscrowCreate; other types
// fail with "Unexpected transaction type %T in SetDestination()" (%T: the type's name).
Option SetDestination(const chain::data::Account& account);

// The Amount: an Amount, a pointer to one, or an amount text ("Invalid amount: %s: cause", a
// secret in the text withheld as for SetAddress); any other kind fails with "SetAmount: unexpected
// amount type %T". A Payment or CheckCash takes any amount; a PaymentChannelCreate or EscrowCreate
// only a native one ("Invalid amount (non-TVZ): %s" with the argument's text, a secret in it
// withheld); other types fail with "Unexpected transaction type %T in SetAmount()".
template <typename A>
Option SetAmount(const A& amount) {
  using T = std::remove_cvref_t<A>;
  if constexpr (std::same_as<T, chain::data::Amount>) {
    return detail::setAmountValue(amount, amount.String());
  } else if constexpr (std::same_as<T, chain::data::Amount*> ||
                       std::same_as<T, const chain::data::Amount*>) {
    if (amount == nullptr) {
      return detail::fail("SetAmount: unexpected amount type *Amount");
    }
    return detail::setAmountValue(*amount, amount->String());
  } else if constexpr (std::is_convertible_v<const A&, std::string_view>) {
    return detail::setAmountText(std::string(std::string_view(amount)));
  } else {
    return detail::fail(common::Sprintf("SetAmount: unexpected amount type %T", amount));
  }
}

}  // namespace chainlib::tx
