// The transfer sub-command, run as the program against the chain simulator over loopback.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "chain/data/codec.h"
#include "chain/data/result.h"
#include "chain/data/types.h"
#include "common/bytes.h"
#include "common/format.h"
#include "common/json/json.h"
#include "svcmain/account/account.h"
#include "svcmain/account/chain_fixture.h"

namespace svcmain::account {
namespace {

namespace data = chain::data;

using namespace std::chrono_literals;
using testing::kAlice;
using testing::kBob;

// The last line of standard error, with its newline: the command's own line, after what the
// connections logged.
std::string lastLine(const std::string& err) {
  size_t end = err.ends_with('\n') ? err.size() - 1 : err.size();
  size_t start = err.rfind('\n', end == 0 ? 0 : end - 1);
  return err.substr(start == std::string::npos || end == 0 ? 0 : start + 1);
}

class TransferTest : public testing::ChainFixture {
 protected:
  void SetUp() override {
    ChainFixture::SetUp();
    StartChain();
    WriteConfig(sim_->server().Url());
  }

  void TearDown() override {
    closer_ = {};  // stops and joins
    ChainFixture::TearDown();
  }

  // Closes a ledger every few milliseconds, as a running chain does, until the test ends. What a
  // run prints does not depend on the pace: the payment goes into the first ledger after its
  // submission and the wait ends on the ledgers after it.
  void KeepClosing() {
    closer_ = std::jthread([this](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      while (!stop.stop_requested()) {
        cv.wait_for(lock, stop, 10ms, [] { return false; });
        if (!stop.stop_requested()) sim_->CloseLedger();
      }
    });
  }

  // The transactions submitted over the WebSocket, decoded from their blobs.
  std::vector<data::Poly<data::Transaction>> Submitted() const {
    std::vector<data::Poly<data::Transaction>> out;
    for (const auto& frame : sim_->server().Frames()) {
      auto doc = common::json::Parse(frame.data);
      if (!doc || !doc->is_object()) continue;
      const auto& request = doc->as_object();
      auto* command = request.if_contains("command");
      if (command == nullptr || *command != "submit") continue;
      auto bytes = common::HexDecode(std::string_view(request.at("tx_blob").as_string()));
      EXPECT_TRUE(bytes);
      if (!bytes) continue;
      data::ByteReader r(*bytes);
      auto tx = data::ReadTransaction(r);
      EXPECT_TRUE(tx) << tx.error().Message();
      if (!tx) continue;
      if (auto id = data::NodeId(**tx)) (*tx)->GetHash() = *id;
      out.push_back(std::move(*tx));
    }
    return out;
  }

  size_t Requests(std::string_view command) const {
    size_t n = 0;
    for (const auto& frame : sim_->server().Frames()) {
      if (frame.data.find(common::Sprintf(R"("command":"%s")", command)) != std::string::npos) ++n;
    }
    return n;
  }

  // Submissions are taken (tesSUCCESS) and never go into a ledger; with `known`, "tx" then answers
  // for the last one as a transaction the server holds but has not validated (terQUEUED).
  void HoldSubmissions(bool known) {
    sim_->server().Handle("submit",
                          [this](const chainsim::RequestContext& ctx) -> chainsim::Outcome {
                            std::lock_guard lock(mu_);
                            held_ = std::string(ctx.request.at("tx_blob").as_string());
                            return boost::json::object{{"engine_result", "tesSUCCESS"},
                                                       {"engine_result_code", 0},
                                                       {"engine_result_message", "held"},
                                                       {"tx_blob", held_}};
                          });
    if (!known) return;
    sim_->server().Handle("tx", [this](const chainsim::RequestContext&) -> chainsim::Outcome {
      std::lock_guard lock(mu_);
      auto bytes = common::HexDecode(held_);
      if (!bytes) return chainsim::CommandError{"txnNotFound", 29, "Transaction not found."};
      data::ByteReader r(*bytes);
      auto tx = data::ReadTransaction(r);
      if (!tx) return chainsim::CommandError{"txnNotFound", 29, "Transaction not found."};
      if (auto id = data::NodeId(**tx)) (*tx)->GetHash() = *id;
      data::TransactionWithMetaData txm;
      txm.Transaction = std::move(*tx);
      txm.MetaData.TransactionResult = data::terQUEUED;
      auto reply = chainsim::Chain::TxJSON(txm);
      reply["validated"] = false;
      return reply;
    });
  }

  std::jthread closer_;
  std::mutex mu_;
  std::string held_;  // Guarded by mu_.
};

TEST_F(TransferTest, PaymentIsSignedSubmittedAndReported) {
  KeepClosing();
  auto f = Run({"account", "transfer", "alice", Addr(kBob), "10/TVZ"});
  ASSERT_EQ(f.status, 0) << f.err;

  auto submitted = Submitted();
  ASSERT_EQ(submitted.size(), 1u);
  const auto* payment = dynamic_cast<const data::Payment*>(&*submitted[0]);
  ASSERT_NE(payment, nullptr);
  auto genesis = sim_->chain().StateAt(1);
  const uint32_t sequence = *genesis->Root(chainsim::AccountAddress(kAlice))->Sequence;
  EXPECT_EQ(payment->Account, chainsim::AccountAddress(kAlice));
  EXPECT_EQ(payment->Destination, chainsim::AccountAddress(kBob));
  EXPECT_EQ(payment->Sequence, sequence);
  EXPECT_EQ(payment->Fee.String(), data::NewNativeValue(12)->String());
  EXPECT_TRUE(payment->Flags && (*payment->Flags & data::TxCanonicalSignature));
  ASSERT_TRUE(payment->Amount && payment->Amount->IsNative());
  EXPECT_EQ(payment->Amount->value.Num(), 10'000'000u);
  EXPECT_EQ(Requests("account_info"), 1u);

  auto held = sim_->chain().Tx(payment->Hash);
  ASSERT_TRUE(held);
  EXPECT_EQ(f.out,
            common::Sprintf("success Payment %s (%s/%d) tesSUCCESS in ledger %d.\n\n",
                            payment->Hash.String(), Addr(kAlice), sequence, held->LedgerSequence));
}

// Stream messages pushed on the first line, where nothing subscribed, are dropped: more than the
// line's queue holds must not keep the account_info reply from the command.
TEST_F(TransferTest, UnaskedStreamMessagesDoNotHoldUpTheAccountInfo) {
  auto info = sim_->server().Dispatch({{"command", "account_info"}, {"account", Addr(kAlice)}});
  ASSERT_TRUE(std::holds_alternative<boost::json::object>(info));
  const std::string ledgerClosed = R"({"type":"ledgerClosed","ledger_index":5,"ledger_hash":")" +
                                   std::string(64, 'A') +
                                   R"(","ledger_time":1,"validated_ledgers":"1-5"})";
  // The handler runs on the simulator's thread and the program in a child process, so the
  // thread sanitizer cannot see that the handler is done before the test ends: it owns copies.
  auto* server = &sim_->server();
  server->Handle("account_info",
                 [server, ledgerClosed, reply = std::get<boost::json::object>(info)](
                     const chainsim::RequestContext&) -> chainsim::Outcome {
                   for (int i = 0; i < 1500; ++i) {
                     server->SendAll(common::net::MessageType::kText, ledgerClosed);
                   }
                   return reply;
                 });
  KeepClosing();
  auto f = Run({"account", "transfer", "alice", "bob", "1/TVZ"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_TRUE(f.out.starts_with("success Payment ")) << f.out;
  EXPECT_EQ(Submitted().size(), 1u);
}

TEST_F(TransferTest, ValidatedFailureIsReportedNotAnError) {
  KeepClosing();
  // More than alice holds, in TVZ and in an issued currency: each ledger takes only the fee, so
  // each run uses the next sequence.
  struct Case {
    std::string amount, result;
  };
  const Case cases[] = {
      {"20000/TVZ", "tecUNFUNDED_PAYMENT"},
      {"100000/USD/" + Addr(testing::kGw), "tecPATH_DRY"},
  };
  uint32_t sequence = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto f = Run({"account", "transfer", "alice", "bob", c.amount});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_TRUE(f.out.starts_with("failed Payment ")) << f.out;
    EXPECT_TRUE(f.out.ends_with(".\n\n")) << f.out;
    EXPECT_NE(f.out.find(common::Sprintf("(%s/%d) %s in ledger ", Addr(kAlice), sequence++,
                                         c.result)),
              std::string::npos)
        << f.out;
  }
}

TEST_F(TransferTest, UnvalidatedOrUnknownEndsWithAnError) {
  struct Case {
    bool known;
    std::string errStart, errEnd;
  };
  // Unknown first: the known case replaces the simulator's "tx" as well.
  const Case cases[] = {
      {false, "account: ", "Transaction not found.\n"},
      {true, "account: Payment transaction ", " tentative terQUEUED failed to validate\n"},
  };
  KeepClosing();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errEnd);
    HoldSubmissions(c.known);
    auto f = Run({"account", "transfer", "alice", "bob", "1/TVZ"});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(lastLine(f.err).starts_with(c.errStart)) << f.err;
    EXPECT_TRUE(f.err.ends_with(c.errEnd)) << f.err;
    if (c.known) {
      std::lock_guard lock(mu_);
      auto bytes = common::HexDecode(held_);
      ASSERT_TRUE(bytes);
      data::ByteReader r(*bytes);
      auto tx = data::ReadTransaction(r);
      ASSERT_TRUE(tx);
      EXPECT_NE(f.err.find(data::NodeId(**tx)->String()), std::string::npos) << f.err;
    }
  }
}

TEST_F(TransferTest, RefusalsBeforeSubmitting) {
  auto issuerByNickname = data::NewAmount("10/USD/gw");
  ASSERT_FALSE(issuerByNickname);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    size_t accountInfos;  // requests the chain server saw
  };
  const Case cases[] = {
      {{"alice", "bob"}, 0, "", 0},
      {{"-help", "alice", "bob", "1"}, 0, "", 0},
      {{"alice", "nobody", "1/TVZ"}, 1, "account: Bad account address: nobody: ", 0},
      {{"alice", "bob", "10/USD/gw"},
       1,
       "account: " + issuerByNickname.error().Message() + "\n",
       0},
      {{"bob", "alice", "1/TVZ"}, 1, "account: No secret found for " + Addr(kBob) + "\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"account", "transfer"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    size_t before = Requests("account_info");
    auto f = Run(args);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(lastLine(f.err).starts_with(c.err)) << f.err;
    if (c.status == 0) {
      EXPECT_EQ(f.err, "");
    }
    EXPECT_EQ(Requests("account_info") - before, c.accountInfos);
  }
  // The chain server cannot tell alice's sequence: nothing is signed or sent.
  FailEvery("account_info", {"actNotFound", 19, "Account not found."});
  auto noInfo = Run({"account", "transfer", "alice", "bob", "1/TVZ"});
  EXPECT_EQ(noInfo.status, 1);
  EXPECT_EQ(noInfo.out, "");
  EXPECT_TRUE(lastLine(noInfo.err).starts_with("account: ")) << noInfo.err;
  EXPECT_TRUE(noInfo.err.ends_with("Account not found.\n")) << noInfo.err;
  sim_->server().ClearFaults();
  EXPECT_EQ(Requests("submit"), 0u);

  WriteConfig("");
  auto f = Run({"account", "transfer", "alice", "bob", "1/TVZ"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err,
            "account: tavrind websocket address not found in configuration file. Exiting.\n");
}

}  // namespace
}  // namespace svcmain::account
