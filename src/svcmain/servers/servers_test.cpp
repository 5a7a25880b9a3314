#include "svcmain/servers/servers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "chain/data/account.h"
#include "chainlib/cfg/config.h"
#include "chainsim/sim.h"
#include "chainsim/state.h"
#include "common/flags.h"
#include "common/format.h"
#include "common/json/json.h"
#include "common/net/ws.h"
#include "syncnode/sql/sql.h"

namespace svcmain::servers {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A fresh directory of the test's own under `parent` (the test temporary directory when empty).
fs::path TempDir(const char* name, const fs::path& parent = {}) {
  std::string tmpl =
      ((parent.empty() ? fs::path(::testing::TempDir()) : parent) / (std::string(name) + "_XXXXXX"))
          .string();
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

// Removes its directory when the test ends, also when an assertion ends it early.
struct OwnedDir {
  explicit OwnedDir(const char* name) : path(TempDir(name)) {}
  OwnedDir(const OwnedDir&) = delete;
  OwnedDir& operator=(const OwnedDir&) = delete;
  ~OwnedDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A death test's child runs SetUp afresh and dies before TearDown, so it makes its directory
// (and the stores in it) inside the one its parent names here; the parent's TearDown removes both.
constexpr const char* kParentDirEnv = "SERVERS_TEST_DIR";

struct HttpReply {
  int status = 0;
  std::string body;
  std::string location, contentType, wsVersion;
  int version = 0;
  std::string connection;
};

// Writes `raw` on a new connection and reads up to `count` responses; fewer when the server
// closes the line first.
std::vector<HttpReply> Exchange(uint16_t port, const std::string& raw, int count = 1) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code written;
  asio::write(s, asio::buffer(raw), written);
  beast::flat_buffer buffer;
  std::vector<HttpReply> out;
  for (int i = 0; i < count; ++i) {
    http::response_parser<http::string_body> p;
    p.body_limit(64 << 20);
    beast::error_code ec;
    http::read(s, buffer, p, ec);
    if (ec) break;
    auto& r = p.get();
    out.push_back({static_cast<int>(r.result_int()), r.body(),
                   std::string(r[http::field::location]), std::string(r[http::field::content_type]),
                   std::string(r[http::field::sec_websocket_version]),
                   static_cast<int>(r.version()), std::string(r[http::field::connection])});
  }
  return out;
}

HttpReply One(uint16_t port, const std::string& raw) {
  auto got = Exchange(port, raw);
  EXPECT_EQ(got.size(), 1u) << raw;
  return got.empty() ? HttpReply{} : got[0];
}

// Everything the server writes on a connection until it closes the line, the client having sent
// `raw` and then, when `endSending`, ended its side.
std::string UntilClosed(uint16_t port, const std::string& raw, bool endSending = false) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  asio::write(s, asio::buffer(raw), ec);
  if (endSending) s.shutdown(tcp::socket::shutdown_send, ec);
  std::string out;
  char chunk[4096];
  for (;;) {
    size_t n = s.read_some(asio::buffer(chunk), ec);
    out.append(chunk, n);
    if (ec) break;
  }
  return out;
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string Req(std::string_view method, std::string_view target, std::string_view host,
                std::string_view body = "", std::string_view extra = "") {
  return common::Sprintf("%s %s HTTP/1.1\r\nHost: %s\r\n%sContent-Length: %d\r\n\r\n%s", method,
                         target, host, extra, body.size(), body);
}

uint64_t Id(const json::value& v) {
  return common::json::ToUint64(v).value_or(uint64_t{999999});
}

std::string Text(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : "<not a text>";
}

json::object Object(const std::string& text) {
  auto v = common::json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : json::object();
}

// A block store holding ledger 5 with one transaction, and the three servers over it.
class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* parent = std::getenv(kParentDirEnv);
    dir_ = TempDir("servers", parent != nullptr ? parent : "");
    ASSERT_EQ(::setenv(kParentDirEnv, dir_.c_str(), 1), 0);
    params_.DataDir = dir_.string();
    params_.BlockDBName = "orvane.db";
    params_.StateDBName = "state.db";
    ASSERT_TRUE(kv_.Init(params_));
    ASSERT_TRUE(kv_.InsertBlock(
        json::object{{"ledger_hash", "H5"},
                     {"ledger_index", 5},
                     {"ledger", {{"ledger_index", "5"}, {"transactions", json::array{"T1"}}}}},
        5));
    ASSERT_TRUE(kv_.InsertTransaction("T1", json::object{{"hash", "T1"}, {"Fee", "10"}}));
    ctx_.kv = &kv_;
  }
  void TearDown() override {
    api_.reset();
    rpc_.reset();
    ws_.reset();
    if (call_) (void)call_->Close();
    call_.reset();
    sim_.reset();
    (void)kv_.Close();
    ::unsetenv(kParentDirEnv);
    fs::remove_all(dir_);
  }

  // A chain server that holds back its replies to the first `times` "ledger_closed" commands, and
  // ctx_'s chain-server caller on it: each "ov_blockNumber" then waits until a later one is
  // answered, with a time-out long enough that one running out shows as a failure.
  void HoldLedgerClosed(int times) {
    chainsim::Scenario scenario;
    scenario.ledgers = 4;
    auto sim = chainsim::Simulator::Start(chainsim::Options{}, scenario);
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
    chainsim::Fault hold;
    hold.action = chainsim::Fault::Action::kHold;
    hold.command = "ledger_closed";
    hold.times = times;
    sim_->server().AddFault(hold);
    params_.Endpoint = sim_->server().Url();
    call_ = std::make_unique<syncnode::sync::RequestService>("call");
    ASSERT_TRUE(call_->Init(params_));
    call_->TestOnlyProvider()->TestOnlySetOutput([](std::string_view) {});
    ASSERT_TRUE(call_->Start());
    ctx_.call = call_.get();
    ctx_.BlockNumberTimeout = 60s;
  }

  void StartAll(Limits limits = {}) {
    for (auto [kind, server] :
         {std::pair{Kind::kAPI, &api_}, std::pair{Kind::kRPC, &rpc_}, std::pair{Kind::kWS, &ws_}}) {
      auto s = Server::Listen(kind, ctx_, "127.0.0.1", 0, limits);
      ASSERT_TRUE(s) << s.error().Message();
      *server = std::move(*s);
    }
  }
  std::string Host(const std::unique_ptr<Server>& s) {
    return common::Sprintf("127.0.0.1:%d", s->Port());
  }

  std::unique_ptr<common::net::WsClient> Dial(std::string origin = "",
                                              common::net::HandshakeResponse* response = nullptr) {
    auto url = common::net::ParseUrl(common::Sprintf("ws://127.0.0.1:%d/ws", ws_->Port()));
    EXPECT_TRUE(url);
    common::net::DialOptions options;
    if (!origin.empty()) options.header.emplace_back("Origin", origin);
    auto c = common::net::WsClient::Dial(io_, *url, options, response);
    return c ? std::move(*c) : nullptr;
  }

  fs::path dir_;
  syncnode::core::ParamT params_;
  syncnode::kv::KvService kv_;
  methods::ServiceContext ctx_;
  common::net::IoThreads io_;
  // Destroyed after the servers, which may still be running calls through them.
  std::unique_ptr<chainsim::Simulator> sim_;
  std::unique_ptr<syncnode::sync::RequestService> call_;
  std::unique_ptr<Server> api_, rpc_, ws_;
};

// Out of descriptors, a server cannot listen: Listen gives that as its error, which the node ends
// with through the fatal line, instead of throwing through the program.
TEST_F(ServersTest, ListenOutOfDescriptorsIsAnError) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' type checks probe memory through a pipe: with no descriptor free they report
  // every object they have not met before as of the wrong type.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  StartAll();  // every path Listen takes has run once
  struct Exhausted {
    rlimit old{};
    std::vector<int> held;
    Exhausted() {
      getrlimit(RLIMIT_NOFILE, &old);
      rlimit low = old;
      low.rlim_cur = 256;
      setrlimit(RLIMIT_NOFILE, &low);
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    }
    ~Exhausted() {
      for (int fd : held) ::close(fd);
      setrlimit(RLIMIT_NOFILE, &old);
    }
  };
  common::Result<std::unique_ptr<Server>> s = common::Fail("not run");
  {
    Exhausted exhausted;
    ASSERT_FALSE(exhausted.held.empty());
    s = Server::Listen(Kind::kRPC, ctx_, "127.0.0.1", 0, {});
  }
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "listen tcp 127.0.0.1:0: Too many open files");
}

TEST_F(ServersTest, RoutesOfEveryServer) {
  StartAll();
  struct Case {
    Server* server;
    std::string method, target;
    int status;
    std::string body, location = "";
  };
  const Case cases[] = {
      {api_.get(), "GET", "/", 200, "Welcome to Orvane API!"},
      {rpc_.get(), "GET", "/", 200, "Welcome to Orvane JSONRPC!"},
      {ws_.get(), "GET", "/", 200, "Welcome to Orvane WS JSONRPC!"},
      {rpc_.get(), "DELETE", "/", 200, "Welcome to Orvane JSONRPC!"},
      {api_.get(), "GET", "/nothing", 404, "404 page not found\n"},
      {rpc_.get(), "GET", "/v1/jsonrpc/", 404, "404 page not found\n"},
      {ws_.get(), "GET", "/ws/x", 404, "404 page not found\n"},
      {api_.get(), "GET", "/v1/jsonrpc/ov_getbalance", 404, "404 page not found\n"},
      {api_.get(), "GET", "/v1/jsonrpc/ov_", 404, "404 page not found\n"},
      {rpc_.get(), "GET", "//", 301, "", "/"},
      {rpc_.get(), "POST", "/v1//jsonrpc", 301, "", "/v1/jsonrpc"},
      {api_.get(), "GET", "/v1/x/../jsonrpc/ov_syncing?a=1", 301, "", "/v1/jsonrpc/ov_syncing?a=1"},
      // The absolute form routes by its path, as HTTP/1.1 servers must take it.
      {api_.get(), "GET", "http://127.0.0.1/", 200, "Welcome to Orvane API!"},
      {rpc_.get(), "GET", "HTTP://localhost:1", 200, "Welcome to Orvane JSONRPC!"},
      {api_.get(), "GET", "http://localhost?x=1", 200, "Welcome to Orvane API!"},
      {ws_.get(), "GET", "https://[::1]:2/ws/x?y", 404, "404 page not found\n"},
      {api_.get(), "GET", "http://localhost/v1//jsonrpc/ov_syncing?a=1", 301, "",
       "/v1/jsonrpc/ov_syncing?a=1"},
      {api_.get(), "GET", "ftp://127.0.0.1/", 400, "Bad Request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply r = One(c.server->Port(),
                      Req(c.method, c.target, common::Sprintf("127.0.0.1:%d", c.server->Port())));
    EXPECT_EQ(r.status, c.status);
    if (c.status != 301) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.location, c.location);
  }
}

TEST_F(ServersTest, ApiMethods) {
  chainlib::cfg::Config noAccounts;
  syncnode::core::ConfigService config(noAccounts);
  ctx_.config = &config;
  StartAll();
  const std::string host = Host(api_);
  auto post = One(api_->Port(),
                  Req("POST", "/v1/jsonrpc/ov_getBlockByNumber", host, R"({"params":["5"]})"));
  auto get =
      One(api_->Port(), Req("GET", "/v1/jsonrpc/ov_getBlockByNumber?params=%5B%225%22%5D", host));
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.contentType, "application/json; charset=UTF-8");
  EXPECT_EQ(get.body, post.body);
  json::object reply = Object(post.body);
  EXPECT_EQ(Id(reply["id"]), 0);
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["result"].as_object()["ledger_hash"], "H5");

  // Neither query nor body: the end-of-input error, id 0.
  auto none = Object(One(api_->Port(), Req("GET", "/v1/jsonrpc/ov_getBalance", host)).body);
  EXPECT_EQ(Id(none["id"]), 0);
  EXPECT_EQ(none["status"], "error");
  EXPECT_EQ(Text(none["result"]).substr(0, 6), "body: ");

  // The no-parameter methods ignore what they are sent.
  auto syncing =
      Object(One(api_->Port(), Req("POST", "/v1/jsonrpc/ov_syncing", host, "not json")).body);
  EXPECT_EQ(syncing["status"], "success");
  EXPECT_EQ(syncing["result"], false);
  auto accounts =
      Object(One(api_->Port(), Req("POST", "/v1/jsonrpc/ov_accounts", host, "not json")).body);
  EXPECT_EQ(accounts["status"], "success") << Text(accounts["result"]);
  EXPECT_EQ(accounts["result"], json::array());

  // A method's error, and one not built yet.
  auto missing = Object(One(api_->Port(), Req("GET",
                                              "/v1/jsonrpc/ov_getTransactionByHash"
                                              "?params=[\"NONE\"]",
                                              host))
                            .body);
  EXPECT_EQ(missing["status"], "error");
  EXPECT_EQ(Text(missing["result"]), "no such transaction: NONE");
}

// Every method that takes parameters has its path on the API server: sent none, each answers with
// the error of its missing body, as a route that reads them does, never with 404.
TEST_F(ServersTest, ApiRoutesEveryMethod) {
  StartAll();
  const std::string host = Host(api_);
  const char* const names[] = {
      "ov_getBalance",
      "ov_getTransactionCount",
      "ov_balanceOf",
      "ov_account",
      "ov_getBlockByHash",
      "ov_getBlockByNumber",
      "ov_getBlockTransactionCountByHash",
      "ov_getBlockTransactionCountByNumber",
      "ov_getTransactionByHash",
      "ov_getTransactionReceipt",
      "ov_getTransactionByBlockHashAndIndex",
      "ov_getTransactionByBlockNumberAndIndex",
      "ov_sign",
      "ov_signTransaction",
      "ov_sendTransaction",
      "ov_sendRawTransaction",
      "ov_transfer",
  };
  for (std::string name : names) {
    SCOPED_TRACE(name);
    HttpReply r = One(api_->Port(), Req("GET", "/v1/jsonrpc/" + name, host));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json; charset=UTF-8");
    json::object reply = Object(r.body);
    EXPECT_EQ(Text(reply["status"]), "error");
    EXPECT_EQ(Text(reply["result"]).substr(0, 6), "body: ");
  }
}

TEST_F(ServersTest, RpcRequests) {
  StartAll();
  const std::string host = Host(rpc_);
  // An empty body: one error reply with id 0, and nothing else on the line.
  auto empty =
      Exchange(rpc_->Port(), Req("POST", "/v1/jsonrpc", host, "", "Connection: close\r\n"), 2);
  ASSERT_EQ(empty.size(), 1u);
  json::object e = Object(empty[0].body);
  EXPECT_EQ(Id(e["id"]), 0);
  EXPECT_EQ(e["status"], "error");
  EXPECT_EQ(std::count(empty[0].body.begin(), empty[0].body.end(), '\n'), 1);

  struct Case {
    std::string method, body;
    uint64_t wantId;
    std::string wantStatus, wantResult;  // wantResult: a text result, or "" to skip
  };
  const Case cases[] = {
      {"POST", R"({"id":7.9,"method":"ov_getTransactionByHash","params":["T1"]})", 7, "success",
       ""},
      {"PUT", R"({"id":3,"method":"ov_getBlockTransactionCountByHash","params":["H5"]} {)", 3,
       "success", ""},
      {"POST", R"({"id":8,"params":[]})", 0, "error",
       "request: member \"method\" is null, not string"},
      {"POST", R"({"id":-8,"method":"ov_syncing","params":[]})", 0, "error",
       "request: \"id\" is not a whole number from 0 to 2^64-1"},
      {"POST", R"({"id":9,"method":"ov_nothing","params":[]})", 9, "error",
       "not such method: ov_nothing"},
      {"POST", R"([1,2])", 0, "error", "type error: the request is array, not object"},
  };
  // All on one line: each reply comes back and the next request is served.
  std::string raw;
  for (const Case& c : cases) raw += Req(c.method, "/v1/jsonrpc", host, c.body);
  auto replies = Exchange(rpc_->Port(), raw, std::size(cases));
  ASSERT_EQ(replies.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].body);
    json::object r = Object(replies[i].body);
    EXPECT_EQ(Id(r["id"]), cases[i].wantId);
    EXPECT_EQ(Text(r["status"]), cases[i].wantStatus);
    if (!cases[i].wantResult.empty()) {
      EXPECT_EQ(Text(r["result"]), cases[i].wantResult);
    }
  }
  EXPECT_EQ(Object(replies[0].body)["result"].as_object()["Fee"], "10");
  EXPECT_EQ(Id(Object(replies[1].body)["result"]), 1u);
}

TEST_F(ServersTest, HostOriginAndSize) {
  Limits limits;
  limits.bodyLimit = 1 << 20;
  StartAll(limits);
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    Server* server;
    std::string method, target, host, extra;
    int status;
  };
  auto port = [](const std::unique_ptr<Server>& s) { return std::to_string(s->Port()); };
  const Case cases[] = {
      {api_.get(), "GET", "/", "evil.example:" + port(api_), "", 403},
      {rpc_.get(), "POST", "/v1/jsonrpc", "evil.example:" + port(rpc_), "", 403},
      {ws_.get(), "GET", "/ws", "evil.example:" + port(ws_), upgrade, 403},
      {ws_.get(), "GET", "/test", "evil.example:" + port(ws_), "", 403},
      {ws_.get(), "GET", "/", "", "", 403},
      {api_.get(), "GET", "/v1/jsonrpc/ov_syncing", "127.0.0.1:" + port(api_),
       "Origin: http://evil.example\r\n", 403},
      {rpc_.get(), "GET", "/v1/jsonrpc", "127.0.0.1:" + port(rpc_),
       "Origin: http://evil.example\r\n", 403},
      {rpc_.get(), "POST", "/v1/jsonrpc", "127.0.0.1:" + port(rpc_),
       "Origin: http://evil.example\r\nContent-Type: text/plain\r\n", 403},
      {rpc_.get(), "POST", "/v1/jsonrpc", "LOCALHOST:" + port(rpc_),
       "Origin: http://localhost:" + port(rpc_) + "\r\n", 200},
      {api_.get(), "GET", "/", "[::1]:" + port(api_), "", 200},
      // A target in absolute form is held to the host check as well.
      {api_.get(), "GET", "http://evil.example/", "127.0.0.1:" + port(api_), "", 403},
      {rpc_.get(), "POST", "http://evil.example:" + port(rpc_) + "/v1/jsonrpc",
       "127.0.0.1:" + port(rpc_), "", 403},
      {api_.get(), "GET", "/", "10.0.0.7", "", 200},
      {ws_.get(), "GET", "/ws", "127.0.0.1:" + port(ws_),
       upgrade + "Origin: http://evil.example\r\n", 403},
      // Beside the upgrade, the WebSocket server's pages are anyone's to read.
      {ws_.get(), "GET", "/", "127.0.0.1:" + port(ws_), "Origin: http://evil.example\r\n", 200},
      {ws_.get(), "GET", "/test", "127.0.0.1:" + port(ws_), "Origin: http://evil.example\r\n", 200},
      {ws_.get(), "POST", "/ws", "127.0.0.1:" + port(ws_), upgrade, 405},
      {ws_.get(), "GET", "/ws", "127.0.0.1:" + port(ws_), "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.target + " " + c.extra);
    HttpReply r = One(c.server->Port(), Req(c.method, c.target, c.host, "", c.extra));
    EXPECT_EQ(r.status, c.status);
    if (c.target == "/ws" && c.host.starts_with("127.0.0.1")) {
      EXPECT_EQ(r.wsVersion, "13");
      EXPECT_EQ(r.body, std::string(http::obsolete_reason(static_cast<http::status>(c.status))));
    }
  }

  // A 2 MiB body is refused, and the server answers on.
  std::string big(2 << 20, ' ');
  for (Server* s : {api_.get(), rpc_.get()}) {
    HttpReply r = One(s->Port(), Req("POST", "/v1/jsonrpc", "127.0.0.1", big));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(One(s->Port(), Req("GET", "/", "127.0.0.1")).status, 200);
  }
}

TEST_F(ServersTest, WebSocketMessages) {
  StartAll();
  auto c = Dial();
  ASSERT_TRUE(c);
  // Two requests back to back, a binary frame, a list and a broken text: the binary frame gets
  // nothing, the others one reply each.
  ASSERT_TRUE(c->Write(common::net::MessageType::kText,
                       R"({"id":11,"method":"ov_getBlockByHash","params":["H5"]})"));
  ASSERT_TRUE(c->Write(common::net::MessageType::kText,
                       R"({"id":12,"method":"ov_getTransactionByHash","params":["T1"]})"));
  ASSERT_TRUE(c->Write(common::net::MessageType::kBinary, R"({"id":13})"));
  ASSERT_TRUE(c->Write(common::net::MessageType::kText, "[1]"));
  ASSERT_TRUE(c->Write(common::net::MessageType::kText, R"({"id":14,"params":[]})"));
  ASSERT_TRUE(c->Write(common::net::MessageType::kText, R"({"id":15,"method":null,"params":[]})"));
  ASSERT_TRUE(c->Write(common::net::MessageType::kText, R"({"id":16,"method":7,"params":[]})"));
  std::map<uint64_t, json::object> byId;
  std::set<std::string> zeroIdResults;
  for (int i = 0; i < 6; ++i) {
    auto m = c->Read();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->type, common::net::MessageType::kText);
    json::object r = Object(m->data);
    uint64_t id = Id(r["id"]);
    if (id == 0) zeroIdResults.insert(Text(r["result"]));
    byId[id] = r;
  }
  // A method that is not a text makes the request unreadable: its reply has id 0 too.
  EXPECT_EQ(zeroIdResults,
            (std::set<std::string>{"type error: the message is array, not object",
                                   "request: member \"method\" is number, not string"}));
  EXPECT_EQ(byId[11]["result"].as_object()["ledger_hash"], "H5");
  EXPECT_EQ(byId[12]["result"].as_object()["hash"], "T1");
  // An absent and a null method alike name no method.
  EXPECT_EQ(Text(byId[14]["result"]), "not such method: ");
  EXPECT_EQ(Text(byId[15]["result"]), "not such method: ");
  EXPECT_EQ(byId[15]["status"], "error");

  // 1,000 pipelined requests, each answered once.
  constexpr int kRequests = 1000;
  for (int i = 1; i <= kRequests; ++i) {
    ASSERT_TRUE(c->Write(common::net::MessageType::kText,
                         common::Sprintf(R"({"id":%d,"method":"ov_syncing","params":[]})", i)));
  }
  std::set<uint64_t> seen;
  for (int i = 0; i < kRequests; ++i) {
    auto m = c->Read();
    ASSERT_TRUE(m) << m.error().Message();
    json::object r = Object(m->data);
    EXPECT_EQ(r["status"], "success");
    EXPECT_TRUE(seen.insert(Id(r["id"])).second);
  }
  EXPECT_EQ(seen.size(), size_t{kRequests});
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), uint64_t{kRequests});
}

TEST_F(ServersTest, WebSocketUpgradeAndLimits) {
  Limits limits;
  limits.bodyLimit = 4096;
  StartAll(limits);
  const std::string port = std::to_string(ws_->Port());
  // Origins: another host is refused; the same host in other letters is accepted.
  common::net::HandshakeResponse refused;
  EXPECT_EQ(Dial("http://evil.example", &refused), nullptr);
  EXPECT_EQ(refused.status, 403);
  auto same = Dial("http://127.0.0.1:" + port);
  ASSERT_TRUE(same);

  // An oversized message ends its connection with code 1009; the server serves on.
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ws_->Port()));
  beast::websocket::stream<tcp::socket> raw(std::move(s));
  raw.handshake("127.0.0.1:" + port, "/ws");
  raw.write(asio::buffer(std::string(8192, 'x')));
  beast::flat_buffer buffer;
  beast::error_code ec;
  raw.read(buffer, ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(raw.reason().code, beast::websocket::close_code::too_big);

  ASSERT_TRUE(same->Write(common::net::MessageType::kText,
                          R"({"id":5,"method":"ov_syncing","params":[]})"));
  auto m = same->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(Id(Object(m->data)["id"]), 5);

  // The test page names this server's address, the WebSocket path and nothing after it.
  HttpReply page = One(ws_->Port(), Req("GET", "/test", "localhost:" + port));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("\"ws://localhost:" + port + "/ws\""), std::string::npos);
}

// The limit is the largest size taken: a request body or a WebSocket message of exactly that many
// bytes is served, one byte more is refused (413, or the connection closed with code 1009).
TEST_F(ServersTest, BodiesAndMessagesUpToTheLimit) {
  Limits limits;
  limits.bodyLimit = 4096;
  StartAll(limits);
  // A request of exactly `size` bytes, its parameter padded.
  auto call = [](size_t size) {
    const std::string head = R"({"id":1,"method":"ov_syncing","params":[")";
    const std::string tail = R"("]})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  for (size_t size : {size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE(size);
    const bool fits = size <= limits.bodyLimit;
    HttpReply r = One(rpc_->Port(), Req("POST", "/v1/jsonrpc", Host(rpc_), call(size)));
    EXPECT_EQ(r.status, fits ? 200 : 413);

    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ws_->Port()));
    beast::websocket::stream<tcp::socket> ws(std::move(s));
    ws.handshake(Host(ws_), "/ws");
    ws.write(asio::buffer(call(size)));
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (fits) {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(Text(Object(beast::buffers_to_string(buffer.data()))["status"]), "success");
    } else {
      EXPECT_TRUE(ec);
      EXPECT_EQ(ws.reason().code, beast::websocket::close_code::too_big);
    }
  }
}

// A message that is not a request object is answered before the next one is read: a close sent
// right behind it, in the same write, does not cut the answer off.
TEST_F(ServersTest, WebSocketParseErrorIsAnsweredBeforeAClose) {
  StartAll();
  // One masked client frame (RFC 6455), whole in one piece.
  auto frame = [](uint8_t opcode, std::string_view payload) {
    const char mask[4] = {0x37, 0x11, 0x5a, 0x02};
    std::string f{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
  };
  const std::string closeNormal = frame(0x8, std::string("\x03\xe8", 2));
  struct Case {
    std::string message, wantResult;
  };
  const Case cases[] = {
      {"[1]", "type error: the message is array, not object"},
      {"{\"id\":", "json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ws_->Port()));
    beast::websocket::stream<tcp::socket> ws(std::move(s));
    ws.handshake(Host(ws_), "/ws");
    asio::write(ws.next_layer(), asio::buffer(frame(0x1, c.message) + closeNormal));
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    ASSERT_FALSE(ec) << ec.message();
    json::object reply = Object(beast::buffers_to_string(buffer.data()));
    EXPECT_EQ(Id(reply["id"]), 0u);
    EXPECT_EQ(Text(reply["result"]).substr(0, c.wantResult.size()), c.wantResult);
    buffer.clear();
    ws.read(buffer, ec);
    EXPECT_EQ(ec, beast::websocket::error::closed);
  }
}

// Upgrades that pass the server's own checks but not the WebSocket layer's are refused in the same
// shape as the others: 400, the status text, the protocol version the server speaks.
TEST_F(ServersTest, MalformedUpgradesAreRefusedAlike) {
  StartAll();
  const std::string rest = common::Sprintf(
      "Host: %s\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
      Host(ws_));
  struct Case {
    const char* name;
    std::string raw;
  };
  const Case cases[] = {
      {"HTTP/1.0", "GET /ws HTTP/1.0\r\n" + rest + "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"a list of versions",
       "GET /ws HTTP/1.1\r\n" + rest + "Sec-WebSocket-Version: 13, 8\r\n\r\n"},
      {"another version", "GET /ws HTTP/1.1\r\n" + rest + "Sec-WebSocket-Version: 8\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = One(ws_->Port(), c.raw);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Bad Request");
    EXPECT_EQ(r.wsVersion, "13");
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  }
}

TEST_F(ServersTest, HeaderDeadlineAndConnectionLimit) {
  Limits limits;
  limits.requestTimeout = 100ms;
  limits.maxConnections = 1;
  StartAll(limits);
  // A connection that sends no header is closed once the deadline passes.
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), rpc_->Port()));
  char byte;
  beast::error_code ec;
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // With room for one connection, the next is served once the first has ended.
  EXPECT_EQ(One(rpc_->Port(), Req("GET", "/", "127.0.0.1")).status, 200);
  EXPECT_EQ(One(rpc_->Port(), Req("GET", "/", "127.0.0.1")).status, 200);
}

// The deadline holds for each request on a kept line: after a reply, a header that stops halfway
// or a body that stops short of its length is cut off too, on every server.
TEST_F(ServersTest, DeadlineForEachRequest) {
  Limits limits;
  limits.requestTimeout = 100ms;
  StartAll(limits);
  const std::string_view cut[] = {
      "GET / HTTP/1.1\r\nHo",
      "POST /v1/jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"id",
  };
  for (Server* server : {api_.get(), rpc_.get(), ws_.get()}) {
    for (std::string_view request : cut) {
      SCOPED_TRACE(request);
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
      asio::write(s, asio::buffer(Req("GET", "/", "127.0.0.1")));
      beast::flat_buffer buffer;
      http::response<http::string_body> res;
      http::read(s, buffer, res);
      EXPECT_EQ(res.result_int(), 200);
      asio::write(s, asio::buffer(request));
      char byte;
      beast::error_code ec;
      s.read_some(asio::buffer(&byte, 1), ec);
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
  }
}

// A client that sends requests and never reads its replies fills the socket's buffers until the
// server's write waits; the deadline cuts that write too, so the connection's slot comes free.
// With room for one connection, the next client is answered only once the first has been cut.
TEST_F(ServersTest, DeadlineForEachReplyWrite) {
  Limits limits;
  limits.requestTimeout = 100ms;
  limits.maxConnections = 1;
  StartAll(limits);
  const std::string page = Req("GET", "/test", Host(ws_));
  const size_t pageBytes = One(ws_->Port(), page).body.size();
  ASSERT_GT(pageBytes, 0u);
  asio::io_context io;
  tcp::socket reader(io);
  reader.open(tcp::v4());
  // A small receive window keeps the replies in the server's send buffer, which holds at most a
  // few MiB; the pages asked for come to several times that.
  reader.set_option(asio::socket_base::receive_buffer_size(4096));
  reader.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ws_->Port()));
  std::string pipelined;
  for (size_t sent = 0; sent < (size_t{16} << 20); sent += pageBytes) pipelined += page;
  // Once the server stops reading, this write waits as well, until the cut ends it.
  beast::error_code written;
  asio::write(reader, asio::buffer(pipelined), written);
  EXPECT_EQ(One(ws_->Port(), Req("GET", "/", "127.0.0.1")).status, 200);
}

// Request bodies however they are framed and cut: chunked and sized bodies pipelined in one
// write, a body sent after its header, a body awaited with "Expect: 100-continue", and a chunked
// body over the limit refused.
TEST_F(ServersTest, RequestBodiesInEveryFraming) {
  Limits limits;
  limits.bodyLimit = 4096;
  StartAll(limits);
  const std::string host = Host(rpc_);
  auto call = [](int id) {
    return common::Sprintf(R"({"id":%d,"method":"ov_getTransactionByHash","params":["T1"]})", id);
  };
  auto chunked = [&](std::string_view body, std::string_view extra = "") {
    std::string raw = common::Sprintf(
        "POST /v1/jsonrpc HTTP/1.1\r\nHost: %s\r\n%sTransfer-Encoding: chunked\r\n\r\n", host,
        extra);
    for (size_t at = 0; at < body.size(); at += 7) {
      std::string_view piece = body.substr(at, 7);
      raw += common::Sprintf("%x\r\n%s\r\n", piece.size(), piece);
    }
    return raw + "0\r\n\r\n";
  };
  auto idOf = [](const HttpReply& r) { return Id(Object(r.body)["id"]); };

  auto pipelined = Exchange(rpc_->Port(),
                            chunked(call(1)) + Req("POST", "/v1/jsonrpc", host, call(2)) +
                                chunked(call(3)) + Req("POST", "/v1/jsonrpc", host, call(4)),
                            4);
  ASSERT_EQ(pipelined.size(), 4u);
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pipelined[i].status, 200);
    EXPECT_EQ(idOf(pipelined[i]), i + 1);
    EXPECT_EQ(Text(Object(pipelined[i].body)["status"]), "success");
  }

  {
    // The header alone, then the body in two writes after the server had the header.
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), rpc_->Port()));
    std::string raw = Req("POST", "/v1/jsonrpc", host, call(5));
    size_t headerEnd = raw.find("\r\n\r\n") + 4;
    asio::write(s, asio::buffer(raw.substr(0, headerEnd)));
    asio::write(s, asio::buffer(raw.substr(headerEnd, 10)));
    asio::write(s, asio::buffer(raw.substr(headerEnd + 10)));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(s, buffer, res);
    EXPECT_EQ(Id(Object(res.body())["id"]), 5u);

    // "Expect: 100-continue": the header, an interim 100, then the body and the reply.
    std::string expect = Req("POST", "/v1/jsonrpc", host, call(6), "Expect: 100-continue\r\n");
    headerEnd = expect.find("\r\n\r\n") + 4;
    asio::write(s, asio::buffer(expect.substr(0, headerEnd)));
    http::response_parser<http::empty_body> interimParser;
    http::read_header(s, buffer, interimParser);
    EXPECT_EQ(interimParser.get().result_int(), 100);
    asio::write(s, asio::buffer(expect.substr(headerEnd)));
    http::response<http::string_body> after;
    http::read(s, buffer, after);
    EXPECT_EQ(after.result_int(), 200);
    EXPECT_EQ(Id(Object(after.body())["id"]), 6u);
  }

  // A chunked body past the limit is refused once it is seen, and the line ends.
  std::string big =
      R"({"id":7,"method":"ov_syncing","params":[")" + std::string(5000, 'x') + "\"]}";
  auto refused = Exchange(rpc_->Port(), chunked(big) + Req("GET", "/", host), 2);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 413);
  EXPECT_EQ(One(rpc_->Port(), Req("POST", "/v1/jsonrpc", host, call(8))).status, 200);
}

// The parts of a chunked body that are parsed whole (a chunk's size line with its extensions, the
// trailer) are bounded like a header: one far larger than any request gets 400, and the server
// answers on. The client sends it all and then ends its side, so a server that kept reading would
// see the end of the line and close it without a word.
TEST_F(ServersTest, EndlessChunkLinesAreRefused) {
  Limits limits;
  limits.bodyLimit = 4096;
  StartAll(limits);
  const std::string head = common::Sprintf(
      "POST /v1/jsonrpc HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n", Host(rpc_));
  const std::string filler(2 << 20, 'e');
  struct Case {
    const char* name;
    std::string raw;
  };
  const Case cases[] = {
      {"chunk extension", head + "5;" + filler},
      {"leading zeros of a chunk size", head + std::string(2 << 20, '0')},
      {"trailer", head + "2\r\n{}\r\n0\r\nX-Filler: " + filler},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), rpc_->Port()));
    beast::error_code ec;
    asio::write(s, asio::buffer(c.raw), ec);
    ASSERT_FALSE(ec) << ec.message();
    s.shutdown(tcp::socket::shutdown_send, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(s, buffer, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(res.body(), "Bad Request\n");
  }
  EXPECT_EQ(One(rpc_->Port(), Req("GET", "/", Host(rpc_))).status, 200);
}

// A request whose transfer codings do not end in "chunked" has a body of unknown length: it is
// refused and its line ends, so the bytes after its header are never taken for another request.
// A chunked body whose framing does not parse gets 400, as a header that does not parse does,
// instead of a line closed without a word; the server serves on.
TEST_F(ServersTest, MalformedChunkedBodiesAreRefused) {
  StartAll();
  const std::string head = common::Sprintf(
      "POST /v1/jsonrpc HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n", Host(rpc_));
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"a chunk size that is no number", "zz\r\n{}\r\n0\r\n\r\n"},
      {"a chunk size beyond 64 bits", "ffffffffffffffffff\r\n{}\r\n0\r\n\r\n"},
      {"a chunk without its line end", "2\r\n{}XX\r\n0\r\n\r\n"},
      {"a control character in a chunk extension", "2;\x01=1\r\n{}\r\n0\r\n\r\n"},
      {"a trailer field without a colon", "2\r\n{}\r\n0\r\nBad Trailer\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = One(rpc_->Port(), head + c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Bad Request\n");
  }
  EXPECT_EQ(One(rpc_->Port(), Req("GET", "/", Host(rpc_))).status, 200);
}

// A header that does not parse or that outgrows the parser's bound gets 400 and ends its line; the
// server answers on. A long header within the bound is read whole, the line's read buffer being
// the larger.
TEST_F(ServersTest, BrokenHeadersAreRefused) {
  StartAll();
  const std::string host = Host(rpc_);
  const std::string start = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"a field without a colon", start + "Broken\r\n\r\n", 400},
      {"a length that is no number", start + "Content-Length: x\r\n\r\n", 400},
      {"two lengths that differ", start + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"a header past the parser's bound",
       start + "X-Filler: " + std::string(16 << 10, 'f') + "\r\n\r\n", 400},
      {"a long header within the bounds",
       start + "X-Filler: " + std::string(6 << 10, 'f') + "\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto replies = Exchange(rpc_->Port(), c.raw + Req("GET", "/", host), 2);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0].status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].body, "Bad Request\n");
      EXPECT_EQ(replies[0].connection, "close");
    } else {
      EXPECT_EQ(replies.size(), 2u);
    }
  }
  EXPECT_EQ(One(rpc_->Port(), Req("GET", "/", host)).status, 200);
}

TEST_F(ServersTest, BodiesOfUnknownLengthAreRefused) {
  StartAll();
  const std::string host = Host(rpc_);
  for (std::string_view codings : {"gzip", "chunked, gzip", "identity", "gzip, chunked, gzip"}) {
    SCOPED_TRACE(codings);
    const std::string raw =
        common::Sprintf("POST /v1/jsonrpc HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: %s\r\n\r\n",
                        host, codings) +
        Req("GET", "/", host);
    auto replies = Exchange(rpc_->Port(), raw, 2);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 400);
    EXPECT_EQ(replies[0].body, "Bad Request\n");
    EXPECT_EQ(replies[0].connection, "close");
    EXPECT_EQ(replies[0].version, 11);
  }
  EXPECT_EQ(One(rpc_->Port(), Req("GET", "/", host)).status, 200);
}

// An HTTP/1.0 request with a transfer coding is answered, but the line ends after it even when it
// asks to be kept alive, so nothing after its body is read as another request; without the coding
// the same request keeps its line.
TEST_F(ServersTest, Http10WithATransferCodingEndsItsLine) {
  StartAll();
  const std::string host = Host(rpc_);
  const std::string call = R"({"id":4,"method":"ov_getTransactionByHash","params":["T1"]})";
  const std::string chunked =
      common::Sprintf(
          "POST /v1/jsonrpc HTTP/1.0\r\nHost: %s\r\nConnection: keep-alive\r\n"
          "Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n",
          host, call.size(), call) +
      Req("GET", "/", host);
  auto replies = Exchange(rpc_->Port(), chunked, 2);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(Id(Object(replies[0].body)["id"]), 4u);

  const std::string sized =
      common::Sprintf(
          "POST /v1/jsonrpc HTTP/1.0\r\nHost: %s\r\nConnection: keep-alive\r\n"
          "Content-Length: %d\r\n\r\n%s",
          host, call.size(), call) +
      Req("GET", "/", host);
  EXPECT_EQ(Exchange(rpc_->Port(), sized, 2).size(), 2u);
}

// A stopped server's port can be listened on again at once, though a line the server ended still
// waits out its close on that port.
TEST_F(ServersTest, AStoppedServersPortIsFreeAtOnce) {
  StartAll();
  const uint16_t port = rpc_->Port();
  // An HTTP/1.0 request: the server ends the line, and the client reads until it has.
  std::string got = UntilClosed(port, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(Count(got, "HTTP/1.0 200 OK\r\n"), 1u) << got;
  rpc_.reset();
  auto again = Server::Listen(Kind::kRPC, ctx_, "127.0.0.1", port);
  ASSERT_TRUE(again) << again.error().Message();
  rpc_ = std::move(*again);
  EXPECT_EQ(One(port, Req("GET", "/", "127.0.0.1")).status, 200);
}

// A request naming its host twice is refused, whichever of the two the host check would pass.
TEST_F(ServersTest, RequestsWithTwoHostsAreRefused) {
  StartAll();
  const std::string host = Host(api_);
  for (const std::string& second : {std::string("evil.example"), host}) {
    SCOPED_TRACE(second);
    for (const std::string& hosts : {host + "\r\nHost: " + second, second + "\r\nHost: " + host}) {
      HttpReply r = One(api_->Port(), Req("GET", "/", hosts));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "Bad Request\n");
    }
  }
}

// An HTTP/1.0 client knows no interim replies: its "Expect: 100-continue" is ignored and the first
// reply it reads is the final one.
TEST_F(ServersTest, NoInterimReplyToHttp10) {
  StartAll();
  const std::string body = R"({"id":4,"method":"ov_getTransactionByHash","params":["T1"]})";
  const std::string raw = common::Sprintf(
      "POST /v1/jsonrpc HTTP/1.0\r\nHost: %s\r\nExpect: 100-continue\r\n"
      "Content-Length: %d\r\n\r\n%s",
      Host(rpc_), body.size(), body);
  auto replies = Exchange(rpc_->Port(), raw, 2);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(Id(Object(replies[0].body)["id"]), 4u);
}

// Whether a reply keeps its line follows the request: HTTP/1.1 keeps it unless it asks to close,
// HTTP/1.0 ends it unless it asks to keep it, and the reply says which in the request's version.
// A second request follows each on the same line; it is answered only on a kept line.
TEST_F(ServersTest, EachLineIsKeptOrEndedAsItsRequestAsks) {
  StartAll();
  const std::string host = Host(rpc_);
  struct Case {
    std::string version, connection;
    size_t replies;
    int replyVersion;
    std::string replyConnection;
  };
  const Case cases[] = {
      {"HTTP/1.1", "", 2, 11, ""},
      {"HTTP/1.1", "close", 1, 11, "close"},
      {"HTTP/1.1", "Keep-Alive, Close", 1, 11, "close"},
      {"HTTP/1.0", "", 1, 10, ""},
      {"HTTP/1.0", "keep-alive", 2, 10, "keep-alive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.connection);
    const std::string first =
        common::Sprintf("GET / %s\r\nHost: %s\r\n%s\r\n", c.version, host,
                        c.connection.empty() ? "" : "Connection: " + c.connection + "\r\n");
    auto replies = Exchange(rpc_->Port(), first + Req("GET", "/", host), 2);
    ASSERT_EQ(replies.size(), c.replies);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, "Welcome to Orvane JSONRPC!");
    EXPECT_EQ(replies[0].version, c.replyVersion);
    EXPECT_TRUE(beast::iequals(replies[0].connection, c.replyConnection)) << replies[0].connection;
  }
}

// A reply on a line that ends after it carries the header a kept line's reply would: a redirect
// its "Location", every reply its type.
TEST_F(ServersTest, RepliesOnEndingLinesKeepTheirHeader) {
  StartAll();
  struct Case {
    Server* server;
    std::string target;
    int status;
    std::string location, contentType;
  };
  const Case cases[] = {
      {rpc_.get(), "/v1//jsonrpc?x=1", 301, "/v1/jsonrpc?x=1", "text/plain; charset=utf-8"},
      {api_.get(), "/nothing", 404, "", "text/plain; charset=utf-8"},
      {api_.get(), "/v1/jsonrpc/ov_syncing", 200, "", "application/json; charset=UTF-8"},
      {ws_.get(), "/test", 200, "", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const std::string host = common::Sprintf("127.0.0.1:%d", c.server->Port());
    for (std::string_view ending : {"HTTP/1.1\r\nConnection: close", "HTTP/1.0"}) {
      SCOPED_TRACE(c.target + " " + std::string(ending));
      const std::string raw =
          common::Sprintf("GET %s %s\r\nHost: %s\r\n\r\n", c.target, ending, host) +
          Req("GET", "/", host);
      auto replies = Exchange(c.server->Port(), raw, 2);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].status, c.status);
      EXPECT_EQ(replies[0].location, c.location);
      EXPECT_EQ(replies[0].contentType, c.contentType);
    }
  }
}

// A HEAD request gets the header a GET would, its body's length included, and no body: on a kept
// line the next reply follows at once, and a line that ends after it ends with the header.
TEST_F(ServersTest, HeadGetsTheHeaderAlone) {
  StartAll();
  const std::string host = Host(api_);
  const std::string welcome = "Welcome to Orvane API!";
  const std::string length = common::Sprintf("Content-Length: %d\r\n", welcome.size());
  std::string kept = UntilClosed(
      api_->Port(), Req("HEAD", "/", host) + Req("GET", "/", host, "", "Connection: close\r\n"));
  EXPECT_EQ(Count(kept, "HTTP/1.1 200 OK\r\n"), 2u) << kept;
  EXPECT_EQ(Count(kept, length), 2u) << kept;
  EXPECT_EQ(Count(kept, welcome), 1u) << kept;
  EXPECT_TRUE(kept.ends_with("\r\n\r\n" + welcome)) << kept;
  for (std::string_view ending : {"Connection: close\r\n", ""}) {
    const std::string version = ending.empty() ? "HTTP/1.0" : "HTTP/1.1";
    SCOPED_TRACE(version);
    std::string ended = UntilClosed(
        api_->Port(), common::Sprintf("HEAD / %s\r\nHost: %s\r\n%s\r\n", version, host, ending));
    EXPECT_EQ(Count(ended, length), 1u) << ended;
    EXPECT_TRUE(ended.ends_with("\r\n\r\n")) << ended;
  }
}

// A client that sends its requests and then ends its side gets their replies and nothing more:
// the end of its input after a whole request is no broken request.
TEST_F(ServersTest, AClientThatEndsItsSideGetsItsRepliesAlone) {
  StartAll();
  const std::string host = Host(rpc_);
  for (int requests : {1, 2}) {
    SCOPED_TRACE(requests);
    std::string raw;
    for (int i = 0; i < requests; ++i) raw += Req("GET", "/", host);
    std::string got = UntilClosed(rpc_->Port(), raw, true);
    EXPECT_EQ(Count(got, "HTTP/1.1 "), size_t(requests)) << got;
    EXPECT_EQ(Count(got, "HTTP/1.1 200 OK\r\n"), size_t(requests)) << got;
  }
}

// "Expect: 100-continue" gets its interim reply only while a body is awaited: not for an empty
// body, and once for a chunked body whose size line began with the header, the rest being read
// after it. The expectation is a token in any letter case.
TEST_F(ServersTest, InterimReplyOnlyWhileABodyIsAwaited) {
  StartAll();
  const std::string host = Host(rpc_);
  HttpReply empty =
      One(rpc_->Port(), Req("POST", "/v1/jsonrpc", host, "", "Expect: 100-continue\r\n"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(Text(Object(empty.body)["status"]), "error");

  const std::string call = R"({"id":6,"method":"ov_getTransactionByHash","params":["T1"]})";
  const std::string raw = common::Sprintf(
      "POST /v1/jsonrpc HTTP/1.1\r\nHost: %s\r\nExpect: 100-Continue\r\n"
      "Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n",
      host, call.size(), call);
  // The header and the first digit of the chunk's size line come in one piece.
  const size_t split = raw.find("\r\n\r\n") + 4 + 1;
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), rpc_->Port()));
  asio::write(s, asio::buffer(raw.substr(0, split)));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> interim;
  http::read_header(s, buffer, interim);
  EXPECT_EQ(interim.get().result_int(), 100);
  asio::write(s, asio::buffer(raw.substr(split)));
  http::response<http::string_body> res;
  http::read(s, buffer, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(Id(Object(res.body())["id"]), 6u);
  EXPECT_EQ(Text(Object(res.body())["status"]), "success") << res.body();
}

// The upgrade's headers are token lists in any letter case and spacing; its refusals come in the
// order a handshake is checked (the upgrade itself, the method, the version, the origin, the key)
// and each names the version the server speaks, on a kept line or not.
TEST_F(ServersTest, UpgradeHeadersAndTheOrderOfRefusals) {
  StartAll();
  const std::string host = Host(ws_);
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
  const std::string upgrade = "Upgrade: websocket\r\n";
  struct Case {
    std::string method, headers;
    int status;
  };
  const Case cases[] = {
      {"GET", "Connection: keep-alive, Upgrade\r\n" + upgrade + v13 + key, 101},
      {"GET", "Connection: Upgrade\t,keep-alive\r\nUpgrade: h2c, WebSocket\r\n" + v13 + key, 101},
      {"POST", upgrade + v13 + key, 400},
      {"POST", "Connection: upgrade\r\n" + v13 + key, 400},
      {"POST", "Connection: upgrade\r\n" + upgrade + "Sec-WebSocket-Version: 8\r\n" + key, 405},
      {"GET",
       "Connection: upgrade\r\n" + upgrade + "Sec-WebSocket-Version: 8\r\n" + key +
           "Origin: http://evil.example\r\n",
       400},
      {"GET",
       "Connection: upgrade\r\n" + upgrade + v13 + "Origin: http://evil.example\r\n" +
           "Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!==\r\n",
       403},
      {"GET",
       "Connection: upgrade\r\n" + upgrade + v13 +
           "Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!==\r\n",
       400},
      {"POST", "Connection: Upgrade, close\r\n" + upgrade + v13 + key, 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers);
    HttpReply r = One(ws_->Port(), Req(c.method, "/ws", host, "", c.headers));
    EXPECT_EQ(r.status, c.status);
    if (c.status != 101) {
      EXPECT_EQ(r.wsVersion, "13");
      EXPECT_EQ(r.body, std::string(http::obsolete_reason(static_cast<http::status>(c.status))));
    }
  }
}

// Stop ends the lines still open, a WebSocket session and a kept HTTP line alike, and returns.
TEST_F(ServersTest, StopEndsTheLinesStillOpen) {
  StartAll();
  auto ws = Dial();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(
      ws->Write(common::net::MessageType::kText, R"({"id":1,"method":"ov_syncing","params":[]})"));
  ASSERT_TRUE(ws->Read());
  asio::io_context io;
  tcp::socket kept(io);
  kept.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), rpc_->Port()));
  asio::write(kept, asio::buffer(Req("GET", "/", Host(rpc_))));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(kept, buffer, res);
  EXPECT_EQ(res.result_int(), 200);

  ws_->Stop();
  rpc_->Stop();
  EXPECT_FALSE(ws->Read());
  char byte;
  beast::error_code ec;
  kept.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST_F(ServersTest, SecretsStayOutOfLogs) {
  StartAll();
  const std::string seed = "sSecretSeedThatMustNeverBeLogged";
  testing::internal::CaptureStderr();
  for (std::string_view method :
       {"ov_sign", "ov_signTransaction", "ov_sendTransaction", "ov_transfer"}) {
    std::string params = common::Sprintf(R"(["rAccount","%s"])", seed);
    std::string body = common::Sprintf(R"({"id":1,"method":"%s","params":%s})", method, params);
    One(api_->Port(),
        Req("GET", common::Sprintf("/v1/jsonrpc/%s?params=%s", method, params), "127.0.0.1"));
    One(api_->Port(), Req("POST", common::Sprintf("/v1/jsonrpc/%s", method), "127.0.0.1", body));
    One(rpc_->Port(), Req("POST", "/v1/jsonrpc", "127.0.0.1", body));
    auto c = Dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Write(common::net::MessageType::kText, body));
    auto m = c->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data.find(seed), std::string::npos);
  }
  // A line for a method without a secret does carry its parameters, on either server.
  const std::string plain = R"({"id":1,"method":"ov_getTransactionByHash","params":["T1"]})";
  One(rpc_->Port(), Req("POST", "/v1/jsonrpc", "127.0.0.1", plain));
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(common::net::MessageType::kText, plain));
  ASSERT_TRUE(c->Read());
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged.find(seed), std::string::npos);
  EXPECT_NE(logged.find("rpc /v1/jsonrpc ov_getTransactionByHash [T1]"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("ws ov_getTransactionByHash [T1]\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("api /v1/jsonrpc/ov_sign\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("ws ov_transfer\n"), std::string::npos) << logged;
}

// A seed pasted where an address belongs, in a method that takes no secret, or sent as a method's
// name, stays out of every server's line; the line itself is still written, without what held it.
TEST_F(ServersTest, SeedsInOtherMethodsStayOutOfLogs) {
  StartAll();
  const std::string seed = chainsim::AccountSeed(1).String();
  struct Case {
    std::string method, params, logged;  // `logged`: what the RPC and WebSocket lines end with
  };
  const Case cases[] = {
      {"ov_getBalance", R"([")" + seed + R"(","latest"])", "ov_getBalance"},
      {"ov_getTransactionCount", R"([")" + seed + R"("])", "ov_getTransactionCount"},
      {"ov_getTransactionByHash", R"([{"hash":"T1-)" + seed + R"("}])", "ov_getTransactionByHash"},
      {seed, R"(["T1"])", "<secret withheld> [T1]"},
      // Both at once: the name is withheld on the line that leaves the parameters out.
      {seed, R"([")" + seed + R"("])", "<secret withheld>"},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    const std::string body =
        common::Sprintf(R"({"id":1,"method":"%s","params":%s})", c.method, c.params);
    if (c.method.starts_with("ov_")) {
      One(api_->Port(),
          Req("GET", common::Sprintf("/v1/jsonrpc/%s?params=%s", c.method, c.params), "127.0.0.1"));
    }
    One(rpc_->Port(), Req("POST", "/v1/jsonrpc?" + seed, "127.0.0.1", body));
    auto ws = Dial();
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->Write(common::net::MessageType::kText, body));
    ASSERT_TRUE(ws->Read());
  }
  // A query that spells the seed in %-escapes, letter by letter.
  std::string escaped;
  for (char ch : seed) escaped += common::Sprintf("%%%02X", static_cast<unsigned char>(ch));
  One(api_->Port(),
      Req("GET", "/v1/jsonrpc/ov_getBalance?params=%5B%22" + escaped + "%22%5D", "127.0.0.1"));
  // A query holding the seed as sent beside an escape that does not decode: there is no decoded
  // form to check, and the form as sent shows the seed.
  One(api_->Port(), Req("GET", "/v1/jsonrpc/ov_getBalance?params=" + seed + "%ZZ", "127.0.0.1"));
  One(rpc_->Port(), Req("POST", "/v1/jsonrpc?" + seed + "%ZZ", "127.0.0.1",
                        R"({"id":1,"method":"ov_getTransactionByHash","params":[{"hash":"T1"}]})"));
  // The API's home page logs its requests too.
  One(api_->Port(), Req("GET", "/?" + seed, "127.0.0.1"));
  One(api_->Port(), Req("GET", "/?a=" + escaped, "127.0.0.1"));
  std::string logged = testing::internal::GetCapturedStderr();
  size_t homes = 0;
  for (size_t at = logged.find("] api /\n"); at != std::string::npos;
       at = logged.find("] api /\n", at + 1)) {
    homes++;
  }
  EXPECT_EQ(homes, 2u) << logged;
  EXPECT_EQ(logged.find(seed), std::string::npos) << logged;
  EXPECT_EQ(logged.find(escaped), std::string::npos) << logged;
  for (const Case& c : cases) {
    if (c.method.starts_with("ov_")) {
      EXPECT_NE(logged.find("] api /v1/jsonrpc/" + c.method + "\n"), std::string::npos) << logged;
    }
    EXPECT_NE(logged.find("] rpc /v1/jsonrpc " + c.logged + "\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("] ws " + c.logged + "\n"), std::string::npos) << logged;
  }
}

// The API server logs each request to one of its routes, the home page included, with the address
// as sent; a path it has no route for is not logged.
TEST_F(ServersTest, ApiLogsItsRoutes) {
  StartAll();
  testing::internal::CaptureStderr();
  EXPECT_EQ(One(api_->Port(), Req("GET", "/?from=home", Host(api_))).status, 200);
  EXPECT_EQ(One(api_->Port(), Req("GET", "/v1/jsonrpc/ov_syncing?from=method", Host(api_))).status,
            200);
  EXPECT_EQ(One(api_->Port(), Req("GET", "/elsewhere", Host(api_))).status, 404);
  // An escape that does not decode hides nothing: the query holds no secret and is logged.
  EXPECT_EQ(
      One(api_->Port(), Req("GET", "/v1/jsonrpc/ov_syncing?from=50%ZZ", Host(api_))).status, 200);
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("] api /?from=home\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("] api /v1/jsonrpc/ov_syncing?from=50%ZZ\n"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("] api /v1/jsonrpc/ov_syncing?from=method\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("elsewhere"), std::string::npos) << logged;
}

// The account methods through the servers: the API server replies with the id of the chain-server
// command the method made, the RPC and WebSocket servers with the request's.
// A method that waits for the chain server runs on a worker and never holds a network thread; a
// method that reads only the store needs no worker. On each server every worker is taken by an
// "ov_blockNumber" whose "ledger_closed" reply the chain server holds back (as many as the server
// has network threads); meanwhile the store-only methods are answered on all three servers. A
// later "ledger_closed" releases the held replies, which then succeed: none waited out its
// time-out.
TEST_F(ServersTest, WaitingMethodsHoldNoNetworkThread) {
  constexpr int kHeldPerServer = 2;
  ASSERT_NO_FATAL_FAILURE(HoldLedgerClosed(3 * kHeldPerServer));
  Limits limits;
  limits.workers = kHeldPerServer;
  StartAll(limits);

  const std::string blockNumber = R"({"id":3,"method":"ov_blockNumber","params":[]})";
  asio::io_context io;
  std::vector<tcp::socket> held;
  auto ws = Dial();
  ASSERT_TRUE(ws);
  for (int i = 0; i < kHeldPerServer; ++i) {
    for (auto [port, raw] :
         {std::pair{rpc_->Port(), Req("POST", "/v1/jsonrpc", "127.0.0.1", blockNumber)},
          std::pair{api_->Port(), Req("POST", "/v1/jsonrpc/ov_blockNumber", "127.0.0.1")}}) {
      held.emplace_back(io);
      held.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      asio::write(held.back(), asio::buffer(raw));
    }
    ASSERT_TRUE(ws->Write(common::net::MessageType::kText, blockNumber));
  }
  auto isLedgerClosed = [](const chainsim::Frame& f) {
    return f.data.find("\"ledger_closed\"") != std::string::npos;
  };
  ASSERT_EQ(sim_->server().WaitFrames(3 * kHeldPerServer, isLedgerClosed).size(),
            size_t{3 * kHeldPerServer});

  auto tx = Object(
      One(rpc_->Port(), Req("POST", "/v1/jsonrpc", "127.0.0.1",
                            R"({"id":8,"method":"ov_getTransactionByHash","params":["T1"]})"))
          .body);
  EXPECT_EQ(tx["result"].as_object()["hash"], "T1");
  auto block =
      Object(One(api_->Port(),
                 Req("GET", "/v1/jsonrpc/ov_getBlockByNumber?params=%5B%225%22%5D", "127.0.0.1"))
                 .body);
  EXPECT_EQ(Text(block["status"]), "success") << common::json::Marshal(block).value_or("");
  ASSERT_TRUE(
      ws->Write(common::net::MessageType::kText, R"({"id":9,"method":"ov_syncing","params":[]})"));
  auto syncing = ws->Read();
  ASSERT_TRUE(syncing) << syncing.error().Message();
  EXPECT_EQ(Id(Object(syncing->data)["id"]), 9u);

  // The next "ledger_closed" is answered and lets the held replies go.
  auto released = ctx_.service("ov_blockNumber", {});
  ASSERT_TRUE(released) << released.error().Message();
  for (auto& s : held) {
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(s, buffer, res);
    EXPECT_EQ(Text(Object(res.body())["status"]), "success") << res.body();
  }
  for (int i = 0; i < kHeldPerServer; ++i) {
    auto m = ws->Read();
    ASSERT_TRUE(m) << m.error().Message();
    auto r = Object(m->data);
    EXPECT_EQ(Text(r["status"]), "success") << m->data;
    EXPECT_EQ(Id(r["id"]), 3u);
  }
}

// Every worker of the RPC and WebSocket servers waits for a held "ledger_closed" reply; a further
// "ov_blockNumber" still runs at once, on a thread of its own, instead of queueing behind them (it
// would wait there until their time-outs ran out). Its answer lets the held ones go, and all
// succeed. Once through the RPC server, once through the WebSocket server.
TEST_F(ServersTest, AWaitingMethodNeverQueuesBehindBusyWorkers) {
  ASSERT_NO_FATAL_FAILURE(HoldLedgerClosed(0));
  Limits limits;
  limits.workers = 1;
  StartAll(limits);
  const std::string blockNumber = R"({"id":3,"method":"ov_blockNumber","params":[]})";
  auto isLedgerClosed = [](const chainsim::Frame& f) {
    return f.data.find("\"ledger_closed\"") != std::string::npos;
  };
  auto ws = Dial();
  ASSERT_TRUE(ws);
  asio::io_context io;
  size_t asked = 0;
  for (bool freeOnWs : {false, true}) {
    SCOPED_TRACE(freeOnWs ? "through the WebSocket server" : "through the RPC server");
    chainsim::Fault hold;
    hold.action = chainsim::Fault::Action::kHold;
    hold.command = "ledger_closed";
    hold.times = 2;
    sim_->server().AddFault(hold);
    tcp::socket held(io);
    held.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), rpc_->Port()));
    asio::write(held, asio::buffer(Req("POST", "/v1/jsonrpc", "127.0.0.1", blockNumber)));
    ASSERT_TRUE(ws->Write(common::net::MessageType::kText, blockNumber));
    asked += 2;
    ASSERT_EQ(sim_->server().WaitFrames(asked, isLedgerClosed).size(), asked);

    const std::string free = R"({"id":4,"method":"ov_blockNumber","params":[]})";
    if (freeOnWs) {
      ASSERT_TRUE(ws->Write(common::net::MessageType::kText, free));
    } else {
      auto answered = Object(One(rpc_->Port(), Req("POST", "/v1/jsonrpc", "127.0.0.1", free)).body);
      EXPECT_EQ(Text(answered["status"]), "success");
      EXPECT_EQ(Id(answered["id"]), 4u);
    }
    ++asked;
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(held, buffer, res);
    EXPECT_EQ(Text(Object(res.body())["status"]), "success") << res.body();
    std::vector<uint64_t> ids;
    for (int i = 0; i < (freeOnWs ? 2 : 1); ++i) {
      auto m = ws->Read();
      ASSERT_TRUE(m) << m.error().Message();
      auto r = Object(m->data);
      EXPECT_EQ(Text(r["status"]), "success") << m->data;
      ids.push_back(Id(r["id"]));
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (freeOnWs ? std::vector<uint64_t>{3, 4} : std::vector<uint64_t>{3}));
  }
}

// A method that finds every kept worker busy runs on a thread of its own; once it has ended, that
// thread is given back, not held (with its stack) until some later method needs one.
TEST_F(ServersTest, ThreadsOfTheirOwnAreGivenBackWhenTheirMethodsEnd) {
  constexpr int kHeld = 8;
  ASSERT_NO_FATAL_FAILURE(HoldLedgerClosed(kHeld));
  Limits limits;
  limits.workers = 1;
  StartAll(limits);
  auto ws = Dial();
  ASSERT_TRUE(ws);
  for (int id = 1; id <= kHeld; ++id) {
    ASSERT_TRUE(
        ws->Write(common::net::MessageType::kText,
                  common::Sprintf(R"({"id":%d,"method":"ov_blockNumber","params":[]})", id)));
  }
  auto isLedgerClosed = [](const chainsim::Frame& f) {
    return f.data.find("\"ledger_closed\"") != std::string::npos;
  };
  ASSERT_EQ(sim_->server().WaitFrames(kHeld, isLedgerClosed).size(), size_t{kHeld});
  EXPECT_EQ(ws_->TestOnlyOwnThreads(), size_t{kHeld - 1});
  // One more is answered, and with it every held one.
  ASSERT_TRUE(ws->Write(common::net::MessageType::kText,
                        R"({"id":99,"method":"ov_blockNumber","params":[]})"));
  for (int i = 0; i <= kHeld; ++i) {
    auto m = ws->Read();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(Text(Object(m->data)["status"]), "success") << m->data;
  }
  // A thread ends just after handing its reply over: wait for that, as long as it takes.
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (ws_->TestOnlyOwnThreads() != 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ws_->TestOnlyOwnThreads(), 0u);
}

// A WebSocket client that sends without reading cannot make the server hold unbounded work: with
// two replies owed (two "ov_blockNumber" held at the chain server), the server reads the third
// message only once a held reply has gone out, so the quick "ov_syncing" is answered after it.
TEST_F(ServersTest, WebSocketReadsNoFurtherWhileRepliesAreOwed) {
  constexpr int kOwed = 2;
  ASSERT_NO_FATAL_FAILURE(HoldLedgerClosed(kOwed));
  Limits limits;
  limits.maxPendingMessages = kOwed;
  StartAll(limits);

  auto ws = Dial();
  ASSERT_TRUE(ws);
  for (int i = 0; i < kOwed; ++i) {
    ASSERT_TRUE(ws->Write(common::net::MessageType::kText,
                          R"({"id":3,"method":"ov_blockNumber","params":[]})"));
  }
  ASSERT_TRUE(
      ws->Write(common::net::MessageType::kText, R"({"id":9,"method":"ov_syncing","params":[]})"));
  auto isLedgerClosed = [](const chainsim::Frame& f) {
    return f.data.find("\"ledger_closed\"") != std::string::npos;
  };
  ASSERT_EQ(sim_->server().WaitFrames(kOwed, isLedgerClosed).size(), size_t{kOwed});
  // The next "ledger_closed" is answered and lets the held replies go.
  ASSERT_TRUE(ctx_.service("ov_blockNumber", {}));
  std::vector<uint64_t> ids;
  for (int i = 0; i < kOwed + 1; ++i) {
    auto m = ws->Read();
    ASSERT_TRUE(m) << m.error().Message();
    auto r = Object(m->data);
    EXPECT_EQ(Text(r["status"]), "success") << m->data;
    ids.push_back(Id(r["id"]));
  }
  EXPECT_EQ(ids.front(), 3u);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{3, 3, 9}));
}

// A bound of no owed replies at all reads as a bound of one: each message is still read and
// answered.
TEST_F(ServersTest, WebSocketBoundOfNoOwedRepliesReadsAsOne) {
  Limits limits;
  limits.maxPendingMessages = 0;
  StartAll(limits);
  auto ws = Dial();
  ASSERT_TRUE(ws);
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(ws->Write(common::net::MessageType::kText,
                          common::Sprintf(R"({"id":%d,"method":"ov_syncing","params":[]})", id)));
    auto m = ws->Read();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(Id(Object(m->data)["id"]), uint64_t(id));
  }
}

// A WebSocket connection whose reader waits for an owed reply (the chain server holds it) is still
// ended by Stop, which returns once that reply's method has run; the reply goes nowhere.
TEST_F(ServersTest, StopEndsASessionThatWaitsForOwedReplies) {
  ASSERT_NO_FATAL_FAILURE(HoldLedgerClosed(1));
  Limits limits;
  limits.maxPendingMessages = 1;
  StartAll(limits);
  auto ws = Dial();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Write(common::net::MessageType::kText,
                        R"({"id":3,"method":"ov_blockNumber","params":[]})"));
  auto isLedgerClosed = [](const chainsim::Frame& f) {
    return f.data.find("\"ledger_closed\"") != std::string::npos;
  };
  ASSERT_EQ(sim_->server().WaitFrames(1, isLedgerClosed).size(), 1u);
  std::thread stop([&] { ws_->Stop(); });
  // The line ends first; only then is the held reply let go.
  EXPECT_FALSE(ws->Read());
  EXPECT_TRUE(ctx_.service("ov_blockNumber", {}));
  stop.join();
}

TEST(ServersOverChainServer, ReplyIds) {
  chainsim::Scenario scenario;
  scenario.ledgers = 4;
  auto sim = chainsim::Simulator::Start(chainsim::Options{}, scenario);
  ASSERT_TRUE(sim) << sim.error().Message();
  syncnode::core::ParamT p;
  p.Endpoint = (*sim)->server().Url();
  syncnode::sync::RemoteService remote;
  ASSERT_TRUE(remote.Init(p));
  methods::ServiceContext ctx;
  ctx.remote = &remote;
  auto api = Server::Listen(Kind::kAPI, ctx, "127.0.0.1", 0);
  auto rpc = Server::Listen(Kind::kRPC, ctx, "127.0.0.1", 0);
  ASSERT_TRUE(api && rpc);
  const std::string address = chainsim::AccountAddress(1).String();
  // The id of the one account_info request chainsim has received.
  auto infoId = [&] {
    for (const auto& f : (*sim)->server().Frames()) {
      auto r = Object(f.data);
      if (r["command"] == "account_info") return Id(r["id"]);
    }
    return uint64_t{0};
  };

  auto viaApi =
      Object(One((*api)->Port(),
                 Req("GET", "/v1/jsonrpc/ov_getBalance?params=[\"" + address + "\"]", "127.0.0.1"))
                 .body);
  EXPECT_EQ(Text(viaApi["status"]), "success");
  EXPECT_NE(Id(viaApi["id"]), 0u);
  EXPECT_EQ(Id(viaApi["id"]), infoId());
  EXPECT_TRUE(viaApi["result"].as_object().contains("balance"));

  auto viaRpc = Object(One((*rpc)->Port(), Req("POST", "/v1/jsonrpc", "127.0.0.1",
                                               R"({"id":77,"method":"ov_getBalance","params":[")" +
                                                   address + R"("]})"))
                           .body);
  EXPECT_EQ(Text(viaRpc["status"]), "success");
  EXPECT_EQ(Id(viaRpc["id"]), 77u);

  // An account the chain server does not know: its error, id 0.
  auto unknown =
      Object(One((*api)->Port(),
                 Req("POST", "/v1/jsonrpc/ov_getBalance", "127.0.0.1",
                     R"({"params":[")" + chainsim::AccountAddress(900).String() + R"("]})"))
                 .body);
  EXPECT_EQ(Text(unknown["status"]), "error");
  EXPECT_EQ(Id(unknown["id"]), 0u);
  EXPECT_EQ(Text(unknown["result"]).substr(0, 11), "actNotFound");
  (*api)->Stop();
  (*rpc)->Stop();
  (void)remote.Close();
}

// "ov_account" through the RPC server: a page of payment records under the request's id, and the
// address parse error as an error reply.
TEST(ServersOverPaymentTable, AccountThroughRpc) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  OwnedDir dir("servers_account");
  syncnode::core::ParamT p;
  p.DataDir = dir.path.string();
  p.BlockDBName = "block";
  syncnode::sql::SqlService sql;
  ASSERT_TRUE(sql.Init(p));
  const std::string a = chainsim::AccountAddress(1).String();
  const std::string b = chainsim::AccountAddress(2).String();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(sql.InsertToPaymentTable(a, a, b, "Payment", common::Sprintf("H%d", i),
                                         common::Sprintf("%d", i), 946684800 + 60 * i));
  }
  methods::ServiceContext ctx;
  ctx.sql = &sql;
  auto rpc = Server::Listen(Kind::kRPC, ctx, "127.0.0.1", 0);
  ASSERT_TRUE(rpc) << rpc.error().Message();
  auto call = [&](const std::string& params) {
    return Object(
        One((*rpc)->Port(), Req("POST", "/v1/jsonrpc", "127.0.0.1",
                                R"({"id":31,"method":"ov_account","params":)" + params + "}"))
            .body);
  };

  auto page = call(R"([")" + a + R"(", 0, 2])");
  EXPECT_EQ(Text(page["status"]), "success");
  EXPECT_EQ(Id(page["id"]), 31u);
  const json::array want{
      {{"amount", "3"},
       {"date", "2000-01-01T08:03:00+08:00"},
       {"from_address", a},
       {"hash", "H3"},
       {"to_address", b},
       {"type", "Payment"}},
      {{"amount", "2"},
       {"date", "2000-01-01T08:02:00+08:00"},
       {"from_address", a},
       {"hash", "H2"},
       {"to_address", b},
       {"type", "Payment"}},
  };
  EXPECT_EQ(page["result"], want);

  auto bad = call(R"(["x"])");
  EXPECT_EQ(Text(bad["status"]), "error");
  EXPECT_EQ(Id(bad["id"]), 31u);
  EXPECT_EQ(Text(bad["result"]), chain::data::NewAccountFromAddress("x").error().Message());
  (*rpc)->Stop();
  (void)sql.Close();
}

// With every verbose line on, the signing and submission methods through all three servers: a seed
// in "secret" or as ov_sign's parameter, objects failing on "to", on memos and on a broken seed.
// Neither the log nor any reply holds the seed or the broken seed.
TEST(ServersOverChainServer, NoSeedInLogsOrReplies) {
  auto sim = chainsim::Simulator::Start(chainsim::Options{}, chainsim::Scenario{});
  ASSERT_TRUE(sim) << sim.error().Message();
  OwnedDir dir("servers_leak");
  std::ofstream(dir.path / "keys.cfg")
      << "[" << chainsim::AccountAddress(1).String()
      << "]\nsecret = " << chainsim::AccountSeed(1).String() << "\n";
  auto config = chainlib::cfg::LooseLoadGlob((dir.path / "*.cfg").string());
  ASSERT_TRUE(config) << config.error().Message();
  syncnode::core::ConfigService configService(*config);
  syncnode::core::ParamT p;
  p.Endpoint = (*sim)->server().Url();
  syncnode::sync::RemoteService remote;
  ASSERT_TRUE(remote.Init(p));
  syncnode::sync::RequestService call;
  call.Name = "call";
  ASSERT_TRUE(call.Init(p));
  // The channel's own lines go to standard output; they are checked with the log.
  std::mutex channelMu;
  std::string channelLines;
  call.TestOnlyProvider()->TestOnlySetOutput([&](std::string_view line) {
    std::lock_guard lock(channelMu);
    channelLines += line;
  });
  ASSERT_TRUE(call.Start());
  methods::ServiceContext ctx;
  ctx.config = &configService;
  ctx.remote = &remote;
  ctx.call = &call;

  const std::string seed = chainsim::AccountSeed(3).String();
  std::string broken = seed;
  broken.back() = broken.back() == 'a' ? 'b' : 'a';  // fails its checksum
  const std::string from = chainsim::AccountAddress(3).String();
  const std::string to = chainsim::AccountAddress(2).String();
  auto object = [&](std::string_view toText, std::string_view secret, std::string_view extra) {
    return common::Sprintf(R"({"from":"%s","to":"%s","value":"1","secret":"%s"%s})", from, toText,
                           secret, extra);
  };
  const std::string transfer = R"(,"currency":"TVZ","issuer":"0")";
  // One list of objects: a good one, then one failing on "to", on memos and on the secret.
  auto objects = [&](std::string_view extra) {
    return "[" + object(to, seed, extra) + "," + object("bad", seed, extra) + "," +
           object(to, seed, std::string(extra) + R"(,"memos":["abc"])") + "," +
           object(to, broken, extra) + "]";
  };
  ASSERT_TRUE(common::CommandLine().Set("log_level", "2"));
  testing::internal::CaptureStderr();
  auto api = Server::Listen(Kind::kAPI, ctx, "127.0.0.1", 0);
  auto rpc = Server::Listen(Kind::kRPC, ctx, "127.0.0.1", 0);
  auto ws = Server::Listen(Kind::kWS, ctx, "127.0.0.1", 0);
  ASSERT_TRUE(api && rpc && ws);
  common::net::IoThreads io;
  auto url = common::net::ParseUrl(common::Sprintf("ws://127.0.0.1:%d/ws", (*ws)->Port()));
  ASSERT_TRUE(url);
  auto wsClient = common::net::WsClient::Dial(io, *url, {});
  ASSERT_TRUE(wsClient);

  // `status` of every reply; for a list result, how many entries at most (the good object's),
  // exactly when `exact` (a submission's may be refused by the chain server).
  struct Case {
    std::string method, params, status;
    size_t results;
    bool exact;
  };
  const Case cases[] = {
      {"ov_sign", "[\"" + seed + "\",\"0x00ff\"]", "success", 0, false},
      {"ov_sign", "[\"" + seed + "\",\"0x0\"]", "error", 0, false},
      {"ov_sign", "[\"" + broken + "\",\"00\"]", "error", 0, false},
      {"ov_signTransaction", objects(""), "success", 1, true},
      {"ov_sendTransaction", objects(""), "success", 1, false},
      {"ov_transfer", objects(transfer), "success", 1, false},
  };
  std::vector<std::string> replies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    const std::string body =
        common::Sprintf(R"({"id":1,"method":"%s","params":%s})", c.method, c.params);
    HttpReply viaApi = One((*api)->Port(), Req("POST", "/v1/jsonrpc/" + c.method, "127.0.0.1",
                                               R"({"params":)" + c.params + "}"));
    HttpReply viaGet = One(
        (*api)->Port(), Req("GET", "/v1/jsonrpc/" + c.method + "?params=" + c.params, "127.0.0.1"));
    HttpReply viaRpc = One((*rpc)->Port(), Req("POST", "/v1/jsonrpc", "127.0.0.1", body));
    ASSERT_TRUE((*wsClient)->Write(common::net::MessageType::kText, body));
    auto viaWs = (*wsClient)->Read();
    ASSERT_TRUE(viaWs) << viaWs.error().Message();
    for (const std::string* reply : {&viaApi.body, &viaGet.body, &viaRpc.body, &viaWs->data}) {
      // Every reply is the method's own, not a refusal by the server.
      json::object r = Object(*reply);
      EXPECT_EQ(Text(r["status"]), c.status) << *reply;
      if (c.results > 0) {
        ASSERT_TRUE(r["result"].is_array()) << *reply;
        size_t n = r["result"].as_array().size();
        EXPECT_TRUE(c.exact ? n == c.results : n <= c.results) << *reply;
      }
      replies.push_back(*reply);
    }
  }
  // A blob signed from a secret-bearing object, sent raw: the flow after signing holds no seed.
  auto signedBlobs = Object(One((*rpc)->Port(), Req("POST", "/v1/jsonrpc", "127.0.0.1",
                                                    R"({"id":2,"method":"ov_signTransaction",)"
                                                    R"("params":[)" +
                                                        object(to, seed, "") + "]}"))
                                .body);
  ASSERT_TRUE(signedBlobs["result"].is_array());
  ASSERT_EQ(signedBlobs["result"].as_array().size(), 1u);
  const std::string raw =
      common::Sprintf(R"({"id":3,"method":"ov_sendRawTransaction","params":%s})",
                      common::json::Marshal(signedBlobs["result"]).value_or(""));
  replies.push_back(One((*rpc)->Port(), Req("POST", "/v1/jsonrpc", "127.0.0.1", raw)).body);
  ASSERT_TRUE((*wsClient)->Write(common::net::MessageType::kText, raw));
  auto rawWs = (*wsClient)->Read();
  ASSERT_TRUE(rawWs);
  replies.push_back(rawWs->data);
  for (size_t i = replies.size() - 2; i < replies.size(); ++i) {
    EXPECT_EQ(Text(Object(replies[i])["status"]), "success") << replies[i];
  }

  wsClient->reset();
  (*api)->Stop();
  (*rpc)->Stop();
  (*ws)->Stop();
  (void)call.Close();
  (void)remote.Close();
  std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(common::CommandLine().Set("log_level", "0"));
  logged += channelLines;

  EXPECT_NE(logged.find("to string from"), std::string::npos) << "verbose lines were not on";
  EXPECT_NE(logged.find("ws ov_transfer\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(seed), std::string::npos) << logged;
  EXPECT_EQ(logged.find(broken), std::string::npos) << logged;
  for (const std::string& reply : replies) {
    EXPECT_EQ(reply.find(seed), std::string::npos) << reply;
    EXPECT_EQ(reply.find(broken), std::string::npos) << reply;
  }
}

// The "/test" page in headless Chromium (browser_check.py): OPEN, SEND and RESPONSE lines, sent
// markup shown as text, CLOSE and a new OPEN. Skipped when Chromium, its driver or Selenium is not
// installed.
TEST_F(ServersTest, TestPageInABrowser) {
  StartAll();
  std::string command = common::Sprintf("/usr/bin/python3 '%s' http://127.0.0.1:%d/test 2>&1",
                                        TAVRIN_BROWSER_CHECK, ws_->Port());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  int status = ::pclose(pipe);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77 || code == 127) GTEST_SKIP() << "no browser: " << output;
  EXPECT_EQ(code, 0) << output;
}

using ServersDeathTest = ServersTest;

// A configured port outside 0..65535 is refused, never cut down to 16 bits.
TEST_F(ServersDeathTest, PortOutOfRangeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int64_t port : {int64_t{-1}, int64_t{65536}}) {
    syncnode::core::ParamT p;
    p.APIAddress = "127.0.0.1";
    p.APIPort = port;
    EXPECT_EXIT(serviceForAPI(ctx_, p), testing::ExitedWithCode(255),
                common::Sprintf("api service error: listen tcp 127.0.0.1:%d: invalid port", port))
        << port;
  }
}

TEST_F(ServersDeathTest, SharedPortEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto rpc = serviceForRPC(ctx_, [] {
    syncnode::core::ParamT p;
    p.RPCAddress = "127.0.0.1";
    return p;
  }());
  ASSERT_TRUE(rpc);
  syncnode::core::ParamT p;
  p.WSAddress = "127.0.0.1";
  p.WSPort = rpc->Port();
  EXPECT_EXIT(serviceForWS(ctx_, p), testing::ExitedWithCode(255),
              "websocket server enabled on 127.0.0.1:[0-9]+(.|\n)*websocket service error: "
              "listen tcp 127.0.0.1:[0-9]+: Address already in use");
}

// The highest port is a port like any other: while a line of this test holds it, each server
// asked for it fails to listen there as on any taken port, and ends the process under its own name.
TEST_F(ServersDeathTest, TakenHighestPortEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context io;
  tcp::acceptor holder(io);
  beast::error_code ec;
  holder.open(tcp::v4(), ec);
  if (!ec) holder.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 65535), ec);
  if (!ec) holder.listen(asio::socket_base::max_listen_connections, ec);
  // A port another program listens on is just as taken.
  ASSERT_TRUE(!ec || ec == asio::error::address_in_use) << ec.message();
  // Each server's record names only its own address and port: one that read another's would
  // listen on a free port and live.
  syncnode::core::ParamT api, rpc, ws;
  api.APIAddress = rpc.RPCAddress = ws.WSAddress = "127.0.0.1";
  api.APIPort = rpc.RPCPort = ws.WSPort = 65535;
  const std::string taken = "listen tcp 127.0.0.1:65535: Address already in use";
  EXPECT_EXIT(serviceForAPI(ctx_, api), testing::ExitedWithCode(255),
              "api service error: " + taken);
  EXPECT_EXIT(serviceForRPC(ctx_, rpc), testing::ExitedWithCode(255),
              "rpc service error: " + taken);
  EXPECT_EXIT(serviceForWS(ctx_, ws), testing::ExitedWithCode(255),
              "websocket service error: " + taken);
}

}  // namespace
}  // namespace svcmain::servers
