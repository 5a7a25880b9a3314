// The list sub-command, run as the program against the chain simulator over loopback.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "chain/data/types.h"
#include "common/strings.h"
#include "svcmain/account/account.h"
#include "svcmain/account/chain_fixture.h"

namespace svcmain::account {
namespace {

namespace data = chain::data;

using testing::kAlice;
using testing::kBob;
using testing::kCarol;
using testing::kGw;

using Cells = std::vector<std::string>;
// A printed table: its lines, each cut at the bars and trimmed.
using Table = std::vector<Cells>;

// The blocks of the output (separated by empty lines), each a table.
std::vector<Table> blocks(const std::string& out) {
  std::vector<Table> tables(1);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      if (!tables.back().empty()) tables.emplace_back();
      continue;
    }
    Cells cells;
    for (auto cell : common::Split(line, '|')) cells.emplace_back(common::Trim(cell));
    tables.back().push_back(std::move(cells));
  }
  if (tables.back().empty()) tables.pop_back();
  return tables;
}

// The tables whose first line's first cell is `first`.
std::vector<Table> tablesStarting(const std::vector<Table>& all, const std::string& first) {
  std::vector<Table> out;
  for (const auto& t : all) {
    if (!t.empty() && !t[0].empty() && t[0][0] == first) out.push_back(t);
  }
  return out;
}

class ListTest : public testing::ChainFixture {
 protected:
  // Lines of every no-flow kind for alice, a peer limit of 100, a quality in and one out; carol's
  // two opposite offers; bob's three bids against carol's one ask. Closes them into one ledger and
  // gives its number.
  uint32_t BuildLedger() {
    using chain::data::TxSetNoTavrin;
    Trust(kGw, kAlice, "100", "USD");
    Trust(kAlice, kBob, "50", "EUR");
    Trust(kBob, kAlice, "0", "EUR", TxSetNoTavrin);
    Trust(kAlice, kCarol, "20", "GBP", TxSetNoTavrin, 990000000);
    Trust(kAlice, kBob, "30", "CNY", TxSetNoTavrin, 0, 1010000000);
    Trust(kBob, kAlice, "0", "CNY", TxSetNoTavrin);
    const std::string cny = "/CNY/" + Addr(kGw), eur = "/EUR/" + Addr(kGw);
    Offer(kCarol, "10/TVZ", "5" + cny);
    Offer(kCarol, "5" + cny, "1/TVZ");
    for (const char* tvz : {"2/TVZ", "3/TVZ", "1/TVZ"}) Offer(kBob, tvz, "1" + eur);
    Offer(kCarol, "10" + eur, "1/TVZ");
    return sim_->CloseLedger();
  }
};

TEST_F(ListTest, TablesOfAccountsLinesAndBooks) {
  chainsim::Scenario scenario;
  scenario.pageLimit = 1;  // every listing comes in one page per row
  StartChain(std::move(scenario));
  const uint32_t ledger = BuildLedger();
  // A later ledger changes alice; the list asks for the earlier one.
  data::Payment pay;
  pay.Destination = chainsim::AccountAddress(kBob);
  pay.Amount = Amt("1/TVZ");
  Submit(kAlice, pay);
  ASSERT_EQ(sim_->CloseLedger(), ledger + 1);
  WriteConfig(sim_->server().Url());

  auto f = Run({"account", "list", "-ledger", std::to_string(ledger), "alice", Addr(kAlice), "bob",
                "carol"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.err.find("tavrin.node account list: Showing 4 accounts\n"), std::string::npos)
      << f.err;
  const auto all = blocks(f.out);

  // The summary: one row per argument, the address named twice as well; every line ends in a bar.
  auto summary = tablesStarting(all, "Nick");
  ASSERT_EQ(summary.size(), 1u) << f.out;
  EXPECT_EQ(summary[0][0], (Cells{"Nick", "Account", "HasInfo", "HasLine", "HasOffer", ""}));
  std::vector<Cells> rows(summary[0].begin() + 1, summary[0].end());
  std::vector<Cells> want = {
      {"alice", Addr(kAlice), "true", "true", "true", ""},
      {Addr(kAlice), Addr(kAlice), "true", "true", "true", ""},
      {"bob", Addr(kBob), "true", "true", "true", ""},
      {"carol", Addr(kCarol), "true", "true", "true", ""},
  };
  std::sort(rows.begin(), rows.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rows, want);
  std::string summaryText = f.out.substr(0, f.out.find("\n\n") + 1);
  for (auto line : common::Split(summaryText, '\n')) {
    if (!line.empty()) {
      EXPECT_TRUE(line.ends_with("|")) << line;
    }
  }

  // Account tables: alice twice, each at the asked ledger.
  auto state = sim_->chain().StateAt(ledger);
  ASSERT_TRUE(state);
  const auto* aliceRoot = state->Root(chainsim::AccountAddress(kAlice));
  auto accountTables = tablesStarting(all, "Account");
  ASSERT_EQ(accountTables.size(), 4u) << f.out;
  size_t aliceTables = 0;
  for (const auto& t : accountTables) {
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].back(), "");
    EXPECT_EQ(t[1][4], std::to_string(ledger));
    if (t[1][0] != "alice") continue;
    ++aliceTables;
    EXPECT_EQ(t[1][1], aliceRoot->Balance->String());
    EXPECT_EQ(t[1][2], std::to_string(*aliceRoot->Sequence));
    EXPECT_EQ(t[1][3], std::to_string(*aliceRoot->OwnerCount));
  }
  EXPECT_EQ(aliceTables, 2u);

  // Balances: Min is the peer's limit negated; the flow and quality words.
  struct LineWant {
    std::string asset, min, max, flow, quality;
  };
  const LineWant lines[] = {
      {"USD/" + Addr(kGw), "-100", "1000", "BOTH", ""},
      {"EUR/" + Addr(kBob), "0", "50", "YES", ""},
      {"GBP/" + Addr(kCarol), "0", "20", "peer", "TODO"},
      {"CNY/" + Addr(kBob), "0", "30", "none", "TODO"},
  };
  size_t aliceBalances = 0;
  for (const auto& t : tablesStarting(all, "Balances")) {
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[1][2], "TVZ");
    if (t[1][0] != "alice") continue;
    ++aliceBalances;
    ASSERT_EQ(t.size(), 2u + std::size(lines)) << f.out;
    for (const auto& l : lines) {
      auto row = std::find_if(t.begin(), t.end(),
                              [&](const Cells& c) { return c.size() > 2 && c[2] == l.asset; });
      ASSERT_NE(row, t.end()) << l.asset;
      EXPECT_EQ((Cells(row->begin() + 3, row->end())), (Cells{l.min, l.max, l.flow, l.quality, ""}))
          << l.asset;
    }
  }
  EXPECT_EQ(aliceBalances, 2u);

  // Books, named by the greater of the two asset texts; every price has four decimals.
  const std::string cnyBook = "TVZ / CNY/" + Addr(kGw);
  const std::string eurBook = "TVZ / EUR/" + Addr(kGw);
  const std::string usdBook = "USD/" + Addr(kGw) + " / TVZ";
  for (const auto& name : {cnyBook, eurBook, usdBook}) {
    auto book = tablesStarting(all, name);
    ASSERT_EQ(book.size(), 1u) << name << "\n" << f.out;
    EXPECT_EQ(book[0][1], (Cells{"Bid by (Sequence)", "TakerPays", "Price", "Price", "TakerGets",
                                 "Ask by (Sequence)"}));
    for (size_t r = 2; r < book[0].size(); ++r) {
      for (size_t c : {2, 3}) {
        const std::string& price = book[0][r][c];
        if (!price.empty()) {
          EXPECT_TRUE(RE2::FullMatch(price, R"(\d+\.\d{4})")) << price;
        }
      }
    }
  }
  // carol's two opposite offers: one row, one per side.
  auto cny = tablesStarting(all, cnyBook)[0];
  ASSERT_EQ(cny.size(), 3u);
  EXPECT_TRUE(cny[2][0].starts_with("carol (")) << cny[2][0];
  EXPECT_EQ(cny[2][1], "10/TVZ");
  EXPECT_EQ(cny[2][4], "1/TVZ");
  EXPECT_TRUE(cny[2][5].starts_with("carol (")) << cny[2][5];
  // Three bids by quality against one ask: the ask's side is n/a from the second row.
  auto eur = tablesStarting(all, eurBook)[0];
  ASSERT_EQ(eur.size(), 5u) << f.out;
  EXPECT_EQ((Cells{eur[2][1], eur[3][1], eur[4][1]}), (Cells{"1/TVZ", "2/TVZ", "3/TVZ"}));
  // A bid's price is what it gets per unit it pays, an ask's what it pays per unit it gets.
  EXPECT_EQ((Cells{eur[2][2], eur[3][2], eur[4][2], eur[2][3]}),
            (Cells{"1.0000", "0.5000", "0.3333", "10.0000"}));
  for (size_t r = 2; r < 5; ++r) EXPECT_TRUE(eur[r][0].starts_with("bob (")) << eur[r][0];
  EXPECT_TRUE(eur[2][5].starts_with("carol ("));
  EXPECT_EQ(eur[3][5], "n/a");
  EXPECT_EQ(eur[4][5], "n/a");
  // alice was named twice: her one offer is in its book twice.
  auto usd = tablesStarting(all, usdBook)[0];
  ASSERT_EQ(usd.size(), 4u) << f.out;
  for (size_t r = 2; r < 4; ++r) {
    EXPECT_EQ(usd[r][0], "n/a");
    EXPECT_EQ(usd[r][5], "alice (1)");
  }

  // Every fetch asked for the ledger of the flag, every row in a page of its own.
  size_t lineRequests = 0, offerRequests = 0;
  for (const auto& frame : sim_->server().Frames()) {
    if (frame.data.find(R"("command":"account_)") == std::string::npos) continue;
    EXPECT_NE(frame.data.find(common::Sprintf(R"("ledger_index":%d)", ledger)), std::string::npos)
        << frame.data;
    bool forBob = frame.data.find(Addr(kBob)) != std::string::npos;
    if (frame.data.find(R"("command":"account_lines")") != std::string::npos && !forBob) {
      ++lineRequests;
    }
    if (frame.data.find(R"("command":"account_offers")") != std::string::npos && forBob) {
      ++offerRequests;
    }
  }
  // alice's four lines twice and carol's two (gw's USD, alice's GBP); bob's three offers.
  EXPECT_EQ(lineRequests, 4u * 2 + 2);
  EXPECT_EQ(offerRequests, 3u);
}

TEST_F(ListTest, FailedFetchesLeaveTheirPartOut) {
  StartChain();
  FailEvery("account_offers", {"noOffers", 99, "offers are gone"});
  WriteConfig(sim_->server().Url());
  // An empty ledger flag asks for the validated ledger.
  auto f = Run({"account", "list", "-ledger=", "alice"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.err.find("tavrin.node account list: "), std::string::npos);
  EXPECT_NE(f.err.find("offers are gone"), std::string::npos) << f.err;
  const auto all = blocks(f.out);
  auto summary = tablesStarting(all, "Nick");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0][1], (Cells{"alice", Addr(kAlice), "true", "true", "false", ""}));
  // Account and balance tables, and no book.
  EXPECT_EQ(all.size(), 3u) << f.out;
  EXPECT_EQ(tablesStarting(all, "Balances").size(), 1u);
  size_t fetches = 0;
  for (const auto& frame : sim_->server().Frames()) {
    if (frame.data.find(R"("command":"account_)") == std::string::npos) continue;
    ++fetches;
    EXPECT_NE(frame.data.find(R"("ledger_index":"validated")"), std::string::npos) << frame.data;
  }
  EXPECT_EQ(fetches, 3u);
}

// Stream messages that a server pushes on the command's line, where nothing subscribed, are
// dropped: more than the line's queue holds must not hold up the replies behind them.
TEST_F(ListTest, UnaskedStreamMessagesDoNotHoldUpReplies) {
  StartChain();
  const std::string ledgerClosed = R"({"type":"ledgerClosed","ledger_index":5,"ledger_hash":")" +
                                   std::string(64, 'A') +
                                   R"(","ledger_time":1,"validated_ledgers":"1-5"})";
  // The handler runs on the simulator's thread and the program in a child process, so the
  // thread sanitizer cannot see that the handler is done before the test ends: it owns copies.
  auto* server = &sim_->server();
  server->Handle(
      "account_offers",
      [server, ledgerClosed](const chainsim::RequestContext&) -> chainsim::Outcome {
        for (int i = 0; i < 1500; ++i) {
          server->SendAll(common::net::MessageType::kText, ledgerClosed);
        }
        return boost::json::object{{"account", Addr(kAlice)}, {"offers", boost::json::array{}}};
      });
  WriteConfig(sim_->server().Url());
  auto f = Run({"account", "list", "alice"});
  ASSERT_EQ(f.status, 0) << f.err;
  auto summary = tablesStarting(blocks(f.out), "Nick");
  ASSERT_EQ(summary.size(), 1u) << f.out;
  EXPECT_EQ(summary[0][1], (Cells{"alice", Addr(kAlice), "true", "true", "true", ""}));
}

TEST_F(ListTest, SetUpErrors) {
  StartChain();
  const std::string url = sim_->server().Url();
  std::string downUrl;
  {
    auto other = chainsim::Simulator::Start(chainsim::Options{}, chainsim::Scenario{});
    ASSERT_TRUE(other);
    downUrl = (*other)->server().Url();
  }  // stopped: nothing listens there now
  struct Case {
    std::string tavrind;
    bool withAccounts;
    std::vector<std::string> args;
    int status;
    std::string errStart;  // the start of standard error
  };
  const Case cases[] = {
      {"",
       true,
       {},
       1,
       "account: tavrind websocket address not found in configuration file. Exiting.\n"},
      {url, true, {"alice", "nobody"}, 1, "account: Bad account address: nobody: "},
      {downUrl,
       true,
       {"alice"},
       1,
       "tavrin.node account list: Showing 1 accounts\naccount: "
       "Failed to connect to " +
           downUrl + ": "},
      {url, false, {}, 0, "tavrin.node account list: No accounts specified\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errStart);
    WriteConfig(c.tavrind, c.withAccounts);
    std::vector<std::string> args = {"account", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto f = Run(args);
    EXPECT_EQ(f.status, c.status);
    EXPECT_TRUE(f.err.starts_with(c.errStart)) << f.err;
    EXPECT_EQ(f.out, "");
  }
}

}  // namespace
}  // namespace svcmain::account
