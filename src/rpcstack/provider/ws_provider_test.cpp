#include "rpcstack/provider/ws_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "chainsim/server.h"
#include "common/chan.h"
#include "common/json/json.h"

namespace rpcstack::provider {
namespace {

using namespace std::chrono_literals;
using chainsim::Fault;
using common::net::MessageType;

using Reply = std::pair<std::shared_ptr<rpc::Response>, std::optional<common::Error>>;

// What one callback received, in order.
struct Received {
  Callback Cb() {
    return [this](std::shared_ptr<rpc::Response> r, std::optional<common::Error> err) {
      (void)got.Put({std::move(r), std::move(err)});
    };
  }
  Reply Next() {
    auto item = got.TakeFor(60s);
    EXPECT_TRUE(item) << "no callback";
    return item ? *item : Reply{};
  }
  common::Chan<Reply> got{256};
};

Fault fault(Fault::Action action, std::string command, uint64_t nth, int times) {
  Fault f;
  f.action = action;
  f.command = std::move(command);
  f.nth = nth;
  f.times = times;
  return f;
}

// A provider dialed to a fresh simulator, with short redial waits and its lines captured.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = chainsim::Server::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    provider_ = std::make_unique<WSProvider>("p1", server_->Url());
    provider_->Conn().RecIntvlMin = 5ms;
    provider_->Conn().RecIntvlMax = 5ms;
    provider_->Conn().HandshakeTimeout = 30s;
    provider_->Conn().NonVerbose = true;
    provider_->TestOnlySetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      linesChanged_.notify_all();
    });
    provider_->Start();
    ASSERT_TRUE(provider_->IsConnected());
    // The client may finish its handshake before the server has registered the connection;
    // DropAll only reaches registered ones.
    ASSERT_TRUE(server_->WaitOpened(1));
  }

  void TearDown() override { (void)provider_->Close(); }

  // Waits until the provider has printed `line`.
  void waitLine(const std::string& line) {
    std::unique_lock lock(mu_);
    bool seen = linesChanged_.wait_for(
        lock, 60s, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    EXPECT_TRUE(seen) << "never printed: " << line;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::vector<chainsim::Frame> framesOf(const std::string& text, size_t n) {
    return server_->WaitFrames(n, [&](const chainsim::Frame& f) { return f.data == text; });
  }

  std::shared_ptr<rpc::Filter> subscribe() {
    auto f = provider_->GetRPCMethod()->NewFilter("subscribe");
    f->Set("streams", boost::json::array{"ledger"});
    return f;
  }

  static boost::json::object ledgerClosed(int index) {
    return {{"type", "ledgerClosed"}, {"ledger_index", index}};
  }

  std::unique_ptr<chainsim::Server> server_;
  std::unique_ptr<WSProvider> provider_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::condition_variable linesChanged_;
};

TEST_F(ProviderTest, ReplyReachesItsCallback) {
  Received got;
  auto req = provider_->GetRPCMethod()->NewRequest("ping");
  provider_->Send(req, got.Cb());
  auto [r, err] = got.Next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(err);
  EXPECT_EQ(r->ID(), 1u);
  EXPECT_EQ(r->String(), R"({"id":1,"result":{},"status":"success","type":"response"})");
  EXPECT_EQ(server_->Frames().size(), 1u);
  EXPECT_EQ(server_->Frames()[0].data, R"({"command":"ping","id":1})");

  // An error reply is a response too, with the whole message as its result.
  auto bad = provider_->GetRPCMethod()->NewRequest("no_such_command");
  provider_->Send(bad, got.Cb());
  auto [e, eerr] = got.Next();
  ASSERT_TRUE(e);
  EXPECT_FALSE(eerr);
  EXPECT_EQ(e->Get("status")->as_string(), "error");
  EXPECT_EQ(e->Get("result")->as_object().at("error").as_string(), "unknownCmd");
}

TEST_F(ProviderTest, RequestLostWithTheLineIsSentAgainAndAnsweredOnce) {
  // (a) the simulator drops the line instead of answering the first request; (b) the provider
  // redials and writes the same text again; (c) the reply reaches the callback; (d) a late copy
  // of the reply finds no callback.
  server_->AddFault(fault(Fault::Action::kDropBefore, "", 1, 1));
  std::atomic<int> calls = 0;
  Received got;
  auto req = provider_->GetRPCMethod()->NewRequest("ping");
  provider_->Send(req, [&](std::shared_ptr<rpc::Response> r, std::optional<common::Error> err) {
    ++calls;
    got.Cb()(std::move(r), std::move(err));
  });
  auto [r, err] = got.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID(), 1u);
  waitLine("websocket reconnected: 1  times\n");

  auto sent = framesOf(R"({"command":"ping","id":1})", 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].conn, 1u);
  EXPECT_EQ(sent[1].conn, 2u);

  server_->SendAll(MessageType::kText,
                   R"({"id":1,"result":{},"status":"success","type":"response"})");
  waitLine("error: can't find the callback for id = 1\n");
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ProviderTest, FiltersGetEveryStreamMessageInOrderAndSurviveAReconnect) {
  Received a, b;
  auto fa = subscribe();
  auto fb = subscribe();
  provider_->Send(fa, a.Cb());
  provider_->Send(fb, b.Cb());
  EXPECT_EQ(a.Next().first->ID(), fa->ID());
  EXPECT_EQ(b.Next().first->ID(), fb->ID());

  for (int i = 1; i <= 5; ++i) server_->Publish("ledger", ledgerClosed(i));
  for (auto* got : {&a, &b}) {
    for (int i = 1; i <= 5; ++i) {
      auto [r, err] = got->Next();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->ID(), 0u);
      auto result = *r->Get("result");
      EXPECT_EQ(result.as_object().at("type").as_string(), "ledgerClosed");
      EXPECT_EQ(common::json::ToInt64(result.as_object().at("ledger_index")), i);
    }
  }

  // After the line comes back, each subscription goes out once more, in the order sent, and its
  // new reply reaches its callback again.
  server_->DropAll();
  EXPECT_EQ(a.Next().first->ID(), fa->ID());
  EXPECT_EQ(b.Next().first->ID(), fb->ID());
  auto again = server_->WaitFrames(2, [](const chainsim::Frame& f) { return f.conn == 2; });
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].data, fa->String());
  EXPECT_EQ(again[1].data, fb->String());
  server_->Publish("ledger", ledgerClosed(6));
  EXPECT_EQ(common::json::ToInt64(a.Next().first->Get("result")->as_object().at("ledger_index")),
            6);
  EXPECT_EQ(common::json::ToInt64(b.Next().first->Get("result")->as_object().at("ledger_index")),
            6);
}

TEST_F(ProviderTest, BinaryFrameIsPrintedNotDispatched) {
  Received f;
  auto filter = subscribe();
  provider_->Send(filter, f.Cb());
  f.Next();
  server_->SendAll(MessageType::kBinary, "raw bytes");
  waitLine("other message 2 raw bytes\n");
  // A text that is not JSON reaches the filters as an unreadable message.
  server_->SendAll(MessageType::kText, "not json");
  auto [r, err] = f.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID(), 0u);
  EXPECT_EQ(r->Get("status")->as_string(), "error");
}

TEST_F(ProviderTest, SendWhileDownReturnsOnlyAfterTheReconnection) {
  server_->Refuse(true);
  server_->DropAll();
  // The read task notices the lost line.
  std::unique_lock lock(mu_);
  linesChanged_.wait_for(lock, 60s, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [](const std::string& l) { return l.starts_with("Unable to read "); });
  });
  lock.unlock();
  ASSERT_FALSE(provider_->IsConnected());

  Received got;
  std::atomic<bool> returned = false;
  std::atomic<bool> upWhenReturned = false;
  std::jthread sender([&] {
    provider_->Send(provider_->GetRPCMethod()->NewRequest("ping"), got.Cb());
    upWhenReturned = provider_->IsConnected();
    returned = true;
  });
  server_->Refuse(false);
  auto [r, err] = got.Next();
  ASSERT_TRUE(r);
  sender.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(upWhenReturned.load());
}

TEST_F(ProviderTest, RequestWhoseWriteFailedIsAnsweredAfterTheReconnect) {
  // A write deadline already passed makes the next write fail and break the line.
  ASSERT_TRUE(provider_->Conn().SetWriteDeadline(std::chrono::steady_clock::now() - 1s));
  Received got;
  provider_->Send(provider_->GetRPCMethod()->NewRequest("ping"), got.Cb());
  auto [r, err] = got.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID(), 1u);
  waitLine("Unable to write: i/o timeout\n");
  auto sent = server_->Frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].conn, 2u);
}

TEST_F(ProviderTest, UnansweredRequestTimesOut) {
  server_->AddFault(fault(Fault::Action::kWithhold, "ping", 0, -1));
  Received got;
  provider_->Send(provider_->GetRPCMethod()->NewRequest("ping"), got.Cb(), 20ms);
  auto [r, err] = got.Next();
  EXPECT_FALSE(r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(kRequestTimeout));
  // A reply in time cancels the time-out.
  server_->ClearFaults();
  provider_->Send(provider_->GetRPCMethod()->NewRequest("ping"), got.Cb(), 60s);
  auto [ok, okErr] = got.Next();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(okErr);
}

TEST_F(ProviderTest, SendAfterCloseCompletesWithClosed) {
  ASSERT_TRUE(provider_->Close());
  EXPECT_FALSE(provider_->IsConnected());
  Received got;
  provider_->Send(provider_->GetRPCMethod()->NewRequest("ping"), got.Cb());
  auto [r, err] = got.Next();
  EXPECT_FALSE(r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(kProviderClosed));
}

}  // namespace
}  // namespace rpcstack::provider
