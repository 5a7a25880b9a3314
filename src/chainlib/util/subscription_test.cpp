#include "chainlib/util/subscription.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "chain/data/json.h"
#include "chain/data/view_fixture.h"
#include "chain/terminal/terminal.h"
#include "chainsim/sim.h"
#include "common/format.h"
#include "common/json/json.h"

namespace chainlib::util {
namespace {

using namespace std::chrono_literals;
namespace data = chain::data;
using chainsim::Outcome;
using chainsim::RequestContext;

TEST(ParseCompleteLedgers, TakesTheLastRange) {
  struct Case {
    std::string text;
    uint32_t first = 0, last = 0;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"1-5,7-100", 7, 100, ""},
      {"32570-6592365", 32570, 6592365, ""},
      {"1-5", 1, 5, ""},
      {"5", 0, 0, "Failed to parse ledger history: 5"},
      {"1-5,7", 0, 0, "Failed to parse ledger history: 1-5,7"},
      {"", 0, 0, "Failed to parse ledger history: "},
      {"empty", 0, 0, "Failed to parse ledger history: empty"},
      {"1-2-3", 0, 0, "Failed to parse ledger history: 1-2-3"},
      {"a-5", 0, 0, "Failed to parse ledger history: a-5: parsing \"a\": invalid syntax"},
      {"1-99999999999", 0, 0,
       "Failed to parse ledger history: 1-99999999999: parsing \"99999999999\": value out of "
       "range"},
  };
  for (const auto& c : cases) {
    auto r = ParseCompleteLedgers(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->first, c.first) << c.text;
      EXPECT_EQ(r->second, c.last) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// What the simulated server says of the submitted transaction when asked with "tx".
enum class Known { kNot, kPending, kValidated };

// A simulator whose "submit" and "tx" answer from the test's script, a subscription to it and its
// loop running.
class SubmitWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = chainsim::Simulator::Start(chainsim::Options{}, chainsim::Scenario{});
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);

    data::Seed seed;
    for (size_t i = 0; i < seed.bytes.size(); i++) seed.bytes[i] = uint8_t(i + 3);
    auto pair = NewEcdsaFromSecret(seed.String());
    ASSERT_TRUE(pair) << pair.error().Message();
    payment_.Account = pair->Account();
    payment_.Destination.bytes.fill(0x22);
    payment_.Sequence = 4;
    payment_.Fee = *data::NewNativeValue(12);
    payment_.Amount = *data::NewAmount("2/TVZ");
    ASSERT_TRUE(Sign(payment_, *pair));
    pair_ = *pair;

    sim_->server().Handle("submit", [this](const RequestContext&) -> Outcome {
      std::lock_guard lock(mu_);
      return boost::json::object{{"engine_result", engineResult_},
                                 {"engine_result_code", 0},
                                 {"engine_result_message", "said the server"}};
    });
    sim_->server().Handle("tx", [this](const RequestContext&) -> Outcome {
      std::lock_guard lock(mu_);
      if (known_ == Known::kNot) {
        return chainsim::CommandError{"txnNotFound", 29, "Transaction not found."};
      }
      auto text = data::MarshalJSON(payment_);
      auto object = common::json::Parse(*text)->as_object();
      object["validated"] = known_ == Known::kValidated;
      object["ledger_index"] = 102;
      object["meta"] = boost::json::object{{"AffectedNodes", boost::json::array{}},
                                           {"TransactionIndex", 0},
                                           {"TransactionResult", metaResult_}};
      return object;
    });

    SubscriptionOptions options;
    options.reconnectWait = 10ms;
    auto [sub, err] = Subscription::NewSubscription(sim_->server().Url(), options);
    ASSERT_TRUE(err) << err.error().Message();
    sub_ = std::move(sub);
    loop_ = std::jthread([this] { sub_->Loop(); });
  }

  void TearDown() override {
    if (sub_) sub_->Stop();
    if (loop_.joinable()) loop_.join();
    sub_.reset();
  }

  // Announces a ledger whose validated range ends at `last`, and returns once the loop has
  // handled it and every check it started has finished.
  void announce(uint32_t last) {
    sim_->chain().ScriptValidatedLedgers(common::Sprintf("1-%d", last));
    auto seen = sub_->AfterSequence(last);
    sim_->CloseLedger();
    ASSERT_TRUE(seen->Take());
    sub_->TestOnlyWaitChecksIdle();
  }

  void script(Known known, std::string engineResult = "tesSUCCESS") {
    std::lock_guard lock(mu_);
    known_ = known;
    engineResult_ = std::move(engineResult);
  }

  size_t txRequests() const {
    size_t n = 0;
    for (const auto& f : sim_->server().Frames()) {
      if (f.data.find(R"("command":"tx")") != std::string::npos) ++n;
    }
    return n;
  }

  std::unique_ptr<chainsim::Simulator> sim_;
  data::Payment payment_;
  std::mutex mu_;
  Known known_ = Known::kNot;                // Guarded by mu_.
  std::string engineResult_ = "tesSUCCESS";  // Guarded by mu_.
  std::string metaResult_ = "tesSUCCESS";    // Guarded by mu_.
  std::optional<Keypair> pair_;
  std::unique_ptr<Subscription> sub_;
  std::jthread loop_;
};

TEST_F(SubmitWaitTest, ValidatedTransactionIsAnsweredAtTheLedgerAfterTheCheck) {
  script(Known::kPending, "tecPATH_DRY");
  ::testing::internal::CaptureStderr();
  // Submitting waits for the first ledger message: its range 1-100 opens the window 100..110.
  auto waiting = std::async(std::launch::async, [&] { return sub_->SubmitWait(payment_); });
  announce(100);
  sub_->TestOnlyWaitTxWaiters(1);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(common::Sprintf(
                "] Tentative result of Payment transaction by %s, %s: tecPATH_DRY said the "
                "server \n",
                payment_.Account.String(), payment_.Hash.String())),
            std::string::npos)
      << log;

  announce(101);  // checked: known, not validated yet
  EXPECT_EQ(txRequests(), 1u);
  script(Known::kValidated);
  announce(102);  // checked: validated; the answer waits for the next ledger
  EXPECT_EQ(txRequests(), 2u);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  announce(103);
  auto result = waiting.get();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(result->Validated);
  EXPECT_EQ(result->TransactionWithMetaData.Transaction->GetHash(), payment_.Hash);
  EXPECT_EQ(txRequests(), 2u);
}

TEST_F(SubmitWaitTest, WindowEndGivesTheServersViewOrTheError) {
  struct Case {
    Known known;
    std::string error;  // "" when the unvalidated result comes back
  };
  const Case cases[] = {
      {Known::kPending, ""},
      {Known::kNot, "txnNotFound 29 Transaction not found."},
  };
  uint32_t last = 100;
  for (const auto& c : cases) {
    script(c.known);
    announce(last);
    ::testing::internal::CaptureStderr();
    auto waiting = std::async(std::launch::async, [&] { return sub_->SubmitWait(payment_); });
    sub_->TestOnlyWaitTxWaiters(1);
    uint32_t windowEnd = last + RecommendedLedgerInterval;
    while (last < windowEnd) {
      announce(++last);
      EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << last;
    }
    announce(++last);  // the answer of the check at the window's end
    auto result = waiting.get();
    (void)::testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().Message();
      EXPECT_FALSE(result->Validated);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), c.error);
    }
  }
}

TEST_F(SubmitWaitTest, SignAndSubmitJudgesTheValidatedResult) {
  struct Case {
    std::string metaResult;
    std::string error;  // "" for none
  };
  const Case cases[] = {
      {"tesSUCCESS", ""},
      {"tecPATH_DRY", "Payment transaction failed: tecPATH_DRY"},
  };
  uint32_t last = 200;
  announce(last);
  Wallet wallet(*pair_);
  EXPECT_EQ(wallet.Account, payment_.Account);
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      metaResult_ = c.metaResult;
      known_ = Known::kValidated;
    }
    auto submitAndWait = SignAndSubmitFunc(*sub_, wallet, payment_);
    auto done = std::async(std::launch::async, submitAndWait);
    sub_->TestOnlyWaitTxWaiters(1);
    announce(++last);  // the check finds it validated
    announce(++last);  // and the answer arrives
    auto s = done.get();
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
}

TEST_F(SubmitWaitTest, WaitersOfLedgerNumbersAndTimes) {
  announce(50);
  auto past = sub_->AfterSequence(40);  // already reached: answered at the next ledger
  auto future = sub_->AfterSequence(52);
  auto time = sub_->AfterTime(uint32_t{0});
  EXPECT_FALSE(past->TryTake());
  announce(51);
  EXPECT_EQ(*past->Take(), 51u);
  EXPECT_FALSE(past->Take());  // closed after its one answer
  EXPECT_TRUE(time->Take());
  EXPECT_FALSE(future->TryTake());
  announce(52);
  EXPECT_EQ(*future->Take(), 52u);
  auto range = sub_->Ledgers();
  ASSERT_TRUE(range);
  EXPECT_EQ(*range, (std::pair<uint32_t, uint32_t>{1, 52}));
  EXPECT_EQ(sub_->SuggestLastLedger(4), 56u);

  // A time waiter is answered by the first ledger closed at or after its time, so also by one
  // closed exactly then (the simulator closes a ledger every 10 seconds).
  auto latest = sim_->chain().ByIndex(sim_->chain().Latest());
  ASSERT_TRUE(latest);
  uint32_t next = latest->CloseTime.Uint32() + 10;
  auto exactly = sub_->AfterTime(next);
  announce(53);
  auto at = exactly->TryTake();
  ASSERT_TRUE(at);
  EXPECT_EQ(at->Uint32(), next);
}

// A range with either end 0 is no ledger history.
TEST_F(SubmitWaitTest, ARangeEndingInZeroIsNoHistory) {
  for (const char* text : {"0-5", "5-0"}) {
    sim_->chain().ScriptValidatedLedgers(text);
    auto seen = sub_->AfterSequence(0);
    sim_->CloseLedger();
    ASSERT_TRUE(seen->Take()) << text;
    auto range = sub_->Ledgers();
    ASSERT_FALSE(range) << text;
    EXPECT_EQ(range.error().Message(), "Ledger history unknown");
  }
}

// A transaction waiter's window includes its first ledger: a ledger message whose validated range
// still ends there (it did not move on since the submission) already checks the transaction.
TEST_F(SubmitWaitTest, AWindowsFirstLedgerChecksTheTransaction) {
  script(Known::kValidated);
  announce(100);
  payment_.LastLedgerSequence = 105;
  ASSERT_TRUE(Sign(payment_, *pair_));
  auto waiting = std::async(std::launch::async, [&] { return sub_->SubmitWaitLedger(payment_); });
  sub_->TestOnlyWaitTxWaiters(1);
  announce(100);
  EXPECT_EQ(txRequests(), 1u);
  announce(101);  // brings the answer the check found
  if (waiting.wait_for(120s) != std::future_status::ready) sub_->Stop();
  auto result = waiting.get();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(result->Validated);
}

TEST_F(SubmitWaitTest, WaitingUntilTheLastLedgerChecksItFirst) {
  announce(60);
  auto none = sub_->SubmitWaitLedger(payment_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "Cannot wait for Payment transaction without LastLedgerSequence.");
  payment_.LastLedgerSequence = 60;
  auto late = sub_->SubmitWaitLedger(payment_);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(),
            "Too late to submit Payment transaction with LastLedgerSequence 60.  Ledger index 60 "
            "has already passed.");
}

TEST_F(SubmitWaitTest, TheSubscriptionReconnectsAfterTheLineDrops) {
  announce(20);
  ASSERT_TRUE(sim_->server().WaitOpened(1));
  sim_->server().DropAll();
  ASSERT_TRUE(sim_->server().WaitOpened(2));
  // The new line's subscription brings the stream again.
  sub_->TestOnlyWaitConnects(2);
  announce(21);
  auto range = sub_->Ledgers();
  ASSERT_TRUE(range);
  EXPECT_EQ(range->second, 21u);
}

// The check at the window's end loses its line before the server answers. That is no answer from
// the server: the wait goes on over the new line, whose next check finds the transaction.
TEST_F(SubmitWaitTest, ALineLostAtTheWindowsEndIsNoAnswer) {
  script(Known::kNot);
  announce(100);
  ::testing::internal::CaptureStderr();
  auto waiting = std::async(std::launch::async, [&] { return sub_->SubmitWait(payment_); });
  sub_->TestOnlyWaitTxWaiters(1);
  for (uint32_t last = 101; last < 110; ++last) announce(last);
  chainsim::Fault drop;
  drop.action = chainsim::Fault::Action::kDropBefore;
  drop.command = "tx";
  sim_->server().AddFault(drop);
  announce(110);  // the last try: its "tx" ends the line instead of being answered
  sub_->TestOnlyWaitConnects(2);
  script(Known::kValidated);
  announce(111);  // a new check over the new line finds it validated
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  announce(112);
  auto result = waiting.get();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(result->Validated);
}

// The line drops and the new one's "subscribe" gets no answer: Stop must still end Loop, which is
// waiting for that answer on a Remote the old one has not been replaced by yet.
TEST_F(SubmitWaitTest, StopEndsAReconnectionWaitingForItsSubscription) {
  ASSERT_TRUE(sim_->server().WaitOpened(1));
  chainsim::Fault withhold;
  withhold.action = chainsim::Fault::Action::kWithhold;
  withhold.command = "subscribe";
  sim_->server().AddFault(withhold);
  sim_->server().DropAll();
  auto asked = sim_->server().WaitFrames(1, [](const chainsim::Frame& f) {
    return f.conn == 2 && f.data.find(R"("command":"subscribe")") != std::string::npos;
  });
  ASSERT_EQ(asked.size(), 1u);
  sub_->Stop();
  loop_.join();  // never returns while the subscribe still waits
  // What ended it: Stop closed the Remote of the new line.
  auto remote = sub_->Remote();
  ASSERT_TRUE(remote);
  EXPECT_FALSE(remote->Incoming->Take());
  auto after = remote->GetLedgerClosed();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "Client Error -1 Connection Closed");
}

// Stop answers nobody: every wait on a waiter's queue ends empty-handed, also a SubmitWait's and
// those registered after it.
TEST_F(SubmitWaitTest, StopEndsEveryWait) {
  script(Known::kPending);
  announce(70);
  auto submitted = std::async(std::launch::async, [&] { return sub_->SubmitWait(payment_); });
  sub_->TestOnlyWaitTxWaiters(1);
  auto sequence = sub_->AfterSequence(90);
  auto time = sub_->AfterTime(uint32_t{0xFFFFFFF0});
  sub_->Stop();

  auto result = submitted.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "subscription stopped");
  EXPECT_FALSE(sequence->Take());
  EXPECT_FALSE(time->Take());
  EXPECT_FALSE(sub_->AfterSequence(90)->Take());
  EXPECT_FALSE(sub_->AfterTime(uint32_t{0xFFFFFFF0})->Take());
  EXPECT_FALSE(sub_->AfterTx(payment_.Hash, 70, 80)->Take());
}

// A transaction on the stream is printed with what it did: its line, then under it each trade it
// took from an offer and each account's balance changes.
TEST_F(SubmitWaitTest, TheLoopPrintsTransactionsWithTheirTradesAndBalances) {
  std::mutex linesMu;
  std::vector<std::string> lines;  // Guarded by linesMu.
  chain::terminal::SetOutput({[&](std::string_view text) {
                                std::lock_guard lock(linesMu);
                                lines.emplace_back(text);
                                return common::Ok();
                              },
                              false});
  struct Restore {
    ~Restore() { chain::terminal::SetOutputFd(1); }
  } restore;

  // The taker's offer crosses the giver's: 6 TVZ paid for 3 USD; the taker's root pays the fee too.
  using data::testing::IssuedJson;
  using data::testing::NodeJson;
  auto taker = data::testing::AccountOf(0x11), giver = data::testing::AccountOf(0x22),
       issuer = data::testing::AccountOf(0x44);
  auto offerFields = [&](const char* pays, const char* gets) {
    return common::Sprintf(R"({"Account":"%s","Sequence":3,"TakerPays":"%s","TakerGets":%s})",
                           giver.String(), pays, IssuedJson(gets, "USD", issuer));
  };
  std::string nodes =
      NodeJson("ModifiedNode", "Offer",
               common::Sprintf(R"("FinalFields":%s,"PreviousFields":{"TakerPays":"10000000",)"
                               R"("TakerGets":%s})",
                               offerFields("4000000", "2"), IssuedJson("5", "USD", issuer))) +
      "," +
      NodeJson("ModifiedNode", "AccountRoot",
               common::Sprintf(R"("FinalFields":%s,"PreviousFields":{"Balance":"100000000"})",
                               data::testing::RootFields(taker, "93999990")));
  std::string tx = data::testing::TxJson(
      "OfferCreate", taker, "10",
      common::Sprintf(R"(,"TakerPays":%s,"TakerGets":"6000000")", IssuedJson("3", "USD", issuer)));
  // Written as text: the numbers must reach the client as the integers the chain server sends.
  std::string frame = common::Sprintf(
      R"({"type":"transaction","transaction":%s,"meta":{"AffectedNodes":[%s],)"
      R"("TransactionIndex":0,"TransactionResult":"tesSUCCESS"},"engine_result":"tesSUCCESS",)"
      R"("engine_result_code":0,"engine_result_message":"The transaction was applied.",)"
      R"("ledger_hash":"%s","ledger_index":30,"status":"closed","validated":true})",
      tx, nodes, std::string(64, 'A'));
  boost::json::object send{{"do", "send"}, {"type", "text"}, {"text", frame}};
  announce(29);
  auto sent = sim_->Control(boost::json::serialize(send));
  ASSERT_TRUE(sent) << sent.error().Message();
  // The ledger message after it is handled after it: the transaction's lines are all written.
  announce(30);

  auto printed = [](const auto& value) {
    std::string out;
    chain::terminal::SetOutput({[&](std::string_view text) {
                                  out += text;
                                  return common::Ok();
                                },
                                false});
    chain::terminal::Println(value, chain::terminal::DoubleIndent);
    return out;
  };
  data::Trade trade;
  trade.Giver = giver;
  trade.Taker = taker;
  trade.Paid = *data::NewAmount("6/TVZ");
  trade.Got = *data::NewAmount("3/USD/" + issuer.String());
  data::Balance balance;
  balance.Balance = *data::NewNativeValue(93'999'990);
  // The sender's change leaves out the fee it paid.
  balance.Change = data::NewNativeValue(6'000'000)->Negate();
  balance.Currency = *data::NewCurrency("TVZ");
  std::string tradeLine = printed(trade), balanceLine = printed(data::BalanceSlice{balance});

  std::lock_guard lock(linesMu);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("    ") && !lines[0].starts_with("     ")) << lines[0];
  EXPECT_NE(lines[0].find(taker.String()), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], tradeLine);
  EXPECT_EQ(lines[2], balanceLine);
}

}  // namespace
}  // namespace chainlib::util
