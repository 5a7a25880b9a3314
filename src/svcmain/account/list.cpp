// The list sub-command: what the chain server knows of a set of accounts, as aligned tables on
// standard output. Three fetches per account run at once over one Remote; what arrives is printed,
// what failed shows as false in the summary and leaves its tables out.

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chain/websockets/command.h"
#include "chain/websockets/remote.h"
#include "common/format.h"
#include "common/plainlog.h"
#include "svcmain/account/account.h"
#include "svcmain/account/aligner.h"
#include "svcmain/account/task_group.h"

namespace svcmain::account {

namespace data = chain::data;
namespace ws = chain::websockets;

namespace {

// The ledger_index of the paged listings: a number for an integer selector (so "12" asks ledger
// 12, not a ledger named "12"), otherwise the text.
std::optional<boost::json::value> ledgerIndexOf(const std::string& selector) {
  auto parsed = ws::ParseLedgerSelector(selector);
  if (parsed && parsed->index) return boost::json::value(*parsed->index);
  return boost::json::value(selector);
}

std::string flowWord(const data::AccountLine& line) {
  if (!line.NoTavrin) return line.NoTavrinPeer ? "YES" : "BOTH";
  return line.NoTavrinPeer ? "none" : "peer";
}

std::string valueText(const common::Result<data::Value>& v) {
  return v ? v->String() : v.error().Message();
}

struct mappedOffer {
  data::AccountOffer offer;
  data::Account account;
};

}  // namespace

void listCommand(State& state, common::FlagSet& flags) {
  common::SetPlainLogPrefix("tavrin.node account list: ");
  const std::string address = Config.GetTavrind();
  if (address.empty()) {
    Exitf(state, "tavrind websocket address not found in configuration file. Exiting.");
  }
  auto found = accountsFromArgs(flags.Args());
  if (!found) Exit(state, found.error());
  const std::map<std::string, data::Account> accountsByArg = std::move(*found);
  if (accountsByArg.empty()) {
    common::PlainLog("No accounts specified");
    ExitNow(state);
  }
  common::PlainLogf("Showing %d accounts", accountsByArg.size());

  std::string ledger = stringFlag(flags, "ledger");
  if (ledger.empty()) ledger = "validated";

  auto remote = ws::Remote::NewRemote(address);
  if (!remote) Exitf(state, "Failed to connect to %s: %s", address, remote.error().Message());
  // The line subscribes to nothing, but stream messages a server pushes on it anyway are taken and
  // dropped: left on a full Incoming they would hold every reply behind them for good.
  std::jthread drain([incoming = (*remote)->Incoming](std::stop_token stop) {
    while (incoming->Take(stop)) {
    }
  });

  // Keyed by the argument text: an account named twice is fetched and shown twice.
  std::mutex mu;
  std::map<std::string, ws::AccountInfoResult> infos;     // Guarded by mu.
  std::map<std::string, ws::AccountLinesResult> lines;    // Guarded by mu.
  std::map<std::string, ws::AccountOffersResult> offers;  // Guarded by mu.
  {
    TaskGroup group;
    ws::Remote& r = **remote;
    for (const auto& [arg, account] : accountsByArg) {
      group.Go([&, arg, account]() -> common::Status {
        auto got = r.AccountLines(account, ledgerIndexOf(ledger));
        if (!got) return std::unexpected(got.error());
        std::lock_guard lock(mu);
        lines[arg] = std::move(*got);
        return common::Ok();
      });
      group.Go([&, arg, account]() -> common::Status {
        auto got = r.GetAccountInfo(account, ledger);
        if (!got) return std::unexpected(got.error());
        std::lock_guard lock(mu);
        infos[arg] = (*got)->Result;
        return common::Ok();
      });
      group.Go([&, arg, account]() -> common::Status {
        auto got = r.AccountOffers(account, ledgerIndexOf(ledger));
        if (!got) return std::unexpected(got.error());
        std::lock_guard lock(mu);
        offers[arg] = std::move(*got);
        return common::Ok();
      });
    }
    if (auto done = group.Wait(); !done) common::PlainLog(done.error().Message());
  }
  // Every task has ended: the tables are read without the lock from here on.

  {
    Aligner out(std::cout, false);
    out.Write("Nick\t Account\t HasInfo\t HasLine\t HasOffer\t\n");
    for (const auto& [arg, account] : accountsByArg) {
      out.Write(common::Sprintf("%s\t %s\t %v\t %v\t %v\t\n", arg, account.String(),
                                infos.contains(arg), lines.contains(arg), offers.contains(arg)));
    }
    out.Flush();
    std::cout << "\n";
  }

  auto minusOne = data::NewNonNativeValue(-1, 0);
  for (const auto& [arg, info] : infos) {
    const data::AccountRoot& root = info.AccountData;
    std::string name = Config.FormatAccountName(root.Account.value_or(accountsByArg.at(arg)));
    std::string balance = root.Balance ? root.Balance->String() : std::string();

    Aligner account(std::cout, false);
    account.Write("Account\t TVZ\t Sequence\t Owner Count\t Ledger Index\t\n");
    account.Write(common::Sprintf("%s\t %s\t %d\t %d\t %d\t\n", name, balance,
                                  root.Sequence.value_or(0), root.OwnerCount.value_or(0),
                                  info.LedgerSequence));
    account.Flush();
    std::cout << "\n";

    Aligner balances(std::cout, true);
    balances.Write("Balances\t Amount\t Currency/Issuer\t Min\t Max\t purling\t quality\t\n");
    balances.Write(common::Sprintf("%s\t %s\t %s\t\t\t\t\t\n", name, balance, "TVZ"));
    if (auto it = lines.find(arg); it != lines.end()) {
      for (const data::AccountLine& line : it->second.Lines) {
        std::string min =
            minusOne ? valueText(line.LimitPeer.Multiply(*minusOne)) : minusOne.error().Message();
        std::string quality = line.QualityIn != 0 || line.QualityOut != 0 ? "TODO" : "";
        balances.Write(common::Sprintf("%s\t %s\t %s/%s\t %s\t %s\t %s\t %s\t\n", name,
                                       line.Balance.String(), line.Currency.String(),
                                       line.Account.String(), min, line.Limit.String(),
                                       flowWord(line), quality));
      }
    }
    balances.Flush();
    std::cout << "\n";
  }

  // Books by name; side 0 the bids, side 1 the asks.
  std::map<std::string, std::array<std::vector<mappedOffer>, 2>> books;
  for (const auto& [arg, result] : offers) {
    const data::Account& owner = accountsByArg.at(arg);
    for (const data::AccountOffer& offer : result.Offers) {
      std::string pays = offer.TakerPays.Asset().String();
      std::string gets = offer.TakerGets.Asset().String();
      std::string p = common::Sprintf("%s / %s", pays, gets);
      std::string q = common::Sprintf("%s / %s", gets, pays);
      bool bid = p >= q;
      books[bid ? p : q][bid ? 0 : 1].push_back(mappedOffer{offer, owner});
    }
  }
  for (auto& [book, sides] : books) {
    std::cout << book << "\n";
    for (auto& side : sides) {
      std::stable_sort(side.begin(), side.end(), [](const mappedOffer& a, const mappedOffer& b) {
        return a.offer.Quality.Less(b.offer.Quality);
      });
    }
    Aligner table(std::cout, true);
    table.Write("Bid by (Sequence)\t TakerPays\t Price\t Price\t TakerGets\t Ask by (Sequence)\n");
    const auto& bids = sides[0];
    const auto& asks = sides[1];
    for (size_t r = 0; r < std::max(bids.size(), asks.size()); ++r) {
      std::string row;
      if (r < bids.size()) {
        const auto& b = bids[r];
        row = common::Sprintf("%s (%d)\t %s\t %.4f\t", Config.FormatAccountName(b.account),
                              b.offer.Sequence, b.offer.TakerPays.String(),
                              b.offer.TakerGets.Ratio(b.offer.TakerPays).Float());
      } else {
        row = "n/a \t \t \t";
      }
      if (r < asks.size()) {
        const auto& a = asks[r];
        row += common::Sprintf(
            "%.4f\t %s\t %s (%d)\t\n", a.offer.TakerPays.Ratio(a.offer.TakerGets).Float(),
            a.offer.TakerGets.String(), Config.FormatAccountName(a.account), a.offer.Sequence);
      } else {
        row += "\t \t n/a\t\n";
      }
      table.Write(row);
    }
    table.Flush();
    std::cout << "\n";
  }
  std::cout << std::flush;
}

}  // namespace svcmain::account
