// The transfer sub-command: one payment from a configured account, submitted and followed until a
// validated ledger holds it or its window of ledgers has passed.

#include <iostream>
#include <memory>
#include <stop_token>
#include <thread>

#include "chain/data/amount.h"
#include "chain/data/result.h"
#include "chain/websockets/remote.h"
#include "chainlib/tx/payment.h"
#include "chainlib/util/keypair.h"
#include "chainlib/util/subscription.h"
#include "common/format.h"
#include "common/plainlog.h"
#include "svcmain/account/account.h"

namespace svcmain::account {

namespace data = chain::data;

void transferCommand(State& state, common::FlagSet& /*flags*/, std::span<const std::string> args) {
  common::SetPlainLogPrefix("tavrin.node account transfer: ");
  const std::string address = Config.GetTavrind();
  if (address.empty()) {
    Exitf(state, "tavrind websocket address not found in configuration file. Exiting.");
  }
  if (args.size() != 3) return;

  auto named = accountsFromArgs(args.first(2));
  if (!named) Exit(state, named.error());
  const data::Account from = named->at(args[0]);
  const data::Account to = named->at(args[1]);

  auto amount = data::NewAmount(args[2]);
  if (!amount) Exit(state, amount.error());

  auto connected = chain::websockets::Remote::NewRemote(address);
  if (!connected) {
    Exit(state, connected.error().Wrap(common::Sprintf("Failed to connect to %s", address)));
  }
  // Closed when the command returns.
  std::unique_ptr<chain::websockets::Remote> remote = std::move(*connected);
  // As in list: the line subscribes to nothing, and stream messages a server pushes on it anyway
  // are dropped, or a full Incoming would hold the account_info reply behind them for good.
  std::jthread drain([incoming = remote->Incoming](std::stop_token stop) {
    while (incoming->Take(stop)) {
    }
  });

  auto info = remote->AccountInfo(from);
  if (!info) Exit(state, info.error());

  auto [payment, built] = chainlib::tx::NewPayment({
      chainlib::tx::SetAddress(from),
      chainlib::tx::SetSequence(info->AccountData.Sequence.value_or(0)),
      chainlib::tx::SetFee(12),
      chainlib::tx::SetAmount(*amount),
      chainlib::tx::SetDestination(to),
      chainlib::tx::SetCanonicalSig(true),
  });
  if (!built) Exit(state, built.error());

  auto pair = Config.GetAccountKeypair(from);
  if (!pair) Exit(state, pair.error());
  if (auto signedTx = chainlib::util::Sign(payment, *pair); !signedTx) {
    Exit(state, signedTx.error());
  }

  auto [made, subscribed] = chainlib::util::Subscription::NewSubscription(address);
  if (!subscribed) {
    Exit(state, subscribed.error().Wrap(common::Sprintf("Failed to connect to %s", address)));
  }
  // The loop feeds SubmitWait's waits and is never stopped: the process ends after the command.
  std::shared_ptr<chainlib::util::Subscription> sub = std::move(made);
  std::thread([sub] { sub->Loop(); }).detach();

  auto outcome = sub->SubmitWait(payment);
  if (!outcome) Exit(state, outcome.error());

  const data::TransactionWithMetaData& txm = outcome->TransactionWithMetaData;
  const data::TransactionResult result = txm.MetaData.TransactionResult;
  if (!outcome->Validated) {
    Exitf(state, "%s transaction %s tentative %s failed to validate", payment.GetType(),
          payment.GetHash().String(), data::String(result));
  }
  std::string line = common::Sprintf("%s %s (%s/%d) %s in ledger %d.\n", payment.GetType(),
                                     payment.GetHash().String(), payment.Account.String(),
                                     payment.Sequence, data::String(result), txm.LedgerSequence);
  std::cout << (result == data::tesSUCCESS ? "success" : "failed") << " " << line << "\n"
            << std::flush;
}

}  // namespace svcmain::account
