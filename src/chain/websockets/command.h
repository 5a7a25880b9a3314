#pragma once
// The envelope every command of a Remote travels in, and the command records.
//
// A command record is its envelope (id, command name, and on the way back the reply's type,
// status and error) followed by the command's own request fields and its result. It goes to the
// chain server as one JSON object whose members follow the fields in declared order:
//
//   {"id":7,"command":"account_info","account":"t...","ledger_index":"validated","ledger_hash":""}
//
// and the reply {"id":7,"status":"success","type":"response","result":{...}} is read back into
// the same record, its "result" into the record's result. A reply that carries "error",
// "error_code" or "error_message" gives the record a CommandError, whose text is
// "%s %d %s" (error, code, message).
//
// Completion: the dispatcher raises a record's signal once, by Done or Fail; the signal holds that
// one event until the caller's Wait takes it, so raising it never waits for the caller.
//
// Thread safety: the dispatcher writes a record only before raising its signal, and the caller
// reads it only after Wait returns; Done, Fail and Wait may be called from any thread.

#include <boost/json/object.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/data/account.h"
#include "chain/data/hash.h"
#include "chain/websockets/messages.h"
#include "common/error.h"

namespace common {
class Formatter;
}

namespace chain::websockets {

struct CommandError {
  std::string Name;     // "error"
  int64_t Code = 0;     // "error_code"
  std::string Message;  // "error_message"

  // "%s %d %s" of the three.
  std::string Error() const;
};

// What the dispatcher needs of a queued command.
class Syncer {
 public:
  virtual ~Syncer() = default;
  // Raises the completion signal.
  virtual void Done() = 0;
  // Sets the CommandError "Client Error", -1, `message`, then raises the signal.
  virtual void Fail(std::string_view message) = 0;
};

class Command : public Syncer {
 public:
  std::optional<websockets::CommandError> CommandError;  // absent in a request
  uint64_t Id = 0;                                       // "id"
  std::string Name;                                      // "command"
  std::string Type;                                      // "type", left out when empty
  std::string Status;                                    // "status", left out when empty

  // Gives the envelope the next id of the process-wide counter.
  void IncrementId();

  void Done() override;
  void Fail(std::string_view message) override;
  // Waits for the completion signal; then the CommandError as an error, if there is one.
  common::Status Wait();

  // The request: envelope members, then the record's own (see each record).
  virtual boost::json::object Request() const;
  // Reads a reply into the record: the envelope's members, then the record's own. On an error
  // the record may be partly filled.
  virtual common::Status Decode(const boost::json::object& reply);

  // "{CommandError:<nil> Id:7 Name:account_info Type:response Status:success}"; an error shows as
  // "CommandError:{Name:... Code:... Message:...}".
  std::string Describe() const;

 protected:
  // newCommand: the next id of the counter, the name, a fresh signal.
  explicit Command(std::string name);
  // An envelope that takes no id from the counter: what a received message is read into first.
  struct Unnumbered {};
  explicit Command(Unnumbered) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The envelope's request members (also used by records that replace "type").
  void writeEnvelope(boost::json::object& out, bool withType) const;
  common::Status readEnvelope(const boost::json::object& reply);
  // Reads the reply's "result" object (absent or null: nothing) with Decode of messages.h.
  template <typename R>
  static common::Status decodeResult(const boost::json::object& reply, R& out) {
    const auto* result = reply.if_contains("result");
    if (result == nullptr || result->is_null()) return common::Ok();
    if (!result->is_object()) return common::Fail(resultKindError(*result));
    return websockets::Decode(result->get_object(), out);
  }
  // The same for a result field with no key of its own: every member named "result" in any
  // letter case is read into it, in the reply's order.
  template <typename R>
  static common::Status decodeResultAnyCase(const boost::json::object& reply, R& out) {
    for (const auto& kv : reply) {
      if (!isResultKey(kv.key())) continue;
      const auto& result = kv.value();
      if (result.is_null()) continue;
      if (!result.is_object()) return common::Fail(resultKindError(result, kv.key()));
      if (auto s = websockets::Decode(result.get_object(), out); !s) return s;
    }
    return common::Ok();
  }
  static std::string resultKindError(const boost::json::value& result,
                                     std::string_view key = "result");
  static bool isResultKey(std::string_view key);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;  // Guarded by mu_.
};

// A ledger selector: a number, a hash text or a name ("validated", "current", "closed").
struct LedgerSelector {
  std::optional<int64_t> index;     // sent as a number under "ledger_index"
  std::optional<std::string> name;  // sent as a text under "ledger_index"
  std::optional<std::string> hash;  // sent under "ledger_hash"
};

// Classifies a selector text, in this order: an integer text (optional sign, then "0" or a digit
// 1-9 followed by digits) and the empty text are converted to a signed 64-bit number, whose
// failure (the empty text, a number out of range) is the error; one or more hexadecimal digits are
// a hash; anything else is a name.
common::Result<LedgerSelector> ParseLedgerSelector(std::string_view selector);

// "account_info": {"account", "ledger_index" (left out for a hash), "ledger_hash" (always; "" when
// no hash)}.
class AccountInfoCommand final : public Command {
 public:
  AccountInfoCommand() : Command("account_info") {}
  data::Account Account;
  LedgerSelector Ledger;
  AccountInfoResult Result;

  boost::json::object Request() const override;
  common::Status Decode(const boost::json::object& reply) override;
};

// "account_lines" (trust), "account_relation" (freeze, authorize) or "" (any other type):
// {"type" (the record's own, always), "account", "ledger_index", "ledger_hash" (each left out when
// not set)}. The record's "type" takes the place of the envelope's, so the reply's "type" lands
// there.
class RelationCommand final : public Command {
 public:
  explicit RelationCommand(std::string name) : Command(std::move(name)) {}
  std::string RelationType;
  data::Account Account;
  LedgerSelector Ledger;
  RelationResult Result;

  boost::json::object Request() const override;
  common::Status Decode(const boost::json::object& reply) override;
};

// "account_lines" and "account_offers": {"account", "limit" 400, "ledger_index" (left out when
// not set), "marker" (left out on the first page)}.
template <typename R>
class AccountPageCommand final : public Command {
 public:
  explicit AccountPageCommand(std::string name) : Command(std::move(name)) {}
  data::Account Account;
  std::optional<boost::json::value> LedgerIndex;  // a number or a name
  std::optional<data::Hash256> Marker;
  R Result;

  boost::json::object Request() const override {
    auto out = Command::Request();
    out["account"] = Account.String();
    out["limit"] = 400;
    if (LedgerIndex) out["ledger_index"] = *LedgerIndex;
    if (Marker) out["marker"] = Marker->String();
    return out;
  }
  common::Status Decode(const boost::json::object& reply) override {
    if (auto s = readEnvelope(reply); !s) return s;
    return decodeResult(reply, Result);
  }
};
using AccountLinesCommand = AccountPageCommand<AccountLinesResult>;
using AccountOffersCommand = AccountPageCommand<AccountOffersResult>;

// "tx": {"transaction": the hash}.
class TxCommand final : public Command {
 public:
  TxCommand() : Command("tx") {}
  data::Hash256 Transaction;
  TxResult Result;

  boost::json::object Request() const override;
  common::Status Decode(const boost::json::object& reply) override;
};

// "submit": {"tx_blob": upper-case hexadecimal of the canonical binary form}.
class SubmitCommand final : public Command {
 public:
  SubmitCommand() : Command("submit") {}
  std::string TxBlob;
  SubmitResult Result;

  boost::json::object Request() const override;
  common::Status Decode(const boost::json::object& reply) override;
};

// An order book to subscribe to.
struct OrderBook {
  data::Asset TakerGets;
  data::Asset TakerPays;
  bool Snapshot = false;
  bool Both = false;
};

// "subscribe": {"streams": the asked streams in the order ledger, transactions,
// transactions_proposed, server; "books" when there are any}.
class SubscribeCommand final : public Command {
 public:
  SubscribeCommand() : Command("subscribe") {}
  std::vector<std::string> Streams;
  std::vector<OrderBook> Books;
  SubscribeResult Result;

  boost::json::object Request() const override;
  common::Status Decode(const boost::json::object& reply) override;
};

// "ledger": {"ledger_index", "accounts" false, "transactions", "expand" true}.
class LedgerCommand final : public Command {
 public:
  LedgerCommand() : Command("ledger") {}
  uint32_t LedgerIndex = 0;
  bool Transactions = false;
  LedgerResult Result;

  boost::json::object Request() const override;
  common::Status Decode(const boost::json::object& reply) override;
};

// "ledger_closed": no request members; the reply's "ledger_index" and "ledger_hash" (absent when
// the reply has none).
class LedgerClosedCommand final : public Command {
 public:
  LedgerClosedCommand() : Command("ledger_closed") {}
  uint32_t LedgerIndex = 0;
  std::optional<data::Hash256> LedgerHash;

  common::Status Decode(const boost::json::object& reply) override;
};

// A command whose whole request is fixed members after the envelope and whose reply's "result" is
// read into R: "ledger_header" {"ledger", "Result": null}, "fee" {"Result": null},
// "ledger_data" {"ledger", "binary" (only when true), "marker" (left out when absent)},
// "book_offers" {"ledger_index" (left out when not set), "taker", "taker_pays", "taker_gets",
// "limit" 5000, "Result": null}, "account_tx" {"account", "ledger_index_min",
// "ledger_index_max", "limit" (left out when 0), "marker" (left out on the first page)},
// "path_find" {"subcommand" "create", "source_account", "destination_account",
// "destination_amount", "send_max" and "source_currencies" (each left out when absent),
// "Result": null}, "tavrin_path_find" {"source_account", "source_currencies" (left out when
// absent), "destination_account", "destination_amount"}.
//
// The commands whose request carries "Result": null have a result field with no key of its own;
// `keylessResult` has their reply's "result" matched in any letter case.
template <typename R>
class MembersCommand final : public Command {
 public:
  MembersCommand(std::string name, boost::json::object members, bool keylessResult = false)
      : Command(std::move(name)), Members(std::move(members)), keylessResult_(keylessResult) {}
  boost::json::object Members;
  R Result;

  boost::json::object Request() const override {
    auto out = Command::Request();
    for (const auto& kv : Members) out[kv.key()] = kv.value();
    return out;
  }
  common::Status Decode(const boost::json::object& reply) override {
    if (auto s = readEnvelope(reply); !s) return s;
    if (keylessResult_) return decodeResultAnyCase(reply, Result);
    return decodeResult(reply, Result);
  }

 private:
  bool keylessResult_;
};

// The envelope in the %+v form of log lines (Describe).
void FormatValue(common::Formatter& f, const Command& c, char32_t verb);

}  // namespace chain::websockets
