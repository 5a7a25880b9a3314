#pragma once
// Client: the chain server's HTTP JSON-RPC endpoint. A call posts {"method", "params"} and reads
// the reply envelope {"result": ..., "validated": ...}; it fails unless the result's "status" is
// "success", with "POST METHOD to URL returned ERROR: MESSAGE EXCEPTION  (Request: REQUEST)".
//
// Records read from results match members by key, an exact match first, else ignoring letter
// case; unknown members are ignored. Each request, reply status, failure and decoded result is
// appended to the debug trace (trace.h).
//
// Thread safety: a Client holds only its address and may be used from several tasks at once.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "chain/data/metadata.h"
#include "chain/data/poly.h"
#include "chain/data/result.h"
#include "chain/data/transaction.h"
#include "common/error.h"

namespace common::net {
class IoThreads;
}

namespace chainlib::rpc {

// The status and error members of every result.
struct Result {
  std::string Status;           // "status"
  std::string Error;            // "error"
  int64_t Error_code = 0;       // "error_code"
  std::string Error_message;    // "error_message"
  std::string Request;          // "request", as the raw JSON the server echoed ("" when absent)
  std::string Error_exception;  // "error_exception"
  int64_t Ledger_current_index = 0;  // "ledger_current_index"
  bool Validated = false;            // "validated"
};

// The reply envelope.
struct Response {
  std::string Result;             // "result", its raw JSON text
  std::optional<bool> Validated;  // "validated"
  int code = 0;                   // the HTTP status
  std::string status;             // the result's "status"

  bool IsValidated() const { return Validated.value_or(false); }
  int StatusCode() const { return code; }
  const std::string& ResultString() const { return Result; }
  // {"result", "validated"} indented with one tab per level.
  std::string String() const;
};

// A transaction as a result: the common fields (of the record its "TransactionType" names), the
// ledger, the metadata and the validation flag, with the JSON text it was read from.
struct TxResult {
  rpc::Result Result;
  chain::data::Poly<chain::data::Transaction> Tx;
  uint32_t Ledger_index = 0;                  // "ledger_index"
  std::optional<chain::data::MetaData> Meta;  // "meta"
  std::optional<bool> Validated;              // "validated"

  const std::string& Json() const { return raw_; }
  // "type: %s account: %s sequence: %d hash: %s " (with the space at the end).
  std::string String() const;
  bool IsValidated() const { return Validated.value_or(false); }
  // Validated and the metadata's result is tesSUCCESS.
  bool Succeeded() const;
  // The data of memo i as text and true; "" and false without such a memo.
  std::pair<std::string, bool> Memo(size_t i) const;
  // The raw text read as a Payment record.
  common::Result<chain::data::Payment> Payment() const;

  std::string raw_;
};

struct ResultSubmit {
  rpc::Result Result;
  std::string Engine_result;          // "engine_result"
  std::string Engine_result_message;  // "engine_result_message"
  TxResult Tx_json;                   // "tx_json"
  std::string Tx_blob;                // "tx_blob"

  // "%s (%s): %s": engine result, its message, the transaction's String.
  std::string String() const;
};

struct AccountInfo {
  std::string Account;
  uint64_t Balance = 0;  // a decimal number inside a JSON string
  uint32_t Flags = 0;
  std::string LedgerEntryType;
  uint32_t OwnerCount = 0;
  std::string PreviousTxnId;
  uint32_t Sequence = 0;
  std::string Index;
};

struct AccountInfoResult {
  rpc::Result Result;
  AccountInfo Account_data;  // "account_data"
};

// Readers of result objects.
common::Status Decode(const boost::json::object& o, Result& r);
common::Status Decode(const boost::json::object& o, TxResult& r);
common::Status Decode(const boost::json::object& o, ResultSubmit& r);
common::Status Decode(const boost::json::object& o, AccountInfoResult& r);

class Client {
 public:
  explicit Client(std::string url);
  ~Client();

  // Posts the call and reads the result into `out`. `paramsText` is the JSON of the parameter
  // list, put into the body as it is; absent, it is "[{}]". Gives the HTTP status (0 when nothing
  // came back) and the error.
  std::pair<int, common::Status> Do(std::string_view method,
                                    std::optional<std::string_view> paramsText, Response& out);
  template <typename R>
  std::pair<int, common::Status> Do(std::string_view method,
                                    std::optional<std::string_view> paramsText, R& out) {
    return doInto(method, textBody(method, paramsText), out);
  }
  // The same with one parameter value, posted as {"method", "params": [param]}.
  template <typename R>
  std::pair<int, common::Status> Do(std::string_view method, const boost::json::value& param,
                                    R& out) {
    return doInto(method, valueBody(method, param), out);
  }

  // Posts {"method", "params": [params...]} and gives the envelope whatever the HTTP status; the
  // error when the result's status is not "success".
  std::pair<std::optional<Response>, common::Status> Request(
      std::string_view method, std::span<const boost::json::value> params);

  // Submits a signed blob with "fail_hard" true. An engine result starting with "tec" is logged
  // as "Tentative ..." and is no error; any other but tesSUCCESS is logged as "Submit failed ..."
  // and gives "Transaction %s failed with %s %s".
  std::pair<ResultSubmit, common::Status> Submit(std::string_view blobHex);

  // "JSON-RPC via URL".
  std::string String() const;
  void Close() {}

 private:
  static std::string textBody(std::string_view method, std::optional<std::string_view> params);
  static std::string valueBody(std::string_view method, const boost::json::value& param);

  // Posts and reads the envelope; the error carries the status to give back.
  std::pair<int, common::Status> call(std::string_view method, const std::string& body,
                                      Response& envelope);
  // Logs a reading error that is a member of the wrong kind.
  static void logReadError(const common::Error& err);
  // The result's status check.
  common::Status checkStatus(std::string_view method, const Response& envelope);

  template <typename R>
  std::pair<int, common::Status> doInto(std::string_view method, const std::string& body, R& out) {
    Response envelope;
    auto [code, s] = call(method, body, envelope);
    if (!s) return {code, std::move(s)};
    if (auto read = readResult(envelope, out); !read) {
      logReadError(read.error());
      return {code, std::move(read)};
    }
    return {code, checkStatus(method, envelope)};
  }
  template <typename R>
  common::Status readResult(const Response& envelope, R& out);

  const std::string url_;
  std::unique_ptr<common::net::IoThreads> io_;
};

// Reads the envelope's raw result into a record.
common::Status ReadResult(const Response& envelope, Result& out);
common::Status ReadResult(const Response& envelope, TxResult& out);
common::Status ReadResult(const Response& envelope, ResultSubmit& out);
common::Status ReadResult(const Response& envelope, AccountInfoResult& out);

template <typename R>
common::Status Client::readResult(const Response& envelope, R& out) {
  return ReadResult(envelope, out);
}

}  // namespace chainlib::rpc
