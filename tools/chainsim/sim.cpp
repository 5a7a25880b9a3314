/*
 * Joins a Chain and a Server into a simulated chain node that answers ledger, account, offer and
 * submission commands. Simulator::Start sets both up from a Scenario and registers the handlers.
 * Those that read an account or a book check the request's fields, pick a ledger through
 * selectLedger, read its state and build the result, and return a CommandError at the first check
 * that fails. JsonRpc passes HTTP calls to the same handlers. Control changes faults, connections
 * and the chain while the server runs.
 */
#include "chainsim/sim.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <variant>

#include "chain/data/codec.h"
#include "chain/data/json.h"
#include "chain/data/records.h"
#include "chain/data/sign.h"
#include "common/bytes.h"
#include "common/duration.h"
#include "common/format.h"
#include "common/json/json.h"

namespace chainsim {
namespace {

using namespace chain::data;

const CommandError kLedgerNotFound{"lgrNotFound", 21, "ledgerNotFound"};
const CommandError kInvalidParams{"invalidParams", 31, "Invalid parameters."};

// Turns marshalled text back into a value that can be nested in a reply. A marshalling error
// becomes {"error":TEXT} in that place and text that does not parse becomes null, so the rest of
// the reply still goes out.
boost::json::value parsed(const common::Result<std::string>& text) {
  if (!text) return boost::json::object{{"error", text.error().Message()}};
  auto v = common::json::Parse(*text);
  return v ? *v : boost::json::value();
}

// The ledger a request names: "ledger_hash", or "ledger_index" (a number,
// "validated", "closed" or "current"); the latest without either.
std::variant<uint32_t, CommandError> selectLedger(const Chain& chain,
                                                  const boost::json::object& request) {
  std::optional<Ledger> l;
  // "ledger_hash" wins over "ledger_index" when both are given, but an empty text counts as
  // absent.
  if (auto* hash = request.if_contains("ledger_hash");
      hash != nullptr && !(hash->is_string() && hash->as_string().empty())) {
    if (!hash->is_string()) return kInvalidParams;
    auto h = NewHash256(std::string_view(hash->as_string()));
    if (!h) return CommandError{"invalidParams", 31, "ledgerHashMalformed"};
    l = chain.ByHash(*h);
  } else if (auto* index = request.if_contains("ledger_index")) {
    if (index->is_string()) {
      std::string_view name(index->as_string());
      // All three names select chain.Latest(). A number written as text, such as "5", is refused
      // here, although a fault rule for ledger 5 does match it.
      if (name != "validated" && name != "closed" && name != "current") {
        return CommandError{"invalidParams", 31, "ledgerIndexMalformed"};
      }
      return chain.Latest();
    }
    auto n = common::json::ToUint64(*index);
    // The range is tested before the cast, which would turn 4294967297 into ledger 1.
    if (!n || *n > UINT32_MAX) return CommandError{"invalidParams", 31, "ledgerIndexMalformed"};
    l = chain.ByIndex(static_cast<uint32_t>(*n));
  } else {
    return chain.Latest();
  }
  if (!l) return kLedgerNotFound;
  return l->LedgerSequence;
}

std::variant<Account, CommandError> accountOf(const boost::json::object& request) {
  auto* a = request.if_contains("account");
  // The token tells the cases apart: a missing member is "invalidParams", while a wrong type or a
  // bad address is "actMalformed".
  if (a == nullptr) return CommandError{"invalidParams", 31, "Missing field 'account'."};
  if (!a->is_string()) return CommandError{"actMalformed", 35, "Account malformed."};
  auto account = NewAccountFromAddress(std::string_view(a->as_string()));
  if (!account) return CommandError{"actMalformed", 35, "Account malformed."};
  return *account;
}

// The account a request names ("account"), at the ledger it selects as for "ledger"; the account
// must exist there.
struct accountAtLedger {
  Account who;
  uint32_t index;
  // Held by value, so a handler reads the same ledger throughout, even if another one closes
  // meanwhile.
  State state;
};

std::variant<accountAtLedger, CommandError> accountAt(const Chain& chain,
                                                      const boost::json::object& request) {
  // The account's form is checked before the ledger, so a request with both wrong gets the
  // account's error.
  auto account = accountOf(request);
  if (auto* err = std::get_if<CommandError>(&account)) return *err;
  auto selected = selectLedger(chain, request);
  if (auto* err = std::get_if<CommandError>(&selected)) return *err;
  uint32_t index = std::get<uint32_t>(selected);
  auto state = chain.StateAt(index);
  const Account& who = std::get<Account>(account);
  // A ledger without a state gives the same error as an account that is not in it. Callers may
  // therefore dereference Root(who) without testing it again.
  if (!state || !state->Root(who)) return CommandError{"actNotFound", 19, "Account not found."};
  return accountAtLedger{who, index, std::move(*state)};
}

// The rows of one page: from the row whose key is the request's "marker" (the
// first row without one), at most "limit" rows (default 200, at most
// `maxRows`); "marker" in the result names the next page's first row.
template <class Rows>
std::variant<boost::json::object, CommandError> page(const boost::json::object& request,
                                                     const Rows& rows,
                                                     const std::vector<Hash256>& keys,
                                                     const char* name, size_t maxRows) {
  // keys must run parallel to rows, keys[i] being the key of rows[i]: a marker is looked up in
  // keys and its position is used as an index into rows.
  size_t limit = 200;
  if (auto* l = request.if_contains("limit")) {
    auto n = common::json::ToUint64(*l);
    if (!n) return CommandError{"invalidParams", 31, "Invalid field 'limit'."};
    // Values out of range are pulled in and not refused: 0 becomes 1 and 1000 becomes 400.
    limit = std::clamp<size_t>(*n, 1, 400);
  }
  // Applied after the request's limit, so it caps the default too: with maxRows 50 and no "limit",
  // a page has 50 rows.
  limit = std::min(limit, maxRows);
  size_t from = 0;
  if (auto* m = request.if_contains("marker")) {
    auto key = m->is_string() ? NewHash256(std::string_view(m->as_string()))
                              : common::Result<Hash256>(common::Fail("marker"));
    auto at = key ? std::find(keys.begin(), keys.end(), *key) : keys.end();
    // A marker must be a key in the ledger selected now. One from an earlier page fails if its row
    // is gone in a later ledger, so a client should name the same ledger for every page.
    if (at == keys.end()) return CommandError{"invalidParams", 31, "Invalid field 'marker'."};
    from = static_cast<size_t>(at - keys.begin());
  }
  boost::json::array out;
  // With 450 rows and a limit of 200, pages start at 0, 200 and 400. The third ends at 450 and
  // carries no "marker", which tells the client it is the last; a marker past the end just gives
  // an error above.
  size_t to = std::min(rows.size(), from + limit);
  for (size_t i = from; i < to; ++i) out.push_back(parsed(MarshalJSON(rows[i])));
  boost::json::object result;
  result[name] = std::move(out);
  if (to < rows.size()) {
    result["limit"] = limit;
    result["marker"] = keys[to].String();
  }
  return result;
}

}  // namespace

common::Result<std::unique_ptr<Simulator>> Simulator::Start(Options options, Scenario scenario) {
  ChainOptions chainOptions;
  chainOptions.wrongParentAt = scenario.wrongParentAt;
  if (scenario.ledgers) chainOptions.ledgers = *scenario.ledgers;
  // An unset value keeps the default that ChainOptions already holds.
  chainOptions.accounts = scenario.accounts.value_or(chainOptions.accounts);
  chainOptions.txsPerLedger = scenario.txsPerLedger.value_or(chainOptions.txsPerLedger);
  // The chain is built from these options here, so they must be complete by now.
  std::unique_ptr<Simulator> sim(new Simulator(chainOptions));
  sim->server_ = TRY(Server::Start(std::move(options)));
  sim->chain_.ScriptValidatedLedgers(scenario.validatedLedgers);
  // A Scenario filled in by code has not been through ParseScenario, so the bounds are applied
  // here as well.
  if (scenario.pageLimit) sim->pageLimit_ = std::clamp<uint32_t>(*scenario.pageLimit, 1, 400);
  for (auto& f : scenario.faults) sim->server_->AddFault(std::move(f));
  // Refuse must come before RefuseFor, because it clears any deadline already set.
  sim->server_->Refuse(scenario.refuse);
  if (scenario.refuseFor) sim->server_->RefuseFor(*scenario.refuseFor);
  for (auto& rule : scenario.submitResults) sim->chain_.ScriptSubmit(std::move(rule));
  // Must follow the setting of pageLimit_, which registerCommands copies.
  sim->registerCommands();
  // The HTTP handlers keep this pointer. Returning sim moves only the unique_ptr, so the object
  // stays at its address.
  Simulator* p = sim.get();
  sim->server_->HandleHttp("/control", [p](std::string_view body) { return p->Control(body); });
  sim->server_->HandleHttp("/", [p](std::string_view body) { return p->JsonRpc(body); });
  return sim;
}

void Simulator::registerCommands() {
  // The handlers keep plain pointers to the server and the chain, so both must outlive any request
  // still being served.
  Server* srv = server_.get();
  Chain* chain = &chain_;
  srv->Handle("ledger_closed", [chain](const RequestContext&) -> Outcome {
    auto l = chain->ByIndex(chain->Latest());
    if (!l) return kLedgerNotFound;
    return boost::json::object{{"ledger_hash", l->Hash.String()},
                               {"ledger_index", l->LedgerSequence}};
  });

  srv->Handle("ledger", [chain](const RequestContext& ctx) -> Outcome {
    auto selected = selectLedger(*chain, ctx.request);
    if (auto* err = std::get_if<CommandError>(&selected)) return *err;
    auto l = chain->ByIndex(std::get<uint32_t>(selected));
    if (!l) return kLedgerNotFound;
    auto header = Chain::HeaderJSON(*l);
    // "transactions" must be true for anything to be added; "expand" alone has no effect. Without
    // "expand" the list holds hashes only. A value that is not a bool counts as false in both.
    if (auto* txs = ctx.request.if_contains("transactions");
        txs && txs->is_bool() && txs->as_bool()) {
      auto* expand = ctx.request.if_contains("expand");
      if (expand && expand->is_bool() && expand->as_bool()) {
        header["transactions"] = parsed(MarshalJSON(l->Transactions));
      } else {
        boost::json::array hashes;
        for (const auto& txm : l->Transactions) {
          hashes.push_back(boost::json::string(txm.Transaction->GetHash().String()));
        }
        header["transactions"] = std::move(hashes);
      }
    }
    return boost::json::object{{"ledger", std::move(header)},
                               {"ledger_hash", l->Hash.String()},
                               {"ledger_index", l->LedgerSequence},
                               {"validated", true}};
  });

  srv->Handle("tx", [chain](const RequestContext& ctx) -> Outcome {
    auto* t = ctx.request.if_contains("transaction");
    if (t == nullptr || !t->is_string()) return kInvalidParams;
    auto hash = NewHash256(std::string_view(t->as_string()));
    // A malformed hash is answered with "notImpl", while a well-formed hash the chain does not
    // know gives "txnNotFound".
    if (!hash) return CommandError{"notImpl", 2, "Not implemented."};
    auto txm = chain->Tx(*hash);
    if (!txm) return CommandError{"txnNotFound", 29, "Transaction not found."};
    return Chain::TxJSON(*txm);
  });

  // Decodes the blob, reads the transaction and checks its signature before the chain sees it. A
  // failure in these steps is an error reply. Once submitted, even a failing result comes back as
  // a success reply, with its token in "engine_result".
  srv->Handle("submit", [chain](const RequestContext& ctx) -> Outcome {
    auto* blob = ctx.request.if_contains("tx_blob");
    if (blob == nullptr || !blob->is_string()) {
      return CommandError{"invalidParams", 31, "Missing field 'tx_blob'."};
    }
    std::string hex(blob->as_string());
    auto bytes = common::HexDecode(hex);
    if (!bytes) return CommandError{"invalidParams", 31, "Invalid field 'tx_blob'."};
    ByteReader r(*bytes);
    auto tx = ReadTransaction(r);
    if (!tx) {
      return CommandError{"invalidTransaction", 33,
                          common::Sprintf("fails local checks: %s", tx.error().Message())};
    }
    auto valid = CheckSignature(**tx);
    // Covers both a check that could not be carried out and one that found the signature wrong.
    if (!valid || !*valid) {
      return CommandError{"invalidTransaction", 33, "fails local checks: Invalid signature."};
    }
    auto id = NodeId(**tx);
    // Set before Submit and before "tx_json" is built, so that both see the transaction with its
    // hash.
    if (id) (*tx)->GetHash() = *id;
    // Scripted rules store their keys in upper case, so the blob must have that form to match one.
    // The same text is returned as "tx_blob".
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    TransactionResult result = chain->Submit(**tx, hex);
    return boost::json::object{{"engine_result", String(result)},
                               {"engine_result_code", static_cast<int>(result)},
                               {"engine_result_message", Human(result)},
                               {"tx_blob", hex},
                               {"tx_json", parsed(MarshalJSON(**tx))}};
  });

  srv->Handle("account_info", [chain](const RequestContext& ctx) -> Outcome {
    auto at = accountAt(*chain, ctx.request);
    if (auto* err = std::get_if<CommandError>(&at)) return *err;
    const auto& [who, index, state] = std::get<accountAtLedger>(at);
    // A copy, because the entry's own key is filled in below and state is read-only here. If the
    // key cannot be computed, the field stays as it was.
    AccountRoot data = *state.Root(who);
    auto key = LedgerIndex(data);
    if (key) data.LedgerIndex = *key;
    return boost::json::object{
        {"account_data", parsed(MarshalJSON(data))}, {"ledger_index", index}, {"validated", true}};
  });

  // Read once at registration; a later change of pageLimit_ would not reach the handlers.
  const size_t maxRows = pageLimit_;
  // The shared body of "account_lines" and "account_offers", which differ only in the flag. For
  // each row it computes the key that page uses as marker, then adds the account and ledger to the
  // page's result.
  auto rows = [chain, maxRows](const RequestContext& ctx, bool lines) -> Outcome {
    auto at = accountAt(*chain, ctx.request);
    if (auto* err = std::get_if<CommandError>(&at)) return *err;
    const auto& [who, index, state] = std::get<accountAtLedger>(at);
    std::variant<boost::json::object, CommandError> out;
    std::vector<Hash256> keys;
    if (lines) {
      AccountLineSlice rows = state.Lines(who);
      for (const auto& row : rows) {
        TavrinState probe;
        // The lesser account goes on the low side whichever of the two is asking. If who is the
        // greater one, the peer's account goes into LowLimit. Both parties thus get the same key
        // for the line they share.
        bool low = who < row.Account;
        probe.LowLimit = Amount{IssuedZero(), row.Currency, low ? who : row.Account};
        probe.HighLimit = Amount{IssuedZero(), row.Currency, low ? row.Account : who};
        probe.Balance = Amount{IssuedZero(), row.Currency, Account{}};
        keys.push_back(LedgerIndex(probe).value_or(Hash256{}));
      }
      out = page(ctx.request, rows, keys, "lines", maxRows);
    } else {
      AccountOfferSlice rows = state.Offers(who);
      for (const auto& row : rows) {
        // For an offer the probe needs only the owner and the sequence number to give the key.
        Offer probe;
        probe.Account = who;
        probe.Sequence = row.Sequence;
        keys.push_back(LedgerIndex(probe).value_or(Hash256{}));
      }
      out = page(ctx.request, rows, keys, "offers", maxRows);
    }
    if (auto* err = std::get_if<CommandError>(&out)) return *err;
    auto& result = std::get<boost::json::object>(out);
    result["account"] = who.String();
    result["ledger_index"] = index;
    result["validated"] = true;
    return result;
  };
  srv->Handle("account_lines", [rows](const RequestContext& ctx) { return rows(ctx, true); });
  srv->Handle("account_offers", [rows](const RequestContext& ctx) { return rows(ctx, false); });

  srv->Handle("account_relation", [chain](const RequestContext& ctx) -> Outcome {
    auto at = accountAt(*chain, ctx.request);
    if (auto* err = std::get_if<CommandError>(&at)) return *err;
    const auto& [who, index, state] = std::get<accountAtLedger>(at);
    boost::json::array out;
    // Goes through all lines of the ledger and keeps those with who on one side. Unlike
    // "account_lines" the result is not split into pages.
    for (const auto& [key, l] : state.lines) {
      if (!l.LowLimit || !l.HighLimit) continue;
      // The issuer of each limit tells whose side it is. Flags come in low and high pairs, so own
      // and peer swap with the side: for the high account "freeze" is LsHighFreeze and
      // "freeze_peer" is LsLowFreeze.
      bool low = l.LowLimit->Issuer == who;
      if (!low && l.HighLimit->Issuer != who) continue;
      uint32_t f = l.Flags.value_or(LedgerEntryFlag(0));
      bool freeze = f & (low ? LsLowFreeze : LsHighFreeze);
      bool freezePeer = f & (low ? LsHighFreeze : LsLowFreeze);
      bool authorized = f & (low ? LsLowAuth : LsHighAuth);
      bool peerAuthorized = f & (low ? LsHighAuth : LsLowAuth);
      // A line with none of the four flags is left out, so an empty list does not mean that the
      // account has no lines.
      if (!freeze && !freezePeer && !authorized && !peerAuthorized) continue;
      // A slice of one row turns the ledger entry into the view from who's side. The four flags
      // are then added to its JSON.
      AccountLineSlice row;
      if (!row.Add(who, l) || row.empty()) continue;
      auto line = parsed(MarshalJSON(row[0]));
      if (!line.is_object()) continue;
      line.as_object()["freeze"] = freeze;
      line.as_object()["freeze_peer"] = freezePeer;
      line.as_object()["authorized"] = authorized;
      line.as_object()["peer_authorized"] = peerAuthorized;
      out.push_back(std::move(line));
    }
    return boost::json::object{{"account", who.String()},
                               {"ledger_index", index},
                               {"lines", std::move(out)},
                               {"validated", true}};
  });

  srv->Handle("book_offers", [chain](const RequestContext& ctx) -> Outcome {
    Asset pays, gets;
    // One loop checks both members and fills pays and gets through the pointers, so the error
    // names the member that failed.
    for (auto [name, asset] : {std::pair{"taker_pays", &pays}, std::pair{"taker_gets", &gets}}) {
      auto* member = ctx.request.if_contains(name);
      if (member == nullptr) {
        return CommandError{"invalidParams", 31, common::Sprintf("Missing field '%s'.", name)};
      }
      auto text = member->is_object() ? common::json::Marshal(*member)
                                      : common::Result<std::string>(common::Fail("not an object"));
      // An asset that reads without error but has no currency is refused as well.
      if (!text || !UnmarshalJSON(*text, *asset) || asset->Currency.empty()) {
        return CommandError{"invalidParams", 31, common::Sprintf("Invalid field '%s'.", name)};
      }
    }
    // "taker" is checked for its form and does not change which offers are returned.
    if (auto* taker = ctx.request.if_contains("taker")) {
      if (!taker->is_string() || !NewAccountFromAddress(std::string_view(taker->as_string()))) {
        return CommandError{"invalidParams", 31, "Invalid field 'taker'."};
      }
    }
    // These bounds belong to this command alone; the scenario's page limit does not apply to it.
    size_t limit = 300;
    if (auto* l = ctx.request.if_contains("limit")) {
      auto n = common::json::ToUint64(*l);
      if (!n) return CommandError{"invalidParams", 31, "Invalid field 'limit'."};
      limit = std::clamp<size_t>(*n, 1, 5000);
    }
    auto selected = selectLedger(*chain, ctx.request);
    if (auto* err = std::get_if<CommandError>(&selected)) return *err;
    uint32_t index = std::get<uint32_t>(selected);
    auto state = chain->StateAt(index);
    if (!state) return kLedgerNotFound;
    std::vector<OrderBookOffer> book;
    for (const auto& [key, o] : state->offers) {
      // These fields are optional in the entry and are dereferenced below.
      if (!o.TakerPays || !o.TakerGets || !o.Account) continue;
      // Direction matters: an offer belongs to this book when its own TakerPays is the requested
      // "taker_pays". Swapping the two in the request gives the opposite book.
      if (!pays.Matches(*o.TakerPays) || !gets.Matches(*o.TakerGets)) continue;
      // The price of one unit of what the taker gets: 10 for 5 gives 2 and 10 for 4 gives 2.5, so
      // the first is listed before the second. An offer whose quotient cannot be computed is
      // skipped.
      auto quality = o.TakerPays->Divide(*o.TakerGets);
      if (!quality) continue;
      OrderBookOffer row;
      row.Offer = o;
      row.Offer.LedgerIndex = key;
      row.Quality = NonNativeValue(quality->value);
      row.OwnerFunds = NonNativeValue(OwnerFunds(*state, *o.Account, *o.TakerGets));
      book.push_back(std::move(row));
    }
    // Best first: the least the taker pays for what it gets.
    std::stable_sort(book.begin(), book.end(),
                     [](const auto& a, const auto& b) { return a.Quality.Less(b.Quality); });
    // Cut only after sorting, or better offers could be lost. Offers of equal quality keep the
    // order they have in the state, since the sort is stable.
    if (book.size() > limit) book.resize(limit);
    return boost::json::object{
        {"ledger_index", index}, {"offers", parsed(MarshalJSON(book))}, {"validated", true}};
  });

  srv->Handle("subscribe", [srv, chain](const RequestContext& ctx) -> Outcome {
    auto* streams = ctx.request.if_contains("streams");
    if (streams == nullptr) return boost::json::object{};
    if (!streams->is_array()) return CommandError{"malformedStream", 39, "Stream malformed."};
    boost::json::object result;
    // All names are checked before any is subscribed, so a request with one bad name subscribes to
    // nothing.
    for (const auto& name : streams->as_array()) {
      if (!name.is_string() || (name.as_string() != "ledger" && name.as_string() != "server")) {
        return CommandError{"malformedStream", 39, "Stream malformed."};
      }
    }
    for (const auto& name : streams->as_array()) {
      // Subscribed before the latest ledger is read. A ledger that closes in between may be
      // reported twice, but in the opposite order it could be missed.
      srv->Subscribe(ctx.conn, std::string(name.as_string()));
      if (name.as_string() != "ledger") continue;
      if (auto l = chain->ByIndex(chain->Latest())) {
        result = chain->LedgerClosed(*l);
        // The result reuses the stream message. Its "type" is removed because the reply carries a
        // "type" of its own, one level up.
        result.erase("type");
      }
    }
    return result;
  });
}

uint32_t Simulator::CloseLedger() {
  // The chain moves first, so a client that asks for the new ledger as soon as the message arrives
  // finds it.
  uint32_t index = chain_.Close();
  if (auto l = chain_.ByIndex(index)) server_->Publish("ledger", chain_.LedgerClosed(*l));
  return index;
}

// Rewrites {"method":M,"params":[{...}]} as {"command":M,...}, runs it through Dispatch and wraps
// the outcome in "result". A malformed call fails here and becomes HTTP status 400. A command's
// own error is still an answer with status 200, with "status":"error" inside "result".
common::Result<std::string> Simulator::JsonRpc(std::string_view body) {
  auto doc = TRY_WRAP(common::json::Parse(body), "json-rpc");
  if (!doc.is_object()) return common::Fail("json-rpc: want a JSON object");
  const auto& call = doc.as_object();
  auto* method = call.if_contains("method");
  if (method == nullptr || !method->is_string())
    return common::Fail("json-rpc: \"method\" missing");
  boost::json::object request;
  if (auto* params = call.if_contains("params")) {
    if (!params->is_array()) return common::Fail("json-rpc: params: want a list");
    // Only the first element is used. An absent or empty list gives a request with just the
    // command.
    if (!params->as_array().empty()) {
      const auto& first = params->as_array().front();
      if (!first.is_object()) return common::Fail("json-rpc: params: want an object");
      request = first.as_object();
    }
  }
  // Set after the parameters are copied in, so a "command" among them cannot replace the method.
  request["command"] = method->as_string();
  Outcome outcome = server_->Dispatch(request);
  boost::json::object result;
  if (auto* ok = std::get_if<boost::json::object>(&outcome)) {
    result = std::move(*ok);
    result["status"] = "success";
  } else {
    const auto& err = std::get<CommandError>(outcome);
    result["error"] = err.token;
    result["error_code"] = err.code;
    result["error_message"] = err.message;
    // The echoed request then shows the caller's parameters without the member added above.
    request.erase("command");
    result["request"] = std::move(request);
    result["status"] = "error";
  }
  return common::json::Marshal(boost::json::object{{"result", std::move(result)}});
}

// Picks the operation by "do" and carries it out before answering. Arguments are checked first, so
// a failed action changes nothing. Actions without a result of their own fall through to the
// common {"ok":true} at the end.
common::Result<std::string> Simulator::Control(std::string_view body) {
  auto doc = TRY_WRAP(common::json::Parse(body), "control");
  if (!doc.is_object()) return common::Fail("control: want a JSON object");
  const auto& o = doc.as_object();
  auto* what = o.if_contains("do");
  if (what == nullptr || !what->is_string()) return common::Fail("control: \"do\" missing");
  std::string_view action(what->as_string());
  if (action == "fault") {
    // The rule's members stand beside "do" in the same object, and FaultFromJSON ignores the extra
    // one. The submit_result action works the same way.
    server_->AddFault(TRY_WRAP(FaultFromJSON(o), "control"));
  } else if (action == "clear_faults") {
    server_->ClearFaults();
  } else if (action == "refuse") {
    auto* period = o.if_contains("for");
    if (period == nullptr) {
      server_->Refuse(true);
    } else {
      if (!period->is_string()) return common::Fail("control: for: want a duration text");
      auto d =
          TRY_WRAP(common::ParseDuration(std::string_view(period->as_string())), "control: for");
      if (d.count() < 0) return common::Fail("control: for: must not be negative");
      // This does not end a refusal set without "for"; "accept" ends both kinds.
      server_->RefuseFor(d);
    }
  } else if (action == "submit_result") {
    chain_.ScriptSubmit(TRY_WRAP(SubmitRuleFromJSON(o), "control"));
  } else if (action == "accept") {
    server_->Refuse(false);
  } else if (action == "drop") {
    server_->DropAll();
  } else if (action == "close_ledger") {
    // Returns its own answer, so the caller learns the new ledger's index.
    return common::Sprintf(R"({"ledger_index":%d})", CloseLedger());
  } else if (action == "validated_ledgers") {
    auto* text = o.if_contains("text");
    if (text != nullptr && !text->is_string()) return common::Fail("control: text: want a text");
    // An absent "text" passes no value and restores the real range, whereas "" passes an empty
    // text as the scripted one.
    chain_.ScriptValidatedLedgers(text ? std::optional(std::string(text->as_string()))
                                       : std::nullopt);
  } else if (action == "send") {
    auto* text = o.if_contains("text");
    auto* type = o.if_contains("type");
    if (text == nullptr || !text->is_string()) return common::Fail("control: text: want a text");
    // A "type" other than "binary" sends a text frame and is not reported as an error.
    bool binary = type != nullptr && type->is_string() && type->as_string() == "binary";
    server_->SendAll(binary ? common::net::MessageType::kBinary : common::net::MessageType::kText,
                     std::string(text->as_string()));
  } else {
    return common::Fail(common::Sprintf("control: unknown action %q", action));
  }
  return std::string(R"({"ok":true})");
}

}  // namespace chainsim
