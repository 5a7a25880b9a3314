#include "syncnode/sync/request_source.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "chainsim/server.h"
#include "common/format.h"
#include "common/json/json.h"
#include "rpcstack/provider/provider.h"
#include "syncnode/sync/testing.h"

namespace syncnode::sync {
namespace {

using namespace std::chrono_literals;
using chainsim::Fault;

// Each way a question ends, against a simulator whose "tx" knows one transaction: the answer
// reaches the waiting caller as the result object, as nothing, or as the error that ended the
// wait (the reply's time-out, a stop while waiting, a closed channel).
TEST(RequestSource, EveryAnswerReachesTheWaitingCaller) {
  enum class Ends { kResult, kNothing, kTimeout, kStopped, kClosed };
  struct Case {
    const char* name;
    std::optional<Fault::Action> fault;  // on every "tx"
    std::chrono::nanoseconds timeout;
    bool stopWhileWaiting = false;
    bool closeFirst = false;
    Ends ends;
  };
  const Case cases[] = {
      {"success", std::nullopt, 60s, false, false, Ends::kResult},
      {"error reply", Fault::Action::kError, 60s, false, false, Ends::kNothing},
      {"no reply, time-out", Fault::Action::kWithhold, 20ms, false, false, Ends::kTimeout},
      {"no reply, stopped", Fault::Action::kWithhold, 0s, true, false, Ends::kStopped},
      {"closed channel", std::nullopt, 60s, false, true, Ends::kClosed},
  };
  const boost::json::object tx{{"hash", "AB"}, {"ledger_index", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = chainsim::Server::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    (*server)->Handle("tx",
                      [&](const chainsim::RequestContext&) -> chainsim::Outcome { return tx; });
    if (c.fault) {
      Fault f;
      f.action = *c.fault;
      f.command = "tx";
      f.times = -1;
      f.error = {"txnNotFound", 29, "Transaction not found."};
      (*server)->AddFault(f);
    }
    core::ParamT p;
    p.Endpoint = (*server)->Url();
    RequestService channel("sync");
    ASSERT_TRUE(channel.Init(p));
    channel.TestOnlyProvider()->Conn().NonVerbose = true;
    ASSERT_TRUE(channel.Start());
    if (c.closeFirst) {
      ASSERT_TRUE(channel.Close());
    }

    std::stop_source stop;
    RequestSource source(channel, c.timeout, stop.get_token());
    std::jthread stopper;
    if (c.stopWhileWaiting) {
      stopper = std::jthread([&] {
        // The request is out and unanswered: only the stop can end the wait.
        (void)(*server)->WaitFrames(1);
        stop.request_stop();
      });
    }
    auto answer = source.Transaction("AB");
    switch (c.ends) {
      case Ends::kResult:
        ASSERT_TRUE(answer) << answer.error().Message();
        ASSERT_TRUE(*answer);
        // Numbers come back as 64-bit floats.
        EXPECT_EQ((*answer)->at("hash"), "AB");
        EXPECT_EQ(common::json::ToInt64((*answer)->at("ledger_index")), 7);
        EXPECT_EQ((*answer)->size(), 2u);
        break;
      case Ends::kNothing:
        ASSERT_TRUE(answer) << answer.error().Message();
        EXPECT_FALSE(*answer);
        break;
      case Ends::kTimeout:
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().Is(rpcstack::provider::kRequestTimeout))
            << answer.error().Message();
        break;
      case Ends::kStopped:
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().Is(kSourceStopped)) << answer.error().Message();
        break;
      case Ends::kClosed:
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().Is(rpcstack::provider::kProviderClosed))
            << answer.error().Message();
        break;
    }
    // A question asked after a stop ends at once unless its answer is already there.
    if (c.stopWhileWaiting) {
      auto late = source.Transaction("AB");
      ASSERT_FALSE(late);
      EXPECT_TRUE(late.error().Is(kSourceStopped));
    }
    (void)channel.Close();
  }
}

// Each question names what it asks for: a ledger by number or by hash (here not the latest, which
// the server also gives for a request naming neither), a transaction by hash. A "ledger_closed"
// reply that is not "success" is an error, not a ledger number.
TEST(RequestSource, AsksForWhatItNames) {
  chainsim::Scenario scenario;
  Fault failed;
  failed.action = Fault::Action::kError;
  failed.command = "ledger_closed";
  failed.error = {"internal", 73, "Internal error."};
  scenario.faults = {failed};
  auto chain = testing::TxChain::Start(10, 2, scenario);
  ASSERT_TRUE(chain) << chain.error().Message();
  core::ParamT p;
  p.Endpoint = (*chain)->Url();
  RequestService channel("sync");
  ASSERT_TRUE(channel.Init(p));
  channel.TestOnlyProvider()->Conn().NonVerbose = true;
  ASSERT_TRUE(channel.Start());
  RequestSource source(channel, 60s, std::stop_token());

  EXPECT_FALSE(source.LatestClosed());
  EXPECT_EQ(source.LatestClosed().value_or(-1), 10);

  const std::string six = (*chain)->LedgerHash(6);
  for (const Selector& s : {Selector(uint64_t{4}), Selector(six)}) {
    uint64_t n = std::holds_alternative<uint64_t>(s) ? 4 : 6;
    auto ledger = source.Ledger(s);
    ASSERT_TRUE(ledger && *ledger) << n;
    EXPECT_EQ(common::json::ToUint64((*ledger)->at("ledger_index")), n);
    EXPECT_EQ((*ledger)->at("ledger_hash"), boost::json::value((*chain)->LedgerHash(n)));
  }
  const std::string tx = testing::TxChain::TxHash(4, 1);
  auto answer = source.Transaction(tx);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->at("hash"), boost::json::value(tx));

  // The request by hash on the wire, byte for byte.
  bool found = false;
  for (const auto& f : (*chain)->Sim().server().Frames()) {
    if (f.data.find(R"("command":"ledger",)") == std::string::npos ||
        f.data.find(six) == std::string::npos) {
      continue;
    }
    auto id = common::json::ToUint64(common::json::Parse(f.data)->at_pointer("/id"));
    ASSERT_TRUE(id);
    EXPECT_EQ(f.data, common::Sprintf(R"({"accounts":false,"command":"ledger","expand":false,)"
                                      R"("full":false,"id":%d,"ledger_hash":"%s",)"
                                      R"("owner_funds":true,"transactions":true})",
                                      *id, six));
    found = true;
    break;
  }
  EXPECT_TRUE(found);
  (void)channel.Close();
}

}  // namespace
}  // namespace syncnode::sync
