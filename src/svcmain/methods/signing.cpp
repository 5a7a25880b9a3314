// The signing and submission methods: ov_sign, ov_signTransaction, ov_sendTransaction,
// ov_sendRawTransaction and ov_transfer.
//
// Secrets: a seed text comes in a transaction object's "secret" or as ov_sign's first parameter.
// Neither is read through a reader that logs its value, and an error about a transaction object is
// logged with that object's secret text withheld (errors that quote their input could otherwise
// carry it). ov_sign's errors go back unchanged, and only to the requester that sent the text.
//
// Kinds: a parameter, a transaction object or one of its keys of another JSON kind than the method
// takes fails the whole call with a type error that names the key and never the value; every
// other fault of one object is logged and that object left out.

#include "svcmain/methods/signing.h"

#include <boost/json/object.hpp>
#include <cmath>
#include <map>
#include <string>

#include "chain/data/amount.h"
#include "chain/data/codec.h"
#include "chain/data/signed.h"
#include "chainlib/tx/payment.h"
#include "chainlib/util/keypair.h"
#include "common/chan.h"
#include "common/format.h"
#include "common/json/json.h"
#include "kronel/kronel.h"
#include "svcmain/methods/methods.h"
#include "syncnode/core/readers.h"

namespace svcmain::methods {

namespace json = boost::json;
namespace data = chain::data;
namespace ws = chain::websockets;

namespace {

constexpr std::string_view kWithheld = "<secret withheld>";
constexpr int64_t kDefaultFee = 12;

bool absent(const json::value* v) {
  return v == nullptr || v->is_null();
}

std::unexpected<common::Error> memberKindError(std::string_view key, const json::value* v,
                                               std::string_view want) {
  return common::Fail(
      common::Sprintf("type error: member %q is %s, not %s", key,
                      v == nullptr ? std::string_view("null") : common::json::KindName(*v), want));
}

std::unexpected<common::Error> paramKindError(size_t i, const json::value& v,
                                              std::string_view want) {
  return common::Fail(common::Sprintf("type error: parameter %d is %s, not %s", i + 1,
                                      common::json::KindName(v), want));
}

// The checks that fail a whole call: every parameter is a transaction object whose keys have the
// kinds the methods read. "memos" of any kind is the object's own fault ("memos data error").
common::Status checkObjects(Params params, bool transfer) {
  for (size_t i = 0; i < params.size(); ++i) {
    if (!params[i].is_object()) return paramKindError(i, params[i], "object");
    const json::object& obj = params[i].get_object();
    for (std::string_view key : {"from", "to", "value", "secret"}) {
      const json::value* v = obj.if_contains(key);
      if (!absent(v) && !v->is_string()) return memberKindError(key, v, "string");
    }
    for (std::string_view key : {"fee", "sequence"}) {
      const json::value* v = obj.if_contains(key);
      if (!absent(v) && !v->is_number()) return memberKindError(key, v, "number");
    }
    if (!transfer) continue;
    // ov_transfer joins these three texts into the amount before anything else reads the object.
    for (std::string_view key : {"value", "currency", "issuer"}) {
      const json::value* v = obj.if_contains(key);
      if (absent(v) || !v->is_string()) return memberKindError(key, v, "string");
    }
  }
  return common::Ok();
}

// A number member truncated toward zero; `fallback` when absent. A value that does not fit in 64
// signed bits (or is not finite) is refused before truncation, never converted.
common::Result<int64_t> wholeNumber(const json::object& obj, std::string_view key,
                                    int64_t fallback) {
  const json::value* v = obj.if_contains(key);
  if (absent(v)) return fallback;
  if (!v->is_number()) return memberKindError(key, v, "number");
  double d = v->to_number<double>();
  // 2^63 is exact as a double; every double below it truncates into range.
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return common::Fail(common::Sprintf("%s %s is out of range", key, common::json::PlainText(v)));
  }
  return static_cast<int64_t>(std::trunc(d));
}

// The error's text with the object's secret left out, for the log.
std::string withoutSecret(const common::Error& err, std::string_view secret) {
  std::string text = err.Message();
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kWithheld.size())) {
    text.replace(at, secret.size(), kWithheld);
  }
  return text;
}

bool allHexDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

common::Result<common::Bytes> _getBytes(const json::value& value) {
  if (!value.is_string()) return common::Fail("only string allowed");
  std::string_view text = value.get_string();
  if (!allHexDigits(text)) return common::Bytes(text.begin(), text.end());
  auto bytes = common::HexDecode(text);
  if (!bytes) kronel::Error(bytes.error());
  return bytes;
}

common::Result<std::vector<data::Memo>> _getMemoArray(const json::value& value) {
  if (!value.is_array()) return common::Fail("memos data error");
  std::vector<data::Memo> memos;
  for (const json::value& element : value.get_array()) {
    data::Memo memo;
    if (element.is_object()) {
      const json::object& obj = element.get_object();
      struct Part {
        std::string_view key;
        data::VariableLength& field;
      };
      for (Part part : {Part{"type", memo.Memo.MemoType}, Part{"format", memo.Memo.MemoFormat},
                        Part{"data", memo.Memo.MemoData}}) {
        const json::value* v = obj.if_contains(part.key);
        if (absent(v)) continue;
        part.field.bytes = TRY(_getBytes(*v));
      }
    } else if (element.is_string()) {
      if (!element.get_string().empty()) memo.Memo.MemoData.bytes = TRY(_getBytes(element));
    } else {
      return common::Fail("memos data format error");
    }
    memos.push_back(std::move(memo));
  }
  return memos;
}

common::Result<Reply> ServiceContext::sign(Params params) const {
  if (params.size() < 2) return common::Fail("no address and message");
  if (!params[0].is_string()) return paramKindError(0, params[0], "string");
  if (!params[1].is_string()) return paramKindError(1, params[1], "string");
  // Read without a log line: the first parameter may be a secret.
  std::string_view who = params[0].get_string();
  std::string_view message = params[1].get_string();

  common::Result<chainlib::util::Keypair> pair = common::Fail("no configuration");
  if (auto account = data::NewAccountFromAddress(who)) {
    if (config != nullptr) pair = config->GetAccountKeypair(*account);
  } else {
    pair = chainlib::util::NewEcdsaFromSecret(who);
  }
  if (!pair) return std::unexpected(pair.error());

  if (message.size() >= 2 && message[0] == '0' && (message[1] == 'x' || message[1] == 'X')) {
    message.remove_prefix(2);
  }
  auto bytes = TRY(common::HexDecode(message));
  data::Message signable;
  signable.SetMessage(bytes);
  TRY(pair->Sign(signable));
  const data::VariableLength* signature = signable.GetSignature();
  return Reply{
      0, json::value("0x" + common::HexEncode(signature ? signature->bytes : common::Bytes{}))};
}

common::Result<int64_t> ServiceContext::assignSequence(const json::object& obj,
                                                       SequenceTable& table) const {
  if (!absent(obj.if_contains("sequence"))) return wholeNumber(obj, "sequence", 0);
  std::string from = TRY(syncnode::core::ToString(obj, "from"));
  if (auto known = table.find(from); known != table.end()) {
    known->second += 1;  // unsigned: wraps like the chain's own counter
    return int64_t{known->second};
  }
  auto account = TRY(data::NewAccountFromAddress(from));
  uint32_t sequence = TRY(currentSequence(account));
  table[from] = sequence;
  return int64_t{sequence};
}

common::Result<uint32_t> ServiceContext::currentSequence(const data::Account& account) const {
  if (remote == nullptr) return common::Fail("no remote service");
  auto info = TRY(remote->GetAccountInfo(account, "validated"));
  return info->Result.AccountData.Sequence.value_or(0);
}

common::Result<data::Payment> ServiceContext::_signTransaction(const json::object& obj,
                                                               int64_t sequence) const {
  std::string from = TRY(syncnode::core::ToString(obj, "from"));
  std::string to = TRY(syncnode::core::ToString(obj, "to"));
  std::string value = TRY(syncnode::core::ToString(obj, "value"));
  std::string secret = TRY(syncnode::core::ToSecretString(obj, "secret"));
  int64_t fee = TRY(wholeNumber(obj, "fee", kDefaultFee));

  auto sender = TRY(data::NewAccountFromAddress(from));
  common::Result<chainlib::util::Keypair> pair = common::Fail("no configuration");
  if (!secret.empty()) {
    pair = chainlib::util::NewEcdsaFromSecret(secret);
  } else if (config != nullptr) {
    pair = config->GetAccountKeypair(sender);
  }
  if (!pair) return std::unexpected(pair.error());
  auto amount = TRY(data::NewAmount(value));
  auto destination = TRY(data::NewAccountFromAddress(to));
  if (sequence < 0) sequence = TRY(currentSequence(sender));

  auto [payment, prepared] = chainlib::tx::NewPayment({
      chainlib::tx::SetAddress(sender),
      chainlib::tx::SetSequence(static_cast<uint32_t>(sequence)),
      chainlib::tx::SetFee(fee),
      chainlib::tx::SetAmount(amount),
      chainlib::tx::SetDestination(destination),
      chainlib::tx::SetCanonicalSig(true),
  });
  if (!prepared) return std::unexpected(prepared.error());

  if (const json::value* memos = obj.if_contains("memos"); !absent(memos)) {
    auto list = _getMemoArray(*memos);
    if (!list) {
      kronel::Error(list.error());
      return std::unexpected(list.error());
    }
    if (!list->empty()) payment.Memos = std::move(*list);
  }
  TRY(pair->Sign(payment));
  return std::move(payment);
}

common::Result<std::vector<data::Payment>> ServiceContext::signAll(Params params) const {
  std::vector<data::Payment> payments;
  SequenceTable table;
  for (const json::value& param : params) {
    const json::object& obj = param.get_object();
    std::string secret = TRY(syncnode::core::ToSecretString(obj, "secret"));
    auto sequence = assignSequence(obj, table);
    if (!sequence) {
      kronel::Error(withoutSecret(sequence.error(), secret));
      continue;
    }
    auto payment = _signTransaction(obj, *sequence);
    if (!payment) {
      kronel::Error(withoutSecret(payment.error(), secret));
      continue;
    }
    payments.push_back(std::move(*payment));
  }
  return payments;
}

common::Result<Reply> ServiceContext::signTransaction(Params params) const {
  TRY(checkObjects(params, false));
  json::array blobs;
  for (const data::Payment& payment : TRY(signAll(params))) {
    auto raw = data::Raw(payment);
    if (!raw) {
      kronel::Error(raw.error());
      continue;
    }
    blobs.emplace_back(common::HexEncode(raw->body));
  }
  return Reply{0, std::move(blobs)};
}

common::Result<Reply> ServiceContext::submitSigned(Params params) const {
  std::vector<data::Payment> payments = TRY(signAll(params));
  if (remote == nullptr) return common::Fail("no remote service");
  std::vector<const data::Transaction*> txs;
  for (const data::Payment& p : payments) txs.push_back(&p);
  auto results = remote->SubmitBatch(txs);
  if (!results) {
    return common::Wrap(common::Sprintf("Failed to submit %d transactions.", txs.size()),
                        results.error());
  }
  json::array hashes;
  for (size_t i = 0; i < payments.size(); ++i) {
    std::string hash = payments[i].GetHash().String();
    const std::optional<ws::SubmitResult>* slot = i < results->size() ? &(*results)[i] : nullptr;
    if (slot == nullptr || !*slot) {
      kronel::Errorf("no result for transaction %s", hash);
    } else if ((*slot)->EngineResult == data::tesSUCCESS) {
      hashes.emplace_back(hash);
    } else {
      kronel::Errorf("Failed to submit transaction by %s, %s: %s %s \n",
                     payments[i].Account.String(), hash, data::String((*slot)->EngineResult),
                     (*slot)->EngineResultMessage);
    }
  }
  return Reply{0, std::move(hashes)};
}

common::Result<Reply> ServiceContext::sendTransaction(Params params) const {
  TRY(checkObjects(params, false));
  return submitSigned(params);
}

common::Result<Reply> ServiceContext::transfer(Params params) const {
  TRY(checkObjects(params, true));
  std::vector<json::value> rewritten(params.begin(), params.end());
  for (json::value& v : rewritten) {
    json::object& obj = v.get_object();
    std::string value = TRY(syncnode::core::ToString(obj, "value"));
    std::string currency = TRY(syncnode::core::ToString(obj, "currency"));
    std::string issuer = TRY(syncnode::core::ToString(obj, "issuer"));
    obj["value"] = value + "/" + currency + "/" + issuer;
  }
  return submitSigned(rewritten);
}

common::Result<Reply> ServiceContext::sendRawTransaction(Params params) const {
  std::vector<std::string> blobs;
  for (size_t i = 0; i < params.size(); ++i) {
    if (!params[i].is_string()) return paramKindError(i, params[i], "string");
    blobs.emplace_back(params[i].get_string());
  }
  auto results = TRY(submitRawTransactionBatch(blobs));
  json::array hashes;
  for (size_t i = 0; i < blobs.size(); ++i) {
    const std::optional<ws::SubmitResult>& r = results[i];
    const json::value* hash = nullptr;
    if (r && r->Tx.is_object()) hash = r->Tx.get_object().if_contains("hash");
    if (r && r->EngineResult != data::tesSUCCESS) {
      kronel::Errorf("Failed to submit transaction blob %s: %s %s \n", blobs[i],
                     data::String(r->EngineResult), r->EngineResultMessage);
    } else if (hash == nullptr || !hash->is_string()) {
      kronel::Errorf("no result for blob %d", i + 1);
    } else {
      hashes.emplace_back(hash->get_string());
    }
  }
  return Reply{0, std::move(hashes)};
}

common::Result<std::vector<std::optional<ws::SubmitResult>>>
ServiceContext::submitRawTransactionBatch(std::span<const std::string> blobs) const {
  if (call == nullptr) return common::Fail("no call channel");
  struct Answer {
    size_t position;
    std::shared_ptr<rpcstack::rpc::Response> response;  // null when the request failed
  };
  // One place per blob: no callback ever waits, also after this call has given up on them.
  auto answers = std::make_shared<common::Chan<Answer>>(blobs.size());
  // A line that is down holds Send until it is up again; no request waits longer for it than the
  // time-out, so the call always returns.
  const auto writeBy = std::chrono::steady_clock::now() + SubmitTimeout;
  for (size_t i = 0; i < blobs.size(); ++i) {
    auto request = call->NewRequest("submit");
    request->Set("tx_blob", json::string(blobs[i]));
    call->Send(
        std::move(request),
        [answers, i](std::shared_ptr<rpcstack::rpc::Response> response,
                     std::optional<common::Error>) {
          (void)answers->TryPut(Answer{i, std::move(response)});
        },
        SubmitTimeout, writeBy);
  }

  std::vector<std::optional<ws::SubmitResult>> results(blobs.size());
  // The channel's time-out runs from each request's first write; this deadline also covers a
  // request written again after a reconnection.
  auto deadline = std::chrono::steady_clock::now() + SubmitTimeout;
  for (size_t n = 0; n < blobs.size(); ++n) {
    auto left = deadline - std::chrono::steady_clock::now();
    auto answer = answers->TakeFor(std::max(left, decltype(left)::zero()));
    if (!answer) break;
    if (!answer->response) continue;
    auto result = answer->response->Get("result");
    if (!result) continue;
    auto text = common::json::Marshal(*result);
    if (!text) {
      kronel::Error(text.error());
      continue;
    }
    auto parsed = common::json::Parse(*text);
    ws::SubmitResult decoded;
    common::Status status = parsed ? common::Status(common::Ok()) : std::unexpected(parsed.error());
    if (status && !parsed->is_object()) {
      status = common::Fail(
          common::Sprintf("json: result is %s, not object", common::json::KindName(*parsed)));
    }
    if (status) status = ws::Decode(parsed->get_object(), decoded);
    if (!status) {
      kronel::Errorln(status.error(), *text);
      continue;
    }
    results[answer->position] = std::move(decoded);
  }
  return results;
}

}  // namespace svcmain::methods
