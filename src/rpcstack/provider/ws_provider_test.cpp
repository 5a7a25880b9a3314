#include "rpcstack/provider/ws_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chainsim/server.h"
#include "common/chan.h"
#include "common/format.h"
#include "common/json/json.h"
#include "common/net/net.h"
#include "common/net/ws.h"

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

  bool saw(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  // Waits until the provider has printed `line`.
  void waitLine(const std::string& line) {
    std::unique_lock lock(mu_);
    bool seen = linesChanged_.wait_for(
        lock, 60s, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    EXPECT_TRUE(seen) << "never printed: " << line;
  }

  // Breaks the line and keeps it down until the server accepts again (Refuse(false)).
  void lineDown() {
    server_->Refuse(true);
    server_->DropAll();
    // The read task notices the lost line.
    std::unique_lock lock(mu_);
    linesChanged_.wait_for(lock, 60s, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [](const std::string& l) { return l.starts_with("Unable to read "); });
    });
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
  lineDown();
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

TEST_F(ProviderTest, SendWhileDownGivesUpAtItsWriteBy) {
  lineDown();
  ASSERT_FALSE(provider_->IsConnected());
  Received got;
  auto late = provider_->GetRPCMethod()->NewRequest("ping");
  std::jthread sender(
      [&] { provider_->Send(late, got.Cb(), 60s, std::chrono::steady_clock::now() + 20ms); });
  auto [r, err] = got.Next();
  EXPECT_FALSE(r);
  EXPECT_TRUE(err && err->Is(kRequestTimeout));
  server_->Refuse(false);
  sender.join();

  // The request given up on is never written, not even by the resend after the reconnection.
  auto next = provider_->GetRPCMethod()->NewRequest("ping");
  provider_->Send(next, got.Cb());
  auto [ok, okErr] = got.Next();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ID(), next->ID());
  waitLine("websocket reconnected: 1  times\n");
  for (const auto& f : server_->Frames()) EXPECT_NE(f.data, late->String());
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

// A line on which the server reads nothing more (it stays open, pings and requests unanswered)
// is given up when a request times out without anything heard on it: the line is dialled again
// and later requests are answered on the new one.
TEST_F(ProviderTest, LineSilentForATimeOutIsDialledAgain) {
  server_->AddFault(fault(Fault::Action::kStopPings, "ping", 0, 1));
  Received first, later;
  provider_->Send(provider_->GetRPCMethod()->NewRequest("ping"), first.Cb(), 60s);
  EXPECT_TRUE(first.Next().first);  // answered; then the server stops reading this line
  // The server may still take in one more message before its pause holds, and on a loaded
  // machine the line's coming up may be noted late, so that the first time-out still counts as
  // heard: requests go on timing out until one gives the line up.
  int timedOut = 0;
  for (int i = 0; i < 50 && !saw("websocket reconnected: 1  times\n"); ++i) {
    Received lost;
    provider_->Send(provider_->GetRPCMethod()->NewRequest("ping"), lost.Cb(), 200ms);
    auto [r, err] = lost.Next();
    if (!r && err && err->Is(kRequestTimeout)) ++timedOut;
  }
  EXPECT_GT(timedOut, 0);
  waitLine("websocket reconnected: 1  times\n");
  provider_->Send(provider_->GetRPCMethod()->NewRequest("ping"), later.Cb(), 60s);
  auto [ok, okErr] = later.Next();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(okErr);
}

// The silence that gives a line up is silence since the request was sent, not in the time-out
// before the timer task got to it: a timer task that runs late (here held in an earlier
// request's callback) must not drop a line that answered after the request went out.
TEST_F(ProviderTest, ALateTimerKeepsALineThatAnsweredMeanwhile) {
  server_->Handle("hold", [](const chainsim::RequestContext&) -> chainsim::Outcome {
    return boost::json::object{};
  });
  server_->AddFault(fault(Fault::Action::kWithhold, "hold", 0, -1));
  common::Chan<int> entered(1), release(1);
  struct Releaser {
    common::Chan<int>& release;
    ~Releaser() { release.Close(); }
  } releaser{release};
  // (a) A first request times out (whether its line is dialled again does not matter here) and
  // its callback holds the timer task until released.
  provider_->Send(
      provider_->GetRPCMethod()->NewRequest("hold"),
      [&](std::shared_ptr<rpc::Response>, std::optional<common::Error>) {
        (void)entered.Put(1);
        (void)release.Take();
      },
      1ms);
  ASSERT_TRUE(entered.TakeFor(60s));
  // (b) The request whose time-out comes late; (c) a reply heard after it was sent.
  Received held, answered, after;
  provider_->Send(provider_->GetRPCMethod()->NewRequest("hold"), held.Cb(), 200ms);
  auto first = provider_->GetRPCMethod()->NewRequest("ping");
  provider_->Send(first, answered.Cb(), 60s);
  ASSERT_TRUE(answered.Next().first);
  // (d) A whole time-out passes after that reply before the timer task gets to (b).
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(release.Put(1));
  auto [r, err] = held.Next();
  EXPECT_FALSE(r);
  EXPECT_TRUE(err && err->Is(kRequestTimeout));
  // The next request goes out on the same line as the reply of (c).
  auto ping = provider_->GetRPCMethod()->NewRequest("ping");
  provider_->Send(ping, after.Cb(), 60s);
  ASSERT_TRUE(after.Next().first);
  // (A redial after (a) may have written the reply's request a second time, on the same line.)
  auto answeredOn = framesOf(first->String(), 1);
  auto afterOn = framesOf(ping->String(), 1);
  ASSERT_FALSE(answeredOn.empty());
  ASSERT_EQ(afterOn.size(), 1u);
  EXPECT_EQ(afterOn[0].conn, answeredOn.back().conn);
}

// Send registers the request and writes it on the caller's own thread. Its edge cases, each made
// certain by the write hook (which runs on the sender's thread just before and just after the
// write): the reply overtakes the write call, the line comes back between the registration and
// the write, and the write breaks off part-way.
TEST_F(ProviderTest, ReplyMayArriveBeforeSendReturns) {
  Received got;
  std::atomic<bool> sendReturned = false;
  std::optional<Reply> whileWriting;
  provider_->TestOnlySetWriteHook([&](uint64_t, bool written) {
    // The request is on the line: its reply reaches the callback while Send is still running, so
    // nothing Send holds around its write may keep the read task from delivering it.
    if (written) whileWriting = got.Next();
  });
  auto req = provider_->GetRPCMethod()->NewRequest("ping");
  provider_->Send(req, got.Cb(), 60s);
  sendReturned = true;
  ASSERT_TRUE(whileWriting);
  ASSERT_TRUE(whileWriting->first);
  EXPECT_FALSE(whileWriting->second);
  EXPECT_EQ(whileWriting->first->ID(), req->ID());
  // Exactly once, and its time-out is gone with it.
  EXPECT_FALSE(got.got.TryTake());
  provider_->TestOnlySetWriteHook(nullptr);
  auto next = provider_->GetRPCMethod()->NewRequest("ping");
  provider_->Send(next, got.Cb());
  EXPECT_EQ(got.Next().first->ID(), next->ID());
  EXPECT_FALSE(got.got.TryTake());
}

TEST_F(ProviderTest, ReconnectBetweenRegistrationAndWriteAnswersOnce) {
  Received got;
  std::atomic<int> calls = 0;
  auto req = provider_->GetRPCMethod()->NewRequest("ping");
  provider_->TestOnlySetWriteHook([&](uint64_t id, bool written) {
    if (written || id != req->ID()) return;
    // Registered, not yet written: the line drops and comes back, and the resend after the
    // reconnection writes the request before its caller does.
    server_->DropAll();
    waitLine("websocket reconnected: 1  times\n");
    auto resent = server_->WaitFrames(
        1, [&](const chainsim::Frame& f) { return f.conn == 2 && f.data == req->String(); });
    EXPECT_EQ(resent.size(), 1u);
  });
  provider_->Send(req, [&](std::shared_ptr<rpc::Response> r, std::optional<common::Error> err) {
    ++calls;
    got.Cb()(std::move(r), std::move(err));
  });
  auto [r, err] = got.Next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(err);
  EXPECT_EQ(r->ID(), req->ID());
  // The caller's own write went out on the new line too; its reply finds no callback.
  auto sent = framesOf(req->String(), 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].conn, 2u);
  EXPECT_EQ(sent[1].conn, 2u);
  waitLine(common::Sprintf("error: can't find the callback for id = %d\n", req->ID()));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ProviderTest, WriteBrokenOffPartWayIsResentWhole) {
  // The server answers one ping and then reads nothing more on the line, so a frame larger than
  // the sockets' buffers cannot be written whole; a passed write deadline then ends the write
  // (part-way, or at its start when it has not begun yet) and breaks the line.
  server_->AddFault(fault(Fault::Action::kStopPings, "ping", 0, 1));
  Received got;
  provider_->Send(provider_->GetRPCMethod()->NewRequest("ping"), got.Cb());
  ASSERT_TRUE(got.Next().first);

  auto big = provider_->GetRPCMethod()->NewRequest("ping");
  big->Set("pad", boost::json::string(std::string(size_t{16} << 20, 'x')));
  common::Chan<bool> writing(1);
  provider_->TestOnlySetWriteHook([&](uint64_t id, bool written) {
    if (id == big->ID() && !written) (void)writing.TryPut(true);
  });
  std::jthread sender([&] { provider_->Send(big, got.Cb(), 60s); });
  ASSERT_TRUE(writing.TakeFor(60s));
  ASSERT_TRUE(provider_->Conn().SetWriteDeadline(std::chrono::steady_clock::now() - 1s));
  waitLine("Unable to write: i/o timeout\n");

  auto [r, err] = got.Next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(err);
  EXPECT_EQ(r->ID(), big->ID());
  sender.join();
  auto whole = framesOf(big->String(), 1);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].conn, 2u);
  EXPECT_FALSE(got.got.TryTake());
}

TEST_F(ProviderTest, TimeOutsFollowTheEarliestDeadline) {
  // "hold" is never answered; "ping" is. Long time-outs that must not fire are an hour.
  server_->Handle("hold", [](const chainsim::RequestContext&) -> chainsim::Outcome {
    return boost::json::object{};
  });
  server_->AddFault(fault(Fault::Action::kWithhold, "hold", 0, -1));
  Received answered, held, shortOne, again;
  // (a) an answered request leaves the timer task sleeping towards its (passed-over) deadline;
  provider_->Send(provider_->GetRPCMethod()->NewRequest("ping"), answered.Cb(), 3600s);
  EXPECT_TRUE(answered.Next().first);
  // (b) a later deadline waits without waking it; (c) an earlier one must wake it and fire
  // while (b) still waits.
  provider_->Send(provider_->GetRPCMethod()->NewRequest("hold"), held.Cb(), 3600s);
  provider_->Send(provider_->GetRPCMethod()->NewRequest("hold"), shortOne.Cb(), 20ms);
  auto [r, err] = shortOne.Next();
  EXPECT_FALSE(r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(kRequestTimeout));
  // (d) again after the timer task has fired once.
  provider_->Send(provider_->GetRPCMethod()->NewRequest("hold"), again.Cb(), 20ms);
  auto [r2, err2] = again.Next();
  EXPECT_FALSE(r2);
  ASSERT_TRUE(err2);
  EXPECT_TRUE(err2->Is(kRequestTimeout));
  // Each callback ran once; the long one has not fired.
  for (auto* q : {&answered, &held, &shortOne, &again}) EXPECT_FALSE(q->got.TryTake());
}

// A stopped filter gets no more stream messages and is not sent again after a reconnection; the
// filters still open go on. (Stream messages reach the filters in the order they were sent, and
// the resend writes them in that order: once the open filter has a message, or its reply on the
// new line, a stopped one listed before it would have had its turn.)
TEST_F(ProviderTest, StoppedFilterGetsNoMoreMessagesAndIsNotResent) {
  Received stopped, open;
  auto fs = subscribe();
  auto fo = subscribe();
  provider_->Send(fs, stopped.Cb());
  provider_->Send(fo, open.Cb());
  EXPECT_EQ(stopped.Next().first->ID(), fs->ID());
  EXPECT_EQ(open.Next().first->ID(), fo->ID());
  fs->StopFilter();

  server_->Publish("ledger", ledgerClosed(1));
  EXPECT_EQ(common::json::ToInt64(open.Next().first->Get("result")->as_object().at("ledger_index")),
            1);
  EXPECT_FALSE(stopped.got.TryTake());

  server_->DropAll();
  EXPECT_EQ(open.Next().first->ID(), fo->ID());
  auto again = server_->WaitFrames(1, [](const chainsim::Frame& f) { return f.conn == 2; });
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].data, fo->String());
  EXPECT_FALSE(stopped.got.TryTake());
}

// A filter whose first reply did not come in its time-out is given up: it gets no stream message
// afterwards and is not sent again on the line dialled after the silence.
TEST_F(ProviderTest, FilterThatTimedOutGetsNoMoreMessages) {
  server_->AddFault(fault(Fault::Action::kWithhold, "subscribe", 0, 1));
  Received timedOut, open;
  auto ft = subscribe();
  provider_->Send(ft, timedOut.Cb(), 20ms);
  auto [none, err] = timedOut.Next();
  EXPECT_FALSE(none);
  EXPECT_TRUE(err && err->Is(kRequestTimeout));

  // Nothing was heard in the time-out, so the line is dialled again; the open filter may be
  // answered twice (its own write and the resend on the new line), and reads on to the message.
  auto fo = subscribe();
  provider_->Send(fo, open.Cb());
  ASSERT_TRUE(open.Next().first);
  server_->Publish("ledger", ledgerClosed(1));
  for (;;) {
    auto [r, e] = open.Next();
    ASSERT_TRUE(r);
    if (r->ID() == 0) break;
  }
  EXPECT_FALSE(timedOut.got.TryTake());
}

// A filter still waiting for its first reply when the line drops is both a pending request and a
// listed filter: the new line gets it once, and its callback one reply.
TEST_F(ProviderTest, FilterAwaitingItsFirstReplyIsResentOnce) {
  server_->AddFault(fault(Fault::Action::kWithhold, "subscribe", 0, 1));
  Received got, ping;
  auto f = subscribe();
  provider_->Send(f, got.Cb());
  ASSERT_EQ(framesOf(f->String(), 1).size(), 1u);
  server_->DropAll();
  auto [r, err] = got.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID(), f->ID());
  // The reply came from the resend's write; a second copy would follow it at once, ahead of a
  // request written after the reply.
  provider_->Send(provider_->GetRPCMethod()->NewRequest("ping"), ping.Cb());
  ASSERT_TRUE(ping.Next().first);
  std::vector<chainsim::Frame> sent;
  for (const auto& frame : server_->Frames()) {
    if (frame.data == f->String()) sent.push_back(frame);
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].conn, 1u);
  EXPECT_EQ(sent[1].conn, 2u);
  EXPECT_FALSE(got.got.TryTake());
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

// Close while Start is still dialing: the dial that completes afterwards must leave the provider
// closed, with no line open to the server.
TEST(ProviderCloseTest, CloseDuringStartLeavesNoLine) {
  common::net::IoThreads io(2);
  common::Chan<bool> accepted(1), admit(1), ended(1);
  common::net::ServerHandlers handlers;
  // The server holds the opening handshake until the test lets it through.
  handlers.admit = [&] {
    (void)accepted.TryPut(true);
    return admit.Take().value_or(false);
  };
  handlers.onClose = [&](const std::shared_ptr<common::net::WsSession>&) {
    (void)ended.TryPut(true);
  };
  auto server = common::net::WsServer::Listen(io, "127.0.0.1", 0, handlers);
  ASSERT_TRUE(server) << server.error().Message();

  WSProvider provider("p1", common::Sprintf("ws://127.0.0.1:%d/", (*server)->Port()));
  provider.Conn().RecIntvlMin = 5ms;
  provider.Conn().RecIntvlMax = 5ms;
  provider.Conn().HandshakeTimeout = 3600s;
  provider.Conn().NonVerbose = true;
  std::jthread starting([&] { provider.Start(); });
  ASSERT_TRUE(accepted.Take());  // Start is dialing
  ASSERT_TRUE(provider.Close());
  ASSERT_TRUE(admit.Put(true));
  starting.join();
  ASSERT_FALSE(provider.IsConnected());
  // The connection the dial made was closed at once.
  EXPECT_TRUE(ended.Take());
}

}  // namespace
}  // namespace rpcstack::provider
