#include "common/net/ws.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "common/chan.h"
#include "common/net/http_client.h"
#include "common/plainlog.h"

namespace common::net {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port whose sessions echo each message back, and record what the
// handlers saw.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerHandlers h;
    h.admit = [this] { return admit_.load(); };
    h.onOpen = [this](const std::shared_ptr<WsSession>& s) { opened_.Put(s); };
    h.onClose = [this](const std::shared_ptr<WsSession>& s) { closed_.Put(s->Id()); };
    h.onMessage = [](const std::shared_ptr<WsSession>& s, Message m) {
      s->Send(m.type, std::move(m.data));
    };
    h.onHttp = [](const HttpRequest& req) {
      std::string body = req.method + " " + req.target + " " + req.body;
      for (const auto& [name, value] : req.header) {
        if (name == "X-Echo") body += " " + value;
      }
      return HttpResponse{200, "application/json", body};
    };
    auto server = WsServer::Listen(io_, "127.0.0.1", 0, h);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  Url address(std::string scheme = "ws") {
    return *ParseUrl(scheme + "://127.0.0.1:" + std::to_string(server_->Port()) + "/chain");
  }

  std::unique_ptr<WsClient> dial() {
    DialOptions options;
    options.handshakeTimeout = 30s;
    auto c = WsClient::Dial(io_, address(), options);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  IoThreads io_{2};
  std::atomic<bool> admit_{true};
  Chan<std::shared_ptr<WsSession>> opened_{16};
  Chan<uint64_t> closed_{16};
  std::unique_ptr<WsServer> server_;
};

TEST_F(Loopback, MessagesKeepTheirTypeAndOrder) {
  auto client = dial();
  ASSERT_TRUE(client);
  for (int i = 0; i < 50; ++i) {
    auto type = i % 2 ? MessageType::kBinary : MessageType::kText;
    ASSERT_TRUE(client->Write(type, "m" + std::to_string(i)));
  }
  for (int i = 0; i < 50; ++i) {
    auto m = client->Read();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->type, i % 2 ? MessageType::kBinary : MessageType::kText);
    EXPECT_EQ(m->data, "m" + std::to_string(i));
  }
  EXPECT_EQ((*opened_.Take())->Id(), 1u);
  EXPECT_EQ(client->RemoteAddr(), "127.0.0.1:" + std::to_string(server_->Port()));
}

TEST_F(Loopback, HandshakeCarriesHeaderAndGivesResponse) {
  DialOptions options;
  options.header = {{"X-Node", "n1"}};
  HandshakeResponse res;
  auto c = WsClient::Dial(io_, address(), options, &res);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(res.status, 101);
}

TEST_F(Loopback, PlainHttpGoesToItsHandler) {
  namespace asio = boost::asio;
  asio::io_context ctx;
  asio::ip::tcp::socket socket(ctx);
  socket.connect({asio::ip::make_address("127.0.0.1"), server_->Port()});
  std::string req =
      "POST /v1/x HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
  asio::write(socket, asio::buffer(req));
  std::string reply;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nPOST /v1/x {}")) << reply;
}

// Writes `request` on a new connection to `port` and reads until the server ends the line.
std::string exchangeHttp(uint16_t port, const std::string& request) {
  namespace asio = boost::asio;
  asio::io_context ctx;
  asio::ip::tcp::socket socket(ctx);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(request), ec);
  std::string reply;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

// A kept-alive connection takes the next request, and the handler sees the request's header.
TEST_F(Loopback, KeptAliveConnectionsTakeMoreRequests) {
  std::string reply =
      exchangeHttp(server_->Port(),
                   "POST /a HTTP/1.1\r\nHost: a\r\nX-Echo: one\r\nContent-Length: 1\r\n\r\n1"
                   "GET /b HTTP/1.1\r\nHost: a\r\nX-Echo: two\r\nConnection: close\r\n\r\n");
  size_t first = reply.find("\r\n\r\nPOST /a 1 one");
  size_t second = reply.find("HTTP/1.1 200 OK\r\n", first);
  EXPECT_NE(first, std::string::npos) << reply;
  EXPECT_NE(second, std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nGET /b  two")) << reply;
}

// Bodies up to 8 MiB reach the handler; a longer one ends the connection unanswered.
TEST_F(Loopback, PlainHttpBodiesHaveALimit) {
  const size_t limit = size_t{8} << 20;
  for (size_t size : {limit, limit + 1}) {
    std::string body(size, 'b');
    std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n";
    std::string reply = exchangeHttp(server_->Port(), head + body);
    if (size == limit) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 100);
      EXPECT_TRUE(reply.ends_with("\r\n\r\nPOST /x " + body)) << reply.substr(0, 100);
    } else {
      EXPECT_EQ(reply, "");
    }
  }
}

// A server without an HTTP handler answers every plain request with 404.
TEST(WsServerTest, WithoutAnHttpHandlerEveryRequestIsNotFound) {
  IoThreads io{1};
  auto server = WsServer::Listen(io, "127.0.0.1", 0, {});
  ASSERT_TRUE(server) << server.error().Message();
  std::string reply =
      exchangeHttp((*server)->Port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
  EXPECT_TRUE(reply.find("Content-Type: text/plain\r\n") != std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n404 page not found\n")) << reply;
}

TEST(WsServerTest, ListenErrorsNameTheAddress) {
  IoThreads io{1};
  auto bad = WsServer::Listen(io, "no.such.address", 0, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("listen: bad address \"no.such.address\": "))
      << bad.error().Message();
  auto first = WsServer::Listen(io, "127.0.0.1", 0, {});
  ASSERT_TRUE(first) << first.error().Message();
  uint16_t port = (*first)->Port();
  auto taken = WsServer::Listen(io, "127.0.0.1", port, {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

// A paused session reads nothing more once the message under way is handled, until it is
// resumed; then it reads on.
TEST_F(Loopback, ResumedSessionReadsOn) {
  auto client = dial();
  ASSERT_TRUE(client);
  client->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
  auto session = *opened_.Take();
  session->PauseReading(true);
  ASSERT_TRUE(client->Write(MessageType::kText, "before"));
  // Its echo is written after the session has turned to wait.
  auto m = client->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data, "before");
  ASSERT_TRUE(client->Write(MessageType::kText, "while paused"));
  session->PauseReading(false);
  m = client->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data, "while paused");
}

// The server tells its handler when a session's line ends, once, with the session.
TEST_F(Loopback, ClosingTheLineReachesTheHandler) {
  auto client = dial();
  ASSERT_TRUE(client);
  auto id = (*opened_.Take())->Id();
  client->Close();
  auto closed = closed_.TakeFor(60s);
  ASSERT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ(*closed, id);
}

// A message longer than the client's read limit fails the read; one at the limit is read.
TEST_F(Loopback, ReadLimitRefusesLongerMessages) {
  DialOptions options;
  options.handshakeTimeout = 30s;
  options.readLimit = 4;
  auto c = WsClient::Dial(io_, address(), options);
  ASSERT_TRUE(c) << c.error().Message();
  auto& client = **c;
  client.SetReadDeadline(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(client.Write(MessageType::kText, "1234"));
  auto m = client.Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data, "1234");
  ASSERT_TRUE(client.Write(MessageType::kText, "12345"));
  m = client.Read();
  ASSERT_FALSE(m) << m->data;
  EXPECT_FALSE(m.error().Is(kTimeout)) << m.error().Message();
}

// A deadline that has already passed fails the operation without starting it, and closes the
// line as an expiry does; for writes as for reads.
TEST_F(Loopback, ADeadlineAlreadyPassedClosesTheLine) {
  auto past = std::chrono::steady_clock::now() - 1s;
  auto reader = dial();
  ASSERT_TRUE(reader);
  reader->SetReadDeadline(past);
  auto m = reader->Read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kTimeout)) << m.error().Message();
  EXPECT_FALSE(reader->Write(MessageType::kText, "after"));

  auto writer = dial();
  ASSERT_TRUE(writer);
  writer->SetWriteDeadline(past);
  auto w = writer->Write(MessageType::kText, "late");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kTimeout)) << w.error().Message();
  writer->SetWriteDeadline({});
  EXPECT_FALSE(writer->Write(MessageType::kText, "after"));
}

TEST_F(Loopback, ReadDeadlineEndsTheReadWithTimeout) {
  auto client = dial();
  ASSERT_TRUE(client);
  client->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  auto m = client->Read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kTimeout)) << m.error().Message();
  EXPECT_FALSE(client->Write(MessageType::kText, "after"));  // the line is closed
}

TEST_F(Loopback, ADeadlineMovedDuringAReadMovesThatReadsLimit) {
  auto client = dial();
  ASSERT_TRUE(client);
  auto session = *opened_.Take();
  auto first = std::chrono::steady_clock::now() + 1s;
  client->SetReadDeadline(first);
  auto reading = std::async(std::launch::async, [&] { return client->Read(); });
  client->SetReadDeadline(std::chrono::steady_clock::now() + 10min);
  // Past the first deadline the read still runs and takes the next message.
  std::this_thread::sleep_until(first + 200ms);
  session->Send(MessageType::kText, "late");
  auto m = reading.get();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data, "late");
}

TEST_F(Loopback, PongsReachTheHandlerWhileAReadRuns) {
  Chan<int> pongs(8);
  DialOptions options;
  options.handshakeTimeout = 30s;
  options.onPong = [&] { (void)pongs.TryPut(1); };
  auto c = WsClient::Dial(io_, address(), options);
  ASSERT_TRUE(c) << c.error().Message();
  auto& client = **c;
  auto session = *opened_.Take();
  auto reading = std::async(std::launch::async, [&] { return client.Read(); });
  ASSERT_TRUE(client.Ping());
  EXPECT_TRUE(pongs.Take());
  session->Send(MessageType::kText, "done");
  auto m = reading.get();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data, "done");
}

TEST_F(Loopback, CloseFrameEndsTheLineInOrder) {
  auto client = dial();
  ASSERT_TRUE(client);
  (*opened_.Take())->Id();
  auto reading = std::async(std::launch::async, [&] { return client->Read(); });
  client->SetWriteDeadline(std::chrono::steady_clock::now() + 30s);
  EXPECT_TRUE(client->WriteClose());
  auto m = reading.get();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kClosed)) << m.error().Message();
  EXPECT_FALSE(client->Write(MessageType::kText, "after"));
}

TEST_F(Loopback, ServerSideCloseEndsTheClientsRead) {
  auto client = dial();
  ASSERT_TRUE(client);
  (*opened_.Take())->Close();
  EXPECT_FALSE(client->Read());
}

TEST_F(Loopback, OwnCloseEndsAReadUnderWay) {
  auto client = dial();
  ASSERT_TRUE(client);
  auto reading = std::async(std::launch::async, [&] { return client->Read(); });
  (*opened_.Take())->Id();  // the session is up; the read may or may not have begun
  client->Close();
  auto m = reading.get();
  ASSERT_FALSE(m);
}

// Once our side has closed the line, every operation ends with kClosed.
TEST_F(Loopback, OperationsAfterOwnCloseAreClosed) {
  auto client = dial();
  ASSERT_TRUE(client);
  client->Close();
  auto m = client->Read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kClosed)) << m.error().Message();
  auto w = client->Write(MessageType::kText, "after");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kClosed)) << w.error().Message();
}

TEST_F(Loopback, StopDropsEveryConnection) {
  auto a = dial();
  auto b = dial();
  ASSERT_TRUE(a && b);
  server_->Stop();
  EXPECT_FALSE(a->Read());
  EXPECT_FALSE(b->Read());
  EXPECT_FALSE(WsClient::Dial(io_, address(), DialOptions{}));
}

TEST_F(Loopback, RefusedConnectionsFailTheDial) {
  admit_ = false;
  HandshakeResponse res;
  auto c = WsClient::Dial(io_, address(), DialOptions{}, &res);
  ASSERT_FALSE(c);
  EXPECT_EQ(res.status, 0);  // the line closed before any HTTP reply
  admit_ = true;
  EXPECT_TRUE(dial());
}

// Out of descriptors, the server cannot accept the connection that waits; it says so and tries
// again, and takes the connection once descriptors are free, rather than never accepting again.
TEST_F(Loopback, AcceptsAgainOnceDescriptorsAreFree) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' type checks probe memory through a pipe: with no descriptor free they report
  // every object they have not met before as of the wrong type, such as a closed client's result
  // that the I/O thread releases while the descriptors are taken.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  ASSERT_TRUE(dial());  // every path a connection takes has run once
  std::mutex mu;
  std::condition_variable logged;
  std::string lines;  // guarded by mu
  SetPlainLogOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines += line;
    logged.notify_all();
  });
  // The descriptors below the limit are taken, but for one, which the waiting connection takes.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  ASSERT_FALSE(held.empty());
  ::close(held.back());
  held.pop_back();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server_->Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected =
      client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  bool said = false;
  {
    std::unique_lock lock(mu);
    said = connected && logged.wait_for(lock, 60s, [&] {
      return lines.find("accept error: Too many open files") != std::string::npos;
    });
  }
  for (int fd : held) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  SetPlainLogOutput(nullptr);
  ASSERT_TRUE(connected) << std::strerror(errno);
  EXPECT_TRUE(said) << lines;
  ::close(client);  // the server still accepts it, and the next one
  EXPECT_TRUE(dial());
}

TEST_F(Loopback, NothingListeningIsConnectionRefused) {
  auto url = address();
  server_->Stop();
  server_.reset();
  auto c = WsClient::Dial(io_, url, DialOptions{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "dial tcp " + url.HostPort() + ": Connection refused");
}

// A port number beyond 65535 is refused, not cut to 16 bits: 65536 above the server's port would
// otherwise reach the server itself.
TEST_F(Loopback, PortsBeyondTheRangeAreRefused) {
  std::string port = std::to_string(server_->Port() + 65536);
  auto ws = ParseUrl("ws://127.0.0.1:" + port + "/chain");
  auto http = ParseUrl("http://127.0.0.1:" + port + "/v1/x");
  ASSERT_TRUE(ws && http);
  DialOptions options;
  options.handshakeTimeout = 30s;
  auto dialed = WsClient::Dial(io_, *ws, options);
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().Message(), "dial tcp 127.0.0.1:" + port + ": invalid port");
  auto posted = Post(io_, *http, "application/json", "{}");
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().Message(), "dial tcp 127.0.0.1:" + port + ": invalid port");
  EXPECT_FALSE(opened_.TryTake());
}

TEST_F(Loopback, SecureAddressIsNeverSpokenToInTheClear) {
  // The server speaks plain WebSocket: a wss dial must fail in the TLS handshake rather than
  // fall back.
  // A handshake limit that a loaded machine cannot reach, so that the failure is the TLS one.
  DialOptions options;
  options.handshakeTimeout = 30s;
  auto c = WsClient::Dial(io_, address("wss"), options);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("tls handshake: ")) << c.error().Message();
}

// A server that answers the opening handshake and then writes raw frames of its choosing, never
// closing the line itself: after the frame the client must close it, and the client's read must
// end, even though the server never ends the TCP connection as it should.
TEST(HostileServer, ClientEndsTheLineAfterTheClosingHandshake) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;
  struct Case {
    const char* name;
    std::string frame;  // written by the server once the client reads
    uint16_t code;      // of the client's close frame
    const char* error;  // of the client's read
  };
  const std::string closeFrame("\x88\x02\x03\xe8", 4);  // close, 1000, not masked
  const Case cases[] = {
      {"masked frame", std::string("\x81\x82\x01\x02\x03\x04", 6) + "\x6b\x6b", 1002,
       "The WebSocket frame was masked"},
      {"text that is not UTF-8", std::string("\x81\x02\xc0\xaf", 4), 1007,
       "The WebSocket frame payload was not valid utf8"},
      {"close frame", closeFrame, 1000, "EOF"},
  };
  IoThreads io(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    // What the server reads after its frame: the client's close frame, then the end of the line.
    std::promise<std::pair<std::string, boost::system::error_code>> heard;
    std::thread server([&] {
      websocket::stream<tcp::socket> ws(ctx);
      acceptor.accept(ws.next_layer());
      ws.accept();
      asio::write(ws.next_layer(), asio::buffer(c.frame));
      std::string bytes;
      boost::system::error_code ec;
      asio::read(ws.next_layer(), asio::dynamic_buffer(bytes), ec);
      heard.set_value({bytes, ec});
    });
    DialOptions options;
    options.handshakeTimeout = 30s;
    options.closeTimeout = 50ms;
    auto url = ParseUrl("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
    auto client = WsClient::Dial(io, *url, options);
    ASSERT_TRUE(client) << client.error().Message();
    auto reading = std::async(std::launch::async, [&] { return (*client)->Read(); });
    bool ended = reading.wait_for(60s) == std::future_status::ready;
    if (!ended) (*client)->Close();  // a client that waits for ever: let the test end
    auto m = reading.get();
    server.join();
    EXPECT_TRUE(ended);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.error);
    auto [bytes, ec] = heard.get_future().get();
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    // One masked close frame with the code.
    ASSERT_EQ(bytes.size(), 8u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x88);
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0x82);
    uint16_t code =
        static_cast<uint16_t>(((bytes[2] ^ bytes[6]) & 0xff) << 8 | ((bytes[3] ^ bytes[7]) & 0xff));
    EXPECT_EQ(code, c.code);
  }
}

// The opening request carries the caller's header, Host and target; a refused upgrade still gives
// its response, status and header, to the caller.
TEST(HostileServer, RefusedUpgradeGivesItsResponse) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  using tcp = asio::ip::tcp;
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<http::request<http::string_body>> heard;
  std::thread server([&] {
    tcp::socket socket(ctx);
    acceptor.accept(socket);
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    heard.set_value(req);
    asio::write(socket,
                asio::buffer(std::string(
                    "HTTP/1.1 403 Forbidden\r\nX-Why: not you\r\nContent-Length: 0\r\n\r\n")),
                ec);
  });
  IoThreads io(1);
  DialOptions options;
  options.handshakeTimeout = 30s;
  options.header = {{"X-Node", "n1"}};
  HandshakeResponse res;
  std::string port = std::to_string(acceptor.local_endpoint().port());
  auto client =
      WsClient::Dial(io, *ParseUrl("ws://127.0.0.1:" + port + "/chain?a=1"), options, &res);
  server.join();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "websocket: bad handshake");
  EXPECT_EQ(res.status, 403);
  EXPECT_NE(std::find(res.header.begin(), res.header.end(),
                      std::pair<std::string, std::string>("X-Why", "not you")),
            res.header.end());
  auto req = heard.get_future().get();
  EXPECT_EQ(req.target(), "/chain?a=1");
  EXPECT_EQ(req[http::field::host], "127.0.0.1:" + port);
  EXPECT_EQ(req["X-Node"], "n1");
}

// A server may only choose among the extensions and subprotocols the request offered: a choice
// the client did not offer fails the dial (and ends the line), one it offered is taken.
TEST(HostileServer, UnofferedExtensionOrSubprotocolFailsTheDial) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;
  struct Case {
    const char* name;
    Header offered;     // the client's extra request header
    http::field field;  // set by the server in its 101
    std::string value;
    std::string error;  // of the dial; empty when it succeeds
  };
  const Case cases[] = {
      {"extension",
       {},
       http::field::sec_websocket_extensions,
       "permessage-deflate",
       "websocket handshake: the server chose an extension that was not offered"},
      {"subprotocol",
       {},
       http::field::sec_websocket_protocol,
       "chat",
       "websocket handshake: the server chose a subprotocol that was not offered"},
      {"another subprotocol",
       {{"Sec-WebSocket-Protocol", "v1, v2"}},
       http::field::sec_websocket_protocol,
       "v3",
       "websocket handshake: the server chose a subprotocol that was not offered"},
      {"offered subprotocol",
       {{"Sec-WebSocket-Protocol", "v1, v2"}},
       http::field::sec_websocket_protocol,
       "v2",
       ""},
      // Header names are case-insensitive, and blanks around a token are no part of it.
      {"offered subprotocol, name in lower case, blanks around",
       {{"sec-websocket-protocol", "v1 ,\tv2"}},
       http::field::sec_websocket_protocol,
       "v1",
       ""},
  };
  IoThreads io(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    std::promise<boost::system::error_code> ended;  // the server's read after its 101
    std::thread server([&] {
      websocket::stream<tcp::socket> ws(ctx);
      acceptor.accept(ws.next_layer());
      ws.set_option(websocket::stream_base::decorator(
          [&](websocket::response_type& res) { res.set(c.field, c.value); }));
      boost::system::error_code ec;
      ws.accept(ec);
      std::string bytes;
      asio::read(ws.next_layer(), asio::dynamic_buffer(bytes), ec);
      ended.set_value(ec);
    });
    DialOptions options;
    options.handshakeTimeout = 30s;
    options.header = c.offered;
    HandshakeResponse res;
    auto url = ParseUrl("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
    auto client = WsClient::Dial(io, *url, options, &res);
    EXPECT_EQ(res.status, 101);
    if (c.error.empty()) {
      EXPECT_TRUE(client) << client.error().Message();
      if (client) (*client)->Close();
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Message(), c.error);
    }
    server.join();
    EXPECT_EQ(ended.get_future().get(), asio::error::eof);
  }
}

}  // namespace
}  // namespace common::net
