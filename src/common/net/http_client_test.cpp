// Post against loopback servers: a TLS server whose certificate the test makes (a trusted
// certificate for the address's host name carries the exchange; an untrusted one, or one for
// another name, ends it at the handshake before any request byte is sent), and a plain one that
// answers with scripted bytes (also the WebSocket client's opening request).

#include "common/net/http_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/net/ws.h"

namespace common::net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct Pem {
  std::string cert, key;
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(n));
}

// A self-signed certificate for `host` (a DNS name, or an IP address), and its key.
Pem selfSigned(const std::string& host) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  boost::system::error_code notAddress;
  (void)asio::ip::make_address(host, notAddress);
  std::string san = (notAddress ? "DNS:" : "IP:") + host;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());

  BIO* certBio = BIO_new(BIO_s_mem());
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, x);
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  Pem out{bioText(certBio), bioText(keyBio)};
  BIO_free(certBio);
  BIO_free(keyBio);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Serves HTTPS on a free loopback port, one connection at a time on its own thread, answering
// every request with 200 and a fixed body; records the bodies it read and the server name each
// client asked for ("" for none).
class TlsServer {
 public:
  explicit TlsServer(const Pem& pem)
      : tls_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(pem.cert));
    tls_.use_private_key(asio::buffer(pem.key), ssl::context::pem);
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> ServerNames() {
    std::lock_guard lock(mu_);
    return serverNames_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      serve(std::move(socket));
      accept();
    });
  }

  void serve(tcp::socket socket) {
    boost::beast::ssl_stream<tcp::socket> stream(std::move(socket), tls_);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    {
      const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mu_);
      serverNames_.emplace_back(name != nullptr ? name : "");
    }
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      bodies_.push_back(request.body());
    }
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = R"({"result":{"status":"success"}})";
    response.prepare_payload();
    http::write(stream, response, ec);
    stream.shutdown(ec);
  }

  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_, serverNames_;  // Guarded by mu_.
};

// A wss server for one line on a loopback port, certified for "localhost"; the test drives the
// line itself after the handshakes.
struct WssLine {
  using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<tcp::socket>>;

  WssLine() {
    tls.use_certificate_chain(asio::buffer(pem.cert));
    tls.use_private_key(asio::buffer(pem.key), ssl::context::pem);
  }
  uint16_t Port() const { return acceptor.local_endpoint().port(); }
  // Takes the line and completes the TLS and WebSocket handshakes on it.
  std::unique_ptr<Stream> Accept() {
    auto ws = std::make_unique<Stream>(ctx, tls);
    acceptor.accept(boost::beast::get_lowest_layer(*ws));
    ws->next_layer().handshake(ssl::stream_base::server);
    ws->accept();
    return ws;
  }

  Pem pem = selfSigned("localhost");
  ssl::context tls{ssl::context::tls_server};
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
};

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("https_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The certificate written where PostOptions::caFile can name it.
  std::string trust(const Pem& pem) {
    auto path = dir_ / "ca.pem";
    std::ofstream(path) << pem.cert;
    return path.string();
  }

  Result<HttpReply> post(uint16_t port, std::string caFile) {
    auto url = ParseUrl("https://localhost:" + std::to_string(port) + "/");
    EXPECT_TRUE(url) << url.error().Message();
    PostOptions options;
    options.caFile = std::move(caFile);
    return Post(io_, *url, "application/json", R"({"method":"ping","params":[{}]})", options);
  }

  IoThreads io_{1};
  std::filesystem::path dir_;
};

TEST_F(HttpsTest, ATrustedCertificateForTheHostCarriesTheExchange) {
  Pem pem = selfSigned("localhost");
  TlsServer server(pem);
  auto reply = post(server.Port(), trust(pem));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"result":{"status":"success"}})");
  EXPECT_EQ(server.Bodies(), std::vector<std::string>{R"({"method":"ping","params":[{}]})"});
}

// A host name goes out as the TLS server name; an IP address does not (the extension carries host
// names only), and the certificate is checked against the address. The same for both clients.
TEST_F(HttpsTest, OnlyHostNamesAreSentAsServerNames) {
  struct Case {
    std::string host;
    std::string serverName;
  };
  const Case cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  for (const auto& c : cases) {
    Pem pem = selfSigned(c.host);
    TlsServer server(pem);
    std::string address = c.host + ":" + std::to_string(server.Port()) + "/";
    auto url = ParseUrl("https://" + address);
    ASSERT_TRUE(url) << url.error().Message();
    PostOptions post;
    post.caFile = trust(pem);
    auto reply = Post(io_, *url, "application/json", "{}", post);
    ASSERT_TRUE(reply) << c.host << ": " << reply.error().Message();

    // The server answers the upgrade with 200: the dial fails after the TLS handshake.
    auto wsUrl = ParseUrl("wss://" + address);
    ASSERT_TRUE(wsUrl) << wsUrl.error().Message();
    DialOptions dial;
    dial.caFile = post.caFile;
    dial.handshakeTimeout = std::chrono::seconds(30);
    auto dialed = WsClient::Dial(io_, *wsUrl, dial);
    ASSERT_FALSE(dialed) << c.host;
    EXPECT_EQ(dialed.error().Message(), "websocket: bad handshake") << c.host;
    EXPECT_EQ(server.ServerNames(), (std::vector<std::string>{c.serverName, c.serverName}))
        << c.host;
  }
}

// Over TLS as in the clear: a server that fails the connection with a masked frame and then keeps
// the line open, answering neither the TLS close nor the TCP end, does not hold the client's read.
TEST_F(HttpsTest, WssClientEndsTheLineTheServerKeepsOpen) {
  WssLine line;
  std::promise<std::string> heard;  // the frame the server read after its own
  std::thread server([&] {
    auto ws = line.Accept();
    asio::write(ws->next_layer(), asio::buffer(std::string("\x81\x82\x01\x02\x03\x04\x6b\x6b", 8)));
    // The client's close frame through TLS, then nothing but the raw line until it ends.
    std::string bytes(8, '\0');
    boost::system::error_code ec;
    asio::read(ws->next_layer(), asio::buffer(bytes), ec);
    std::string rest;
    asio::read(boost::beast::get_lowest_layer(*ws), asio::dynamic_buffer(rest), ec);
    heard.set_value(bytes);
  });
  auto url = ParseUrl("wss://localhost:" + std::to_string(line.Port()) + "/");
  ASSERT_TRUE(url) << url.error().Message();
  DialOptions options;
  options.caFile = trust(line.pem);
  options.handshakeTimeout = std::chrono::seconds(30);
  options.closeTimeout = std::chrono::milliseconds(50);
  auto client = WsClient::Dial(io_, *url, options);
  ASSERT_TRUE(client) << client.error().Message();
  auto reading = std::async(std::launch::async, [&] { return (*client)->Read(); });
  bool ended = reading.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) (*client)->Close();  // a client that waits for ever: let the test end
  auto m = reading.get();
  server.join();
  EXPECT_TRUE(ended);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "The WebSocket frame was masked");
  std::string bytes = heard.get_future().get();
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x88);  // the client's close frame
}

// A wss server that ends the TCP line without closing TLS first (no close frame either) ends the
// client's read as a peer's close does: with EOF.
TEST_F(HttpsTest, WssLineEndedWithoutTlsCloseIsEOF) {
  WssLine line;
  std::promise<void> read;  // the client's read has ended
  std::thread server([&] {
    auto ws = line.Accept();
    boost::beast::get_lowest_layer(*ws).close();
    read.get_future().wait();
  });
  auto url = ParseUrl("wss://localhost:" + std::to_string(line.Port()) + "/");
  ASSERT_TRUE(url) << url.error().Message();
  DialOptions options;
  options.caFile = trust(line.pem);
  options.handshakeTimeout = std::chrono::seconds(30);
  auto client = WsClient::Dial(io_, *url, options);
  if (!client) {
    read.set_value();
    server.join();
    FAIL() << client.error().Message();
  }
  (*client)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  auto m = (*client)->Read();
  read.set_value();
  server.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kEOF)) << m.error().Message();
}

TEST_F(HttpsTest, UntrustedOrMisnamedCertificatesEndAtTheHandshake) {
  struct Case {
    std::string name;
    Pem served;
    bool trusted;
  };
  Pem other = selfSigned("other.example");
  const Case cases[] = {
      {"not trusted", selfSigned("localhost"), false},
      {"trusted, for another name", other, true},
  };
  for (const auto& c : cases) {
    TlsServer server(c.served);
    auto reply = post(server.Port(), c.trusted ? trust(c.served) : "");
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().Message().starts_with("tls handshake: ")) << reply.error().Message();
    EXPECT_TRUE(server.Bodies().empty()) << c.name;

    auto url = ParseUrl("wss://localhost:" + std::to_string(server.Port()) + "/");
    ASSERT_TRUE(url) << url.error().Message();
    DialOptions dial;
    dial.caFile = c.trusted ? trust(c.served) : "";
    dial.handshakeTimeout = std::chrono::seconds(30);
    auto dialed = WsClient::Dial(io_, *url, dial);
    ASSERT_FALSE(dialed) << c.name;
    EXPECT_TRUE(dialed.error().Message().starts_with("tls handshake: "))
        << dialed.error().Message();
  }
}

// A trust file that cannot be read fails the request before any TLS byte, naming the file.
TEST_F(HttpsTest, AnUnreadableTrustFileIsNamed) {
  Pem pem = selfSigned("localhost");
  TlsServer server(pem);
  std::string missing = (dir_ / "missing.pem").string();
  auto reply = post(server.Port(), missing);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Message().starts_with("tls: " + missing + ": "))
      << reply.error().Message();
  auto url = ParseUrl("wss://localhost:" + std::to_string(server.Port()) + "/");
  ASSERT_TRUE(url) << url.error().Message();
  DialOptions dial;
  dial.caFile = missing;
  auto dialed = WsClient::Dial(io_, *url, dial);
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(dialed.error().Message().starts_with("tls: " + missing + ": "))
      << dialed.error().Message();
}

// Serves one plain HTTP connection on a free port of `address`: reads the request, writes `reply`
// byte for byte, then `repeat.piece` over and over until the client goes or `repeat.limit` bytes
// of it are out, and closes. Host() and Request() wait for that and give the request's Host
// header and the whole request.
struct Repeat {
  std::string piece;
  size_t limit = 0;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::string reply, const std::string& address = "127.0.0.1",
                          Repeat repeat = {})
      : acceptor_(io_, {asio::ip::make_address(address), 0}),
        reply_(std::move(reply)),
        repeat_(std::move(repeat)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Host() {
    if (thread_.joinable()) thread_.join();
    return host_;
  }
  http::request<http::string_body> Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    host_ = std::string(request[http::field::host]);
    request_ = request;
    asio::write(socket, asio::buffer(reply_), ec);
    if (!repeat_.piece.empty()) {
      std::string block;
      while (block.size() < (size_t{1} << 20)) block += repeat_.piece;
      for (size_t sent = 0; !ec && sent < repeat_.limit; sent += block.size()) {
        asio::write(socket, asio::buffer(block), ec);
      }
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string reply_;
  Repeat repeat_;
  // Written by the serving thread before it ends.
  std::string host_;
  http::request<http::string_body> request_;
  std::thread thread_;
};

// The request names the address's path and query, the content type and the body as given.
TEST(HttpTest, TheRequestCarriesTargetTypeAndBody) {
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  auto url = ParseUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/v1/x?y=1");
  ASSERT_TRUE(url) << url.error().Message();
  IoThreads io{1};
  auto reply = Post(io, *url, "application/x-test", "[1,2]");
  ASSERT_TRUE(reply) << reply.error().Message();
  auto request = server.Request();
  EXPECT_EQ(request.method(), http::verb::post);
  EXPECT_EQ(request.target(), "/v1/x?y=1");
  EXPECT_EQ(request[http::field::content_type], "application/x-test");
  EXPECT_EQ(request.body(), "[1,2]");
}

// 101 is no interim reply: it ends the exchange as a final reply does.
TEST(HttpTest, SwitchingProtocolsIsTheAnswer) {
  ScriptedServer server("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n");
  auto url = ParseUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  ASSERT_TRUE(url) << url.error().Message();
  IoThreads io{1};
  auto reply = Post(io, *url, "application/json", "{}");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->StatusText(), "101 Switching Protocols");
}

// A reply body up to the limit is read; a longer one is an error.
TEST(HttpTest, TheBodyLimitHolds) {
  struct Case {
    std::string body;
    bool read;
  };
  const Case cases[] = {{"abc", true}, {"abcd", false}};
  IoThreads io{1};
  for (const auto& c : cases) {
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) +
                          "\r\n\r\n" + c.body);
    auto url = ParseUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
    ASSERT_TRUE(url) << url.error().Message();
    PostOptions options;
    options.bodyLimit = 3;
    auto reply = Post(io, *url, "application/json", "{}", options);
    EXPECT_EQ(bool(reply), c.read) << c.body;
    if (reply) {
      EXPECT_EQ(reply->body, c.body);
    }
  }
}

// Each client speaks its own schemes only, and says which one it was given.
TEST(HttpTest, OtherSchemesAreRefused) {
  IoThreads io{1};
  auto posted = Post(io, *ParseUrl("ws://127.0.0.1:1/"), "application/json", "{}");
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().Message(), "http: unsupported protocol scheme \"ws\"");
  auto dialed = WsClient::Dial(io, *ParseUrl("http://127.0.0.1:1/"), DialOptions{});
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().Message(), "websocket: bad scheme \"http\"");
}

// Interim replies (1xx) may come before the final one, asked for or not: the final one is the
// answer.
TEST(HttpTest, InterimRepliesComeBeforeTheAnswer) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  struct Case {
    std::string name;
    std::string interim;
  };
  const Case cases[] = {
      {"continue", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"early hints", "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"},
      {"several", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.interim + answer);
    auto url = ParseUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
    ASSERT_TRUE(url) << url.error().Message();
    IoThreads io{1};
    auto reply = Post(io, *url, "application/json", "{}");
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().Message();
    EXPECT_EQ(reply->StatusText(), "200 OK") << c.name;
    EXPECT_EQ(reply->body, "{}") << c.name;
  }
}

// The reason phrase is the one the status line carries, nothing when it carries none: a reply
// must not be reported with a cause its server never gave.
TEST(HttpTest, TheReasonIsTheStatusLinesOwn) {
  struct Case {
    std::string statusLine;
    std::string statusText;
  };
  const Case cases[] = {
      {"HTTP/1.1 500 Internal Server Error", "500 Internal Server Error"},
      {"HTTP/1.1 500 Oops", "500 Oops"},
      {"HTTP/1.1 500 ", "500 "},
      {"HTTP/1.1 599 ", "599 "},
      {"HTTP/1.1 200 ", "200 "},
  };
  IoThreads io{1};
  for (const auto& c : cases) {
    ScriptedServer server(c.statusLine + "\r\nContent-Length: 2\r\n\r\n{}");
    auto url = ParseUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
    ASSERT_TRUE(url) << url.error().Message();
    auto reply = Post(io, *url, "application/json", "{}");
    ASSERT_TRUE(reply) << c.statusLine << ": " << reply.error().Message();
    EXPECT_EQ(reply->StatusText(), c.statusText) << c.statusLine;
    EXPECT_EQ(reply->body, "{}") << c.statusLine;
  }
}

// A chunk's size line with its extensions, and the trailer, are read whole before they are
// parsed, and no header or body limit covers them: one that runs on is refused before it can
// take the client's memory (a trailer field this long once threw out of the parser and ended the
// process).
TEST(HttpTest, AChunkLineOrTrailerThatRunsOnIsRefused) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(size_t{4} << 20, 'a');
  struct Case {
    std::string name;
    std::string reply;
  };
  const Case cases[] = {
      {"extension", head + "2;x=" + endless + "\r\n{}\r\n0\r\n\r\n"},
      {"size", head + std::string(endless.size(), '0') + "2\r\n{}\r\n0\r\n\r\n"},
      {"trailer", head + "2\r\n{}\r\n0\r\nX-T: " + endless + "\r\n\r\n"},
  };
  IoThreads io{1};
  for (const auto& c : cases) {
    ScriptedServer server(c.reply);
    auto url = ParseUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
    ASSERT_TRUE(url) << url.error().Message();
    auto reply = Post(io, *url, "application/json", "{}");
    EXPECT_FALSE(reply) << c.name << ": " << reply->StatusText() << " " << reply->body;
  }
  // A long chunk line below the bound still reads.
  ScriptedServer server(head + "2;x=" + std::string(1000, 'a') + "\r\n{}\r\n0\r\n\r\n");
  auto url = ParseUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  ASSERT_TRUE(url) << url.error().Message();
  auto reply = Post(io, *url, "application/json", "{}");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->body, "{}");
}

// The time limit covers the whole reply even while the server keeps sending without pause:
// a reply that never ends, in pieces each of which parses, ends at the limit.
TEST(HttpTest, AReplyThatKeepsComingEndsAtTheTimeLimit) {
  struct Case {
    std::string name;
    std::string head;
    std::string piece;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"chunks", chunked, "1;x=" + std::string(1000, 'a') + "\r\n \r\n"},
      {"interim replies", "", "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  IoThreads io{1};
  for (const auto& c : cases) {
    // Far more than the client could read within its limit; without one it would read it all.
    ScriptedServer server(c.head, "127.0.0.1", {c.piece, size_t{1} << 30});
    auto url = ParseUrl("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
    ASSERT_TRUE(url) << url.error().Message();
    PostOptions options;
    options.timeout = std::chrono::milliseconds(200);
    auto reply = Post(io, *url, "application/json", "{}", options);
    ASSERT_FALSE(reply) << c.name << ": " << reply->StatusText();
    EXPECT_TRUE(reply.error().Is(kTimeout)) << c.name << ": " << reply.error().Message();
  }
}

// An IPv6 host stands in brackets in the Host header of both clients' opening requests, with the
// port when the address names one.
TEST(HttpTest, OpeningRequestsNameAnIpv6HostInBrackets) {
  {
    boost::system::error_code ec;
    asio::io_context io;
    tcp::acceptor probe(io);
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  }
  IoThreads io{1};
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  {
    ScriptedServer server(answer, "::1");
    std::string port = std::to_string(server.Port());
    auto url = ParseUrl("http://[::1]:" + port + "/");
    ASSERT_TRUE(url) << url.error().Message();
    auto reply = Post(io, *url, "application/json", "{}");
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(server.Host(), "[::1]:" + port);
  }
  {
    // The upgrade is refused; the request that asked for it is what counts.
    ScriptedServer server("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "::1");
    std::string port = std::to_string(server.Port());
    auto url = ParseUrl("ws://[::1]:" + port + "/");
    ASSERT_TRUE(url) << url.error().Message();
    DialOptions options;
    options.handshakeTimeout = std::chrono::seconds(30);
    EXPECT_FALSE(WsClient::Dial(io, *url, options));
    EXPECT_EQ(server.Host(), "[::1]:" + port);
  }
}

}  // namespace
}  // namespace common::net
