#include "syncnode/sync/remote_service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "chain/data/codec.h"
#include "chainsim/sim.h"
#include "chainsim/state.h"
#include "common/bytes.h"
#include "common/format.h"
#include "common/json/json.h"

namespace syncnode::sync {
namespace {

using chainsim::Fault;
using chainsim::Outcome;
using chainsim::RequestContext;
namespace data = chain::data;

// A loopback port bound by this test and not listening: a connection to it is refused for as long
// as the socket is held, and no other test can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback socket";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Url() const { return common::Sprintf("ws://127.0.0.1:%d/", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

data::Payment payment(uint32_t sequence) {
  data::Payment p;
  p.Account = chainsim::AccountAddress(1);
  p.Destination = chainsim::AccountAddress(2);
  p.Sequence = sequence;
  p.Fee = *data::NewNativeValue(10);
  data::Amount amount;
  amount.value = *data::NewNativeValue(1000 + sequence);
  p.Amount = amount;
  return p;
}

template <typename T>
common::Status status(const common::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return common::Ok();
}

boost::json::object parse(const std::string& text) {
  auto v = common::json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : boost::json::object{};
}

// chainsim with twelve ledgers and a RemoteService connected to it.
class RemoteServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chainsim::Scenario scenario;
    scenario.ledgers = 12;
    auto sim = chainsim::Simulator::Start(chainsim::Options{}, scenario);
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
    core::ParamT p;
    p.Endpoint = sim_->server().Url();
    ASSERT_TRUE(remote_.Init(p));
    ASSERT_TRUE(remote_.Start());
  }

  // Answers every "submit" with success and the blob it got, so a slot shows which blob it
  // answers; the `nth` request of the server's life gets an error reply instead.
  void answerSubmits(uint64_t failing) {
    sim_->server().Handle("submit", [](const RequestContext& ctx) -> Outcome {
      return boost::json::object{{"engine_result", "tesSUCCESS"},
                                 {"engine_result_code", 0},
                                 {"tx_blob", ctx.request.at("tx_blob")}};
    });
    Fault error;
    error.action = Fault::Action::kError;
    error.nth = failing;
    error.error = {"invalidTransaction", -1, "refused"};
    sim_->server().AddFault(error);
  }

  std::unique_ptr<chainsim::Simulator> sim_;
  RemoteService remote_;
};

TEST(RemoteServiceInit, RefusedConnectionLeavesTheForwardersFailingAtOnce) {
  RefusingPort port;
  core::ParamT p;
  p.Endpoint = port.Url();
  RemoteService remote;
  ::testing::internal::CaptureStderr();
  auto init = remote.Init(p);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(init);
  // The caller gets the connection's own error; the log line says where it was going.
  EXPECT_EQ(init.error().Message().find("Failed to connect"), std::string::npos);
  EXPECT_NE(log.find("] Failed to connect to " + p.Endpoint + ": " + init.error().Message() + "\n"),
            std::string::npos)
      << log;

  const std::string notConnected = "remote service: not connected to " + p.Endpoint;
  auto account = chainsim::AccountAddress(1);
  auto info = remote.GetAccountInfo(account, "validated");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), notConnected);
  auto relation = remote.Relation("trust", account, "validated");
  ASSERT_FALSE(relation);
  EXPECT_EQ(relation.error().Message(), notConnected);
  auto tx = payment(1);
  const data::Transaction* txs[] = {&tx};
  auto batch = remote.SubmitBatch(txs);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().Message(), notConnected);
  const std::string blobs[] = {"12AB"};
  auto raw = remote.SubmitRawTransactionBatch(blobs);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message(), notConnected);
  EXPECT_TRUE(remote.Start());
  EXPECT_TRUE(remote.Close());
}

TEST_F(RemoteServiceTest, AccountInfoGoesOutWithItsSelectorAndId) {
  auto account = chainsim::AccountAddress(1);
  struct Case {
    std::string selector;
    std::string wire;  // the JSON text of "ledger_index"
    uint32_t ledger;
  };
  const Case cases[] = {
      {"validated", "\"validated\"", 12},
      {"12", "12", 12},
      {"3", "3", 3},
  };
  for (const auto& c : cases) {
    size_t before = sim_->server().Frames().size();
    auto command = remote_.GetAccountInfo(account, c.selector);
    ASSERT_TRUE(command) << c.selector << ": " << command.error().Message();
    EXPECT_EQ((*command)->Result.LedgerSequence, c.ledger) << c.selector;
    EXPECT_EQ((*command)->Result.AccountData.Account, account);
    auto frames = sim_->server().Frames();
    ASSERT_EQ(frames.size(), before + 1);
    auto request = parse(frames.back().data);
    EXPECT_EQ(request.at("command"), "account_info");
    EXPECT_EQ(common::json::Marshal(request.at("ledger_index")).value_or(""), c.wire) << c.selector;
    EXPECT_EQ(common::json::ToUint64(request.at("id")), (*command)->Id) << c.selector;
  }
}

// Stream messages pushed on the service's line, where nothing subscribed, are dropped: more than
// Incoming holds must not hold up the replies behind them.
TEST_F(RemoteServiceTest, UnaskedStreamMessagesDoNotHoldUpReplies) {
  ASSERT_TRUE(sim_->server().WaitOpened(1));
  const std::string ledgerClosed = R"({"type":"ledgerClosed","ledger_index":5,"ledger_hash":")" +
                                   std::string(64, 'A') +
                                   R"(","ledger_time":1,"validated_ledgers":"1-5"})";
  for (int i = 0; i < 1500; ++i) {
    sim_->server().SendAll(common::net::MessageType::kText, ledgerClosed);
  }
  // The reply comes after every pushed message on the line.
  auto command = remote_.GetAccountInfo(chainsim::AccountAddress(1), "validated");
  ASSERT_TRUE(command) << command.error().Message();
  EXPECT_EQ((*command)->Result.LedgerSequence, 12u);
}

TEST_F(RemoteServiceTest, TrustRelationReturnsTheResultObject) {
  auto command = remote_.Relation("trust", chainsim::AccountAddress(1), "validated");
  ASSERT_TRUE(command) << command.error().Message();
  auto request = parse(sim_->server().Frames().back().data);
  EXPECT_EQ(request.at("command"), "account_lines");
  const auto& result = (*command)->Result;
  ASSERT_TRUE(result.contains("lines"));
  // Account 1 trusts account 0's USD (chainsim's genesis).
  ASSERT_EQ(result.at("lines").as_array().size(), 1u);
  EXPECT_EQ(result.at("lines").as_array()[0].at("currency"), "USD");
}

// Three submissions whose second gets an error reply: three slots in order, the second empty, and
// the batch itself succeeds. Both batch forms.
TEST_F(RemoteServiceTest, BatchesKeepOneSlotPerSubmissionInOrder) {
  data::Payment txs[] = {payment(1), payment(2), payment(3)};
  std::vector<std::string> blobs;
  for (const auto& tx : txs) blobs.push_back(common::HexEncode(data::Raw(tx)->body));

  answerSubmits(sim_->server().Frames().size() + 2);
  const data::Transaction* pointers[] = {&txs[0], &txs[1], &txs[2]};
  auto batch = remote_.SubmitBatch(pointers);
  ASSERT_TRUE(batch) << batch.error().Message();
  ASSERT_EQ(batch->size(), 3u);
  ASSERT_TRUE((*batch)[0]);
  EXPECT_FALSE((*batch)[1]);
  ASSERT_TRUE((*batch)[2]);
  EXPECT_EQ((*batch)[0]->TxBlob, blobs[0]);
  EXPECT_EQ((*batch)[2]->TxBlob, blobs[2]);

  answerSubmits(sim_->server().Frames().size() + 2);
  auto raw = remote_.SubmitRawTransactionBatch(blobs);
  ASSERT_TRUE(raw) << raw.error().Message();
  ASSERT_EQ(raw->size(), 3u);
  ASSERT_TRUE((*raw)[0]);
  EXPECT_FALSE((*raw)[1]);
  ASSERT_TRUE((*raw)[2]);
  EXPECT_EQ((*raw)[0]->TxBlob, blobs[0]);
  EXPECT_EQ((*raw)[2]->TxBlob, blobs[2]);
}

// The line drops: the next call fails, and the service never dials again.
TEST_F(RemoteServiceTest, DroppedLineIsNotRedialled) {
  auto account = chainsim::AccountAddress(1);
  ASSERT_TRUE(remote_.GetAccountInfo(account, "validated"));
  ::testing::internal::CaptureStderr();
  sim_->server().DropAll();
  auto after = remote_.GetAccountInfo(account, "validated");
  auto again = remote_.Relation("trust", account, "validated");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(after);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Client Error -1 Connection Closed");
  EXPECT_FALSE(sim_->server().WaitOpened(2, std::chrono::nanoseconds(0)));
  for (const auto& f : sim_->server().Frames()) EXPECT_EQ(f.conn, 1u);
}

// Eight calls wait for replies the server withholds while Close runs: each returns.
TEST_F(RemoteServiceTest, CloseEndsCallsInFlight) {
  Fault withhold;
  withhold.action = Fault::Action::kWithhold;
  withhold.times = -1;
  sim_->server().AddFault(withhold);
  auto account = chainsim::AccountAddress(1);
  std::vector<std::future<common::Status>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i]() -> common::Status {
      switch (i % 4) {
        case 0:
          return status(remote_.GetAccountInfo(account, "validated"));
        case 1:
          return status(remote_.Relation("trust", account, "validated"));
        case 2: {
          auto tx = payment(1);
          const data::Transaction* txs[] = {&tx};
          return status(remote_.SubmitBatch(txs));
        }
        default: {
          const std::string blobs[] = {"12AB"};
          return status(remote_.SubmitRawTransactionBatch(blobs));
        }
      }
    }));
  }
  sim_->server().WaitFrames(8);
  EXPECT_TRUE(remote_.Close());
  // A failed command leaves its batch slot empty; the single commands fail.
  for (int i = 0; i < 8; ++i) {
    auto s = calls[i].get();
    if (i % 4 < 2) {
      ASSERT_FALSE(s) << i;
      EXPECT_EQ(s.error().Message(), "Client Error -1 Connection Closed");
    }
  }
}

}  // namespace
}  // namespace syncnode::sync
