/*
 * Turns each command record into the JSON object sent to the chain server and reads the server's
 * reply back into the same record. Request writes the envelope through writeEnvelope and then the
 * record's own members; Decode runs readEnvelope first and goes on to the "result" object only if
 * that succeeded. The other thread's side is a one-event signal: Done or Fail sets a flag under a
 * mutex, and Wait blocks on it, then reports the record's CommandError. Ids come from one atomic
 * counter shared by the process, and ParseLedgerSelector sorts a caller's ledger text into number,
 * hash or name.
 */
#include "chain/websockets/command.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "chain/websockets/json_read.h"
#include "common/format.h"

namespace chain::websockets {

using common::Fail;
using common::Ok;
using common::Status;
using detail::Member;

namespace {

// One counter for every Remote of the process: ids never repeat, the first is 1.
std::atomic<uint64_t> counter{0};

uint64_t nextId() {
  // fetch_add returns the value before the addition, hence the + 1. Relaxed order is enough
  // because only the uniqueness of the number matters; no other data is published through it.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Leading zeros are refused: "0", "-0" and "+15" pass, while "007" does not and ends up as a hash
// in ParseLedgerSelector.
bool isIntegerText(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (s == "0") return true;
  if (s[0] < '1' || s[0] > '9') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isHexText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Index and name share the key "ledger_index", so a name would overwrite an index if both were
// set. ParseLedgerSelector sets exactly one of the three fields.
void writeSelector(boost::json::object& out, const LedgerSelector& ledger) {
  if (ledger.index) out["ledger_index"] = *ledger.index;
  if (ledger.name) out["ledger_index"] = *ledger.name;
  if (ledger.hash) out["ledger_hash"] = *ledger.hash;
}

// The reply's "result" object, or null when it has none.
common::Result<const boost::json::object*> resultOf(const boost::json::object& reply) {
  // A null pointer is a success meaning there is nothing to read; only a result of another kind is
  // an error. The pointer returned leads into the reply and is valid only while the reply lives.
  const auto* result = reply.if_contains("result");
  if (result == nullptr || result->is_null()) return nullptr;
  if (!result->is_object()) return Fail(detail::KindError("result", "object", *result));
  return &result->get_object();
}

}  // namespace

std::string Command::resultKindError(const boost::json::value& result, std::string_view key) {
  return detail::KindError(key, "object", result);
}

bool Command::isResultKey(std::string_view key) {
  constexpr std::string_view kResult = "result";
  // Equal lengths are checked first so that kResult[i] below stays in range.
  if (key.size() != kResult.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    // Folds only ASCII capitals, so the match does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kResult[i]) return false;
  }
  return true;
}

std::string CommandError::Error() const {
  return common::Sprintf("%s %d %s", Name, Code, Message);
}

Command::Command(std::string name) : Id(nextId()), Name(std::move(name)) {}

void Command::IncrementId() {
  Id = nextId();
}

void Command::Done() {
  // The flag is set under mu_ so that a Wait between testing it and falling asleep cannot miss the
  // event. Notifying with the lock still held keeps that Wait from returning, and its caller from
  // destroying the record, before notify_all has finished.
  std::lock_guard lock(mu_);
  ready_ = true;
  cv_.notify_all();
}

void Command::Fail(std::string_view message) {
  // The error must be stored before Done: the mutex taken there and in Wait is what makes it
  // visible to the waiting thread. The type is qualified because the member CommandError hides it.
  CommandError = websockets::CommandError{"Client Error", -1, std::string(message)};
  Done();
}

Status Command::Wait() {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups and a signal raised before the wait began. Nothing sets
  // ready_ back to false, so a later Wait returns at once.
  cv_.wait(lock, [this] { return ready_; });
  if (CommandError) return common::Fail(CommandError->Error());
  return Ok();
}

void Command::writeEnvelope(boost::json::object& out, bool withType) const {
  out["id"] = Id;
  out["command"] = Name;
  if (withType && !Type.empty()) out["type"] = Type;
  if (!Status.empty()) out["status"] = Status;
}

boost::json::object Command::Request() const {
  boost::json::object out;
  writeEnvelope(out, true);
  return out;
}

Status Command::readEnvelope(const boost::json::object& reply) {
  Member in(reply);
  in.Read("id", Id);
  in.Read("command", Name);
  in.Read("type", Type);
  in.Read("status", Status);
  // One of the three keys is enough. A reply with only "error":"x" gives Name "x", Code 0 and an
  // empty Message.
  if (reply.contains("error") || reply.contains("error_code") || reply.contains("error_message")) {
    websockets::CommandError e;
    in.Read("error", e.Name);
    in.Read("error_code", e.Code);
    in.Read("error_message", e.Message);
    // Stored even if one of the reads above failed; that failure is still returned by in.Result().
    CommandError = std::move(e);
  }
  return in.Result();
}

Status Command::Decode(const boost::json::object& reply) {
  return readEnvelope(reply);
}

std::string Command::Describe() const {
  std::string error = "<nil>";
  if (CommandError) {
    error = common::Sprintf("{Name:%s Code:%d Message:%s}", CommandError->Name, CommandError->Code,
                            CommandError->Message);
  }
  return common::Sprintf("{CommandError:%s Id:%d Name:%s Type:%s Status:%s}", error, Id, Name, Type,
                         Status);
}

void FormatValue(common::Formatter& f, const Command& c, char32_t verb) {
  f.FormatText(c.Describe(), verb);
}

// The order of the tests decides the overlaps: "123" is also hexadecimal but becomes an index,
// "12AB" becomes a hash, and "validated" becomes a name because of its "v".
common::Result<LedgerSelector> ParseLedgerSelector(std::string_view selector) {
  LedgerSelector out;
  if (selector.empty() || isIntegerText(selector)) {
    std::string text(selector);
    if (text.empty()) return Fail("parsing \"\": invalid syntax");
    // strtoll reports overflow only through errno and does not clear it on success, so a stale
    // ERANGE would look like a failure. The syntax is already checked, so range is all that can go
    // wrong: "9223372036854775808" is one too large.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE) return Fail(common::Sprintf("parsing %q: value out of range", text));
    out.index = n;
    return out;
  }
  // No length is required, so a short word made only of the letters a to f, such as "face", counts
  // as a hash.
  if (isHexText(selector)) {
    out.hash = std::string(selector);
    return out;
  }
  out.name = std::string(selector);
  return out;
}

boost::json::object AccountInfoCommand::Request() const {
  boost::json::object out;
  writeEnvelope(out, true);
  out["account"] = Account.String();
  if (Ledger.index) out["ledger_index"] = *Ledger.index;
  if (Ledger.name) out["ledger_index"] = *Ledger.name;
  // writeSelector is not used here because it drops the key when there is no hash, and this
  // request always carries it.
  out["ledger_hash"] = Ledger.hash.value_or("");
  return out;
}

Status AccountInfoCommand::Decode(const boost::json::object& reply) {
  // Stops only when an envelope member cannot be read. An error reported by the server just sets
  // CommandError, so a "result" beside it is still decoded.
  if (auto s = readEnvelope(reply); !s) return s;
  return decodeResult(reply, Result);
}

boost::json::object RelationCommand::Request() const {
  boost::json::object out;
  // The envelope's type is suppressed because RelationType takes that key, and is written even
  // when empty.
  writeEnvelope(out, false);
  out["type"] = RelationType;
  out["account"] = Account.String();
  writeSelector(out, Ledger);
  return out;
}

Status RelationCommand::Decode(const boost::json::object& reply) {
  if (auto s = readEnvelope(reply); !s) return s;
  Member in(reply);
  // readEnvelope has already put the same member into Type. RelationType no longer holds the
  // requested type after this, so set it again before reusing the record for a request.
  in.Read("type", RelationType);
  if (auto s = in.Result(); !s) return s;
  auto result = resultOf(reply);
  if (!result) return common::Fail(result.error());
  // The object is assigned whole, without the typed decoding the other commands use. With no
  // result the field keeps its earlier value.
  if (*result != nullptr) Result = **result;
  return Ok();
}

boost::json::object TxCommand::Request() const {
  boost::json::object out;
  writeEnvelope(out, true);
  out["transaction"] = Transaction.String();
  return out;
}

Status TxCommand::Decode(const boost::json::object& reply) {
  if (auto s = readEnvelope(reply); !s) return s;
  return decodeResult(reply, Result);
}

boost::json::object SubmitCommand::Request() const {
  boost::json::object out;
  writeEnvelope(out, true);
  out["tx_blob"] = TxBlob;
  return out;
}

Status SubmitCommand::Decode(const boost::json::object& reply) {
  if (auto s = readEnvelope(reply); !s) return s;
  return decodeResult(reply, Result);
}

boost::json::object SubscribeCommand::Request() const {
  boost::json::object out;
  writeEnvelope(out, true);
  // "streams" is sent even when empty, as [], unlike "books".
  boost::json::array streams;
  for (const auto& s : Streams) streams.emplace_back(s);
  out["streams"] = std::move(streams);
  if (!Books.empty()) {
    auto asset = [](const data::Asset& a) {
      boost::json::object o{{"currency", a.Currency}};
      // An asset without an issuer is sent with its currency alone.
      if (!a.Issuer.empty()) o["issuer"] = a.Issuer;
      return o;
    };
    boost::json::array books;
    for (const auto& b : Books) {
      books.emplace_back(boost::json::object{{"taker_gets", asset(b.TakerGets)},
                                             {"taker_pays", asset(b.TakerPays)},
                                             {"snapshot", b.Snapshot},
                                             {"both", b.Both}});
    }
    out["books"] = std::move(books);
  }
  return out;
}

Status SubscribeCommand::Decode(const boost::json::object& reply) {
  if (auto s = readEnvelope(reply); !s) return s;
  return decodeResult(reply, Result);
}

boost::json::object LedgerCommand::Request() const {
  boost::json::object out;
  writeEnvelope(out, true);
  // Sent unconditionally, so a record whose LedgerIndex was not set asks for 0.
  out["ledger_index"] = LedgerIndex;
  out["accounts"] = false;
  out["transactions"] = Transactions;
  out["expand"] = true;
  return out;
}

Status LedgerCommand::Decode(const boost::json::object& reply) {
  if (auto s = readEnvelope(reply); !s) return s;
  return decodeResult(reply, Result);
}

Status LedgerClosedCommand::Decode(const boost::json::object& reply) {
  if (auto s = readEnvelope(reply); !s) return s;
  auto result = resultOf(reply);
  if (!result) return common::Fail(result.error());
  if (*result == nullptr) return Ok();
  Member in(**result);
  in.Read("ledger_index", LedgerIndex);
  // Read leaves h untouched for an absent or null member, so without this test a default hash
  // would be stored as if the reply had sent it.
  if (const auto* hash = (*result)->if_contains("ledger_hash"); hash && !hash->is_null()) {
    data::Hash256 h;
    in.Read("ledger_hash", h);
    // in.Result() covers both reads, so a bad "ledger_index" also keeps LedgerHash unset.
    if (in.Result()) LedgerHash = h;
  }
  return in.Result();
}

}  // namespace chain::websockets
