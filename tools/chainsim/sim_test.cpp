#include "chainsim/sim.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "chain/data/codec.h"
#include "common/format.h"
#include "common/json/json.h"

namespace chainsim {
namespace {

using namespace std::chrono_literals;
using common::net::MessageType;
using common::net::WsClient;

// A simulator on a free port and plain WebSocket clients to it.
class SimTest : public ::testing::Test {
 protected:
  void start(Scenario scenario = {}, Options options = {}) {
    auto sim = Simulator::Start(options, std::move(scenario));
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
  }

  std::unique_ptr<WsClient> client() {
    common::net::DialOptions options;
    options.handshakeTimeout = 60s;
    auto c = WsClient::Dial(io_, *common::net::ParseUrl(sim_->server().Url()), options);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  static boost::json::object read(WsClient& c) {
    auto m = c.Read();
    EXPECT_TRUE(m) << m.error().Message();
    if (!m) return {};
    auto v = common::json::Parse(m->data);
    EXPECT_TRUE(v && v->is_object()) << m->data;
    return v && v->is_object() ? v->as_object() : boost::json::object{};
  }

  static boost::json::object call(WsClient& c, const std::string& request) {
    EXPECT_TRUE(c.Write(MessageType::kText, request));
    return read(c);
  }

  common::net::IoThreads io_{1};
  std::unique_ptr<Simulator> sim_;
};

std::string str(const boost::json::value& v) {
  return std::string(v.as_string());
}

TEST_F(SimTest, ChainIsParentLinkedAndEveryHashRecomputes) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  std::string parent(64, '0');
  for (int i = 1; i <= 3; ++i) {
    auto reply =
        call(*c, common::Sprintf(R"({"command":"ledger","id":%d,"ledger_index":%d})", i, i));
    ASSERT_EQ(str(reply.at("status")), "success") << reply;
    const auto& ledger = reply.at("result").at("ledger").as_object();
    EXPECT_EQ(str(ledger.at("parent_hash")), parent);
    EXPECT_EQ(str(ledger.at("ledger_index")), std::to_string(i));

    chain::data::Ledger l;
    l.LedgerSequence = static_cast<uint32_t>(i);
    l.TotalTVZ = std::stoull(str(ledger.at("total_coins")));
    l.PreviousLedger = *chain::data::NewHash256(str(ledger.at("parent_hash")));
    l.TransactionHash = *chain::data::NewHash256(str(ledger.at("transaction_hash")));
    l.StateHash = *chain::data::NewHash256(str(ledger.at("account_hash")));
    l.ParentCloseTime.SetUint32(*common::json::ToUint64(ledger.at("parent_close_time")));
    l.CloseTime.SetUint32(*common::json::ToUint64(ledger.at("close_time")));
    l.CloseResolution =
        static_cast<uint8_t>(*common::json::ToUint64(ledger.at("close_time_resolution")));
    auto hash = chain::data::NodeId(l);
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->String(), str(ledger.at("ledger_hash")));
    parent = str(ledger.at("ledger_hash"));
  }
  auto byHash = call(*c, R"({"command":"ledger","id":9,"ledger_hash":")" + parent + "\"}");
  EXPECT_EQ(*common::json::ToUint64(byHash.at("result").at("ledger_index")), 3u);
  auto closed = call(*c, R"({"command":"ledger_closed","id":10})");
  EXPECT_EQ(str(closed.at("result").at("ledger_hash")), parent);
}

TEST_F(SimTest, ErrorRepliesHaveTheServersShape) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"command":"ledger","id":1,"ledger_index":0})",
       R"({"error":"lgrNotFound","error_code":21,"error_message":"ledgerNotFound","id":1,"request":{"command":"ledger","id":1,"ledger_index":0},"status":"error","type":"response"})"},
      {R"({"command":"nope","id":2})",
       R"({"error":"unknownCmd","error_code":32,"error_message":"Unknown method.","id":2,"request":{"command":"nope","id":2},"status":"error","type":"response"})"},
      {R"({"command":"ledger","id":3,"ledger_hash":"zz"})",
       R"({"error":"invalidParams","error_code":31,"error_message":"ledgerHashMalformed","id":3,"request":{"command":"ledger","id":3,"ledger_hash":"zz"},"status":"error","type":"response"})"},
      {"[1]",
       R"({"error":"invalidParams","error_code":31,"error_message":"Unable to parse request.","status":"error","type":"response"})"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->Write(MessageType::kText, k.request));
    auto m = c->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, k.reply);
  }
}

TEST_F(SimTest, StreamReachesSubscribersOnly) {
  start();
  auto subscriber = client();
  auto other = client();
  ASSERT_TRUE(subscriber && other);
  auto sub = call(*subscriber, R"({"command":"subscribe","id":1,"streams":["ledger"]})");
  EXPECT_EQ(*common::json::ToUint64(sub.at("result").at("ledger_index")), 3u);
  EXPECT_EQ(sim_->CloseLedger(), 4u);
  auto msg = read(*subscriber);
  EXPECT_EQ(str(msg.at("type")), "ledgerClosed");
  EXPECT_EQ(*common::json::ToUint64(msg.at("ledger_index")), 4u);
  EXPECT_EQ(str(msg.at("validated_ledgers")), "1-4");
  // The other connection's next message is the reply to its own request, not the stream.
  EXPECT_EQ(*common::json::ToUint64(call(*other, R"({"command":"ping","id":7})").at("id")), 7u);

  ASSERT_TRUE(sim_->Control(R"({"do":"validated_ledgers","text":"1-2,4-5"})"));
  sim_->CloseLedger();
  EXPECT_EQ(str(read(*subscriber).at("validated_ledgers")), "1-2,4-5");
}

TEST_F(SimTest, ScriptedFaultsHappenAsScripted) {
  struct Case {
    const char* rule;
    std::vector<const char*> want;  // frames read after two pings (ids 1 and 2); "EOF": line lost
  };
  const Case cases[] = {
      {R"({"action":"duplicate","nth":1})", {"1", "1", "2"}},
      {R"({"action":"unknown_id","nth":1})", {"1000001", "2"}},
      {R"({"action":"withhold","nth":1})", {"2"}},
      {R"({"action":"hold","nth":1})", {"2", "1"}},
      {R"({"action":"delay","nth":2,"delay":"1ms"})", {"1", "2"}},
      {R"({"action":"text","nth":1,"text":"not json"})", {"not json", "2"}},
      {R"({"action":"binary","nth":1,"text":"bin"})", {"binary:bin", "2"}},
      {R"({"action":"error","nth":1,"error":"tooBusy","error_code":9,"error_message":"busy"})",
       {"error:tooBusy", "2"}},
      {R"({"action":"drop_after","nth":1})", {"1", "EOF"}},
      {R"({"action":"drop_before","nth":1})", {"EOF"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rule);
    Scenario s;
    auto parsed = ParseScenario(std::string(R"({"faults":[)") + k.rule + "]}");
    ASSERT_TRUE(parsed) << parsed.error().Message();
    start(std::move(*parsed));
    auto c = client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Write(MessageType::kText, R"({"command":"ping","id":1})"));
    (void)c->Write(MessageType::kText, R"({"command":"ping","id":2})");
    for (const char* want : k.want) {
      auto m = c->Read();
      if (std::string(want) == "EOF") {
        EXPECT_FALSE(m);
        break;
      }
      ASSERT_TRUE(m) << m.error().Message();
      if (m->type == MessageType::kBinary) {
        EXPECT_EQ("binary:" + m->data, want);
        continue;
      }
      auto v = common::json::Parse(m->data);
      if (!v || !v->is_object()) {
        EXPECT_EQ(m->data, want);
        continue;
      }
      const auto& o = v->as_object();
      if (str(o.at("status")) == "error") {
        EXPECT_EQ("error:" + str(o.at("error")), want);
      } else {
        EXPECT_EQ(std::to_string(*common::json::ToUint64(o.at("id"))), want);
      }
    }
    sim_.reset();
  }
}

TEST_F(SimTest, RefusedAndDroppedConnections) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(sim_->server().WaitOpened(1));  // registered, so that "drop" reaches it
  ASSERT_TRUE(sim_->Control(R"({"do":"refuse"})"));
  common::net::DialOptions options;
  EXPECT_FALSE(WsClient::Dial(io_, *common::net::ParseUrl(sim_->server().Url()), options));
  ASSERT_TRUE(sim_->Control(R"({"do":"drop"})"));
  EXPECT_FALSE(c->Read());
  ASSERT_TRUE(sim_->Control(R"({"do":"accept"})"));
  EXPECT_TRUE(client());
}

TEST_F(SimTest, ScenarioAndControlRefuseBadInput) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case scenarios[] = {
      {"{", "scenario: "},
      {"[]", "scenario: want a JSON object"},
      {R"({"faults":[{"action":"explode"}]})", "scenario: fault: unknown fault action \"explode\""},
      {R"({"faults":[{"action":"delay","delay":"soon"}]})",
       "scenario: fault: delay: time: invalid duration \"soon\""},
      {R"({"faults":[{"action":"withhold","times":1.5}]})",
       "scenario: fault: times: want a whole number from -1 to 1073741824"},
      {R"({"ledgers":0})", "scenario: ledgers: want a whole number from 1 to 1000000"},
  };
  for (const auto& k : scenarios) {
    auto s = ParseScenario(k.text);
    ASSERT_FALSE(s) << k.text;
    EXPECT_TRUE(s.error().Message().starts_with(k.error)) << s.error().Message();
  }
  start();
  EXPECT_EQ(sim_->Control(R"({"do":"close_ledger"})").value_or(""), R"({"ledger_index":4})");
  EXPECT_EQ(sim_->Control(R"({"do":"fly"})").error().Message(), "control: unknown action \"fly\"");
}

TEST_F(SimTest, ControlEndpointAndFrameLog) {
  auto dir = std::filesystem::temp_directory_path() /
             ("chainsim_test_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  Options options;
  options.frameLog = (dir / "frames.jsonl").string();
  Scenario s;
  s.wrongParentAt = 2;
  start(std::move(s), options);

  auto c = client();
  ASSERT_TRUE(c);
  auto two = call(*c, R"({"command":"ledger","id":1,"ledger_index":2})");
  auto one = call(*c, R"({"command":"ledger","id":2,"ledger_index":1})");
  EXPECT_NE(str(two.at("result").at("ledger").at("parent_hash")),
            str(one.at("result").at("ledger_hash")));

  namespace asio = boost::asio;
  asio::io_context ctx;
  asio::ip::tcp::socket socket(ctx);
  socket.connect({asio::ip::make_address("127.0.0.1"), sim_->server().Port()});
  std::string body = R"({"do":"close_ledger"})";
  std::string req = "POST /control HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(socket, asio::buffer(req));
  std::string reply;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_TRUE(reply.ends_with(R"({"ledger_index":4})")) << reply;

  sim_.reset();
  std::ifstream in(options.frameLog);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  auto first = common::json::Parse(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(*common::json::ToUint64(first->at("conn")), 1u);
  EXPECT_EQ(str(first->at("type")), "text");
  EXPECT_EQ(str(first->at("data")), R"({"command":"ledger","id":1,"ledger_index":2})");
  std::filesystem::remove_all(dir);
}

TEST(ChainsimProgram, HelpDocumentsEveryOption) {
  FILE* p = ::popen(CHAINSIM_TOOL " --help 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  for (const char* option : {"-port", "-ledgers", "-close_every", "-frame_log", "-scenario"}) {
    EXPECT_NE(out.find(option), std::string::npos) << option << "\n" << out;
  }
}

}  // namespace
}  // namespace chainsim
