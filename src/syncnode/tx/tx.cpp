#include "syncnode/tx/tx.h"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "common/format.h"
#include "common/json/json.h"
#include "kronel/kronel.h"
#include "syncnode/core/readers.h"

namespace syncnode::tx {

namespace {

// See the task count in tx.h.
constexpr int64_t kMaxProcessors = 64;

// A float64 counts single seconds only up to 2^53; a "date" beyond that is no ledger's close time.
constexpr int64_t kMaxDate = int64_t{1} << 53;

size_t squared(int64_t n) {
  size_t c = n > 0 ? static_cast<size_t>(n) : 0;
  return c > 0 && c > SIZE_MAX / c ? SIZE_MAX : c * c;
}

// A member as a text; a member of another kind reads as "" (the reader's debug line has shown it).
std::string text(const boost::json::object& tx, std::string_view key) {
  return core::ToString(tx, key).value_or(std::string());
}

std::string amount(const boost::json::object& obj, std::string_view key) {
  return core::ToAmountString(obj, key).value_or(std::string());
}

// The Unix seconds of the transaction's "date", or the reason there are none.
common::Result<int64_t> unixDate(const boost::json::object& tx) {
  const boost::json::value* date = core::ToObject(tx, "date");
  if (date == nullptr) return common::Fail("\"date\" is missing");
  if (!date->is_number()) {
    return common::Fail(
        common::Sprintf("\"date\" is %s, not number", common::json::KindName(*date)));
  }
  std::optional<int64_t> seconds = common::json::ToInt64(*date);
  if (!seconds || *seconds > kMaxDate || *seconds < -kMaxDate) {
    return common::Fail(
        common::Sprintf("\"date\" %s is out of range", common::json::PlainText(date)));
  }
  return *seconds + kChainEpoch;
}

}  // namespace

TxService::~TxService() {
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) t.request_stop();
  for (auto& t : tasks_) t.join();
}

common::Status TxService::Init(const core::ParamT& params) {
  receive_ = std::make_unique<TxQueue>(squared(params.ThreadCount));
  processors_ = std::clamp<int64_t>(params.ThreadCount, 1, kMaxProcessors);
  return common::Ok();
}

common::Status TxService::Start() {
  if (receive_ == nullptr) return common::Fail("transaction service not initialised");
  std::lock_guard lock(mu_);
  if (!tasks_.empty()) return common::Ok();
  try {
    tasks_.emplace_back([this](std::stop_token stop) { receiveTx(stop); });
    for (int64_t i = 0; i < processors_; ++i) {
      tasks_.emplace_back([this](std::stop_token stop) { processTasks(stop); });
    }
  } catch (const std::exception& e) {
    // The tasks already running keep serving the queue, only fewer at once.
    auto err = common::Error(common::Sprintf("transaction service: starting a task: %s", e.what()));
    kronel::Error(err);
    return common::Fail(err);
  }
  return common::Ok();
}

void TxService::receiveTx(std::stop_token stop) {
  for (;;) {
    try {
      auto tx = receive_->Take(stop);
      if (!tx) return;  // stopped (or the queue was closed by its owner)
      // Waits for a free processing task; a stop drops the transaction.
      if (!handOver_.Put(std::move(*tx), stop)) return;
    } catch (const std::exception& e) {
      kronel::Errorf("transaction service: receiving: %s", e.what());
    }
  }
}

void TxService::processTasks(std::stop_token stop) {
  for (;;) {
    auto tx = handOver_.Take(stop);
    if (!tx) return;
    // An exception must not end the process; the transaction is given up like a failed insert.
    bool done = true;
    try {
      done = processTx(*tx);
    } catch (const std::exception& e) {
      kronel::Errorf("transaction %s: %s", text(*tx, "hash"), e.what());
    } catch (...) {
      kronel::Errorf("transaction %s: unknown exception", text(*tx, "hash"));
    }
    if (done && OnProcessed) {
      try {
        OnProcessed(*tx);
      } catch (const std::exception& e) {
        kronel::Errorf("transaction %s: reporting it processed: %s", text(*tx, "hash"), e.what());
      }
    }
  }
}

bool TxService::processTx(const boost::json::object& tx) {
  std::string hash = text(tx, "hash");
  std::string type = text(tx, "TransactionType");
  auto date = unixDate(tx);
  if (!date) {
    kronel::Errorf("transaction %s: %s; no payment row written", hash, date.error().Message());
    return true;
  }
  std::string account = text(tx, "Account");
  // Each insert's failure has been logged by SqlService; the next row is written regardless. A
  // row refused because the database has closed is no failure of the transaction: the node is
  // stopping, and the transaction must come again after the restart.
  bool closed = false;
  auto insert = [&](const std::string& table, const std::string& to, const std::string& value) {
    auto written = SqlService.InsertToPaymentTable(table, account, to, type, hash, value, *date);
    if (!written && written.error().Is(sql::ErrClosed)) closed = true;
  };
  if (type == "Payment") {
    std::string destination = text(tx, "Destination");
    std::string value = amount(tx, "Amount");
    insert(account, destination, value);
    insert(destination, destination, value);
  } else if (type == "TrustSet") {
    // A "LimitAmount" that is no object reads as an empty amount with an empty issuer.
    std::string issuer, value;
    const boost::json::value* limit = core::ToObject(tx, "LimitAmount");
    if (limit != nullptr && limit->is_object()) {
      issuer = text(limit->get_object(), "issuer");
      value = amount(tx, "LimitAmount");
    }
    insert(account, issuer, value);
    insert(issuer, issuer, value);
  } else if (type == "SetFee") {
    insert(account, "", text(tx, "BaseFee"));
  } else {
    insert(account, "", "");
  }
  return !closed;
}

}  // namespace syncnode::tx
