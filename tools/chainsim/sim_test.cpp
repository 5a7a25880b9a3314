/*
 * Runs the simulator on a local port and checks it from the client's side, over WebSocket and
 * plain HTTP connections. Most tests follow one path: start() brings up a simulator from a
 * scenario, client() dials it, call() sends one request and takes the next message as its reply,
 * and the JSON is compared with what the chain should hold. Submitted transactions are built and
 * signed here with the chain's own codec and show up in the ledger queries after a close, so tests
 * call CloseLedger() or the "close_ledger" action before looking for them. With default settings
 * the chain starts with three ledgers, so the next close gives number 4.
 */
#include "chainsim/sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "chain/data/codec.h"
#include "chain/data/json.h"
#include "chain/data/sign.h"
#include "chain/data/trade.h"
#include "common/bytes.h"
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
  // Replaces the simulator in sim_. The new one is started before the move destroys an old one, so
  // a test that starts several calls sim_.reset() in between.
  void start(Scenario scenario = {}, Options options = {}) {
    auto sim = Simulator::Start(options, std::move(scenario));
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
  }

  // Expects the server to accept, so tests of a refusal dial for themselves. A failed dial is
  // reported and gives null, which is why callers assert the pointer before using it.
  std::unique_ptr<WsClient> client() {
    common::net::DialOptions options;
    // A full minute, so that a slow machine is not taken for a server that refuses.
    options.handshakeTimeout = 60s;
    auto c = WsClient::Dial(io_, *common::net::ParseUrl(sim_->server().Url()), options);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // Waits for the next message and parses it. On a lost connection or a message that is no JSON
  // object the failure is recorded and an empty object returned; a later at() on a missing member
  // then throws, which ends the test as failed.
  static boost::json::object read(WsClient& c) {
    auto m = c.Read();
    EXPECT_TRUE(m) << m.error().Message();
    if (!m) return {};
    auto v = common::json::Parse(m->data);
    EXPECT_TRUE(v && v->is_object()) << m->data;
    return v && v->is_object() ? v->as_object() : boost::json::object{};
  }

  // Takes the very next message as the reply and does not compare ids. It is right only while
  // nothing else is pending on the connection, so stream messages have to be read before the next
  // call.
  static boost::json::object call(WsClient& c, const std::string& request) {
    EXPECT_TRUE(c.Write(MessageType::kText, request));
    return read(c);
  }

  // Posts body to target over a plain HTTP/1.1 connection closed after the reply, headers (each
  // line with its CRLF) after the Host line; the whole reply, status line to body.
  std::string post(const std::string& target, const std::string& body,
                   const std::string& headers = "") {
    namespace asio = boost::asio;
    // A separate blocking connection with its own context, since WsClient speaks only WebSocket.
    asio::io_context ctx;
    asio::ip::tcp::socket socket(ctx);
    socket.connect({asio::ip::make_address("127.0.0.1"), sim_->server().Port()});
    // The "Connection: close" line is what ends the read below: the server closes after the reply,
    // and the end of the stream marks the end of the text.
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: a\r\n" + headers +
                      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    asio::write(socket, asio::buffer(req));
    std::string reply;
    boost::system::error_code ec;
    // Without a completion condition this reads until an error, and the normal one is end of file.
    // The error code overload keeps that from throwing; what was read so far is the reply.
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
  }

  // Declared before sim_ and so destroyed after it. Clients are locals of the test bodies and go
  // before either.
  common::net::IoThreads io_{1};
  std::unique_ptr<Simulator> sim_;
};

// Throws when the value is not a string, so a member served with the wrong JSON type fails the
// test as well.
std::string str(const boost::json::value& v) {
  return std::string(v.as_string());
}

// Rebuilds each ledger header from the served fields alone, hashes it with the codec and compares
// that with the served hash, which then becomes the parent expected of the next ledger.
TEST_F(SimTest, ChainIsParentLinkedAndEveryHashRecomputes) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  // The first ledger has no parent and names 64 zeros in its place.
  std::string parent(64, '0');
  for (int i = 1; i <= 3; ++i) {
    auto reply =
        call(*c, common::Sprintf(R"({"command":"ledger","id":%d,"ledger_index":%d})", i, i));
    ASSERT_EQ(str(reply.at("status")), "success") << reply;
    const auto& ledger = reply.at("result").at("ledger").as_object();
    EXPECT_EQ(str(ledger.at("parent_hash")), parent);
    // Inside "ledger" the index is a string, while the result's own "ledger_index", read further
    // down, is a number.
    EXPECT_EQ(str(ledger.at("ledger_index")), std::to_string(i));

    chain::data::Ledger l;
    // The header fields needed for the hash are filled from here on. One left at its default would
    // give another hash, so a new header field has to be added here as well.
    l.LedgerSequence = static_cast<uint32_t>(i);
    l.TotalTVZ = std::stoull(str(ledger.at("total_coins")));
    l.PreviousLedger = *chain::data::NewHash256(str(ledger.at("parent_hash")));
    l.TransactionHash = *chain::data::NewHash256(str(ledger.at("transaction_hash")));
    l.StateHash = *chain::data::NewHash256(str(ledger.at("account_hash")));
    l.ParentCloseTime.SetUint32(*common::json::ToUint64(ledger.at("parent_close_time")));
    l.CloseTime.SetUint32(*common::json::ToUint64(ledger.at("close_time")));
    l.CloseResolution =
        static_cast<uint8_t>(*common::json::ToUint64(ledger.at("close_time_resolution")));
    // Nothing of the served ledger_hash goes into this value, so the match below shows that the
    // header and its hash belong together.
    auto hash = chain::data::NodeId(l);
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->String(), str(ledger.at("ledger_hash")));
    parent = str(ledger.at("ledger_hash"));
  }
  // After the loop parent holds the hash of ledger 3. Asking by that hash has to give index 3, and
  // the latest closed ledger has to be the same one.
  auto byHash = call(*c, R"({"command":"ledger","id":9,"ledger_hash":")" + parent + "\"}");
  EXPECT_EQ(*common::json::ToUint64(byHash.at("result").at("ledger_index")), 3u);
  auto closed = call(*c, R"({"command":"ledger_closed","id":10})");
  EXPECT_EQ(str(closed.at("result").at("ledger_hash")), parent);
}

// Compares the replies as text, so member order, codes and messages count as well as the values.
// The request is echoed as it was sent; for "[1]", which is no object, the reply has neither "id"
// nor "request".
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
    // Written and read directly, because call() would parse the reply and lose the exact text.
    ASSERT_TRUE(c->Write(MessageType::kText, k.request));
    auto m = c->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, k.reply);
  }
}

// Closes ledgers with one connection subscribed and one not, and checks who gets the announcement.
TEST_F(SimTest, StreamReachesSubscribersOnly) {
  start();
  auto subscriber = client();
  auto other = client();
  ASSERT_TRUE(subscriber && other);
  // The subscription's own result already carries the latest ledger, 3, so the first stream
  // message is for ledger 4.
  auto sub = call(*subscriber, R"({"command":"subscribe","id":1,"streams":["ledger"]})");
  EXPECT_EQ(*common::json::ToUint64(sub.at("result").at("ledger_index")), 3u);
  EXPECT_EQ(sim_->CloseLedger(), 4u);
  auto msg = read(*subscriber);
  EXPECT_EQ(str(msg.at("type")), "ledgerClosed");
  EXPECT_EQ(*common::json::ToUint64(msg.at("ledger_index")), 4u);
  EXPECT_EQ(str(msg.at("validated_ledgers")), "1-4");
  // The other connection's next message is the reply to its own request, not
  // the stream.
  EXPECT_EQ(*common::json::ToUint64(call(*other, R"({"command":"ping","id":7})").at("id")), 7u);

  // From here the announced range is the given text, gap included, although the chain itself holds
  // ledgers 1 to 5 after the next close.
  ASSERT_TRUE(sim_->Control(R"({"do":"validated_ledgers","text":"1-2,4-5"})"));
  sim_->CloseLedger();
  EXPECT_EQ(str(read(*subscriber).at("validated_ledgers")), "1-2,4-5");
}

// Each case gives the server one fault rule, sends two pings and compares the frames that come
// back, in order.
TEST_F(SimTest, ScriptedFaultsHappenAsScripted) {
  struct Case {
    const char* rule;
    std::vector<const char*> want;  // frames read after two pings (ids 1 and 2); "EOF": line lost
  };
  // "nth" counts from 1, so a rule with 1 hits the reply to the first ping and leaves the second
  // alone. An unknown id is the real one plus 1000000, here 1000001; "hold" keeps reply 1 back
  // until reply 2 has gone; "drop_after" still delivers the reply before the line is lost,
  // "drop_before" does not.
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
  // Every case gets its own simulator and connection, so the count behind "nth" starts afresh.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rule);
    Scenario s;
    auto parsed = ParseScenario(std::string(R"({"faults":[)") + k.rule + "]}");
    ASSERT_TRUE(parsed) << parsed.error().Message();
    start(std::move(*parsed));
    auto c = client();
    ASSERT_TRUE(c);
    // This write has to succeed. The one after it may not, since a drop rule can already have
    // closed the line, and its result is ignored.
    ASSERT_TRUE(c->Write(MessageType::kText, R"({"command":"ping","id":1})"));
    (void)c->Write(MessageType::kText, R"({"command":"ping","id":2})");
    // Each frame is reduced to a short text: "binary:" and its data, the raw text if it is no JSON
    // object, "error:" and the error's name, or the reply's id.
    for (const char* want : k.want) {
      auto m = c->Read();
      // Made a std::string because comparing two char pointers would compare addresses.
      if (std::string(want) == "EOF") {
        EXPECT_FALSE(m);
        break;
      }
      ASSERT_TRUE(m) << m.error().Message();
      if (m->type == MessageType::kBinary) {
        EXPECT_EQ("binary:" + m->data, want);
        continue;
      }
      // The "text" fault sends something that does not parse as an object, so a failed parse is an
      // expected outcome here and the frame is compared as it came.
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
    // Stops this case's server while its client is still open, before the next case starts
    // another.
    sim_.reset();
  }
}

// Shows the connection actions one by one: "refuse" turns new connections away, "drop" cuts the
// open one, and "accept" lets clients in again.
TEST_F(SimTest, RefusedAndDroppedConnections) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(sim_->server().WaitOpened(1));  // registered, so that "drop" reaches it
  ASSERT_TRUE(sim_->Control(R"({"do":"refuse"})"));
  common::net::DialOptions options;
  // Dialled directly, since client() would record the refusal as a failure.
  EXPECT_FALSE(WsClient::Dial(io_, *common::net::ParseUrl(sim_->server().Url()), options));
  ASSERT_TRUE(sim_->Control(R"({"do":"drop"})"));
  // The read ends with an error because the line was cut; no message was due on it.
  EXPECT_FALSE(c->Read());
  ASSERT_TRUE(sim_->Control(R"({"do":"accept"})"));
  EXPECT_TRUE(client());
}

// Bad scenarios and control actions come back as errors that say where the fault lies, from the
// outer part to the inner one, as in "scenario: fault: delay: ...".
TEST_F(SimTest, ScenarioAndControlRefuseBadInput) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The last two cases stand just outside the accepted values: 1.5 is within the range of "times"
  // but not whole, and 0 is one below the smallest number of ledgers.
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
    // Only the beginning is compared, which leaves the JSON parser's own wording open in the first
    // case, where just "scenario: " is pinned.
    EXPECT_TRUE(s.error().Message().starts_with(k.error)) << s.error().Message();
  }
  start();
  // value_or turns a refusal into an empty text, so it shows as a plain mismatch rather than as
  // access to a missing value.
  EXPECT_EQ(sim_->Control(R"({"do":"close_ledger"})").value_or(""), R"({"ledger_index":4})");
  EXPECT_EQ(sim_->Control(R"({"do":"fly"})").error().Message(), "control: unknown action \"fly\"");
}

// Covers three things in one run: a ledger with a wrong parent hash, a control action sent by
// HTTP, and the log of frames.
TEST_F(SimTest, ControlEndpointAndFrameLog) {
  // The process id and the test's name keep parallel runs from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() /
             ("chainsim_test_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  Options options;
  options.frameLog = (dir / "frames.jsonl").string();
  Scenario s;
  // Ledger 2 will name a parent hash that is not ledger 1's hash; the two requests below fetch
  // both sides of that link.
  s.wrongParentAt = 2;
  start(std::move(s), options);

  auto c = client();
  ASSERT_TRUE(c);
  auto two = call(*c, R"({"command":"ledger","id":1,"ledger_index":2})");
  auto one = call(*c, R"({"command":"ledger","id":2,"ledger_index":1})");
  EXPECT_NE(str(two.at("result").at("ledger").at("parent_hash")),
            str(one.at("result").at("ledger_hash")));

  // The same action as through Control(), and the body of the HTTP reply is the text Control()
  // gives for it.
  std::string reply = post("/control", R"({"do":"close_ledger"})");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_TRUE(reply.ends_with(R"({"ledger_index":4})")) << reply;

  // The simulator has to be gone before the log is read, so that nothing is still being written to
  // it.
  sim_.reset();
  std::ifstream in(options.frameLog);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  // Two lines for the two requests of the WebSocket client. Their replies and the HTTP call add
  // none.
  ASSERT_EQ(lines.size(), 2u);
  auto first = common::json::Parse(lines[0]);
  ASSERT_TRUE(first);
  // Connections are numbered from 1, and "data" below holds the request exactly as sent, as a
  // string and not as nested JSON.
  EXPECT_EQ(*common::json::ToUint64(first->at("conn")), 1u);
  EXPECT_EQ(str(first->at("type")), "text");
  EXPECT_EQ(str(first->at("data")), R"({"command":"ledger","id":1,"ledger_index":2})");
  std::filesystem::remove_all(dir);
}

// Runs the real program and looks for each option in its help, so an option that is added to the
// list here has to be documented there.
TEST(ChainsimProgram, HelpDocumentsEveryOption) {
  // The tool's path is a string literal from the build, joined to the arguments by the compiler.
  // Standard error is merged in, so it does not matter which stream the help goes to.
  FILE* p = ::popen(CHAINSIM_TOOL " --help 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Gives the program's wait status, 0 for a normal exit with code 0. It comes after the output
  // was read to its end, so the program is not cut off while writing.
  EXPECT_EQ(::pclose(p), 0);
  for (const char* option : {"-port", "-ledgers", "-close_every", "-frame_log", "-scenario",
                             "-accounts", "-txs_per_ledger", "-page_limit"}) {
    EXPECT_NE(out.find(option), std::string::npos) << option << "\n" << out;
  }
}

// ---- transactions, accounts and submission ----

std::string textOf(const boost::json::value& v) {
  // Back to text, because the codec's UnmarshalJSON is given text and not a parsed value.
  return *common::json::Marshal(v);
}

// Every transaction of every ledger: its hash recomputes from the served JSON
// with the codec, its signature holds, its metadata names its position, and the
// ledger's transaction hash is the tree over what was served.
TEST_F(SimTest, TransactionsRecomputeAndTheirTreeIsTheLedgers) {
  Scenario s;
  // Four ledgers with five transactions in each but the first, 15 in all, are enough for every
  // generated type to turn up.
  s.ledgers = 4;
  s.txsPerLedger = 5;
  start(std::move(s));
  auto c = client();
  ASSERT_TRUE(c);
  std::set<std::string> types;
  int id = 1;
  for (int index = 1; index <= 4; ++index) {
    auto reply = call(
        *c, common::Sprintf(R"({"command":"ledger","id":%d,"ledger_index":%d,"transactions":true})",
                            id++, index));
    const auto& ledger = reply.at("result").at("ledger").as_object();
    const auto& hashes = ledger.at("transactions").as_array();
    // The first ledger holds no transactions, whatever the scenario asks for.
    ASSERT_EQ(hashes.size(), index == 1 ? 0u : 5u) << index;
    chain::data::TransactionSlice served;
    // Goes in the order served, as the position is compared with the metadata's index below.
    for (size_t pos = 0; pos < hashes.size(); ++pos) {
      auto tx = call(*c, common::Sprintf(R"({"command":"tx","id":%d,"transaction":"%s"})", id++,
                                         str(hashes[pos])));
      ASSERT_EQ(str(tx.at("status")), "success") << tx;
      const auto& result = tx.at("result").as_object();
      EXPECT_EQ(*common::json::ToUint64(result.at("ledger_index")), static_cast<uint64_t>(index));
      EXPECT_TRUE(result.at("validated").as_bool());
      // A transaction has no time of its own; its "date" is the close time of its ledger.
      EXPECT_EQ(*common::json::ToUint64(result.at("date")),
                *common::json::ToUint64(ledger.at("close_time")));

      chain::data::TransactionWithMetaData txm;
      auto read = chain::data::UnmarshalJSON(textOf(result), txm);
      ASSERT_TRUE(read) << read.error().Message();
      // The hash is taken over the transaction decoded from JSON, so a member lost or changed on
      // the way through JSON shows up as a different hash.
      auto recomputed = chain::data::NodeId(*txm.Transaction);
      ASSERT_TRUE(recomputed);
      EXPECT_EQ(recomputed->String(), str(hashes[pos]));
      // Counted from 0 within the ledger.
      EXPECT_EQ(txm.MetaData.TransactionIndex, pos);
      EXPECT_EQ(txm.MetaData.TransactionResult, chain::data::tesSUCCESS);
      EXPECT_FALSE(txm.MetaData.AffectedNodes.empty());
      types.insert(std::string(txm.Transaction->GetType()));
      // A fee change is made by the network and not signed by an account, so there is no signature
      // to check.
      if (txm.Transaction->GetTransactionType() != chain::data::SET_FEE) {
        auto valid = chain::data::CheckSignature(*txm.Transaction);
        EXPECT_TRUE(valid && *valid) << str(hashes[pos]);
      }
      // This overload covers the transaction together with its metadata, unlike the transaction's
      // own hash above. The id is set before the entry joins the slice that the tree hash is taken
      // over.
      auto node = chain::data::NodeId(txm);
      ASSERT_TRUE(node);
      txm.Id = *node;
      served.push_back(std::move(txm));
    }
    // For ledger 1 the slice is empty, so this also checks the hash that stands for no
    // transactions.
    EXPECT_EQ(TransactionTreeHash(served).String(), str(ledger.at("transaction_hash"))) << index;
  }
  // The sets have to be equal: a missing type fails, and so does a new one that is not listed
  // here.
  EXPECT_EQ(types, (std::set<std::string>{"Payment", "TrustSet", "SetFee", "OfferCreate"}));
  // 64 hex digits form a proper hash, so the answer is that it was not found and not that it is
  // malformed.
  auto missing =
      call(*c, R"({"command":"tx","id":99,"transaction":")" + std::string(64, 'A') + "\"}");
  EXPECT_EQ(str(missing.at("error")), "txnNotFound");
}

// Reads the accounts of a fresh chain: account 0 issues USD, the others hold it, and account 1
// also has a standing offer.
TEST_F(SimTest, AccountInfoLinesAndOffersWithPaging) {
  Scenario s;
  s.accounts = 5;
  start(std::move(s));
  auto c = client();
  ASSERT_TRUE(c);
  std::string issuer = AccountAddress(0).String(), maker = AccountAddress(1).String();

  auto info = call(*c, R"({"command":"account_info","id":1,"account":")" + maker + "\"}");
  ASSERT_EQ(str(info.at("status")), "success") << info;
  const auto& data = info.at("result").at("account_data").as_object();
  EXPECT_EQ(str(data.at("Account")), maker);
  // The balance is still the starting one, yet the sequence is 2: the standing offer took number
  // 1, as its "seq" below shows, without a fee being charged.
  EXPECT_EQ(str(data.at("Balance")), std::to_string(kStartBalance));
  EXPECT_EQ(*common::json::ToUint64(data.at("Sequence")), 2u);
  // No ledger was named in the request, so the latest one, 3, answers.
  EXPECT_EQ(*common::json::ToUint64(info.at("result").at("ledger_index")), 3u);

  // The issuer's four lines, two a page, followed by their markers.
  std::vector<std::string> peers;
  std::string marker;
  // Five accounts give the issuer four lines, so two pages of two are enough. The third round is
  // spare and is reached only if the second page still has a marker.
  for (int pageNo = 0; pageNo < 3; ++pageNo) {
    std::string req = R"({"command":"account_lines","id":2,"limit":2,"account":")" + issuer + "\"";
    if (!marker.empty()) req += R"(,"marker":")" + marker + "\"";
    auto reply = call(*c, req + "}");
    ASSERT_EQ(str(reply.at("status")), "success") << reply;
    const auto& result = reply.at("result").as_object();
    for (const auto& line : result.at("lines").as_array()) {
      peers.push_back(str(line.at("account")));
      EXPECT_EQ(str(line.at("currency")), "USD");
      EXPECT_TRUE(str(line.at("balance")).starts_with("-")) << line;  // the issuer owes
    }
    // A page without a marker is the last one.
    marker = result.contains("marker") ? str(result.at("marker")) : "";
    if (marker.empty()) break;
  }
  EXPECT_EQ(peers.size(), 4u);
  EXPECT_TRUE(marker.empty());
  // As a set the peers are still four, so no line was served on both pages.
  EXPECT_EQ(std::set<std::string>(peers.begin(), peers.end()).size(), 4u);

  auto offers = call(*c, R"({"command":"account_offers","id":3,"account":")" + maker + "\"}");
  const auto& rows = offers.at("result").at("offers").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*common::json::ToUint64(rows[0].at("seq")), 1u);
  // TVZ amounts without an issuer are strings of drops, a million to one TVZ, so this is 10 TVZ.
  EXPECT_EQ(str(rows[0].at("taker_pays")), "10000000");

  struct Case {
    std::string request;
    const char* error;
  };
  // Each case fails at a different check: a proper address with no account behind it, a text that
  // is no address, no account at all, a marker that does not belong to the listing, and a ledger
  // past the latest.
  const Case cases[] = {
      {R"({"command":"account_info","id":4,"account":")" + AccountAddress(77).String() + "\"}",
       "actNotFound"},
      {R"({"command":"account_info","id":5,"account":"nope"})", "actMalformed"},
      {R"({"command":"account_lines","id":6})", "invalidParams"},
      {R"({"command":"account_lines","id":7,"marker":"00","account":")" + issuer + "\"}",
       "invalidParams"},
      {R"({"command":"account_offers","id":8,"ledger_index":9,"account":")" + maker + "\"}",
       "lgrNotFound"},
  };
  for (const auto& k : cases) {
    auto reply = call(*c, k.request);
    EXPECT_EQ(str(reply.at("status")), "error") << k.request;
    EXPECT_EQ(str(reply.at("error")), k.error) << reply;
  }
}

// A payment signed with account 2's test key, as a client would build it.
std::string signedPayment(uint32_t sequence, int64_t drops, bool spoil = false) {
  chain::data::Payment p;
  p.Account = AccountAddress(2);
  p.Destination = AccountAddress(3);
  // A bare integer is an amount in drops.
  p.Amount = *chain::data::NewAmount(drops);
  p.Fee = chain::data::NewAmount(12)->value;
  p.Sequence = sequence;
  p.Flags = chain::data::TransactionFlag(0);
  auto key = AccountSeed(2).Key(chain::crypto::KeyType::ECDSA);
  EXPECT_TRUE(key);
  // Signed after all other fields are set, since the signature covers them; a field changed later
  // would make it wrong.
  EXPECT_TRUE(chain::data::Sign(p, **key, 0));
  // Flips one bit after signing. The blob can still be decoded, so the submission gets as far as
  // the signature check and fails there.
  if (spoil) p.TxnSignature->bytes[10] ^= 0x01;
  chain::data::Writer w;
  EXPECT_TRUE(chain::data::Encode(w, p));
  return common::HexEncode(w.Bytes());
}

// Follows a payment from submission through the close into the ledger, with the submissions that
// are turned away in between.
TEST_F(SimTest, SubmittedPaymentsGoIntoTheNextLedger) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  // Sequence 1 is the next one due for account 2, which has sent nothing yet.
  std::string blob = signedPayment(1, 5'000'000);
  auto reply = call(*c, R"({"command":"submit","id":1,"tx_blob":")" + blob + "\"}");
  ASSERT_EQ(str(reply.at("status")), "success") << reply;
  const auto& result = reply.at("result").as_object();
  EXPECT_EQ(str(result.at("engine_result")), "tesSUCCESS");
  EXPECT_EQ(*common::json::ToInt64(result.at("engine_result_code")), 0);
  EXPECT_EQ(str(result.at("tx_blob")), blob);
  std::string hash = str(result.at("tx_json").at("hash"));

  // Submitted again before the close: the sequence is taken by the queued one.
  auto again = call(*c, R"({"command":"submit","id":2,"tx_blob":")" + blob + "\"}");
  EXPECT_EQ(str(again.at("result").at("engine_result")), "tefPAST_SEQ");
  // With 1 queued, 2 is due next. Sequence 5 is too far ahead and gets terPRE_SEQ, where one
  // already used gets tefPAST_SEQ.
  auto ahead = call(*c, R"({"command":"submit","id":3,"tx_blob":")" + signedPayment(5, 1) + "\"}");
  EXPECT_EQ(str(ahead.at("result").at("engine_result")), "terPRE_SEQ");
  auto spoiled =
      call(*c, R"({"command":"submit","id":4,"tx_blob":")" + signedPayment(2, 1, true) + "\"}");
  // A wrong signature is an error of the command itself, with no engine result.
  EXPECT_EQ(str(spoiled.at("error")), "invalidTransaction") << spoiled;
  // Not hex, so it fails on decoding, before there is a signature to look at, and gets a different
  // error.
  auto garbage = call(*c, R"({"command":"submit","id":5,"tx_blob":"12ZZ"})");
  EXPECT_EQ(str(garbage.at("error")), "invalidParams");

  // Of the blobs sent so far only the first was queued, so ledger 4 holds just that payment.
  EXPECT_EQ(sim_->Control(R"({"do":"close_ledger"})").value_or(""), R"({"ledger_index":4})");
  auto tx = call(*c, R"({"command":"tx","id":6,"transaction":")" + hash + "\"}");
  ASSERT_EQ(str(tx.at("status")), "success") << tx;
  EXPECT_EQ(*common::json::ToUint64(tx.at("result").at("ledger_index")), 4u);
  EXPECT_EQ(str(tx.at("result").at("meta").at("TransactionResult")), "tesSUCCESS");
  EXPECT_EQ(str(tx.at("result").at("meta").at("delivered_amount")), "5000000");

  auto info = call(
      *c, R"({"command":"account_info","id":7,"account":")" + AccountAddress(3).String() + "\"}");
  EXPECT_EQ(str(info.at("result").at("account_data").at("Balance")),
            std::to_string(kStartBalance + 5'000'000));
  // Asks for ledger 3, from before the payment. Each ledger keeps its own account state, so the
  // old balance is still served.
  auto before = call(*c, R"({"command":"account_info","id":8,"ledger_index":3,"account":")" +
                             AccountAddress(3).String() + "\"}");
  EXPECT_EQ(str(before.at("result").at("account_data").at("Balance")),
            std::to_string(kStartBalance));

  // A scripted result for the next blob: answered as scripted and kept out of
  // the ledger.
  std::string next = signedPayment(2, 7);
  // The rule is tied to this very blob, which would otherwise be accepted: its signature is good
  // and 2 is the sequence due.
  ASSERT_TRUE(
      sim_->Control(R"({"do":"submit_result","blob":")" + next + R"(","result":"terQUEUED"})"));
  auto scripted = call(*c, R"({"command":"submit","id":9,"tx_blob":")" + next + "\"}");
  EXPECT_EQ(str(scripted.at("result").at("engine_result")), "terQUEUED");
  // A scripted answer still holds the transaction's hash, which makes it possible to look for it
  // after the close.
  std::string nextHash = str(scripted.at("result").at("tx_json").at("hash"));
  ASSERT_TRUE(sim_->Control(R"({"do":"close_ledger"})"));
  auto absent = call(*c, R"({"command":"tx","id":10,"transaction":")" + nextHash + "\"}");
  EXPECT_EQ(str(absent.at("error")), "txnNotFound");
}

// A transaction signed with account `who`'s test key, as a client would.
std::string signedBy(uint32_t who, chain::data::Transaction& tx, uint32_t sequence) {
  // Works through the fields all transaction types share, so one helper serves offers, trust sets
  // and payments. Account, Fee and Sequence are overwritten; whatever belongs to the type has to
  // be set by the caller beforehand, as the signature covers it.
  auto& base = tx.GetBase();
  base.Account = AccountAddress(who);
  base.Fee = chain::data::NewAmount(12)->value;
  base.Sequence = sequence;
  auto key = AccountSeed(who).Key(chain::crypto::KeyType::ECDSA);
  EXPECT_TRUE(key);
  EXPECT_TRUE(chain::data::Sign(tx, **key, 0));
  chain::data::Writer w;
  EXPECT_TRUE(chain::data::Encode(w, tx));
  return common::HexEncode(w.Bytes());
}

// A trust set's no-flow flag and qualities land on the sender's side of the line, and a clear
// takes the flag off again; a page never holds more rows than the page limit, whatever the
// request's limit.
TEST_F(SimTest, TrustSetFlagsAndThePageLimit) {
  Scenario s;
  // One row a page, so that every listing with more than one line needs markers.
  s.pageLimit = 1;
  start(std::move(s));
  auto c = client();
  ASSERT_TRUE(c);
  const std::string issuer = AccountAddress(0).String(), holder = AccountAddress(2).String();
  // The no-flow flag of a line as `account` sees it: its own and its peer's.
  auto flags = [&](const std::string& account, const std::string& peer) {
    std::vector<std::pair<bool, bool>> found;
    std::string marker;
    int pages = 0;
    do {
      // Asks for 400 rows. The scenario's limit of 1 has to win, which the row count below checks.
      std::string req =
          R"({"command":"account_lines","id":1,"limit":400,"account":")" + account + "\"";
      if (!marker.empty()) req += R"(,"marker":")" + marker + "\"";
      auto reply = call(*c, req + "}");
      const auto& result = reply.at("result").as_object();
      EXPECT_LE(result.at("lines").as_array().size(), 1u);
      for (const auto& line : result.at("lines").as_array()) {
        // The issuer's listing also has the lines of the other holders, and only the one with the
        // given peer counts.
        if (str(line.at("account")) != peer) continue;
        found.emplace_back(line.at("no_tavrin").as_bool(), line.at("no_tavrin_peer").as_bool());
        // The quality belongs to the side that set it: the holder sees its 990000000 as its own
        // quality_in, while the issuer's own quality_out stays 0.
        EXPECT_EQ(
            *common::json::ToUint64(line.at(account == holder ? "quality_in" : "quality_out")),
            account == holder ? 990000000u : 0u)
            << line;
      }
      marker = result.contains("marker") ? str(result.at("marker")) : "";
      ++pages;
    } while (!marker.empty());
    EXPECT_EQ(pages, account == issuer ? 3 : 1);  // the issuer's three lines, one a page
    return found;
  };
  using Flags = std::vector<std::pair<bool, bool>>;
  // Each pair is the viewer's own flag, then its peer's. The holder sets the flag, so it sees
  // {true, false} and the issuer sees the same line mirrored, {false, true}; after the clear both
  // see {false, false}.
  const struct {
    uint32_t txFlags;
    Flags holderSees, issuerSees;
  } steps[] = {
      {chain::data::TxSetNoTavrin, {{true, false}}, {{false, true}}},
      {chain::data::TxClearNoTavrin, {{false, false}}, {{false, false}}},
  };
  uint32_t sequence = 1;
  for (const auto& step : steps) {
    chain::data::TrustSet t;
    t.LimitAmount = *chain::data::NewAmount("500/USD/" + issuer);
    t.Flags = chain::data::TransactionFlag(step.txFlags);
    // Sent with the clear as well, and the quality is expected to be the same after both steps.
    t.QualityIn = 990000000;
    std::string blob = signedBy(2, t, sequence++);
    auto reply = call(*c, R"({"command":"submit","id":2,"tx_blob":")" + blob + "\"}");
    EXPECT_EQ(str(reply.at("result").at("engine_result")), "tesSUCCESS") << reply;
    // The lines are read from the latest ledger, so the change is visible only after this close.
    sim_->CloseLedger();
    EXPECT_EQ(flags(holder, issuer), step.holderSees);
    EXPECT_EQ(flags(issuer, holder), step.issuerSees);
  }
}

// Offers cross the opposite book at the standing offers' prices, best first: a standing offer
// partly taken is modified, one used up is deleted, what is left of the new offer stands, and the
// trades read back from the served metadata. book_offers lists a book best first with its owners'
// funds; account_relation lists the lines an account froze or authorized, or whose peer did.
TEST_F(SimTest, OffersCrossIntoTradesAndBooksAndRelations) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  const std::string gw = AccountAddress(0).String();
  // Issued amounts are written as value, currency and issuer.
  const chain::data::Amount usd1 = *chain::data::NewAmount("1/USD/" + gw);
  int id = 1;
  // Signs, submits and gives the hash to look for later. The success expected here is the answer
  // at submission, before any ledger holds the transaction.
  auto submit = [&](uint32_t who, chain::data::Transaction& tx, uint32_t sequence) {
    std::string blob = signedBy(who, tx, sequence);
    auto reply =
        call(*c, common::Sprintf(R"({"command":"submit","id":%d,"tx_blob":"%s"})", id++, blob));
    EXPECT_EQ(str(reply.at("result").at("engine_result")), "tesSUCCESS") << reply;
    return str(reply.at("result").at("tx_json").at("hash"));
  };
  // Fetches the transaction and derives its trades from the metadata alone, as a client would, and
  // not from anything the simulator keeps.
  auto trades = [&](const std::string& hash) {
    auto reply =
        call(*c, common::Sprintf(R"({"command":"tx","id":%d,"transaction":"%s"})", id++, hash));
    chain::data::TransactionWithMetaData txm;
    auto read = chain::data::UnmarshalJSON(textOf(reply.at("result")), txm);
    EXPECT_TRUE(read) << read.error().Message();
    auto t = chain::data::NewTradeSlice(txm);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : chain::data::TradeSlice{};
  };
  // Takes the first line, which is enough because accounts 1 to 3 each have a single line, the one
  // to the issuer.
  auto holding = [&](uint32_t who) {
    auto reply = call(*c, common::Sprintf(R"({"command":"account_lines","id":%d,"account":"%s"})",
                                          id++, AccountAddress(who).String()));
    return str(reply.at("result").at("lines").at(0).at("balance"));
  };

  // Account 1's standing offer gives 5 USD for 10 TVZ. Account 2 buys 1 USD for up to 3 TVZ: it
  // pays the standing price, 2 TVZ, and nothing of its offer is left.
  chain::data::OfferCreate buy;
  buy.TakerPays = usd1;
  buy.TakerGets = *chain::data::NewAmount("3/TVZ");
  std::string first = submit(2, buy, 1);
  // Account 3 buys 5 USD for up to 20 TVZ: it takes the 4 USD left for 8 TVZ, and 1 USD for 12
  // TVZ stands as its offer.
  chain::data::OfferCreate more;
  more.TakerPays = *chain::data::NewAmount("5/USD/" + gw);
  more.TakerGets = *chain::data::NewAmount("20/TVZ");
  std::string second = submit(3, more, 1);
  // Both offers go into this one ledger, and the numbers hold only in the order submitted: had
  // account 3 come first, it would have found all 5 USD and left none for account 2.
  sim_->CloseLedger();

  struct TradeWant {
    std::string hash, op, paid, got;
    uint32_t taker;
  };
  // Paid and got are seen from the taker. The standing price is 10 TVZ / 5 USD = 2 TVZ for 1 USD,
  // so 1 USD costs 2 TVZ and the 4 left cost 8. The first trade leaves a remainder, hence
  // "Modify"; the second uses the offer up, hence "Delete".
  const TradeWant wants[] = {
      {first, "Modify", "2/TVZ", "1/USD/" + gw, 2},
      {second, "Delete", "8/TVZ", "4/USD/" + gw, 3},
  };
  for (const auto& w : wants) {
    auto t = trades(w.hash);
    ASSERT_EQ(t.size(), 1u) << w.op;
    EXPECT_EQ(t[0].Op, w.op);
    EXPECT_EQ(t[0].Paid.String(), w.paid);
    EXPECT_EQ(t[0].Got.String(), w.got);
    // The giver is the owner of the standing offer, in both trades account 1.
    EXPECT_EQ(t[0].Giver, AccountAddress(1));
    EXPECT_EQ(t[0].Taker, AccountAddress(w.taker));
  }
  EXPECT_EQ(holding(1), "5");   // 10 - 1 - 4
  EXPECT_EQ(holding(2), "21");  // 20 + 1
  EXPECT_EQ(holding(3), "34");  // 30 + 4

  // What still stands for an account in the latest ledger. The used-up offers of accounts 1 and 2
  // have to be gone from it.
  auto offersOf = [&](uint32_t who) {
    auto reply = call(*c, common::Sprintf(R"({"command":"account_offers","id":%d,"account":"%s"})",
                                          id++, AccountAddress(who).String()));
    return reply.at("result").at("offers").as_array();
  };
  EXPECT_TRUE(offersOf(1).empty());
  EXPECT_TRUE(offersOf(2).empty());
  auto left = offersOf(3);
  ASSERT_EQ(left.size(), 1u);
  // In drops: 20 TVZ offered less 8 paid leaves 12 TVZ.
  EXPECT_EQ(str(left[0].at("taker_gets")), "12000000");

  // The book account 3's offer stands in, and the empty opposite one.
  auto book = [&](const std::string& pays, const std::string& gets) {
    return call(*c, common::Sprintf(R"({"command":"book_offers","id":%d,"taker_pays":%s,)"
                                    R"("taker_gets":%s,"taker":"%s"})",
                                    id++, pays, gets, gw));
  };
  const std::string usdAsset = R"({"currency":"USD","issuer":")" + gw + R"("})";
  const std::string tvzAsset = R"({"currency":"TVZ"})";
  // Account 3's offer wants USD and gives TVZ, so it is found with USD as taker_pays. The same
  // assets the other way round name a different book, which is empty now.
  auto standing = book(usdAsset, tvzAsset);
  ASSERT_EQ(str(standing.at("status")), "success") << standing;
  const auto& rows = standing.at("result").at("offers").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(str(rows[0].at("Account")), AccountAddress(3).String());
  EXPECT_TRUE(rows[0].as_object().contains("quality"));
  EXPECT_TRUE(rows[0].as_object().contains("owner_funds"));
  EXPECT_TRUE(book(tvzAsset, usdAsset).at("result").at("offers").as_array().empty());
  // Leaves out taker_gets; a book needs both sides.
  auto bad = call(*c, R"({"command":"book_offers","id":90,"taker_pays":{"currency":"TVZ"}})");
  EXPECT_EQ(str(bad.at("error")), "invalidParams");

  // gw freezes its line with account 2; account 2 sees its peer's freeze, account 3 nothing.
  chain::data::TrustSet freeze;
  // On a trust set the amount's issuer names the other end of the line. Here the issuer itself is
  // the sender, so account 2 stands in that place, with a limit of 0.
  freeze.LimitAmount = *chain::data::NewAmount("0/USD/" + AccountAddress(2).String());
  freeze.Flags = chain::data::TransactionFlag(chain::data::TxSetFreeze);
  std::string frozeHash = submit(0, freeze, 1);
  sim_->CloseLedger();
  auto froze = call(*c, R"({"command":"tx","id":91,"transaction":")" + frozeHash + R"("})");
  ASSERT_TRUE(froze.contains("result")) << froze;
  EXPECT_EQ(str(froze.at("result").at("meta").at("TransactionResult")), "tesSUCCESS") << froze;
  // Lists only lines with a freeze or an authorization on either side, so ordinary lines do not
  // appear.
  auto relation = [&](uint32_t who) {
    auto reply = call(
        *c, common::Sprintf(R"({"command":"account_relation","id":%d,"type":"","account":"%s"})",
                            id++, AccountAddress(who).String()));
    return reply.at("result").at("lines").as_array();
  };
  auto frozen = relation(2);
  ASSERT_EQ(frozen.size(), 1u);
  EXPECT_EQ(str(frozen[0].at("account")), gw);
  // "freeze" is the viewer's own side and "freeze_peer" the other one; gw, asked below, sees the
  // same freeze as its own.
  EXPECT_FALSE(frozen[0].at("freeze").as_bool());
  EXPECT_TRUE(frozen[0].at("freeze_peer").as_bool());
  EXPECT_TRUE(relation(0).at(0).at("freeze").as_bool());
  EXPECT_TRUE(relation(3).empty());
}

// An issued payment between two holders passes through the issuer's lines; one the payer's
// holding cannot cover is dry and moves nothing.
TEST_F(SimTest, IssuedPaymentsPassThroughTheIssuer) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  const std::string gw = AccountAddress(0).String();
  // Account 2 holds 20 USD and account 3 holds 30. The first payment moves 5, giving 15 and 35;
  // the second asks for 100 with only 15 left, so both holdings stay.
  const struct {
    std::string amount;
    const char* result;
    const char* holding2;
    const char* holding3;
  } steps[] = {
      {"5/USD/" + gw, "tesSUCCESS", "15", "35"},
      {"100/USD/" + gw, "tecPATH_DRY", "15", "35"},
  };
  uint32_t sequence = 1;
  int id = 1;
  for (const auto& step : steps) {
    chain::data::Payment p;
    p.Destination = AccountAddress(3);
    p.Amount = *chain::data::NewAmount(step.amount);
    std::string blob = signedBy(2, p, sequence++);
    auto reply =
        call(*c, common::Sprintf(R"({"command":"submit","id":%d,"tx_blob":"%s"})", id++, blob));
    std::string hash = str(reply.at("result").at("tx_json").at("hash"));
    // Closed after each step, because the final result is in the metadata and the transaction can
    // be looked up only in a ledger.
    sim_->CloseLedger();
    auto tx =
        call(*c, common::Sprintf(R"({"command":"tx","id":%d,"transaction":"%s"})", id++, hash));
    // The dry payment is found too: it is part of the ledger, with its failure code as the result.
    EXPECT_EQ(str(tx.at("result").at("meta").at("TransactionResult")), step.result) << tx;
    for (auto [who, want] : {std::pair{2u, step.holding2}, std::pair{3u, step.holding3}}) {
      auto lines = call(*c, common::Sprintf(R"({"command":"account_lines","id":%d,"account":"%s"})",
                                            id++, AccountAddress(who).String()));
      EXPECT_EQ(str(lines.at("result").at("lines").at(0).at("balance")), want) << step.amount;
    }
  }
}

// A malformed transaction that passed the submission checks is kept out of the ledger at the
// close and takes neither fee nor sequence: the same sequence is taken by the next one.
TEST_F(SimTest, MalformedTransactionsChangeNothing) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  const std::string payer = AccountAddress(2).String();
  int id = 1;
  // Balance and sequence together, so one comparison shows whether a fee was taken or a sequence
  // used up.
  auto info = [&] {
    auto reply = call(
        *c, common::Sprintf(R"({"command":"account_info","id":%d,"account":"%s"})", id++, payer));
    const auto& data = reply.at("result").at("account_data");
    return std::pair{str(data.at("Balance")), *common::json::ToUint64(data.at("Sequence"))};
  };
  const auto before = info();
  // Zero drops make the malformed payment, 5 drops a proper one. Both are signed with sequence 1,
  // so the second can succeed only if the first left that number free.
  for (int64_t drops : {0, 5}) {
    chain::data::Payment p;
    p.Destination = AccountAddress(3);
    p.Amount = *chain::data::NewAmount(drops);
    std::string blob = signedBy(2, p, 1);
    auto reply =
        call(*c, common::Sprintf(R"({"command":"submit","id":%d,"tx_blob":"%s"})", id++, blob));
    // Submission accepts the zero amount as well; it is sorted out at the close.
    EXPECT_EQ(str(reply.at("result").at("engine_result")), "tesSUCCESS") << reply;
    std::string hash = str(reply.at("result").at("tx_json").at("hash"));
    sim_->CloseLedger();
    auto tx =
        call(*c, common::Sprintf(R"({"command":"tx","id":%d,"transaction":"%s"})", id++, hash));
    if (drops == 0) {
      EXPECT_EQ(str(tx.at("error")), "txnNotFound") << tx;
      EXPECT_EQ(info(), before);
    } else {
      EXPECT_EQ(str(tx.at("result").at("meta").at("TransactionResult")), "tesSUCCESS") << tx;
      // The proper payment uses up exactly one sequence number.
      EXPECT_EQ(info().second, before.second + 1);
    }
  }
}

// Adds faults that apply only to requests for one ledger or one transaction hash, and checks that
// the neighbouring ones are still answered.
TEST_F(SimTest, FaultsKeyedToALedgerOrAHash) {
  Scenario s;
  s.txsPerLedger = 1;
  start(std::move(s));
  auto c = client();
  ASSERT_TRUE(c);
  // Both hashes are fetched before the rules are added, since the first rule would answer this
  // very request with an error.
  auto ledger2 = call(*c, R"({"command":"ledger","id":1,"ledger_index":2,"transactions":true})");
  std::string txHash = str(ledger2.at("result").at("ledger").at("transactions").at(0));
  auto ledger3 = call(*c, R"({"command":"ledger","id":2,"ledger_index":3,"transactions":true})");
  std::string otherTx = str(ledger3.at("result").at("ledger").at("transactions").at(0));
  // With "times" at -1 the rule does not run out, so both requests for ledger 2 below meet it.
  ASSERT_TRUE(sim_->Control(
      R"({"do":"fault","action":"error","ledger":2,"times":-1,"error":"lgrNotFound","error_code":21,"error_message":"ledgerNotFound"})"));
  ASSERT_TRUE(sim_->Control(R"({"do":"fault","action":"error","times":-1,"error":"txnNotFound",)"
                            R"("error_code":29,"error_message":"Transaction not found.","hash":")" +
                            txHash + "\"}"));

  struct Case {
    std::string request;
    const char* status;
  };
  std::string lower = txHash;
  // The cast is needed because tolower is undefined for negative values, which a plain char may
  // have.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A rule has to match however the request spells its key: the index as number or string, the
  // hash in upper or lower case.
  const Case cases[] = {
      {R"({"command":"ledger","id":3,"ledger_index":2})", "error"},
      {R"({"command":"ledger","id":4,"ledger_index":"2"})", "error"},
      {R"({"command":"ledger","id":5,"ledger_index":3})", "success"},
      {R"({"command":"tx","id":6,"transaction":")" + txHash + "\"}", "error"},
      {R"({"command":"tx","id":7,"transaction":")" + lower + "\"}", "error"},
      {R"({"command":"tx","id":8,"transaction":")" + otherTx + "\"}", "success"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(str(call(*c, k.request).at("status")), k.status) << k.request;
  }
}

// A timed refusal ends on the server's clock, which the test moves; nothing
// sleeps.
TEST_F(SimTest, RefusalForAWhileEndsOnTheServersClock) {
  // Atomic because the server may read the clock on its own threads while the test moves it, and
  // shared so that the clock function keeps it alive as long as the simulator holds that function.
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  Options options;
  options.clock = [now] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load()));
  };
  start({}, options);
  // Starts at second 0 and lasts 10, so second 9 is still refused and second 10 is the first one
  // accepted.
  ASSERT_TRUE(sim_->Control(R"({"do":"refuse","for":"10s"})"));
  EXPECT_TRUE(sim_->server().Refusing());
  common::net::DialOptions dial;
  EXPECT_FALSE(WsClient::Dial(io_, *common::net::ParseUrl(sim_->server().Url()), dial));
  now->store(9);
  EXPECT_FALSE(WsClient::Dial(io_, *common::net::ParseUrl(sim_->server().Url()), dial));
  now->store(10);
  EXPECT_FALSE(sim_->server().Refusing());
  EXPECT_TRUE(client());

  // A duration that cannot be read makes the whole action fail.
  EXPECT_FALSE(sim_->Control(R"({"do":"refuse","for":"soon"})"));
  // The scenario takes the same kind of duration as text; the checks below show the JSON names
  // reaching their fields.
  auto scenario = ParseScenario(R"({"refuse_for":"3s","txs_per_ledger":2,"accounts":3})");
  ASSERT_TRUE(scenario) << scenario.error().Message();
  EXPECT_EQ(scenario->refuseFor, std::chrono::seconds(3));
  EXPECT_EQ(scenario->txsPerLedger, 2u);
  EXPECT_EQ(scenario->accounts, 3u);
}

// The same commands over HTTP JSON-RPC, with the envelope the JSON-RPC client
// reads.
TEST_F(SimTest, HttpJsonRpcEndpoint) {
  start();
  auto rpc = [&](const std::string& body) {
    return post("/", body, "Content-Type: application/json\r\n");
  };
  std::string account = AccountAddress(1).String();
  std::string ok = rpc(R"({"method":"account_info","params":[{"account":")" + account + "\"}]}");
  ASSERT_TRUE(ok.starts_with("HTTP/1.1 200 OK")) << ok;
  // The body starts after the blank line that ends the headers, four characters past the start of
  // the match.
  auto body = common::json::Parse(ok.substr(ok.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body && body->is_object()) << ok;
  const auto& result = body->at("result").as_object();
  EXPECT_EQ(str(result.at("status")), "success");
  EXPECT_EQ(str(result.at("account_data").at("Account")), account);

  // The error reply echoes the parameter object alone, without the method, and there is no id.
  std::string bad = rpc(R"({"method":"account_info","params":[{"account":"x"}]})");
  EXPECT_TRUE(bad.ends_with(
      R"({"result":{"error":"actMalformed","error_code":35,"error_message":"Account malformed.","request":{"account":"x"},"status":"error"}})"))
      << bad;
  // Empty params are accepted as a call; what fails is the command, and its error comes inside
  // "result".
  std::string unknown = rpc(R"({"method":"fly","params":[]})");
  EXPECT_NE(unknown.find(R"("error":"unknownCmd")"), std::string::npos) << unknown;
  // A body that is no call at all has no result to hold an error, so it is refused with the HTTP
  // status.
  EXPECT_TRUE(rpc("nonsense").starts_with("HTTP/1.1 400"));
}

}  // namespace
}  // namespace chainsim
