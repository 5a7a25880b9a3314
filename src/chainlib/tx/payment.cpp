/*
 * Each setter here returns a closure that writes one part of a transaction, and Prepare runs such
 * closures in order against a single transaction. The closures own copies of their arguments, so
 * they can outlive the variables they were made from. Most checks happen when a closure is
 * applied; amount text is parsed when its option is made, and a parse error waits inside the
 * closure. Setters whose field exists only in some transaction types find the type with
 * dynamic_cast and refuse the others.
 */
#include "chainlib/tx/payment.h"

#include "chain/crypto/base58.h"
#include "chain/data/records.h"

namespace chainlib::tx {

using chain::data::Account;
using chain::data::Amount;
using chain::data::Transaction;
using common::Fail;
using common::Ok;
using common::Status;

namespace {

// The record's type name, which %T shows in this module's messages.
std::string typeName(const Transaction& tx) {
  return std::string(tx.GetType());
}

// A caller's text as a message may show it: a secret pasted where an address or an amount belongs
// stays out.
std::string shown(std::string_view text) {
  return chain::crypto::ShownText(text);
}

}  // namespace

Status Prepare(Transaction& tx, std::initializer_list<Option> options) {
  for (const auto& option : options) {
    if (auto s = option(tx); !s) return s;
  }
  // Tested after the loop, so SetSequence may stand anywhere in the list; a Sequence the
  // transaction already had satisfies it too.
  if (tx.GetBase().Sequence == 0) return Fail("Transaction requires an account sequence number.");
  return Ok();
}

std::pair<chain::data::Payment, Status> NewPayment(std::initializer_list<Option> options) {
  chain::data::Payment payment;
  auto s = Prepare(payment, options);
  return {std::move(payment), std::move(s)};
}

Status Flags(Transaction& tx, chain::data::TransactionFlag flag, bool on) {
  auto& flags = tx.GetBase().Flags;
  // Absent flags count as 0 and the result is stored either way, so clearing a bit on absent flags
  // leaves them present with value 0. Setting 0x80000000 on 0x00020000 gives 0x80020000; the other
  // bits stay.
  uint32_t word = flags ? uint32_t{*flags} : 0;
  word = on ? (word | uint32_t{flag}) : (word & ~uint32_t{flag});
  flags = chain::data::TransactionFlag(word);
  return Ok();
}

namespace detail {

Option setAddressAccount(Account account) {
  return [account](Transaction& tx) {
    tx.GetBase().Account = account;
    return Ok();
  };
}

Option setAddressText(std::string text) {
  return [text = std::move(text)](Transaction& tx) -> Status {
    auto account = chain::data::NewAccountFromAddress(text);
    if (!account) return Fail(account.error().Wrap(common::Sprintf("Bad address %s", shown(text))));
    tx.GetBase().Account = *account;
    return Ok();
  };
}

// The text in given serves only the non-native message; the value stored comes from amount.
Option setAmountValue(Amount amount, std::string given) {
  return [amount = std::move(amount), given = std::move(given)](Transaction& tx) -> Status {
    using namespace chain::data;
    // Payment and CheckCash return before the native check, which is why they accept issued
    // amounts.
    if (auto* p = dynamic_cast<Payment*>(&tx)) {
      p->Amount = amount;
      return Ok();
    }
    if (auto* c = dynamic_cast<CheckCash*>(&tx)) {
      c->Amount = amount;
      return Ok();
    }
    auto* channel = dynamic_cast<PaymentChannelCreate*>(&tx);
    auto* escrow = dynamic_cast<EscrowCreate*>(&tx);
    if (channel == nullptr && escrow == nullptr) {
      return Fail(common::Sprintf("Unexpected transaction type %s in SetAmount()", typeName(tx)));
    }
    if (!amount.IsNative()) {
      return Fail(common::Sprintf("Invalid amount (non-TVZ): %s", shown(given)));
    }
    (channel != nullptr ? channel->Amount : escrow->Amount) = amount;
    return Ok();
  };
}

Option setAmountText(std::string text) {
  auto amount = chain::data::NewAmount(text);
  if (!amount) {
    // The error becomes an option, so making the list does not fail and an earlier option's
    // failure is still reported first.
    return fail(amount.error().Wrap(common::Sprintf("Invalid amount: %s", shown(text))).Message());
  }
  return setAmountValue(*amount, text);
}

Option fail(std::string message) {
  return [message = std::move(message)](Transaction&) -> Status { return Fail(message); };
}

}  // namespace detail

Option SetSequence(uint32_t sequence) {
  return [sequence](Transaction& tx) {
    tx.GetBase().Sequence = sequence;
    return Ok();
  };
}

Option SetFee(int64_t drops) {
  return [drops](Transaction& tx) -> Status {
    // The range check runs on application: SetFee(-1) can be made, and fails once applied.
    auto fee = chain::data::NewNativeValue(drops);
    if (!fee) return Fail(fee.error().Wrap(common::Sprintf("Bad fee %d", drops)));
    tx.GetBase().Fee = *fee;
    return Ok();
  };
}

Option SetCanonicalSig(bool value) {
  return [value](Transaction& tx) { return Flags(tx, chain::data::TxCanonicalSignature, value); };
}

Option SetDestination(const Account& account) {
  return [account](Transaction& tx) -> Status {
    using namespace chain::data;
    // Stays null when no cast matches, which marks a type without a supported destination.
    Account* destination = nullptr;
    if (auto* p = dynamic_cast<Payment*>(&tx)) destination = &p->Destination;
    if (auto* c = dynamic_cast<PaymentChannelCreate*>(&tx)) destination = &c->Destination;
    if (auto* c = dynamic_cast<CheckCreate*>(&tx)) destination = &c->Destination;
    if (auto* e = dynamic_cast<EscrowCreate*>(&tx)) destination = &e->Destination;
    if (destination == nullptr) {
      return Fail(
          common::Sprintf("Unexpected transaction type %s in SetDestination()", typeName(tx)));
    }
    *destination = account;
    return Ok();
  };
}

}  // namespace chainlib::tx
