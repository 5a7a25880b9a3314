// The node program started as a user starts it, against chainsim over loopback, from a directory
// of the test's own: what it serves once synced, how it runs without a chain server, and how it
// stops. The program's test build (tavrin_node_hooks, see test_hooks.cpp) traces each
// registration and each Close on standard error and can make a Close fail or block.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "chainsim/sim.h"
#include "chainsim/state.h"
#include "common/format.h"
#include "common/json/json.h"
#include "common/net/http_client.h"
#include "common/net/net.h"
#include "common/strings.h"
#include "svcmain/child_process.h"
#include "svcmain/stop.h"
#include "syncnode/kv/kv.h"
#include "syncnode/sql/sql.h"

namespace svcmain::node {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Child;
using testing::Finished;

constexpr auto kPatience = 120s;  // upper bound of every wait; reached only when something is wrong

// The services in registration order, as the close lines name them.
const std::vector<std::string> kServices = {
    "syncnode/core/ConfigService", "syncnode/kv/KvService",        "syncnode/sql/SqlService",
    "syncnode/tx/TxService",       "syncnode/sync/RequestService", "syncnode/sync/RemoteService",
    "syncnode/sync/SyncService",
};

// A loopback port nothing listens on at the moment of the call.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  return ntohs(a.sin_port);
}

// Lines of `text` that equal `line` or, with `prefix`, start with it.
int CountLines(const std::string& text, std::string_view line, bool prefix = false) {
  int n = 0;
  for (auto l : common::Split(text, '\n')) n += (prefix ? l.starts_with(line) : l == line) ? 1 : 0;
  return n;
}

// "2026/12/14 13:11:25.004512 shutdown: process received signal NAME", any digits.
int TrapLines(const std::string& err, const std::vector<std::string>& names) {
  int n = 0;
  for (auto l : common::Split(err, '\n')) {
    constexpr std::string_view kStamp = "0000/00/00 00:00:00.000000 ";
    if (l.size() < kStamp.size()) continue;
    bool stamp = true;
    for (size_t i = 0; i < kStamp.size(); ++i) {
      bool digit = l[i] >= '0' && l[i] <= '9';
      stamp = stamp && (kStamp[i] == '0' ? digit : l[i] == kStamp[i]);
    }
    for (const auto& name : names) {
      n += stamp && l.substr(kStamp.size()) == "shutdown: process received signal " + name;
    }
  }
  return n;
}

// The close report among the lines of standard output (which also holds the request channels'
// own lines, such as a write that failed as the line closed): "" when there is none.
std::string CloseReport(const std::string& out) {
  std::string report;
  for (auto l : common::Split(out, '\n')) {
    if (l.starts_with("errors from closers: ") || l.starts_with("failed to close:  ")) {
      EXPECT_EQ(report, "") << "two reports: " << out;
      report = std::string(l);
    }
  }
  return report;
}

class NodeRunTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir("node_run"); }
  void TearDown() override { fs::remove_all(dir_); }

  void StartChain(uint32_t ledgers, uint32_t txsPerLedger) {
    chainsim::Scenario scenario;
    scenario.ledgers = ledgers;
    scenario.accounts = kAccounts;
    scenario.txsPerLedger = txsPerLedger;
    auto sim = chainsim::Simulator::Start({}, std::move(scenario));
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
  }

  // Arguments for a node on `endpoint` whose data directory is `data` (under the test's
  // directory), followed by `more`.
  std::vector<std::string> Args(const std::string& endpoint, const std::string& data,
                                std::vector<std::string> more = {}) {
    std::vector<std::string> args{"-endpoint",     endpoint, "-data_dir", (dir_ / data).string(),
                                  "-thread_count", "4"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Starts the program with the RPC server on a free loopback port and waits until it answers;
  // a port taken meanwhile by another process is replaced by a new one. The standard descriptors
  // in `closed` are closed in the node.
  std::unique_ptr<Child> StartServing(const std::string& program, std::vector<std::string> args,
                                      const std::vector<int>& closed = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      rpcPort_ = FreePort();
      std::vector<std::string> all = args;
      for (std::string s : {"-rpc", "-rpcaddr", "127.0.0.1", "-rpcport"}) all.push_back(s);
      all.push_back(std::to_string(rpcPort_));
      auto node =
          std::make_unique<Child>(program, all, dir_, false, std::vector<std::string>{}, closed);
      bool answered = false;
      auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (!answered && std::chrono::steady_clock::now() < deadline) {
        if (node->WaitOutput([](auto&, auto& err) { return err.find("service error") != err.npos; },
                             0s)) {
          break;
        }
        answered = Call("ov_syncing", json::array{}).has_value();
        if (!answered) std::this_thread::sleep_for(50ms);
      }
      if (answered) return node;
      Finished f = node->Wait();
      if (f.err.find("Address already in use") == std::string::npos) {
        ADD_FAILURE() << "the node does not answer: " << f.err;
        return nullptr;
      }
    }
    ADD_FAILURE() << "no free port for the RPC server";
    return nullptr;
  }

  // One JSON-RPC call to the node's RPC server, with id 7: the reply's text.
  common::Result<std::string> CallText(const std::string& method, json::array params) {
    json::object request{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}};
    auto url = common::net::ParseUrl(common::Sprintf("http://127.0.0.1:%d/v1/jsonrpc", rpcPort_));
    if (!url) return std::unexpected(url.error());
    auto reply = common::net::Post(io_, *url, "application/json", json::serialize(request));
    if (!reply) return std::unexpected(reply.error());
    return reply->body;
  }
  // The same, read as an object.
  common::Result<json::object> Call(const std::string& method, json::array params) {
    auto text = CallText(method, std::move(params));
    if (!text) return std::unexpected(text.error());
    auto parsed = common::json::Parse(*text);
    if (!parsed || !parsed->is_object()) return common::Fail("not a JSON object: " + *text);
    return parsed->as_object();
  }

  // Calls until the reply's status is "success", at most kPatience; the last reply.
  json::object CallUntilSuccess(const std::string& method, json::array params) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    json::object last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto reply = Call(method, params);
      if (reply) last = *reply;
      if (reply && reply->contains("status") && reply->at("status") == "success") break;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }

  // Frames in which a node asked chainsim for ledger `n` by number.
  static bool AsksForLedger(const chainsim::Frame& f, uint64_t n) {
    auto v = common::json::Parse(f.data);
    if (!v || !v->is_object()) return false;
    const json::object& o = v->as_object();
    const json::value* index = o.if_contains("ledger_index");
    return o.contains("command") && o.at("command") == "ledger" && index != nullptr &&
           index->is_number() && common::json::ToUint64(*index) == n;
  }
  size_t LedgerRequests(uint64_t n) {
    auto frames = sim_->server().Frames();
    return std::count_if(frames.begin(), frames.end(),
                         [n](const chainsim::Frame& f) { return AsksForLedger(f, n); });
  }
  // Waits until chainsim has seen `count` requests for ledger `n`.
  void WaitLedgerRequests(uint64_t n, size_t count) {
    auto asked = sim_->server().WaitFrames(
        count, [n](const chainsim::Frame& f) { return AsksForLedger(f, n); }, kPatience);
    ASSERT_GE(asked.size(), count) << "ledger " << n << " was not asked for";
  }

  // Opens the store in `data` and checks that it holds chainsim's ledgers 1..CurrentBlock, each
  // with its transactions; gives CurrentBlock.
  uint64_t CheckStore(const std::string& data) {
    syncnode::core::ParamT p;
    p.DataDir = (dir_ / data).string();
    p.BlockDBName = "orvane.db";
    p.StateDBName = "state.db";
    syncnode::kv::KvService kv;
    EXPECT_TRUE(kv.Init(p));
    uint64_t current = kv.GetState().CurrentBlock();
    for (uint64_t n = 1; n <= current; ++n) {
      auto ledger = sim_->chain().ByIndex(static_cast<uint32_t>(n));
      EXPECT_TRUE(ledger) << n;
      if (!ledger) break;
      EXPECT_EQ(kv.GetBlockHashByIndex(std::to_string(n)).value_or(""), ledger->Hash.String());
      for (const auto& tx : ledger->Transactions) {
        EXPECT_TRUE(kv.GetTransactionByHash(tx.GetHash().String())) << n;
      }
    }
    EXPECT_TRUE(kv.Close());
    return current;
  }

  // Opens the payment tables in `data` and checks every account's rows: each names a transaction
  // of the chain, at most once per table, and a payment row has the account on one of its ends.
  // Gives the count of rows.
  size_t CheckPayments(const std::string& data) {
    std::set<std::string> hashes;
    for (uint32_t n = 1; n <= sim_->chain().Latest(); ++n) {
      auto ledger = sim_->chain().ByIndex(n);
      for (const auto& tx : ledger->Transactions) hashes.insert(tx.GetHash().String());
    }
    syncnode::core::ParamT p;
    p.DataDir = (dir_ / data).string();
    p.BlockDBName = "orvane.db";
    syncnode::sql::SqlService sql;
    EXPECT_TRUE(sql.Init(p));
    size_t rows = 0;
    for (uint32_t i = 0; i < kAccounts; ++i) {
      std::string address = chainsim::AccountAddress(i).String();
      auto page = sql.SelectFromPaymentTable(address, -1, 0, false, "");
      if (!page) continue;  // no payment of this account yet
      std::set<std::string> seen;
      for (const auto& row : *page) {
        const std::string& hash = row.at(3).AsString();
        EXPECT_TRUE(hashes.contains(hash)) << address << " " << hash;
        EXPECT_TRUE(seen.insert(hash).second) << address << " twice: " << hash;
        if (row.at(2).AsString() == "Payment") {
          EXPECT_TRUE(row.at(0).AsString() == address || row.at(1).AsString() == address)
              << address << " " << hash;
        }
      }
      rows += page->size();
    }
    EXPECT_TRUE(sql.Close());
    return rows;
  }

  // The hashes of the rows the payment table of `address` gets from chainsim's ledgers 1..upTo:
  // the transactions it sent, the payments to it and the trust sets naming it as issuer.
  std::set<std::string> ExpectedRows(const std::string& address, uint32_t upTo) {
    std::set<std::string> rows;
    for (uint32_t n = 1; n <= upTo; ++n) {
      auto ledger = sim_->chain().ByIndex(n);
      for (const auto& tx : ledger->Transactions) {
        json::object t = chainsim::Chain::TxJSON(tx);
        auto text = [&](const json::value* v) {
          return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
        };
        std::string type = text(t.if_contains("TransactionType"));
        const json::value* limit = t.if_contains("LimitAmount");
        bool mine = text(t.if_contains("Account")) == address ||
                    (type == "Payment" && text(t.if_contains("Destination")) == address) ||
                    (type == "TrustSet" && limit != nullptr && limit->is_object() &&
                     text(limit->as_object().if_contains("issuer")) == address);
        if (mine) rows.insert(tx.GetHash().String());
      }
    }
    return rows;
  }

  // ov_account's records of `address`, all of them, newest first: hash to the times it is listed.
  // Each record names the address at one of its ends and has a date.
  std::map<std::string, int> ListedRows(const std::string& address) {
    std::map<std::string, int> listed;
    auto reply = Call("ov_account", {address, 0, -1, true, "both"});
    if (!reply || !reply->contains("status") || reply->at("status") != "success") return listed;
    for (const json::value& record : reply->at("result").as_array()) {
      const json::object& r = record.as_object();
      EXPECT_TRUE(r.at("from_address") == json::value(address) ||
                  r.at("to_address") == json::value(address))
          << json::serialize(r);
      EXPECT_TRUE(r.at("date").is_string() && !r.at("date").as_string().empty());
      ++listed[std::string(r.at("hash").as_string())];
    }
    return listed;
  }

  static constexpr uint32_t kAccounts = 6;
  fs::path dir_;
  std::unique_ptr<chainsim::Simulator> sim_;
  uint16_t rpcPort_ = 0;
  common::net::IoThreads io_;
};

// With all three servers: they start in order; once caught up the RPC server answers from the
// store, from the chain server and from the payment tables.
TEST_F(NodeRunTest, SyncsAndServes) {
  constexpr uint32_t kLedgers = 30;
  StartChain(kLedgers, 3);
  auto node =
      StartServing(TAVRIN_NODE_PROGRAM,
                   Args(sim_->server().Url(), "data",
                        {"-api", "-apiaddr", "127.0.0.1", "-apiport", std::to_string(FreePort()),
                         "-ws", "-wsaddr", "127.0.0.1", "-wsport", std::to_string(FreePort())}));
  ASSERT_TRUE(node);

  // The ledger before the latest is the last one a catch-up brings by itself.
  for (uint32_t n : {kLedgers - 1, 1u, 17u}) {
    json::object block = CallUntilSuccess("ov_getBlockByNumber", {std::to_string(n), false});
    ASSERT_EQ(block["status"], "success") << n << " " << json::serialize(block);
    const json::value* hash = block["result"].as_object().if_contains("ledger_hash");
    ASSERT_NE(hash, nullptr) << json::serialize(block);
    EXPECT_EQ(*hash, json::value(sim_->chain().ByIndex(n)->Hash.String())) << n;
  }
  auto number = CallText("ov_blockNumber", {});
  ASSERT_TRUE(number) << number.error().Message();
  EXPECT_EQ(*number, common::Sprintf(R"({"id":7,"jsonrpc":"2.0","result":%d,"status":"success"})"
                                     "\n",
                                     sim_->chain().Latest()));

  // The account with the most payment rows in the ledgers the catch-up brought: ov_account lists
  // each of them once, as the transaction service wrote them.
  std::string address;
  std::set<std::string> expected;
  for (uint32_t i = 1; i < kAccounts; ++i) {
    std::string a = chainsim::AccountAddress(i).String();
    auto rows = ExpectedRows(a, kLedgers - 1);
    if (rows.size() > expected.size()) address = a, expected = rows;
  }
  ASSERT_FALSE(expected.empty());
  std::map<std::string, int> listed;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  auto allListed = [&] {
    listed = ListedRows(address);
    return std::all_of(expected.begin(), expected.end(),
                       [&](const std::string& h) { return listed.contains(h); });
  };
  while (!allListed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  // The latest ledger may have come too.
  std::set<std::string> possible = ExpectedRows(address, sim_->chain().Latest());
  for (const std::string& h : expected) EXPECT_EQ(listed[h], 1) << address << " " << h;
  for (const auto& [h, times] : listed) {
    EXPECT_TRUE(possible.contains(h)) << address << " lists " << h;
    EXPECT_EQ(times, 1) << address << " " << h;
  }

  node->Signal(SIGINT);
  Finished f = node->Wait();
  EXPECT_EQ(f.status, 1) << f.err;
  EXPECT_EQ(CloseReport(f.out), "") << f.out;
  size_t api = f.err.find("] api server enabled on 127.0.0.1:");
  size_t rpc = f.err.find("] rpc server enabled on 127.0.0.1:" + std::to_string(rpcPort_));
  size_t ws = f.err.find("] websocket server enabled on 127.0.0.1:");
  ASSERT_NE(api, std::string::npos) << f.err;
  ASSERT_NE(rpc, std::string::npos) << f.err;
  ASSERT_NE(ws, std::string::npos) << f.err;
  EXPECT_LT(api, rpc);
  EXPECT_LT(rpc, ws);
  EXPECT_EQ(TrapLines(f.err, {"interrupt"}), 1) << f.err;
}

// No chain server: the remote service logs why it has no connection, the store methods still
// answer, the account methods give the remote service's error, and a signal still stops the node.
// The configuration in the node's directory reaches the methods; only the server asked for runs.
TEST_F(NodeRunTest, WithoutChainServer) {
  std::string configured = chainsim::AccountAddress(3).String();
  std::ofstream(dir_ / "orvane.cfg") << "[alice]\naddress = " << configured << "\n";
  std::string endpoint = common::Sprintf("ws://127.0.0.1:%d", FreePort());
  auto node = StartServing(TAVRIN_NODE_PROGRAM, Args(endpoint, "data"));
  ASSERT_TRUE(node);
  std::string failed = "] Failed to connect to " + endpoint + ": ";
  ASSERT_TRUE(node->WaitErr(failed));

  auto syncing = Call("ov_syncing", {});
  ASSERT_TRUE(syncing) << syncing.error().Message();
  EXPECT_EQ((*syncing)["status"], "success") << json::serialize(*syncing);
  auto block = Call("ov_getBlockByNumber", {"3", false});
  ASSERT_TRUE(block) << block.error().Message();
  EXPECT_EQ((*block)["status"], "error") << json::serialize(*block);

  std::string address = chainsim::AccountAddress(1).String();
  auto balance = CallText("ov_getBalance", {address});
  ASSERT_TRUE(balance) << balance.error().Message();
  EXPECT_EQ(*balance, R"({"id":7,"jsonrpc":"2.0","result":"remote service: not connected to )" +
                          endpoint + R"(","status":"error"})" + "\n");
  auto accounts = CallText("ov_accounts", {});
  ASSERT_TRUE(accounts) << accounts.error().Message();
  EXPECT_EQ(*accounts, R"({"id":7,"jsonrpc":"2.0","result":[")" + configured +
                           R"("],"status":"success"})" + "\n");

  node->Signal(SIGTERM);
  Finished f = node->Wait();
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.err.find("] rpc server enabled on 127.0.0.1:"), std::string::npos) << f.err;
  EXPECT_EQ(f.err.find("] api server enabled"), std::string::npos) << f.err;
  EXPECT_EQ(f.err.find("] websocket server enabled"), std::string::npos) << f.err;
  // The error line names the cause after the endpoint.
  size_t at = f.err.find(failed);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(f.err.rfind('\n', at), f.err.rfind("\nE", at)) << "not an error line: " << f.err;
  size_t end = f.err.find('\n', at);
  EXPECT_GT(end, at + failed.size()) << "no cause: " << f.err;
  EXPECT_EQ(TrapLines(f.err, {"terminated"}), 1) << f.err;
}

// Started without standard descriptors, the node fills them with the null device before it opens
// anything: otherwise the stop trap's pipe takes them and reads what the node prints as signals
// (the configuration error on standard output stopped the node), or a store takes descriptor 2
// and the log lines meant for standard error overwrite its pages.
TEST_F(NodeRunTest, StartedWithoutStandardDescriptors) {
  fs::create_directory(dir_ / "broken");
  std::ofstream(dir_ / "broken" / "node.cfg") << "[broken\n";
  fs::create_directory(dir_ / "empty");
  struct Case {
    std::vector<int> closed;
    std::string config;
  } cases[] = {
      {{STDIN_FILENO, STDOUT_FILENO}, "broken"},
      {{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, "empty"},
  };
  for (const Case& c : cases) {
    std::string data = "data" + std::to_string(c.closed.size());
    SCOPED_TRACE(data);
    std::string endpoint = common::Sprintf("ws://127.0.0.1:%d", FreePort());
    auto node =
        StartServing(TAVRIN_NODE_PROGRAM,
                     Args(endpoint, data, {"-config", (dir_ / c.config).string()}), c.closed);
    ASSERT_TRUE(node);
    // Serving: every store is open and every service's Init has logged what it had to.
    for (int fd : c.closed) {
      std::error_code ec;
      fs::path target = fs::read_symlink(common::Sprintf("/proc/%d/fd/%d", node->Pid(), fd), ec);
      EXPECT_EQ(target, "/dev/null") << "descriptor " << fd << ": " << ec.message();
    }
    node->Signal(SIGTERM);
    Finished f = node->Wait();
    EXPECT_EQ(f.status, 1) << "signal " << f.signal;
    if (c.closed.size() < 3) {
      EXPECT_NE(f.err.find("] Failed to connect to " + endpoint), std::string::npos) << f.err;
      EXPECT_EQ(TrapLines(f.err, {"terminated"}), 1) << f.err;
    }
  }
}

// Without server flags the node syncs and serves nothing; each stop signal, and two in a row,
// runs one close sequence that closes every service once and ends with status 1.
TEST_F(NodeRunTest, StopSignalsWithoutServers) {
  constexpr uint32_t kLedgers = 40;
  StartChain(kLedgers, 2);
  struct Case {
    const char* program;
    std::vector<int> signals;
    std::vector<std::string> names;  // the trap line names one of these
  } cases[] = {
      {TAVRIN_NODE_PROGRAM, {SIGINT}, {"interrupt"}},
      {TAVRIN_NODE_HOOKS_PROGRAM, {SIGINT}, {"interrupt"}},
      {TAVRIN_NODE_HOOKS_PROGRAM, {SIGTERM}, {"terminated"}},
      {TAVRIN_NODE_HOOKS_PROGRAM, {SIGINT, SIGTERM}, {"interrupt", "terminated"}},
      {TAVRIN_NODE_HOOKS_PROGRAM, {SIGTERM, SIGTERM}, {"terminated"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    std::string data = "data" + std::to_string(run++);
    SCOPED_TRACE(data);
    size_t asked = LedgerRequests(kLedgers - 1);
    Child node(c.program, Args(sim_->server().Url(), data), dir_);
    // Every run syncs from an empty store: the catch-up reaches the ledger before the latest.
    WaitLedgerRequests(kLedgers - 1, asked + 1);
    ASSERT_TRUE(node.WaitErr("Dial: filter connection was successfully established"));
    for (int s : c.signals) node.Signal(s);
    Finished f = node.Wait();
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_EQ(CloseReport(f.out), "") << f.out;
    EXPECT_EQ(TrapLines(f.err, c.names), 1) << f.err;
    if (std::string_view(c.program) == TAVRIN_NODE_HOOKS_PROGRAM) {
      for (const auto& s : kServices) {
        EXPECT_EQ(CountLines(f.err, "test hook: Close " + s), 1) << s << "\n" << f.err;
      }
    }
    EXPECT_EQ(CountLines(f.err, "test hook: Close ", true),
              std::string_view(c.program) == TAVRIN_NODE_HOOKS_PROGRAM ? 7 : 0);
    // The bounded queues between fetcher and savers keep the savers close behind: by the time
    // the last ledgers were asked for, the first ones were stored.
    EXPECT_GE(CheckStore(data), 1u);
    // The transaction service is as close behind: its queue is bounded too.
    EXPECT_GT(CheckPayments(data), 0u);
  }
}

// The node killed at random moments of a sync and started again each time: every start resumes
// from the stored state, the store keeps a growing prefix of the chain, and ov_account lists each
// payment of the stored ledgers once: none lost, none twice, none the chain does not hold.
TEST_F(NodeRunTest, KilledAtRandomMomentsAndRestarted) {
  // Enough ledgers that the kills land before the catch-up ends: each ledger costs chainsim a
  // ledger request and one request per transaction.
  constexpr uint32_t kLedgers = 200;
  StartChain(kLedgers, 4);
  uint64_t seed = std::random_device()();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  uint64_t stored = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    size_t before = sim_->server().Frames().size();
    // Killed after chainsim has seen this many more requests: from the dialling to well into the
    // catch-up.
    size_t more = 1 + rng() % 150;
    Child node(TAVRIN_NODE_PROGRAM, Args(sim_->server().Url(), "data"), dir_);
    ASSERT_GE(sim_->server().WaitFrames(before + more, nullptr, kPatience).size(), before + more);
    node.Signal(SIGKILL);
    Finished f = node.Wait();
    EXPECT_EQ(f.signal, SIGKILL) << f.err;
    uint64_t now = CheckStore("data");
    EXPECT_GE(now, stored) << "the store lost ledgers";
    stored = now;
    CheckPayments("data");
  }
  auto node = StartServing(TAVRIN_NODE_PROGRAM, Args(sim_->server().Url(), "data"));
  ASSERT_TRUE(node);
  json::object block =
      CallUntilSuccess("ov_getBlockByNumber", {std::to_string(kLedgers - 1), false});
  ASSERT_EQ(block["status"], "success") << json::serialize(block);
  size_t records = 0;
  for (uint32_t i = 0; i < kAccounts; ++i) {
    std::string address = chainsim::AccountAddress(i).String();
    std::set<std::string> possible = ExpectedRows(address, sim_->chain().Latest());
    std::map<std::string, int> listed = ListedRows(address);
    for (const auto& [h, times] : listed) {
      EXPECT_TRUE(possible.contains(h)) << address << " lists " << h;
      EXPECT_EQ(times, 1) << address << " " << h;
      ++records;
    }
    // The ledger before the latest is stored, so every transaction up to it has its rows: a
    // ledger is stored only after the transaction service has written its transactions.
    for (const std::string& h : ExpectedRows(address, kLedgers - 1)) {
      EXPECT_TRUE(listed.contains(h)) << address << " misses " << h;
    }
  }
  EXPECT_GT(records, 0u);
  node->Signal(SIGTERM);
  Finished f = node->Wait();
  EXPECT_EQ(f.status, 1) << f.err;
  EXPECT_GE(CheckStore("data"), kLedgers - 1);
  EXPECT_GT(CheckPayments("data"), 0u);
}

// A stop signal during start-up waits for Wait: the later services are still registered and the
// close sequence runs once, for all of them.
TEST_F(NodeRunTest, SignalDuringStartUpIsKept) {
  StartChain(5, 1);
  Child node(TAVRIN_NODE_HOOKS_PROGRAM, Args(sim_->server().Url(), "data"), dir_, false,
             {"TAVRIN_TEST_SIGNAL_BEFORE=RemoteService"});
  Finished f = node.Wait();
  EXPECT_EQ(f.status, 1) << f.err;
  EXPECT_EQ(CloseReport(f.out), "") << f.out;
  EXPECT_EQ(TrapLines(f.err, {"terminated"}), 1) << f.err;
  std::vector<size_t> registered;
  for (const auto& s : kServices) {
    registered.push_back(f.err.find("test hook: register " + s + "\n"));
    ASSERT_NE(registered.back(), std::string::npos) << s << "\n" << f.err;
    EXPECT_EQ(CountLines(f.err, "test hook: Close " + s), 1) << s << "\n" << f.err;
  }
  EXPECT_TRUE(std::is_sorted(registered.begin(), registered.end())) << f.err;
  size_t raised = f.err.find("test hook: SIGTERM before syncnode/sync/RemoteService\n");
  ASSERT_NE(raised, std::string::npos);
  EXPECT_LT(registered[5], raised);
  EXPECT_LT(raised, registered[6]);
  // No service closes before the last one is registered.
  EXPECT_LT(registered.back(), f.err.find("test hook: Close "));
}

// A Close that fails or blocks is reported on standard output; the status stays 1.
TEST_F(NodeRunTest, CloseFailuresAreReported) {
  StartChain(5, 1);
  const std::string fail = "made to fail by the test build";
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> reports;  // the report is one of these
  } cases[] = {
      {{"TAVRIN_TEST_CLOSE=KvService=fail"},
       {"errors from closers: syncnode/kv/KvService: " + fail}},
      // Results are listed as they come in.
      {{"TAVRIN_TEST_CLOSE=SqlService=fail,RemoteService=fail"},
       {"errors from closers: syncnode/sql/SqlService: " + fail +
            ", syncnode/sync/RemoteService: " + fail,
        "errors from closers: syncnode/sync/RemoteService: " + fail +
            ", syncnode/sql/SqlService: " + fail}},
      // The limit passes first: only the service still closing is named, not the failed one.
      {{"TAVRIN_TEST_CLOSE=ConfigService=block,KvService=fail", "TAVRIN_TEST_CLOSE_LIMIT_MS=5000"},
       {"failed to close:  syncnode/core/ConfigService"}},
  };
  size_t run = 0;
  for (const Case& c : cases) {
    std::string data = "data" + std::to_string(run++);
    SCOPED_TRACE(data);
    Child node(TAVRIN_NODE_HOOKS_PROGRAM, Args(sim_->server().Url(), data), dir_, false, c.env);
    ASSERT_TRUE(node.WaitErr("Dial: filter connection was successfully established"));
    node.Signal(SIGTERM);
    Finished f = node.Wait();
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_NE(std::find(c.reports.begin(), c.reports.end(), CloseReport(f.out)), c.reports.end())
        << f.out;
    EXPECT_EQ(TrapLines(f.err, {"terminated"}), 1) << f.err;
    EXPECT_EQ(CountLines(f.err, "test hook: Close ", true), 7) << f.err;
  }
}

// The test build takes a close limit only as a positive number of milliseconds: anything else
// ends it before main, so that a test cannot run with a limit it did not mean.
TEST_F(NodeRunTest, TestBuildRefusesABadCloseLimit) {
  const std::string refused = "test hook: TAVRIN_TEST_CLOSE_LIMIT_MS is not a positive number: ";
  for (std::string limit : {"0", "-5", "12ms", "25"}) {
    SCOPED_TRACE(limit);
    Child node(TAVRIN_NODE_HOOKS_PROGRAM, {"version"}, dir_, false,
               {"TAVRIN_TEST_CLOSE_LIMIT_MS=" + limit});
    Finished f = node.Wait();
    EXPECT_EQ(f.out, "");
    if (limit == "25") {
      EXPECT_EQ(f.status, 0) << f.err;
      EXPECT_EQ(f.err.find(refused), std::string::npos) << f.err;
    } else {
      EXPECT_EQ(f.status, 3) << f.err;
      EXPECT_EQ(f.err, refused + limit + "\n");
    }
  }
}

}  // namespace
}  // namespace svcmain::node
