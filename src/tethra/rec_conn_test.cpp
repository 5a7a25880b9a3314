/*
 * Runs RecConn against a real WebSocket server on the loopback address, covering rejected
 * addresses, defaults, failed dials, redials, closing and deadlines. The tests steer the server
 * through admit_, which refuses new connections while false, and through sessions_, whose entries
 * let a test drop the line from the far side. connected_ has capacity 0, so a connect run stays in
 * its hand-over until the test takes the count. That makes each Take a meeting point: the line is
 * up and the run's log lines are behind it.
 */
#include "tethra/rec_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <boost/json.hpp>

#include "common/net/ws.h"

namespace tethra {
namespace {

using namespace std::chrono_literals;
using common::net::Message;
using common::net::WsSession;

// A loopback server that can refuse connections, and hands its sessions and their messages to
// the test.
class RecConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::net::ServerHandlers h;
    h.admit = [this] { return admit_.load(); };
    h.onOpen = [this](const std::shared_ptr<WsSession>& s) { (void)sessions_.Put(s); };
    h.onMessage = [this](const std::shared_ptr<WsSession>&, Message m) {
      (void)received_.Put(std::move(m.data));
    };
    // Port 0 lets the system choose a free port, which is why the address is built from
    // server_->Port() afterwards.
    auto server = common::net::WsServer::Listen(io_, "127.0.0.1", 0, h);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    url_ = "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/";
    conn_.Name = "t1";
    conn_.Connected = connected_;
    // Short, fixed waits: every wait is the maximum when min is not below max.
    conn_.RecIntvlMin = 5ms;
    conn_.RecIntvlMax = 5ms;
  }

  // The order matters for teardown, which runs from the bottom up: conn_ ends its runs first, then
  // the server goes, then the queues its handlers write to, and io_ last.
  common::net::IoThreads io_{1};
  std::atomic<bool> admit_{true};
  common::Chan<std::shared_ptr<WsSession>> sessions_{16};
  common::Chan<std::string> received_{64};
  std::unique_ptr<common::net::WsServer> server_;
  std::string url_;
  std::shared_ptr<common::Chan<int64_t>> connected_ = std::make_shared<common::Chan<int64_t>>(0);
  RecConn conn_;
};

using RecConnDeathTest = RecConnTest;

// Every address is rejected before anything is dialed, so port 1 needs no listener. The threadsafe
// style starts the test program afresh for each child, which matters because the fixture already
// has threads running.
TEST_F(RecConnDeathTest, BadAddressesEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"", "Dial: Url cannot be empty"},
      {"://x", "Url:parse \"://x\": missing protocol scheme"},
      {"http://127.0.0.1:1/", "Url: websocket URIs must start with ws or wss scheme"},
      {"ws://u:p@127.0.0.1:1/", "Url: user name and password are not allowed in websocket URIs"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          RecConn conn;
          conn.Dial(c.url);
        },
        ::testing::ExitedWithCode(255), c.text)
        << c.url;
  }
}

TEST_F(RecConnTest, DefaultsFillOnlyUnsetSettings) {
  conn_.RecIntvlMin = 1s;
  conn_.RecIntvlMax = 1s;
  // Takes the count on another thread so that the connect run can finish. Dial itself does not
  // depend on it, since the connected state is set before the hand-over.
  std::jthread owner([&] { EXPECT_EQ(*connected_->Take(), 0); });
  conn_.Dial(url_);
  EXPECT_EQ(conn_.RecIntvlMin, 1s);
  EXPECT_EQ(conn_.RecIntvlMax, 1s);
  EXPECT_EQ(conn_.RecIntvlFactor, 1.5);
  EXPECT_EQ(conn_.HandshakeTimeout, 2s);

  // Has no Connected queue, so its run ends right after connecting, and all four settings start at
  // zero.
  RecConn fresh;
  fresh.Dial(url_);
  EXPECT_EQ(fresh.RecIntvlMin, 2s);
  EXPECT_EQ(fresh.RecIntvlMax, 30s);
  EXPECT_EQ(fresh.RecIntvlFactor, 1.5);
  EXPECT_EQ(fresh.HandshakeTimeout, 2s);
}

TEST_F(RecConnTest, DownAtDialThenUp) {
  admit_ = false;
  conn_.HandshakeTimeout = 300ms;
  ::testing::internal::CaptureStderr();
  // With the server refusing, Dial waits out the full 300 ms and returns with the line down, while
  // its run keeps dialing every 5 ms.
  conn_.Dial(url_);
  EXPECT_FALSE(conn_.IsConnected());
  // Dial gives up waiting after the handshake limit, and on a loaded machine the refused first
  // attempt may not have come back by then: wait for its error rather than assume it.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !conn_.GetDialError() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(conn_.GetDialError().has_value());
  EXPECT_FALSE(conn_.GetHTTPResponse().has_value());  // the line closed before any HTTP reply
  auto r = conn_.ReadMessage();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotConnected));
  EXPECT_EQ(r.error().Message(), "websocket: not connected");
  EXPECT_TRUE(conn_.WriteMessage(MessageType::kText, "x").error().Is(ErrNotConnected));

  admit_ = true;
  // Still 0 after the refused attempts, because only successful connections are counted.
  EXPECT_EQ(*connected_->Take(), 0);
  EXPECT_TRUE(conn_.IsConnected());
  EXPECT_FALSE(conn_.GetDialError().has_value());
  ASSERT_TRUE(conn_.GetHTTPResponse().has_value());
  EXPECT_EQ(conn_.GetHTTPResponse()->status, 101);
  // The run logs its success before it offers the count, so after the Take above both kinds of
  // line have been issued. The wait prints with its own unit, hence "5ms seconds.".
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("] Dial: t1 connection will try again in 5ms seconds.\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("] Dial: t1 connection was successfully established with " + url_ + "\n"),
            std::string::npos)
      << log;
}

TEST_F(RecConnTest, NonVerboseWritesNoDialLines) {
  conn_.NonVerbose = true;
  admit_ = false;
  conn_.HandshakeTimeout = 50ms;
  ::testing::internal::CaptureStderr();
  conn_.Dial(url_);
  admit_ = true;
  EXPECT_EQ(*connected_->Take(), 0);
  // The Take returns only once the run has passed the point of its success line, so an empty
  // capture covers that line as well as those of failed dials.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RecConnTest, BrokenLineRedialsAndCountsOn) {
  std::jthread owner([&] { EXPECT_EQ(*connected_->Take(), 0); });
  conn_.Dial(url_);
  // Makes sure the 0 has been taken by this thread, so that the later Take in the test body can
  // only receive the next count.
  owner.join();
  ASSERT_TRUE(conn_.IsConnected());
  ASSERT_TRUE(conn_.WriteJSON(boost::json::object{{"id", 1}, {"command", "ping"}}));
  // The expected text has "command" before "id" although the object was built the other way round,
  // so the order of insertion does not show in the output.
  EXPECT_EQ(*received_.Take(), R"({"command":"ping","id":1})");

  // (a) refuse new connections, (b) drop the line: the read fails with the line's error and the
  // record is down; (c) accept again: the next connection hands 1.
  admit_ = false;
  (*sessions_.Take())->Close();
  auto r = conn_.ReadMessage();
  ASSERT_FALSE(r);
  // The first failing read reports the line's own error. ErrNotConnected would mean that the
  // record was already down before the read began.
  EXPECT_FALSE(r.error().Is(ErrNotConnected));
  EXPECT_FALSE(conn_.IsConnected());
  admit_ = true;
  // The count goes on from the first connection although a new run made this one.
  EXPECT_EQ(*connected_->Take(), 1);
  EXPECT_TRUE(conn_.IsConnected());
  ASSERT_TRUE(conn_.WriteMessage(MessageType::kText, "again"));
  EXPECT_EQ(*received_.Take(), "again");
}

TEST_F(RecConnTest, CloseMarksDownAndRedialsNothing) {
  std::jthread owner([&] { EXPECT_EQ(*connected_->Take(), 0); });
  conn_.Dial(url_);
  owner.join();
  auto session = *sessions_.Take();
  EXPECT_EQ(conn_.RemoteAddr(), "127.0.0.1:" + std::to_string(server_->Port()));
  EXPECT_NE(conn_.LocalAddr(), "");
  conn_.Close();
  EXPECT_FALSE(conn_.IsConnected());
  EXPECT_TRUE(conn_.ReadMessage().error().Is(ErrNotConnected));
  // The value of the deadline plays no part here: without a current line both setters fail before
  // they forward it.
  auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(conn_.SetReadDeadline(now).error().Is(ErrNotConnected));
  EXPECT_TRUE(conn_.SetWriteDeadline(now).error().Is(ErrNotConnected));
  EXPECT_EQ(conn_.LocalAddr(), "");
  EXPECT_EQ(conn_.RemoteAddr(), "");
  // Looks without waiting, so it shows only that no count is on offer at this moment.
  EXPECT_FALSE(connected_->TryTake());
}

TEST_F(RecConnTest, ReadDeadlineBreaksTheLine) {
  std::jthread owner([&] { EXPECT_EQ(*connected_->Take(), 0); });
  conn_.Dial(url_);
  owner.join();
  // Refusing new connections keeps the redial from succeeding, so the IsConnected check at the end
  // cannot see a fresh line.
  admit_ = false;
  ASSERT_TRUE(conn_.SetReadDeadline(std::chrono::steady_clock::now() + 10ms));
  // The server sends nothing, so the read runs into its deadline. RecConn treats that like any
  // other read error: it drops the line and starts dialing again.
  auto r = conn_.ReadMessage();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::net::kTimeout));
  EXPECT_FALSE(conn_.IsConnected());
}

}  // namespace
}  // namespace tethra
