#pragma once
// Subscription: follows the chain server's ledger stream through a Remote, and submits a signed
// transaction and waits until a validated ledger holds it or a window of ledgers has passed.
//
//   auto [sub, err] = Subscription::NewSubscription("ws://127.0.0.1:6006/");
//   std::jthread loop([&] { sub->Loop(); });
//   auto result = sub->SubmitWait(signedPayment);
//
// Loop reads the stream: each ledger message's "validated_ledgers" range (the last part of
// "1-5,7-100") answers the waiters whose ledger number or time has come and starts a check of each
// transaction waiter; the answer a check finds reaches its waiter at the next ledger message. When
// the line ends, Loop connects again (a failed attempt waits, by default 10 s, and tries again).
// Transactions, paths and server messages of the stream are printed by the console printer.
//
// A transaction waiter is answered with the validated result as soon as a check finds it, or with
// whatever the server says of it once the validated range covers its whole window; a transaction
// the server does not know by then ends its wait with the server's error. A check that gets no
// answer from the server (the line is down) is tried again at the next ledger message.
//
// Thread safety: every method may be called from any thread. mu_ guards the range, the waiters,
// the Remote and the last subscribe result.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chain/data/ledger_time.h"
#include "chain/data/transaction.h"
#include "chain/websockets/remote.h"
#include "chainlib/rpc/client.h"
#include "chainlib/util/keypair.h"
#include "common/chan.h"
#include "common/error.h"

namespace chainlib::util {

// The window of SubmitWait, in ledgers.
inline constexpr uint32_t RecommendedLedgerInterval = 10;

// The first and last ledger of the last range in a "validated_ledgers" text: "1-5,7-100" gives 7
// and 100. Errors: "Failed to parse ledger history: TEXT" (wrapped around a number's error).
common::Result<std::pair<uint32_t, uint32_t>> ParseCompleteLedgers(std::string_view text);

struct SubscriptionOptions {
  chain::websockets::RemoteOptions remote;
  std::chrono::nanoseconds reconnectWait = std::chrono::seconds(10);
};

// A transaction waiter's answer.
using TxAnswer = common::Result<chain::websockets::TxResult>;

class Subscription {
 public:
  // Makes the subscription and connects; the subscription comes also when connecting failed
  // ("Failed to connect to tavrind websocket ADDRESS: cause", "Failed to subscribe to ADDRESS:
  // cause"), and Loop then tries again.
  static std::pair<std::unique_ptr<Subscription>, common::Status> NewSubscription(
      std::string address, SubscriptionOptions options = {});
  // Stops the loop (Stop) and closes the Remote.
  ~Subscription();

  // Reads the stream and reconnects until Stop.
  void Loop();
  // Ends Loop and any wait of its reconnection, and closes every waiter's queue empty (so a
  // SubmitWait gives "subscription stopped"); a waiter registered later gets a closed queue.
  // Idempotent.
  void Stop();

  // Waits for the first ledger message with a range; the range, and "Ledger history unknown"
  // when either end is 0.
  common::Result<std::pair<uint32_t, uint32_t>> Ledgers();

  // Submits a signed transaction and waits (see the header).
  common::Result<chain::websockets::TxResult> SubmitWait(const chain::data::Transaction& tx);
  // The same, waiting until the transaction's LastLedgerSequence.
  common::Result<chain::websockets::TxResult> SubmitWaitLedger(const chain::data::Transaction& tx);

  // A queue that receives the range's last ledger once it reaches `sequence`, then closes.
  std::shared_ptr<common::Chan<uint32_t>> AfterSequence(uint32_t sequence);
  // A queue that receives the time of the first ledger closed at or after `time`, then closes.
  std::shared_ptr<common::Chan<chain::data::TavrinTime>> AfterTime(chain::data::TavrinTime time);
  std::shared_ptr<common::Chan<chain::data::TavrinTime>> AfterTime(uint32_t seconds);
  // A queue that receives the answer for the transaction `hash` within the ledgers [min, max].
  std::shared_ptr<common::Chan<TxAnswer>> AfterTx(const chain::data::Hash256& hash, uint32_t min,
                                                  uint32_t max);
  // The range's last ledger plus `delta`; ends the process with the error of Ledgers.
  uint32_t SuggestLastLedger(uint32_t delta);

  // The current Remote, shared with the loop; null while disconnected.
  std::shared_ptr<chain::websockets::Remote> Remote() const;

  // Test hooks: wait until `n` transaction waiters are registered; wait until connecting has
  // succeeded `n` times; wait until no check runs.
  void TestOnlyWaitTxWaiters(size_t n);
  void TestOnlyWaitConnects(uint64_t n);
  void TestOnlyWaitChecksIdle();

 private:
  struct TxWait {
    chain::data::Hash256 hash;
    uint32_t min = 0, max = 0;
    std::shared_ptr<common::Chan<TxAnswer>> c;
    std::optional<TxAnswer> r;  // the latest check's answer, delivered at the next ledger
    bool checking = false;
  };
  struct SequenceWait {
    uint32_t until;
    std::shared_ptr<common::Chan<uint32_t>> c;
  };
  struct TimeWait {
    chain::data::TavrinTime until;
    std::shared_ptr<common::Chan<chain::data::TavrinTime>> c;
  };
  struct Check {
    std::shared_ptr<TxWait> waiter;
    uint32_t min, max;  // the range the check was started for
  };

  Subscription(std::string address, SubscriptionOptions options);

  common::Status connect();
  void messageLoop();
  void onLedger(const chain::websockets::LedgerStreamMsg& m);
  void onTransaction(const chain::websockets::TransactionStreamMsg& m);
  void checkTask(std::stop_token stop);
  common::Result<chain::websockets::SubmitResult> submit(const chain::data::Transaction& tx);
  common::Result<chain::websockets::TxResult> wait(
      const std::shared_ptr<common::Chan<TxAnswer>>& c);

  // Immutable after construction.
  const std::string url_;
  const SubscriptionOptions options_;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;  // the range, the waiters or the check state changed
  // Guarded by mu_.
  uint32_t min_ = 0, max_ = 0;
  bool connected_ = false;  // a ledger message gave a range
  std::optional<chain::websockets::SubscribeResult> result_;
  std::shared_ptr<chain::websockets::Remote> remote_;
  std::vector<SequenceWait> sequenceListeners_;  // a min-heap by until
  std::vector<TimeWait> timeListeners_;          // a min-heap by until
  std::vector<std::shared_ptr<TxWait>> txListeners_;
  size_t checksRunning_ = 0;
  uint64_t connects_ = 0;  // successful connections, subscription included
  bool stopped_ = false;

  common::Chan<Check> checks_{1024};
  std::stop_source stop_;
  std::jthread checker_;
};

// An account's key pair with what the chain server last said of the account.
class Wallet {
 public:
  explicit Wallet(Keypair signKey);

  // "account_info" of the account in the validated ledger: Sequence, LedgerSequence and Balance.
  common::Status GetAccountInfo(chain::websockets::Remote& remote);
  // "account_info" over HTTP JSON-RPC with "account" and, when given, "ledger_index"; the answer
  // goes to `info` and its sequence to Sequence. "Failed to get account_info for %s.: cause".
  common::Status GetAccountInfoRPC(rpc::Client& client, std::optional<int32_t> ledgerIndex);
  // Signs the transaction with the wallet's key.
  common::Result<SignedTransaction> Sign(chain::data::Transaction& tx) const;

  std::string Address;
  chain::data::Account Account;
  uint32_t Sequence = 0;
  uint32_t LedgerSequence = 0;
  chain::data::Value Balance;
  rpc::AccountInfoResult info;

 private:
  Keypair signKey_;
};

// A function that signs `tx` with the wallet ("Failed to sign %s transaction: cause"), submits and
// waits ("Failed to submit %s transaction: cause"), and then gives no error for a validated
// tesSUCCESS, "%s transaction failed: RESULT" for another validated result, and, for a result that
// is not validated, writes it to the debug trace and gives "%s transaction failed to validate.".
std::function<common::Status()> SignAndSubmitFunc(Subscription& sub, const Wallet& wallet,
                                                  chain::data::Transaction& tx);

}  // namespace chainlib::util
