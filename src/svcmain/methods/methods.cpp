/*
 * Answers JSON-RPC calls by wire name. `dispatch` picks the member function, which reads its
 * parameters by position, asks the block store, the chain server or the payment table, and wraps
 * the outcome in a `Reply`. Lookups by block number first turn the number into a hash and then
 * share the by-hash path, and a transaction picked by its place in a block ends in
 * `getTransactionByHash`. Failures travel back as `Result` errors through TRY. `kv` and `call`
 * must be set before a method that uses them runs, while a null `remote`, `sql` or `config` gives
 * a "not available" error.
 */
#include "svcmain/methods/methods.h"

#include <charconv>
#include <exception>

#include "common/chan.h"
#include "common/format.h"
#include "common/json/json.h"
#include "kronel/kronel.h"
#include "syncnode/core/readers.h"
#include "zb/builtin/functions.h"

namespace svcmain::methods {

namespace json = boost::json;

namespace {

// The text parameter at `i`; a parameter of another kind is an error naming its position (from 1).
common::Result<std::string> textParam(Params params, size_t i) {
  // The index is not checked here: a caller first makes sure, with an `empty()` or `size()` test,
  // that the list is longer than `i`.
  const json::value& v = params[i];
  if (!v.is_string()) {
    // Positions count from 0 in the code and from 1 in messages, so `i` = 0 reads "parameter 1".
    return common::Fail(common::Sprintf("type error: parameter %d is %s, not string", i + 1,
                                        common::json::KindName(v)));
  }
  // The text is copied out, so the result does not depend on the caller's parameter list.
  return std::string(v.get_string());
}

// The optional boolean parameter at `i`: `fallback` when absent or null.
common::Result<bool> boolParam(Params params, size_t i, bool fallback = false) {
  // The size test comes first, so a short list is not indexed. `["AB"]` and `["AB", null]` both
  // give the fallback for `i` = 1.
  if (params.size() <= i || params[i].is_null()) return fallback;
  const json::value& v = params[i];
  if (!v.is_bool()) {
    return common::Fail(common::Sprintf("type error: parameter %d is %s, not bool", i + 1,
                                        common::json::KindName(v)));
  }
  return v.get_bool();
}

// The optional number parameter at `i` as a whole number, its fraction dropped: `fallback` when
// absent or null. A number that is not finite or whose whole part is outside 64 signed bits is
// refused before it is converted.
common::Result<int64_t> wholeParam(Params params, size_t i, std::string_view name,
                                   int64_t fallback) {
  if (params.size() <= i || params[i].is_null()) return fallback;
  const json::value& v = params[i];
  if (!v.is_number()) {
    return common::Fail(common::Sprintf("type error: parameter %d is %s, not number", i + 1,
                                        common::json::KindName(v)));
  }
  // An empty result means that the number has no 64-bit whole part: 7.9 gives 7, while 1e300 gives
  // nothing and becomes the range error below.
  std::optional<int64_t> n = common::json::ToInt64(v);
  if (!n) {
    return common::Fail(
        common::Sprintf("%s %s is out of range", name, common::json::PlainText(&v)));
  }
  return *n;
}

// The "transactions" list of a stored ledger reply's "ledger" object; nullptr when absent.
common::Result<json::array*> transactionsOf(json::object& block) {
  // A missing "ledger" and one that is JSON null both end in the error below, and both are named
  // "null" there.
  json::value* ledger = block.if_contains("ledger");
  if (ledger == nullptr || !ledger->is_object()) {
    return common::Fail(common::Sprintf(
        "type error: member \"ledger\" is %s, not object",
        ledger == nullptr ? std::string_view("null") : common::json::KindName(*ledger)));
  }
  json::value* txs = ledger->get_object().if_contains("transactions");
  // A null pointer is a success here and means that the block has no transactions, so callers must
  // test the pointer before they use it. The cast gives the bare null the pointer type that the
  // result holds.
  if (txs == nullptr || txs->is_null()) return static_cast<json::array*>(nullptr);
  if (!txs->is_array()) {
    return common::Fail(common::Sprintf("type error: member \"transactions\" is %s, not array",
                                        common::json::KindName(*txs)));
  }
  // The pointer leads into `block` itself. It is good only while the caller's object lives, and a
  // write through it changes that block, which is how `blockByHash` fills in the transactions.
  return &txs->get_array();
}

// Wraps a value with id 0, for the methods that have no command id to pass on.
common::Result<Reply> value(json::value v) {
  return Reply{0, std::move(v)};
}

// The payment table's columns in table order, as the record objects name them.
constexpr std::string_view kRecordColumns[] = {"from_address", "to_address", "type",
                                               "hash",         "amount",     "date"};

// One payment-table cell as JSON: texts as they are, the date as RFC 3339 text.
json::value recordCell(const zb::value::Value& v) {
  // The kind decides the JSON form, and SQL NULL stays JSON null rather than becoming an empty
  // text.
  switch (v.kind()) {
    case zb::value::Kind::Null:
      return nullptr;
    case zb::value::Kind::String:
      return json::string(v.AsString());
    case zb::value::Kind::Time:
      return json::string(RecordDate(v.AsTime()));
    default:
      // The table's columns are texts and a time; any other kind shows as its SQL text.
      return json::string(v.String());
  }
}

}  // namespace

std::string RecordDate(const zb::value::Time& t) {
  // The layout is a sample moment in the style of Go's time package. The nines print the fraction
  // without trailing zeros, so a quarter of a second gives ".25", and "Z07:00" prints "Z" for a
  // zero offset.
  return zb::builtin::formatTime(t, "2006-01-02T15:04:05.999999999Z07:00");
}

// Strips the sign, reads the digits as an unsigned magnitude and only then applies the limit that
// goes with the sign. The magnitude is unsigned because that of the smallest value, 2^63, does not
// fit in a signed 64-bit number.
common::Result<int64_t> ParseIndex(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // Only one sign is taken off. In "+-5" the rest is "-5", which `from_chars` refuses for an
  // unsigned type, so the text is a syntax error.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Errors quote `text`, which still has its sign, and not `digits`.
  auto syntax = [&] {
    return common::Fail(common::Sprintf("parse index %q: invalid syntax", text));
  };
  // Catches the empty text and also a lone "+" or "-", whose digits are empty once the sign is
  // gone.
  if (digits.empty()) return syntax();
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // `end` short of the text's end means that a foreign character stopped the reading, as the space
  // does in "1 ". An overflow is let through here because it is a range error only if the rest
  // proves to be digits.
  if (end != digits.data() + digits.size() && ec != std::errc::result_out_of_range) return syntax();
  if (ec == std::errc::invalid_argument) return syntax();
  // from_chars stops at the first non-digit even when the value overflowed; the rest must be
  // digits too for the text to be a number at all.
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  // The limit is one higher below zero: 9223372036854775808 is refused as it stands but accepted
  // after "-", where it is INT64_MIN.
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return common::Fail(common::Sprintf("parse index %q: value out of range", text));
  }
  if (negative) {
    // -(2^63) has no positive counterpart: negate in unsigned arithmetic.
    return static_cast<int64_t>(0 - magnitude);
  }
  return static_cast<int64_t>(magnitude);
}

common::Result<json::value> ServiceContext::service(std::string_view method, Params params) const {
  auto reply = TRY(dispatch(method, params));
  return std::move(reply.value);
}

common::Result<Reply> ServiceContext::dispatch(std::string_view method, Params params) const {
  using Method = common::Result<Reply> (ServiceContext::*)(Params) const;
  struct Entry {
    std::string_view name;
    Method method;
  };
  // A method that takes `Params` becomes callable by adding a row here. Names are compared
  // exactly, so another case or a missing "ov_" prefix finds nothing.
  static constexpr Entry kTable[] = {
      {"ov_getBlockByHash", &ServiceContext::getBlockByHash},
      {"ov_getBlockByNumber", &ServiceContext::getBlockByNumber},
      {"ov_getBlockTransactionCountByHash", &ServiceContext::getBlockTransactionCountByHash},
      {"ov_getBlockTransactionCountByNumber", &ServiceContext::getBlockTransactionCountByNumber},
      {"ov_getTransactionByHash", &ServiceContext::getTransactionByHash},
      {"ov_getTransactionReceipt", &ServiceContext::getTransactionReceipt},
      {"ov_getTransactionByBlockHashAndIndex", &ServiceContext::getTransactionByBlockHashAndIndex},
      {"ov_getTransactionByBlockNumberAndIndex",
       &ServiceContext::getTransactionByBlockNumberAndIndex},
      {"ov_getBalance", &ServiceContext::getBalance},
      {"ov_getTransactionCount", &ServiceContext::getTransactionCount},
      {"ov_balanceOf", &ServiceContext::balanceOf},
      {"ov_sign", &ServiceContext::sign},
      {"ov_signTransaction", &ServiceContext::signTransaction},
      {"ov_sendTransaction", &ServiceContext::sendTransaction},
      {"ov_sendRawTransaction", &ServiceContext::sendRawTransaction},
      {"ov_transfer", &ServiceContext::transfer},
      {"ov_account", &ServiceContext::account},
  };
  try {
    // The result starts out as the unknown-name error, which stays in place when no branch and no
    // table row matches.
    common::Result<Reply> reply = common::Fail(common::Sprintf("not such method: %s", method));
    // These three methods take no parameters, so their pointers do not have the type `Method` and
    // cannot stand in `kTable`. Parameters sent with them are ignored.
    if (method == "ov_syncing") {
      reply = syncing();
    } else if (method == "ov_blockNumber") {
      reply = blockNumber();
    } else if (method == "ov_accounts") {
      reply = accounts();
    } else {
      for (const Entry& e : kTable) {
        if (e.name == method) {
          reply = (this->*e.method)(params);
          break;
        }
      }
    }
    return reply;
  } catch (const std::exception& e) {
    // The wire name goes into both the log line and the returned error, so the failing call can be
    // told from either.
    kronel::Errorln("method", method, "failed:", e.what());
    return common::Fail(common::Sprintf("%s: internal error: %s", method, e.what()));
  }
}

common::Result<Reply> ServiceContext::syncing() const {
  // The store supplies both the id and the value: plain `false` when it is in step, otherwise an
  // object with the current, highest and starting block.
  auto reply = TRY(kv->Syncing());
  return Reply{reply.id, std::move(reply.result)};
}

// Turns the callback style of `Send` into a blocking call: the callback puts the answer into a
// channel with one place, and this function takes it out with a time limit. Callback and caller
// share ownership of the channel, so an answer that comes after the caller has left still has a
// place to go.
common::Result<std::shared_ptr<rpcstack::rpc::Response>> ServiceContext::ask(
    std::shared_ptr<rpcstack::rpc::Request> request) const {
  using Answer = common::Result<std::shared_ptr<rpcstack::rpc::Response>>;
  // Room for the one answer: the provider's task never waits on a caller that gave up.
  auto answers = std::make_shared<common::Chan<Answer>>(1);
  // A line that is down holds Send until it is up again: the request gives up waiting for it, too,
  // once the time-out has passed.
  const auto writeBy = std::chrono::steady_clock::now() + BlockNumberTimeout;
  call->Send(
      std::move(request),
      [answers](std::shared_ptr<rpcstack::rpc::Response> response,
                std::optional<common::Error> err) {
        // Exactly one of the two outcomes is put, and a refused put is ignored.
        if (err) {
          (void)answers->TryPut(Answer(std::unexpected(*err)));
        } else {
          (void)answers->TryPut(Answer(std::move(response)));
        }
      },
      BlockNumberTimeout, writeBy);
  // The provider's own time-out starts at the first write; this one also covers a request written
  // again after a reconnection.
  auto answer = answers->TakeFor(BlockNumberTimeout);
  // Empty here means that the wait ran out. A failure reported by the callback arrives as an
  // answer and is passed on by the next line.
  if (!answer) return common::Fail("request timed out");
  return std::move(*answer);
}

common::Result<Reply> ServiceContext::blockNumber() const {
  auto response = TRY_WRAP(ask(call->NewRequest("ledger_closed")), "ledger_closed");
  // The exchange itself can succeed and still carry an error from the chain server, so this is
  // tested apart from the failure of `ask`. Both get the same "ledger_closed" prefix.
  if (auto err = response->Error()) return common::Wrap("ledger_closed", *err);
  auto result = response->Get("result");
  if (!result || !result->is_object()) {
    return common::Fail("ledger_closed: the reply holds no \"result\" object");
  }
  // `index` points into `result`, which therefore has to stay alive until the number has been
  // read.
  const json::value* index = result->get_object().if_contains("ledger_index");
  if (index == nullptr || !index->is_number()) {
    return common::Fail(common::Sprintf(
        "ledger_closed: type error: member \"ledger_index\" is %s, not number",
        index == nullptr ? std::string_view("null") : common::json::KindName(*index)));
  }
  std::optional<int64_t> n = common::json::ToInt64(*index);
  if (!n) return common::Fail("ledger_closed: \"ledger_index\" is out of range");
  return value(*n);
}

// With `full`, the hashes in the block's list are replaced in place by the transactions they name.
// One hash that cannot be found fails the whole call, so a half-filled block is never returned.
common::Result<json::object> ServiceContext::blockByHash(std::string_view hash, bool full) const {
  auto block = kv->GetBlockByHash(hash);
  if (!block) {
    kronel::Error(block.error());
    return std::unexpected(block.error());
  }
  if (!full) return std::move(*block);
  json::array* txs = TRY(transactionsOf(*block));
  if (txs == nullptr) return std::move(*block);
  for (json::value& element : *txs) {
    // The list element itself serves as a parameter list of length one. An element that is not
    // text therefore fails with the usual "parameter 1" type error.
    auto tx = getTransactionByHash(Params(&element, 1));
    if (!tx) {
      kronel::Error(tx.error());
      return std::unexpected(tx.error());
    }
    // Overwriting is possible only now: until the lookup has returned, its parameter list still
    // refers to this element.
    element = std::move(tx->value);
  }
  return std::move(*block);
}

// The index text goes to the store as it was written, without `ParseIndex`. "5" can find a block
// where "05" and "+5" do not.
common::Result<std::string> ServiceContext::hashOfIndex(const std::string& index) const {
  auto hash = kv->GetBlockHashByIndex(index);
  if (!hash) {
    kronel::Error(hash.error());
    return std::unexpected(hash.error());
  }
  return std::move(*hash);
}

common::Result<Reply> ServiceContext::getBlockByHash(Params params) const {
  if (params.empty()) return common::Fail("no hash");
  std::string hash = TRY(textParam(params, 0));
  bool full = TRY(boolParam(params, 1));
  return value(TRY(blockByHash(hash, full)));
}

common::Result<Reply> ServiceContext::getBlockByNumber(Params params) const {
  if (params.empty()) return common::Fail("no block number");
  std::string index = TRY(textParam(params, 0));
  // The flag is read before the store is asked, so a wrong kind is reported even when the block
  // does not exist.
  bool full = TRY(boolParam(params, 1));
  std::string hash = TRY(hashOfIndex(index));
  return value(TRY(blockByHash(hash, full)));
}

common::Result<Reply> ServiceContext::getBlockTransactionCountByHash(Params params) const {
  if (params.empty()) return common::Fail("no hash");
  std::string hash = TRY(textParam(params, 0));
  // The hashes are enough for a count, so the transactions themselves are not loaded.
  json::object block = TRY(blockByHash(hash, false));
  json::array* txs = TRY(transactionsOf(block));
  return value(static_cast<uint64_t>(txs == nullptr ? 0 : txs->size()));
}

common::Result<Reply> ServiceContext::getBlockTransactionCountByNumber(Params params) const {
  if (params.empty()) return common::Fail("no block number");
  std::string index = TRY(textParam(params, 0));
  // The hash is held in a local JSON value because the by-hash method takes a parameter list. The
  // span refers to this local, which has to outlive the call.
  json::value hash = json::string(TRY(hashOfIndex(index)));
  return getBlockTransactionCountByHash(Params(&hash, 1));
}

// Also called by `blockByHash` and `txOfBlock`, with an element of a stored transaction list as
// its only parameter.
common::Result<Reply> ServiceContext::getTransactionByHash(Params params) const {
  if (params.empty()) return common::Fail("no hash");
  std::string hash = TRY(textParam(params, 0));
  auto tx = kv->GetTransactionByHash(hash);
  if (!tx) {
    kronel::Error(tx.error());
    return std::unexpected(tx.error());
  }
  return value(std::move(*tx));
}

common::Result<Reply> ServiceContext::getTransactionReceipt(Params params) const {
  if (params.empty()) return common::Fail("no hash");
  std::string hash = TRY(textParam(params, 0));
  auto receipt = kv->GetTransactionReceiptByHash(hash);
  if (!receipt) {
    kronel::Error(receipt.error());
    return std::unexpected(receipt.error());
  }
  return value(std::move(*receipt));
}

// The block is fetched before the index is parsed. For an unknown hash together with a malformed
// index, the caller hears about the block.
common::Result<Reply> ServiceContext::txOfBlock(const std::string& hash,
                                                const std::string& index) const {
  json::object block = TRY(blockByHash(hash, false));
  json::array* txs = TRY(transactionsOf(block));
  int64_t i = TRY(ParseIndex(index));
  size_t count = txs == nullptr ? 0 : txs->size();
  // With three transactions, indexes 0 to 2 pass, while 3 and -1 fall through to the error. A
  // block without a list has a count of 0, so no index passes.
  if (i >= 0 && static_cast<uint64_t>(i) < count) {
    return getTransactionByHash(Params(&(*txs)[static_cast<size_t>(i)], 1));
  }
  // The index is quoted as the caller wrote it, so "+03" stays "+03" in the message.
  common::Error err(common::Sprintf("no such transaction in block: %s,%s", hash, index));
  kronel::Warning(err);
  return std::unexpected(err);
}

common::Result<Reply> ServiceContext::getTransactionByBlockHashAndIndex(Params params) const {
  if (params.size() < 2) return common::Fail("no hash and index");
  std::string hash = TRY(textParam(params, 0));
  std::string index = TRY(textParam(params, 1));
  return txOfBlock(hash, index);
}

common::Result<Reply> ServiceContext::getTransactionByBlockNumberAndIndex(Params params) const {
  if (params.size() < 2) return common::Fail("no block number and index");
  std::string number = TRY(textParam(params, 0));
  std::string index = TRY(textParam(params, 1));
  std::string hash = TRY(hashOfIndex(number));
  return txOfBlock(hash, index);
}

common::Result<json::value> ServiceContext::Submit(const json::array& params) const {
  auto request = call->NewRequest("submit");
  request->Set("params", params);
  auto response = TRY_WRAP(ask(std::move(request)), "submit");
  if (auto err = response->Error()) return common::Wrap("submit", *err);
  // A reply without "result" becomes JSON null, not an error.
  return response->Get("result").value_or(json::value());
}

// The common first step of `getBalance`, `getTransactionCount` and `balanceOf`. A text that is no
// account address fails here, before anything is sent to the chain server.
common::Result<ServiceContext::AccountQuery> ServiceContext::accountQuery(Params params) const {
  if (params.empty()) return common::Fail("no address");
  std::string address = TRY(textParam(params, 0));
  std::string ledger = "validated";
  // Unlike an optional flag, an explicit null does not count as absent: `textParam` refuses it.
  if (params.size() > 1) ledger = TRY(textParam(params, 1));
  auto account = chain::data::NewAccountFromAddress(address);
  if (!account) {
    kronel::Error(account.error());
    return std::unexpected(account.error());
  }
  return AccountQuery{*account, std::move(ledger)};
}

common::Result<std::shared_ptr<chain::websockets::AccountInfoCommand>> ServiceContext::accountInfo(
    const AccountQuery& q) const {
  if (remote == nullptr) return common::Fail("remote service: not available");
  auto info = remote->GetAccountInfo(q.account, q.ledger);
  if (!info) kronel::Error(info.error());
  return info;
}

common::Result<json::object> ServiceContext::trustLines(const AccountQuery& q) const {
  if (remote == nullptr) return common::Fail("remote service: not available");
  auto relation = remote->Relation("trust", q.account, q.ledger);
  if (!relation) {
    kronel::Error(relation.error());
    return std::unexpected(relation.error());
  }
  // `getBalance` renames a member of the object it gets from here, so each caller works on an
  // object of its own.
  return (*relation)->Result;
}

// Joins two chain-server commands in one object: the trust lines, moved from "lines" to "list",
// and the account's own balance under "balance". The reply carries the id of the
// account-information command, not that of the trust-line command.
common::Result<Reply> ServiceContext::getBalance(Params params) const {
  AccountQuery q = TRY(accountQuery(params));
  auto info = TRY(accountInfo(q));
  json::object result = TRY(trustLines(q));
  // Stays null when the reply has no "lines", so that "list" is present either way.
  json::value lines = nullptr;
  if (auto it = result.find("lines"); it != result.end()) {
    // The value is moved out before the erase, which destroys the member and ends the iterator's
    // validity.
    lines = std::move(it->value());
    result.erase(it);
  }
  result["list"] = std::move(lines);
  const auto& balance = info->Result.AccountData.Balance;
  // An account without a balance gives JSON null rather than a zero that could be mistaken for an
  // amount.
  result["balance"] = balance ? json::value(balance->MarshalText()) : json::value(nullptr);
  return Reply{info->Id, std::move(result)};
}

common::Result<Reply> ServiceContext::getTransactionCount(Params params) const {
  AccountQuery q = TRY(accountQuery(params));
  auto info = TRY(accountInfo(q));
  const auto& sequence = info->Result.AccountData.Sequence;
  return Reply{info->Id, sequence ? json::value(*sequence) : json::value(nullptr)};
}

common::Result<Reply> ServiceContext::balanceOf(Params params) const {
  AccountQuery q = TRY(accountQuery(params));
  json::object result = TRY(trustLines(q));
  const json::value* lines = result.if_contains("lines");
  return value(lines == nullptr ? json::value(nullptr) : *lines);
}

common::Result<Reply> ServiceContext::accounts() const {
  if (config == nullptr || config->Config == nullptr) {
    return common::Fail("configuration service: not available");
  }
  auto map = TRY(config->Config->GetAccountMap());
  json::array list;
  // Only the account's text is listed; the nickname is left out.
  for (const auto& [nickname, account] : map) list.emplace_back(account.String());
  return value(std::move(list));
}

common::Result<Reply> ServiceContext::account(Params params) const {
  // An empty list is a success here, whereas the other methods with a required first parameter
  // report an error.
  if (params.empty()) return value(json::array());
  std::string address = TRY(textParam(params, 0));
  int64_t index = TRY(wholeParam(params, 1, "page index", 0));
  int64_t size = TRY(wholeParam(params, 2, "page size", -1));
  bool newestFirst = TRY(boolParam(params, 3, true));
  std::string direction = "both";
  // Any text is accepted as a direction and handed on to the payment table unchanged.
  if (params.size() > 4 && !params[4].is_null()) direction = TRY(textParam(params, 4));
  // Only a text that is an account address ever names a table.
  if (auto parsed = chain::data::NewAccountFromAddress(address); !parsed) {
    kronel::Error(parsed.error());
    return std::unexpected(parsed.error());
  }
  int64_t offset = 0;
  // The offset counts records, not pages: page 3 of size 50 starts at record 150. The builtin
  // reports a product that does not fit, where a plain signed multiplication would be undefined
  // behaviour.
  if (__builtin_mul_overflow(index, size, &offset)) {
    return common::Fail(
        common::Sprintf("page index %d times page size %d is out of range", index, size));
  }
  // Tested after the parameters, so a bad parameter is reported even when there is no payment
  // table.
  if (sql == nullptr) return common::Fail("payment table service: not available");
  // The payment table has logged its own error.
  std::vector<syncnode::sql::Row> rows =
      TRY(sql->SelectFromPaymentTable(address, size, offset, newestFirst, direction));
  json::array records;
  records.reserve(rows.size());
  for (const syncnode::sql::Row& row : rows) {
    std::vector<json::value> cells;
    cells.reserve(row.size());
    for (const zb::value::Value& v : row) cells.push_back(recordCell(v));
    // Cells and names are paired by position, so the order of `kRecordColumns` has to match the
    // order of the selected columns.
    std::optional<json::object> record = syncnode::core::ArrayToMap(cells, kRecordColumns);
    // A row that cannot be paired becomes null instead of being dropped, which keeps one entry for
    // each row.
    records.push_back(record ? json::value(std::move(*record)) : json::value(nullptr));
  }
  return value(std::move(records));
}

}  // namespace svcmain::methods
