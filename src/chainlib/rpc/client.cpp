/*
 * Sends JSON-RPC requests over HTTP and turns the replies into typed results. A reply is handled
 * twice: Boost.JSON parses it for typed reading, while rawMember cuts the server's own text of a
 * member out of the same reply, so that spacing and number forms survive. Do runs call to fill the
 * envelope and then checkStatus; Submit goes through Do and also judges the engine result. Request
 * does its own post and hands the envelope back beside the error. The ReadResult functions decode
 * the text kept in an envelope, so it must be filled first.
 */
#include "chainlib/rpc/client.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "chain/data/json.h"
#include "chain/data/records.h"
#include "chainlib/rpc/trace.h"
#include "common/format.h"
#include "common/json/json.h"
#include "common/net/http_client.h"
#include "common/net/net.h"
#include "common/net/url.h"
#include "common/plainlog.h"

namespace chainlib::rpc {

using common::Fail;
using common::Ok;
using common::Sprintf;
using common::Status;

namespace {

// ---- raw member texts ----

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The end of the JSON value starting at i (the text has been checked by a parser already).
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  // A backslash takes the next character with it, so an escaped quote does not end the string. The
  // end is one past the closing quote.
  if (t[i] == '"') {
    for (++i; i < t.size(); ++i) {
      if (t[i] == '\\') {
        ++i;
      } else if (t[i] == '"') {
        return i + 1;
      }
    }
    return i;
  }
  if (t[i] == '{' || t[i] == '[') {
    // Braces and brackets share one count, which is enough for text known to be well formed.
    // Strings are jumped over whole: in {"a":"}"} the inner brace does not close the object.
    int depth = 0;
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '"') {
        // Less one, since the loop's own step then moves past the closing quote.
        i = skipValue(t, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
         t[i] != '\n' && t[i] != '\r') {
    ++i;
  }
  return i;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // A plain char may be negative, which tolower does not accept, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The exact text of a top-level member's value in an object's text (an exact key first, else one
// that differs only in letter case); nothing when absent. A key given twice counts with its last
// value, as in the parsed object. Requires: valid JSON.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view key) {
  std::optional<std::string_view> exact, folded;
  // The first spelling that matches without regard to case is kept, and a later value replaces it
  // just when its key is spelled the same: with "Result":1, "RESULT":2, "Result":3 a search for
  // "result" gives 3. member also takes the first such key, so raw text and parsed value agree.
  std::optional<std::string> foldedName;
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    size_t keyEnd = skipValue(text, i);
    auto name = common::json::Unquote(text.substr(i, keyEnd - i));
    i = skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') break;
    i = skipSpace(text, i + 1);
    size_t end = skipValue(text, i);
    auto value = text.substr(i, end - i);
    if (name && *name == key) {
      exact = value;
    } else if (name && (foldedName ? *name == *foldedName : equalFold(*name, key))) {
      foldedName = *name;
      folded = value;
    }
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  // The result is a view into text, so callers copy it or finish with it while text lives.
  return exact ? exact : folded;
}

// ---- typed members ----

const boost::json::value* member(const boost::json::object& o, std::string_view key) {
  // A null member counts as absent. An exact key that is null ends the search; a key that differs
  // in case is not tried then.
  if (const auto* v = o.if_contains(key)) return v->is_null() ? nullptr : v;
  for (const auto& kv : o) {
    if (equalFold(kv.key(), key)) return kv.value().is_null() ? nullptr : &kv.value();
  }
  return nullptr;
}

// A member or value of the wrong JSON kind: the reading errors a call also logs.
const common::Error kTypeMismatch = common::Error::Named("json: type mismatch");

common::Error kindError(std::string_view key, std::string_view want) {
  // logReadError recognises these errors with Is and not by wording, so the message is free to
  // name the key.
  return kTypeMismatch.WithMessage(Sprintf("json: cannot read %q: want %s", key, want));
}

// Reads members of one object and keeps the first failure: after it find returns null, so later
// reads do nothing and Result reports that first error. An absent or null member leaves its target
// as it was. The object is held by reference and must outlive the reader.
class Reader {
 public:
  explicit Reader(const boost::json::object& o) : o_(o) {}

  void text(std::string_view key, std::string& out) {
    const auto* v = find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(kindError(key, "string"));
    out = std::string(v->get_string());
  }
  template <typename T>
  void number(std::string_view key, T& out) {
    const auto* v = find(key);
    if (v == nullptr) return;
    // Boost.JSON holds a parsed whole number as int64 when it fits and as uint64 above that, so
    // both kinds are tried. For a uint32_t target, -1 lies below the minimum 0 and 4294967296
    // above the maximum 4294967295; both end in the error, as does 1.0, which is held as a double.
    if (v->is_int64() && v->get_int64() >= int64_t(std::numeric_limits<T>::min()) &&
        (v->get_int64() < 0 ||
         uint64_t(v->get_int64()) <= uint64_t(std::numeric_limits<T>::max()))) {
      out = T(v->get_int64());
      return;
    }
    if (v->is_uint64() && v->get_uint64() <= uint64_t(std::numeric_limits<T>::max())) {
      out = T(v->get_uint64());
      return;
    }
    fail(kindError(key, "number"));
  }
  void boolean(std::string_view key, bool& out) {
    const auto* v = find(key);
    if (v == nullptr) return;
    if (!v->is_bool()) return fail(kindError(key, "bool"));
    out = v->get_bool();
  }
  void raw(std::string_view key, std::string& out) {
    const auto* v = find(key);
    if (v != nullptr) out = boost::json::serialize(*v);
  }
  // A decimal number inside a JSON string.
  void decimalText(std::string_view key, uint64_t& out) {
    // Absence is checked first: text would leave t empty, and an empty text is an error below.
    if (find(key) == nullptr) return;
    std::string t;
    text(key, t);
    if (!status_) return;
    // An empty text holds no number: it is no zero balance.
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) {
      return fail(kindError(key, "a decimal number in a string"));
    }
    // strtoull sets errno on overflow but does not clear it on success. Only digits get here, so
    // no sign or blank reaches it, and overflow is the failure left: 18446744073709551616 is one
    // too many for 64 bits.
    errno = 0;
    unsigned long long n = std::strtoull(t.c_str(), nullptr, 10);
    if (errno == ERANGE) return fail(kindError(key, "a decimal number in a string"));
    out = n;
  }

  Status Result() const { return status_; }

 private:
  const boost::json::value* find(std::string_view key) const {
    return status_ ? member(o_, key) : nullptr;
  }
  void fail(const common::Error& err) {
    if (status_) status_ = Fail(err);
  }

  const boost::json::object& o_;
  Status status_;
};

common::Result<boost::json::object> parseObject(std::string_view text) {
  // The error-code overload reports bad text without throwing. A syntax error is not a
  // kTypeMismatch, so logReadError passes over it, while a list or scalar in place of an object is
  // one.
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return Fail(Sprintf("json: %s", ec.message()));
  if (!v.is_object())
    return Fail(kTypeMismatch.WithMessage(
        "json: cannot read a " + std::string(v.is_array() ? "list" : "scalar") + " as an object"));
  return std::move(v.get_object());
}

// The echoed request as the server wrote it in the result's text: a parsed and rewritten copy
// would lose its spacing and number forms.
void keepRequestText(std::string_view resultText, Result& r) {
  // Has to run after Decode, which puts a rewritten copy in r.Request; an absent or null request
  // leaves r.Request as it is.
  if (auto request = rawMember(resultText, "request"); request && *request != "null") {
    r.Request = std::string(*request);
  }
}

// The status and error members of the result whose text is `text` and parsed form `o`.
Status decodeResult(std::string_view text, const boost::json::object& o, Result& r) {
  if (auto s = Decode(o, r); !s) return s;
  keepRequestText(text, r);
  return Ok();
}

Status decodeTxText(std::string_view text, TxResult& r) {
  // Stored before parsing, since Payment decodes it again later; it is kept even when the rest
  // fails.
  r.raw_ = std::string(text);
  auto o = parseObject(text);
  if (!o) return Fail(o.error());
  if (auto s = decodeResult(text, *o, r.Result); !s) return s;
  Reader in(*o);
  in.number("ledger_index", r.Ledger_index);
  if (const auto* v = member(*o, "validated")) {
    if (!v->is_bool()) return Fail(kindError("validated", "bool"));
    r.Validated = v->get_bool();
  }
  if (auto s = in.Result(); !s) return s;
  if (const auto* meta = member(*o, "meta")) {
    // Filled aside and moved in on success, so a failed read leaves r.Meta untouched.
    chain::data::MetaData m;
    if (auto s = chain::data::UnmarshalJSON(boost::json::serialize(*meta), m); !s) return s;
    r.Meta = std::move(m);
  }
  // A result without a TransactionType leaves r.Tx as it was and is no failure here.
  if (member(*o, "TransactionType") != nullptr) {
    auto tx = chain::data::ReadTransactionJSON(text);
    if (!tx) return Fail(tx.error());
    r.Tx = std::move(*tx);
  }
  return Ok();
}

Status decodeSubmitText(std::string_view text, ResultSubmit& r) {
  auto o = parseObject(text);
  if (!o) return Fail(o.error());
  if (auto s = decodeResult(text, *o, r.Result); !s) return s;
  Reader in(*o);
  in.text("engine_result", r.Engine_result);
  in.text("engine_result_message", r.Engine_result_message);
  in.text("tx_blob", r.Tx_blob);
  if (auto s = in.Result(); !s) return s;
  // tx_json is cut from the text and not serialized from o, so the inner result's raw_ holds what
  // the server wrote. When absent or null, r.Tx_json stays as it was.
  if (auto tx = rawMember(text, "tx_json"); tx && *tx != "null")
    return decodeTxText(*tx, r.Tx_json);
  return Ok();
}

}  // namespace

// ---- records ----

Status Decode(const boost::json::object& o, Result& r) {
  Reader in(o);
  in.text("status", r.Status);
  in.text("error", r.Error);
  in.number("error_code", r.Error_code);
  in.text("error_message", r.Error_message);
  in.raw("request", r.Request);
  in.text("error_exception", r.Error_exception);
  in.number("ledger_current_index", r.Ledger_current_index);
  in.boolean("validated", r.Validated);
  return in.Result();
}

Status Decode(const boost::json::object& o, TxResult& r) {
  // With no original text at hand the object is serialized, and raw_ holds that rewritten form.
  return decodeTxText(boost::json::serialize(o), r);
}

Status Decode(const boost::json::object& o, ResultSubmit& r) {
  return decodeSubmitText(boost::json::serialize(o), r);
}

Status Decode(const boost::json::object& o, AccountInfoResult& r) {
  if (auto s = Decode(o, r.Result); !s) return s;
  const auto* data = member(o, "account_data");
  if (data == nullptr) return Ok();
  if (!data->is_object()) return Fail(kindError("account_data", "object"));
  Reader in(data->get_object());
  auto& a = r.Account_data;
  in.text("Account", a.Account);
  // The balance comes as a string of digits, so an empty or signed one is an error and not zero.
  in.decimalText("Balance", a.Balance);
  in.number("Flags", a.Flags);
  in.text("LedgerEntryType", a.LedgerEntryType);
  in.number("OwnerCount", a.OwnerCount);
  in.text("PreviousTxnId", a.PreviousTxnId);
  in.number("Sequence", a.Sequence);
  in.text("Index", a.Index);
  return in.Result();
}

Status ReadResult(const Response& envelope, Result& out) {
  auto o = parseObject(envelope.Result);
  if (!o) return Fail(o.error());
  return decodeResult(envelope.Result, *o, out);
}

Status ReadResult(const Response& envelope, TxResult& out) {
  return decodeTxText(envelope.Result, out);
}

Status ReadResult(const Response& envelope, ResultSubmit& out) {
  return decodeSubmitText(envelope.Result, out);
}

Status ReadResult(const Response& envelope, AccountInfoResult& out) {
  auto o = parseObject(envelope.Result);
  if (!o) return Fail(o.error());
  if (auto s = Decode(*o, out); !s) return s;
  keepRequestText(envelope.Result, out.Result);
  return Ok();
}

std::string Response::String() const {
  boost::json::object envelope;
  boost::system::error_code ec;
  // An empty text would not parse, so an empty Result is shown as null.
  auto result = boost::json::parse(Result.empty() ? "null" : Result, ec);
  if (ec) return Sprintf("Error %s: %q", "json", ec.message());
  envelope["result"] = std::move(result);
  // An absent flag is written as null: the member is part of the envelope either way.
  if (Validated) {
    envelope["validated"] = *Validated;
  } else {
    envelope["validated"] = nullptr;
  }
  // One tab per level, members in their order.
  return common::json::Indented(envelope, "\t", common::json::KeyOrder::kAsIs);
}

std::string TxResult::String() const {
  std::string type, account, hash;
  uint32_t sequence = 0;
  if (Tx) {
    type = std::string(Tx->GetType());
    account = Tx->GetBase().Account.String();
    sequence = Tx->GetBase().Sequence;
    hash = Tx->GetHash().String();
  }
  // Without a Tx the names and the hash stay empty and the sequence is 0.
  return Sprintf("type: %s account: %s sequence: %d hash: %s ", type, account, sequence, hash);
}

bool TxResult::Succeeded() const {
  // The result code in Meta counts only together with validation, and a result without Meta is not
  // a success.
  return IsValidated() && Meta && chain::data::Success(Meta->TransactionResult);
}

std::pair<std::string, bool> TxResult::Memo(size_t i) const {
  // The flag tells an absent memo from one whose data is empty.
  if (!Tx || i >= Tx->GetBase().Memos.size()) return {"", false};
  const auto& data = Tx->GetBase().Memos[i].Memo.MemoData.bytes;
  return {std::string(data.begin(), data.end()), true};
}

common::Result<chain::data::Payment> TxResult::Payment() const {
  chain::data::Payment p;
  if (auto s = chain::data::UnmarshalJSON(raw_, p); !s) return Fail(s.error());
  return p;
}

std::string ResultSubmit::String() const {
  return Sprintf("%s (%s): %s", Engine_result, Engine_result_message, Tx_json.String());
}

// ---- client ----

Client::Client(std::string url)
    : url_(std::move(url)), io_(std::make_unique<common::net::IoThreads>(1)) {}

// Defined where IoThreads is a complete type, which unique_ptr needs to delete it.
Client::~Client() = default;

std::string Client::String() const {
  return Sprintf("JSON-RPC via %s", url_);
}

std::string Client::textBody(std::string_view method, std::optional<std::string_view> params) {
  // Joined as text, so method must need no JSON escaping and params must already be the JSON text
  // of a list. Without params the list holds one empty object.
  return "{\"method\":\"" + std::string(method) +
         "\", \"params\":" + std::string(params.value_or("[{}]")) + "}";
}

std::string Client::valueBody(std::string_view method, const boost::json::value& param) {
  boost::json::object request;
  request["method"] = method;
  request["params"] = boost::json::array{param};
  return boost::json::serialize(request);
}

// Posts body and fills envelope. The code is 0 when no reply came; otherwise it is the HTTP
// status, also beside an error. The envelope is filled step by step, so a failure on the way can
// leave it partly filled.
std::pair<int, Status> Client::call(std::string_view method, const std::string& body,
                                    Response& envelope) {
  auto url = common::net::ParseUrl(url_);
  if (!url) return {0, Fail(url.error().Wrap(Sprintf("POST %s", url_)))};
  auto reply = common::net::Post(*io_, *url, "application/json", body);
  if (!reply) {
    DebugTrace("failed post", Sprintf("%s %s", method, body));
    return {0, Fail(reply.error().Wrap(Sprintf("POST %s", url_)))};
  }
  DebugTrace("REQUEST TO", Sprintf("%s %s", url_, method));
  DebugTrace("BODY", body);
  DebugTrace("STATUS", reply->StatusText());
  if (reply->status != 200) {
    DebugTrace("response", reply->body);
    return {reply->status, Fail(reply->StatusText())};
  }
  envelope.code = reply->status;
  auto o = parseObject(reply->body);
  if (!o) {
    DebugTrace("unreadable reply", reply->body);
    logReadError(o.error());
    return {reply->status, Fail(o.error())};
  }
  // Cut from the body as it stands, not serialized from o, so the ReadResult functions see the
  // server's text.
  if (auto raw = rawMember(reply->body, "result")) envelope.Result = std::string(*raw);
  if (const auto* validated = member(*o, "validated")) {
    if (!validated->is_bool()) {
      auto err = kindError("validated", "bool");
      logReadError(err);
      return {reply->status, Fail(err)};
    }
    envelope.Validated = validated->get_bool();
  }
  if (const auto* result = member(*o, "result"); result && result->is_object()) {
    if (const auto* status = member(result->get_object(), "status");
        status && status->is_string()) {
      envelope.status = std::string(status->get_string());
    }
  }
  DebugTrace("result", envelope.Result);
  return {reply->status, Ok()};
}

void Client::logReadError(const common::Error& err) {
  if (err.Is(kTypeMismatch)) common::PlainLogln("Failed to unmarshal RPC response!", err.Message());
}

Status Client::checkStatus(std::string_view method, const Response& envelope) {
  Result result;
  if (auto s = ReadResult(envelope, result); !s) return s;
  // A missing status is empty here and so counts as a failure too.
  if (result.Status == "success") return Ok();
  return Fail(Sprintf("POST %s to %s returned %s: %s %s  (Request: %s)", method, url_, result.Error,
                      result.Error_message, result.Error_exception, result.Request));
}

std::pair<int, Status> Client::Do(std::string_view method,
                                  std::optional<std::string_view> paramsText, Response& out) {
  auto [code, s] = call(method, textBody(method, paramsText), out);
  if (!s) return {code, std::move(s)};
  // The HTTP code is returned beside a failed RPC status too, and out keeps the envelope for the
  // caller to read.
  return {code, checkStatus(method, out)};
}

// Unlike call, this does not test the HTTP status: a reply with another code than 200 is parsed as
// well, and its code stays in the envelope. The response is absent just when no reply came.
std::pair<std::optional<Response>, Status> Client::Request(
    std::string_view method, std::span<const boost::json::value> params) {
  boost::json::object request;
  request["method"] = method;
  request["params"] = boost::json::array(params.begin(), params.end());
  std::string body = boost::json::serialize(request);
  // An address that does not parse fails the post, as an unreachable one does.
  auto url = common::net::ParseUrl(url_);
  auto reply = url ? common::net::Post(*io_, *url, "application/json", body)
                   : common::Result<common::net::HttpReply>(std::unexpected(url.error()));
  if (!reply) {
    return {std::nullopt, Fail(reply.error().Wrap(Sprintf("tavrin rpc %s %s", method, url_)))};
  }
  Response envelope;
  envelope.code = reply->status;
  auto o = parseObject(reply->body);
  if (!o) return {envelope, Fail(o.error())};
  if (auto raw = rawMember(reply->body, "result")) envelope.Result = std::string(*raw);
  if (const auto* validated = member(*o, "validated")) {
    if (!validated->is_bool()) return {envelope, Fail(kindError("validated", "bool"))};
    envelope.Validated = validated->get_bool();
  }
  if (const auto* result = member(*o, "result"); result && result->is_object()) {
    if (const auto* status = member(result->get_object(), "status");
        status && status->is_string()) {
      envelope.status = std::string(status->get_string());
    }
  }
  // The status is still empty when the result held no text status, so that case goes on to the
  // failure path.
  if (envelope.status == "success") return {envelope, Ok()};
  Result detail;
  if (auto s = ReadResult(envelope, detail); !s) {
    return {envelope, Fail(s.error().Wrap("Failed to parse error detail"))};
  }
  return {envelope, Fail(Sprintf("POST %s to %s returned %s: %s %s  (Request: %s)", method, url_,
                                 detail.Error, detail.Error_message, detail.Error_exception,
                                 detail.Request))};
}

// The post and the RPC status are judged by Do, the engine result here. out is returned in each
// case, so the caller can look at the details of a failure.
std::pair<ResultSubmit, Status> Client::Submit(std::string_view blobHex) {
  ResultSubmit out;
  boost::json::object params{{"tx_blob", blobHex}, {"fail_hard", true}};
  auto [code, s] = Do("submit", boost::json::value(params), out);
  if (!s) return {std::move(out), std::move(s)};
  if (out.Engine_result == "tesSUCCESS") return {std::move(out), Ok()};
  // A "tec" code is returned as Ok and logged as tentative, so a caller that must tell it from
  // "tesSUCCESS" has to look at Engine_result.
  if (out.Engine_result.starts_with("tec")) {
    common::PlainLog("Tentative " + out.String());
    return {std::move(out), Ok()};
  }
  common::PlainLog("Submit failed " + out.String());
  // The hash and the message are read from out before it is moved into the returned pair. Without
  // a decoded transaction the hash is empty.
  std::string hash = out.Tx_json.Tx ? out.Tx_json.Tx->GetHash().String() : "";
  auto error = Fail(Sprintf("Transaction %s failed with %s %s", hash, out.Engine_result,
                            out.Engine_result_message));
  return {std::move(out), error};
}

}  // namespace chainlib::rpc
