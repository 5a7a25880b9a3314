/*
 * Follows a chain server's ledger stream and answers callers that wait for a ledger, a time or a
 * transaction. The thread in Loop reads messages and reconnects, while the checker thread asks the
 * server about waiting transactions, so a slow reply does not hold up the stream. onLedger queues
 * checks in checks_, and the checker leaves its answers in the waiters for a later onLedger to
 * deliver. Waiters are therefore answered only while Loop runs. Wallet and SignAndSubmitFunc add
 * signing on top.
 */
#include "chainlib/util/subscription.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "chain/terminal/terminal.h"
#include "chainlib/rpc/trace.h"
#include "common/format.h"
#include "common/strings.h"
#include "kronel/kronel.h"

namespace chainlib::util {

using chain::websockets::SubmitResult;
using chain::websockets::TxResult;
using common::Fail;
using common::Ok;
using common::Result;
using common::Sprintf;
using common::Status;
namespace terminal = chain::terminal;

namespace {

// A base-10 signed 32-bit number ("+" or "-" allowed in front).
Result<int32_t> parseInt32(std::string_view text) {
  std::string s(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // strtoll alone would skip leading blanks and stop quietly at trailing text, so " 7" and "7x"
  // are refused here.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(Sprintf("parsing %q: invalid syntax", s));
  }
  errno = 0;
  long long n = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX) {
    return Fail(Sprintf("parsing %q: value out of range", s));
  }
  return int32_t(n);
}

template <typename W>
bool laterThan(const W& a, const W& b) {
  return a.until > b.until;  // std heap functions keep the greatest first; this keeps the least
}

}  // namespace

Result<std::pair<uint32_t, uint32_t>> ParseCompleteLedgers(std::string_view text) {
  std::string context = Sprintf("Failed to parse ledger history: %s", text);
  auto ranges = common::Split(text, ',');
  // Only the last range counts: "3-9,20-42" gives "20-42", which splits into 20 and 42. A minus
  // sign is taken as a dash too, so no negative number reaches the casts below.
  auto parts = common::Split(ranges.back(), '-');
  if (parts.size() != 2) return Fail(context);
  auto first = parseInt32(parts[0]);
  if (!first) return Fail(first.error().Wrap(context));
  auto last = parseInt32(parts[1]);
  if (!last) return Fail(last.error().Wrap(context));
  return std::pair{uint32_t(*first), uint32_t(*last)};
}

Subscription::Subscription(std::string address, SubscriptionOptions options)
    : url_(std::move(address)), options_(options) {
  checker_ = std::jthread([this](std::stop_token stop) { checkTask(stop); });
}

std::pair<std::unique_ptr<Subscription>, Status> Subscription::NewSubscription(
    std::string address, SubscriptionOptions options) {
  std::unique_ptr<Subscription> sub(new Subscription(std::move(address), options));
  auto s = sub->connect();
  return {std::move(sub), std::move(s)};
}

Subscription::~Subscription() {
  // Stop ends the waits first; then the checker is stopped and joined before the members it uses
  // are destroyed. The thread running Loop is not joined here, so it must have left Loop already.
  Stop();
  checker_.request_stop();
  checks_.Close();
  if (checker_.joinable()) checker_.join();
  std::shared_ptr<chain::websockets::Remote> remote;
  {
    std::lock_guard lock(mu_);
    remote = std::move(remote_);
  }
  if (remote) remote->Close();
}

Status Subscription::connect() {
  auto remote = chain::websockets::Remote::NewRemote(url_, options_.remote);
  if (!remote) {
    std::lock_guard lock(mu_);
    remote_.reset();
    return Fail(remote.error().Wrap(Sprintf("Failed to connect to tavrind websocket %s", url_)));
  }
  std::shared_ptr<chain::websockets::Remote> shared = std::move(*remote);
  bool stopped;
  {
    std::lock_guard lock(mu_);
    // Before the subscribe: from here on Stop closes this Remote, which also ends a subscribe
    // that gets no answer.
    remote_ = shared;
    // Stop may have run while NewRemote was connecting, when it could not see this Remote. Reading
    // stopped_ under the lock that sets remote_ closes the gap: either Stop finds the new Remote
    // or this method closes it.
    stopped = stopped_;
  }
  if (stopped) shared->Close();
  auto subscribed = shared->Subscribe(true, false, false, false);
  if (!subscribed) {
    // A Remote that brings no stream would hold the loop; closing it lets the loop try again.
    shared->Close();
    return Fail(subscribed.error().Wrap(Sprintf("Failed to subscribe to %s", url_)));
  }
  std::lock_guard lock(mu_);
  result_ = *subscribed;
  ++connects_;
  changed_.notify_all();
  return Ok();
}

void Subscription::Loop() {
  for (;;) {
    messageLoop();
    if (stop_.stop_requested()) return;
    if (auto v = kronel::V(1)) v.Infof("Attempting reconnect to %s...", url_);
    if (auto s = connect(); !s) {
      kronel::Errorln(s.error());
      std::unique_lock lock(mu_);
      // The predicate is constantly false, so notifications about ledgers or waiters do not cut
      // the pause short; the time limit or the stop token ends it.
      changed_.wait_for(lock, stop_.get_token(), options_.reconnectWait, [] { return false; });
    } else if (auto v = kronel::V(1)) {
      v.Infof("Reconnected to %s.", url_);
    }
    if (stop_.stop_requested()) return;
  }
}

void Subscription::Stop() {
  std::shared_ptr<chain::websockets::Remote> remote;
  {
    // One lock covers setting stopped_ and emptying the lists, so a waiter registered at the same
    // moment is either closed here or sees stopped_ and gets a closed queue.
    std::lock_guard lock(mu_);
    stopped_ = true;
    remote = remote_;
    // Nothing answers a waiter any more: each wait ends now, with its queue closed empty.
    for (auto& w : sequenceListeners_) w.c->Close();
    for (auto& w : timeListeners_) w.c->Close();
    for (auto& w : txListeners_) w->c->Close();
    sequenceListeners_.clear();
    timeListeners_.clear();
    txListeners_.clear();
  }
  stop_.request_stop();
  changed_.notify_all();
  // Ends the message loop's wait on the stream.
  if (remote) remote->Close();
}

void Subscription::messageLoop() {
  // The local copy keeps the Remote alive through the loop without holding mu_ during the blocking
  // Take.
  auto remote = Remote();
  if (!remote || !remote->Incoming) {
    kronel::Errorf("Connection to remote %s is broken!", url_);
    return;
  }
  for (;;) {
    auto message = remote->Incoming->Take();
    if (!message) {
      if (auto v = kronel::V(3)) v.Infof("End subscription message loop to %s\n", url_);
      return;
    }
    if (const auto* ledger = std::get_if<chain::websockets::LedgerStreamMsg>(&*message)) {
      onLedger(*ledger);
    } else if (const auto* tx = std::get_if<chain::websockets::TransactionStreamMsg>(&*message)) {
      onTransaction(*tx);
    } else if (const auto* server = std::get_if<chain::websockets::ServerStreamMsg>(&*message)) {
      terminal::Println(*server, terminal::Default);
    }
  }
}

void Subscription::onTransaction(const chain::websockets::TransactionStreamMsg& m) {
  terminal::Println(m.Transaction, terminal::Indent);
  if (!m.Transaction.Transaction) return;
  for (const auto& path : m.Transaction.Transaction->PathSet()) {
    terminal::Println(path, terminal::DoubleIndent);
  }
  if (auto trades = chain::data::NewTradeSlice(m.Transaction); !trades) {
    kronel::Errorln(trades.error());
  } else {
    for (const auto& trade : *trades) terminal::Println(trade, terminal::DoubleIndent);
  }
  auto balances = chain::data::Balances(m.Transaction);
  if (!balances) {
    kronel::Errorln(balances.error());
    return;
  }
  if (!*balances) return;
  for (const auto& [account, changes] : **balances) {
    terminal::Println(changes, terminal::DoubleIndent);
  }
}

void Subscription::onLedger(const chain::websockets::LedgerStreamMsg& m) {
  auto range = ParseCompleteLedgers(m.ValidatedLedgers);
  // A message without a readable range changes nothing: the old range stays and the waiters remain
  // registered.
  if (!range) return;
  std::lock_guard lock(mu_);
  connected_ = true;
  std::tie(min_, max_) = *range;

  auto& sequences = sequenceListeners_;
  // The heap's front has the smallest target, so the loop can stop at the first one not yet due.
  // With targets 5, 8 and 12 and max_ 8, two waiters receive 8 and the third stays.
  while (!sequences.empty() && sequences.front().until <= max_) {
    std::pop_heap(sequences.begin(), sequences.end(), laterThan<SequenceWait>);
    auto waiter = std::move(sequences.back());
    sequences.pop_back();
    (void)waiter.c->TryPut(max_);
    waiter.c->Close();
  }
  auto& times = timeListeners_;
  // The same scheme by ledger time. Each queue has room for its single value, so TryPut does not
  // block under mu_.
  while (!times.empty() && times.front().until <= m.LedgerTime) {
    std::pop_heap(times.begin(), times.end(), laterThan<TimeWait>);
    auto waiter = std::move(times.back());
    times.pop_back();
    (void)waiter.c->TryPut(m.LedgerTime);
    waiter.c->Close();
  }

  std::erase_if(txListeners_, [&](const std::shared_ptr<TxWait>& w) {
    if (w->min > max_) return false;
    // An answer left by an earlier check is delivered here, and the waiter leaves the list.
    if (w->r) {
      (void)w->c->TryPut(std::move(*w->r));
      w->c->Close();
      return true;
    }
    // The flag keeps a waiter to one check at a time, however slow the server is. If the queue
    // refuses the check, flag and count are undone; otherwise the waiter would never be checked
    // again.
    if (!w->checking) {
      w->checking = true;
      ++checksRunning_;
      if (!checks_.TryPut(Check{w, min_, max_})) {
        w->checking = false;
        --checksRunning_;
      }
    }
    return false;
  });
  changed_.notify_all();
}

void Subscription::checkTask(std::stop_token stop) {
  while (auto check = checks_.Take(stop)) {
    auto& w = check->waiter;
    // Only a range that covers the whole window can settle that the transaction is absent. For the
    // window 100 to 110, the range 1-110 is enough, but 1-109 and 105-110 each leave ledgers of it
    // unseen.
    bool lastTry = check->min <= w->min && check->max >= w->max;
    // The request runs without mu_, so onLedger and new waiters do not wait for the network.
    auto remote = Remote();
    auto command = std::make_shared<chain::websockets::TxCommand>();
    command->Transaction = w->hash;
    Status asked = remote ? remote->Run(command) : Fail(Sprintf("no connection to %s", url_));
    std::optional<TxAnswer> answer;
    if (!asked) {
      kronel::Errorln(asked.error());
      // The window has passed and the server still does not know the transaction: the wait ends
      // with that error rather than never. An error of the client's own (the line is down, the
      // reply did not decode) says nothing of the transaction; the next ledger tries again.
      const auto& error = command->CommandError;
      bool fromServer = error && !(error->Name == "Client Error" && error->Code == -1);
      if (lastTry && fromServer) answer = TxAnswer(Fail(asked.error()));
    } else if (command->Result.Validated || lastTry) {
      answer = TxAnswer(std::move(command->Result));
    }
    // The answer and the cleared flag appear together, so onLedger cannot take the check for
    // finished without its answer and start another.
    std::lock_guard lock(mu_);
    if (answer) w->r = std::move(answer);
    w->checking = false;
    --checksRunning_;
    changed_.notify_all();
  }
}

std::shared_ptr<chain::websockets::Remote> Subscription::Remote() const {
  std::lock_guard lock(mu_);
  return remote_;
}

Result<std::pair<uint32_t, uint32_t>> Subscription::Ledgers() {
  std::unique_lock lock(mu_);
  // Once a range has been seen, this returns at once with the latest one, even during a reconnect
  // or after Stop.
  changed_.wait(lock, [this] { return connected_ || stopped_; });
  if (!connected_) return Fail("subscription stopped");
  if (min_ == 0 || max_ == 0) return Fail("Ledger history unknown");
  return std::pair{min_, max_};
}

std::shared_ptr<common::Chan<uint32_t>> Subscription::AfterSequence(uint32_t sequence) {
  auto c = std::make_shared<common::Chan<uint32_t>>(1);
  std::lock_guard lock(mu_);
  if (stopped_) {
    c->Close();
    return c;
  }
  // The range already held is not consulted: a sequence that has passed is answered at the next
  // readable ledger message, with that range's last ledger.
  sequenceListeners_.push_back({sequence, c});
  std::push_heap(sequenceListeners_.begin(), sequenceListeners_.end(), laterThan<SequenceWait>);
  return c;
}

std::shared_ptr<common::Chan<chain::data::TavrinTime>> Subscription::AfterTime(
    chain::data::TavrinTime time) {
  auto c = std::make_shared<common::Chan<chain::data::TavrinTime>>(1);
  std::lock_guard lock(mu_);
  if (stopped_) {
    c->Close();
    return c;
  }
  timeListeners_.push_back({time, c});
  std::push_heap(timeListeners_.begin(), timeListeners_.end(), laterThan<TimeWait>);
  return c;
}

std::shared_ptr<common::Chan<chain::data::TavrinTime>> Subscription::AfterTime(uint32_t seconds) {
  chain::data::TavrinTime t;
  t.SetUint32(seconds);
  return AfterTime(t);
}

std::shared_ptr<common::Chan<TxAnswer>> Subscription::AfterTx(const chain::data::Hash256& hash,
                                                              uint32_t min, uint32_t max) {
  // Shared by txListeners_ and the queued Check, so a check still running when Stop clears the
  // list has a live waiter to write to.
  auto w = std::make_shared<TxWait>();
  w->hash = hash;
  w->min = min;
  w->max = max;
  w->c = std::make_shared<common::Chan<TxAnswer>>(1);
  std::lock_guard lock(mu_);
  if (stopped_) {
    w->c->Close();
    return w->c;
  }
  txListeners_.push_back(w);
  changed_.notify_all();
  return w->c;
}

uint32_t Subscription::SuggestLastLedger(uint32_t delta) {
  auto range = Ledgers();
  if (!range) kronel::Fatalln(range.error());
  return range->second + delta;
}

Result<SubmitResult> Subscription::submit(const chain::data::Transaction& tx) {
  auto remote = Remote();
  if (!remote) return Fail(Sprintf("no connection to %s", url_));
  return remote->Submit(tx);
}

Result<TxResult> Subscription::wait(const std::shared_ptr<common::Chan<TxAnswer>>& c) {
  // The queue closes without an answer only after Stop; a server error arrives as an answer and is
  // returned as it is.
  auto answer = c->Take();
  if (!answer) return Fail("subscription stopped");
  return std::move(*answer);
}

namespace {

void logTentative(const chain::data::Transaction& tx, const SubmitResult& r) {
  std::string line = Sprintf("Tentative result of %s transaction by %s, %s: %s %s \n", tx.GetType(),
                             tx.GetBase().Account.String(), tx.GetHash().String(),
                             chain::data::String(r.EngineResult), r.EngineResultMessage);
  if (!chain::data::Success(r.EngineResult)) {
    kronel::Warningf("%s", line);
  } else if (auto v = kronel::V(1)) {
    v.Infof("%s", line);
  }
}

}  // namespace

Result<TxResult> Subscription::SubmitWait(const chain::data::Transaction& tx) {
  auto range = Ledgers();
  if (!range) return Fail(range.error().Wrap("Failed to get current ledger index."));
  // Read before submitting, so that the window does not start after a ledger that already holds
  // the transaction. With 100 as the last ledger, it runs from 100 to 110.
  uint32_t before = range->second;
  auto submitted = submit(tx);
  if (!submitted) {
    return Fail(submitted.error().Wrap(Sprintf("Failed to submit %s transaction.", tx.GetType())));
  }
  logTentative(tx, *submitted);
  // Registering after the submit loses nothing, because checks ask the server by hash and do not
  // depend on transaction messages in the stream.
  return wait(AfterTx(tx.GetHash(), before, before + RecommendedLedgerInterval));
}

Result<TxResult> Subscription::SubmitWaitLedger(const chain::data::Transaction& tx) {
  const auto& last = tx.GetBase().LastLedgerSequence;
  if (!last) {
    return Fail(
        Sprintf("Cannot wait for %s transaction without LastLedgerSequence.", tx.GetType()));
  }
  auto range = Ledgers();
  if (!range) return Fail(range.error().Wrap("Failed to get current ledger index."));
  uint32_t max = range->second;
  // A last ledger equal to the limit is already too late: with LastLedgerSequence 105, 104 goes on
  // and 105 is refused before anything is sent.
  if (max >= *last) {
    return Fail(Sprintf(
        "Too late to submit %s transaction with LastLedgerSequence %d.  Ledger index %d has "
        "already passed.",
        tx.GetType(), *last, max));
  }
  auto submitted = submit(tx);
  if (!submitted) {
    return Fail(submitted.error().Wrap(Sprintf("Failed to submit %s transaction.", tx.GetType())));
  }
  logTentative(tx, *submitted);
  // Unlike in SubmitWait, an unsuccessful tentative result ends the call here, and no waiter is
  // registered.
  if (!chain::data::Success(submitted->EngineResult)) {
    return Fail(Sprintf("Failed to submit transaction by %s, %s: %s %s \n",
                        tx.GetBase().Account.String(), tx.GetHash().String(),
                        chain::data::String(submitted->EngineResult),
                        submitted->EngineResultMessage));
  }
  return wait(AfterTx(tx.GetHash(), max, *last));
}

void Subscription::TestOnlyWaitTxWaiters(size_t n) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return txListeners_.size() >= n; });
}

void Subscription::TestOnlyWaitConnects(uint64_t n) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return connects_ >= n; });
}

// Queued checks count as well, because onLedger raises checksRunning_ before the checker takes
// them.
void Subscription::TestOnlyWaitChecksIdle() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return checksRunning_ == 0; });
}

// Members are initialized in declaration order, so Address and Account are read before signKey is
// moved from. Declaring signKey_ above them would break this.
Wallet::Wallet(Keypair signKey)
    : Address(signKey.Address), Account(signKey.Account()), signKey_(std::move(signKey)) {}

Status Wallet::GetAccountInfo(chain::websockets::Remote& remote) {
  auto info = remote.AccountInfo(Account);
  if (!info) return Fail(info.error());
  // Fields missing from the answer become 0 or a default Value; after an error the old values
  // stay.
  Sequence = info->AccountData.Sequence.value_or(0);
  LedgerSequence = info->LedgerSequence;
  Balance = info->AccountData.Balance.value_or(chain::data::Value{});
  return Ok();
}

Status Wallet::GetAccountInfoRPC(rpc::Client& client, std::optional<int32_t> ledgerIndex) {
  boost::json::object params{{"account", Address}};
  if (ledgerIndex) params["ledger_index"] = *ledgerIndex;
  auto [code, s] = client.Do("account_info", boost::json::value(params), info);
  if (!s) return Fail(s.error().Wrap(Sprintf("Failed to get account_info for %s.", Address)));
  // Balance and LedgerSequence are not updated here and keep their earlier values.
  Sequence = info.Account_data.Sequence;
  return Ok();
}

Result<SignedTransaction> Wallet::Sign(chain::data::Transaction& tx) const {
  // The qualifier is needed: inside the class, plain Sign would find this method.
  return util::Sign(tx, signKey_);
}

std::function<Status()> SignAndSubmitFunc(Subscription& sub, const Wallet& wallet,
                                          chain::data::Transaction& tx) {
  // Captured by reference, so all three must outlive the returned function. Each call signs tx
  // again in place.
  return [&sub, &wallet, &tx]() -> Status {
    std::string type(tx.GetType());
    if (auto s = wallet.Sign(tx); !s) {
      return Fail(s.error().Wrap(Sprintf("Failed to sign %s transaction", type)));
    }
    auto result = sub.SubmitWait(tx);
    if (!result) return Fail(result.error().Wrap(Sprintf("Failed to submit %s transaction", type)));
    if (result->Validated) {
      auto code = result->TransactionWithMetaData.MetaData.TransactionResult;
      if (chain::data::Success(code)) return Ok();
      return Fail(Sprintf("%s transaction failed: %s", type, chain::data::String(code)));
    }
    // Reached when the last check of the window still found the transaction in no validated
    // ledger.
    rpc::DebugTrace("unvalidated result",
                    Sprintf("validated: false, transaction: %s, ledger: %d", tx.GetHash().String(),
                            result->TransactionWithMetaData.LedgerSequence));
    return Fail(Sprintf("%s transaction failed to validate.", type));
  };
}

}  // namespace chainlib::util
