/*
 * Checks the account commands of the service against a simulated chain server that runs in the
 * same process. The fixture starts the simulator, connects a remote service to it and puts that
 * service into the context, so a dispatched command travels as a real request and shows up among
 * the simulator's recorded frames. The tests compare each reply with what the simulator answers
 * when asked directly, and read the frames to see which requests were sent and in what order. The
 * configured-address test needs no chain: it writes config files to a temporary directory and
 * loads them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "chainlib/cfg/config.h"
#include "chainsim/sim.h"
#include "chainsim/state.h"
#include "common/format.h"
#include "common/json/json.h"
#include "svcmain/methods/methods.h"

namespace svcmain::methods {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Text that is not a JSON array fails the test but still gives an empty array, so the caller runs
// on instead of reading a missing value.
json::array List(std::string_view text) {
  auto v = common::json::Parse(text);
  EXPECT_TRUE(v && v->is_array()) << text;
  return v && v->is_array() ? v->get_array() : json::array();
}

// The compact JSON text: chainsim's numbers are integers, ours read back as doubles.
std::string Text(const json::value& v) {
  return common::json::Marshal(v).value_or("<no text>");
}

json::object Object(std::string_view text) {
  auto v = common::json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : json::object();
}

// chainsim and a remote service connected to it.
class AccountMethodsTest : public ::testing::Test {
 protected:
  // The simulator has to be up first, because its URL is the endpoint the remote service connects
  // to. A failed assertion here keeps the test body from running.
  void SetUp() override {
    chainsim::Scenario scenario;
    scenario.ledgers = 12;
    auto sim = chainsim::Simulator::Start(chainsim::Options{}, scenario);
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
    syncnode::core::ParamT p;
    p.Endpoint = sim_->server().Url();
    ASSERT_TRUE(remote_.Init(p));
    ctx_.remote = &remote_;
  }
  void TearDown() override { (void)remote_.Close(); }

  // chainsim's own answer to a command over its HTTP endpoint, for comparison.
  json::object Ask(std::string_view command, const json::object& params) {
    // The parameters travel as a one-element array around the object, the form a JSON-RPC call
    // over HTTP takes.
    json::object call{{"method", command}, {"params", json::array{params}}};
    auto reply = sim_->JsonRpc(common::json::Marshal(call).value_or(""));
    EXPECT_TRUE(reply) << reply.error().Message();
    return Object(reply.value_or("{}")).at("result").as_object();
  }
  // The last request chainsim received.
  json::object LastRequest() { return Object(sim_->server().Frames().back().data); }

  // Members are destroyed in reverse order, so the simulator outlives the remote service connected
  // to it and the context that points to that service.
  std::unique_ptr<chainsim::Simulator> sim_;
  syncnode::sync::RemoteService remote_;
  ServiceContext ctx_;
};

TEST_F(AccountMethodsTest, AnswersFromTheChainServer) {
  const std::string address = chainsim::AccountAddress(1).String();
  const json::object info = Ask("account_info", {{"account", address}});
  const json::object lines = Ask("account_lines", {{"account", address}});
  const json::object& root = info.at("account_data").as_object();

  // The sequence, with the id of the account_info request.
  auto count = ctx_.dispatch("ov_getTransactionCount", List(R"([")" + address + R"("])"));
  ASSERT_TRUE(count) << count.error().Message();
  // Read directly after the dispatch, since the next command's request would take its place as the
  // last frame.
  json::object request = LastRequest();
  EXPECT_EQ(request.at("command"), "account_info");
  EXPECT_EQ(request.at("ledger_index"), "validated");
  EXPECT_EQ(common::json::ToUint64(request.at("id")), count->id);
  EXPECT_NE(count->id, 0u);
  EXPECT_EQ(common::json::ToUint64(count->value), common::json::ToUint64(root.at("Sequence")));

  // The trust lines under "list", the balance as its drops text, no "lines"; the id is the
  // account_info request's, though account_lines came after it.
  auto balance = ctx_.dispatch("ov_getBalance", List(R"([")" + address + R"(","12"])"));
  ASSERT_TRUE(balance) << balance.error().Message();
  auto frames = sim_->server().Frames();
  // Two requests are expected, account_info and then account_lines, so the first sits at size - 2.
  // With fewer than two frames that unsigned subtraction would wrap, hence the assertion that
  // stops the test.
  ASSERT_GE(frames.size(), 2u);
  json::object infoRequest = Object(frames[frames.size() - 2].data);
  EXPECT_EQ(infoRequest.at("command"), "account_info");
  EXPECT_EQ(common::json::ToInt64(infoRequest.at("ledger_index")), 12);
  EXPECT_EQ(common::json::ToUint64(infoRequest.at("id")), balance->id);
  // The ledger given as "12" has to reach both requests, so that balance and lines describe the
  // same ledger.
  EXPECT_EQ(common::json::ToInt64(LastRequest().at("ledger_index")), 12);
  const json::object& got = balance->value.as_object();
  EXPECT_FALSE(got.contains("lines"));
  EXPECT_EQ(Text(got.at("list")), Text(lines.at("lines")));
  EXPECT_EQ(got.at("balance"), root.at("Balance"));
  EXPECT_TRUE(got.at("balance").is_string());

  // balanceOf: the lines alone, id 0.
  auto of = ctx_.dispatch("ov_balanceOf", List(R"([")" + address + R"("])"));
  ASSERT_TRUE(of) << of.error().Message();
  EXPECT_EQ(of->id, 0u);
  EXPECT_EQ(Text(of->value), Text(lines.at("lines")));
  // Two empty lists would also compare equal; this makes sure that there were lines to compare.
  EXPECT_FALSE(of->value.as_array().empty());
  EXPECT_EQ(LastRequest().at("command"), "account_lines");

  // A relation result without "lines": null for balanceOf, a null "list" for getBalance.
  sim_->server().Handle("account_lines", [&](const chainsim::RequestContext&) -> chainsim::Outcome {
    // This answer replaces the simulator's own for the rest of the test, so the comparisons with
    // real lines have to come before it.
    return json::object{{"account", address}};
  });
  auto none = ctx_.dispatch("ov_balanceOf", List(R"([")" + address + R"("])"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->value.is_null());
  auto noList = ctx_.dispatch("ov_getBalance", List(R"([")" + address + R"("])"));
  ASSERT_TRUE(noList);
  EXPECT_TRUE(noList->value.as_object().at("list").is_null());
}

TEST_F(AccountMethodsTest, Errors) {
  // A well-formed address with no account on the chain: it passes the local parse, and the refusal
  // comes from the server.
  const std::string unknown = chainsim::AccountAddress(900).String();
  struct Case {
    std::string method, params;
    // An empty prefix matches any message, so those cases check just that the call fails and sends
    // nothing.
    std::string wantPrefix;
    bool reachesServer;
  };
  // The case with "r1" and true shows the order of the checks: the wrong type of parameter 2 is
  // reported, not the malformed address in parameter 1.
  const Case cases[] = {
      {"ov_getBalance", "[]", "no address", false},
      {"ov_getTransactionCount", "[]", "no address", false},
      {"ov_balanceOf", "[]", "no address", false},
      {"ov_getBalance", "[5]", "type error: parameter 1 is number, not string", false},
      {"ov_getBalance", R"(["r1", true])", "type error: parameter 2 is bool, not string", false},
      {"ov_getBalance", R"(["not an address"])", "", false},
      {"ov_balanceOf", R"(["rBadChecksum1111111111111111111111"])", "", false},
      {"ov_getBalance", R"([")" + unknown + R"("])", "actNotFound", true},
      {"ov_getTransactionCount", R"([")" + unknown + R"("])", "actNotFound", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    size_t before = sim_->server().Frames().size();
    auto got = ctx_.dispatch(c.method, List(c.params));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().substr(0, c.wantPrefix.size()), c.wantPrefix);
    // A rejected parameter must leave the frame count as it was, while an unknown account must
    // raise it.
    EXPECT_EQ(sim_->server().Frames().size() > before, c.reachesServer);
  }
  // The chain server's error reads as the Remote's command error: token, code, message.
  auto err = ctx_.dispatch("ov_getBalance", List(R"([")" + unknown + R"("])"));
  ASSERT_FALSE(err);
  json::object reply = Object(sim_->server().Frames().back().data);
  // The last frame is still account_info, so getBalance stopped at the first error and did not go
  // on to ask for the lines.
  EXPECT_EQ(reply.at("command"), "account_info");
  EXPECT_NE(err.error().Message().find(" 19 "), std::string::npos) << err.error().Message();

  // Without a connection the remote service's own error comes back at once.
  syncnode::sync::RemoteService unconnected;
  ServiceContext offline;
  offline.remote = &unconnected;
  // The address must parse, or the commands would fail on it before they turn to the remote
  // service.
  const std::string known = chainsim::AccountAddress(1).String();
  for (std::string_view method : {"ov_getBalance", "ov_getTransactionCount", "ov_balanceOf"}) {
    auto got = offline.dispatch(method, List(R"([")" + known + R"("])"));
    ASSERT_FALSE(got) << method;
    EXPECT_EQ(got.error().Message().substr(0, 15), "remote service:") << got.error().Message();
  }
}

TEST(AccountsMethod, ConfiguredAddresses) {
  std::string tmpl = (fs::path(::testing::TempDir()) / "accounts_XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so the string holds the real directory name only
  // after this call.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const std::string a = chainsim::AccountAddress(1).String();
  const std::string b = chainsim::AccountAddress(2).String();
  // The temporary stream is closed at the end of the statement, which puts the text on disk before
  // the glob below reads it.
  std::ofstream(dir / "orvane-a.cfg") << "[alice]\naddress = " << a << "\n";
  std::ofstream(dir / "orvane-b.cfg") << "[bob]\naddress = " << b << "\n";

  auto two = chainlib::cfg::LooseLoadGlob((dir / "*.cfg").string());
  ASSERT_TRUE(two) << two.error().Message();
  syncnode::core::ConfigService withTwo(*two);
  ServiceContext ctx;
  ctx.config = &withTwo;
  auto got = ctx.service("ov_accounts", {});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->is_array());
  // Collected into a set because the order of the addresses is not part of what is checked.
  std::set<std::string> addresses;
  for (const auto& v : got->as_array()) addresses.insert(std::string(v.as_string()));
  EXPECT_EQ(addresses, (std::set<std::string>{a, b}));

  chainlib::cfg::Config empty;
  syncnode::core::ConfigService withNone(empty);
  ctx.config = &withNone;
  auto none = ctx.service("ov_accounts", {});
  ASSERT_TRUE(none);
  // With no configured address the reply is an empty array, not null.
  EXPECT_EQ(*none, json::array());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace svcmain::methods
