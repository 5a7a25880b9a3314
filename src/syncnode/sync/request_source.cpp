#include "syncnode/sync/request_source.h"

#include <boost/json/array.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/format.h"
#include "common/json/json.h"
#include "rpcstack/rpc/jsonrpc.h"

namespace syncnode::sync {

const common::Error kSourceStopped = common::Error::Named("request channel stopped");

namespace {

using Answer = common::Result<std::shared_ptr<rpcstack::rpc::Response>>;

// Where one request's answer waits for its caller: room for the one answer, so the provider's
// task that delivers it never waits on a caller who may have stopped waiting. The callback holds
// the slot too, so it outlives Put; Put therefore wakes the caller after unlocking, and the woken
// caller finds the lock free instead of blocking on it once more.
class AnswerSlot {
 public:
  // A second answer is dropped.
  void Put(Answer answer) {
    {
      std::lock_guard lock(mu_);
      if (answer_) return;
      answer_.emplace(std::move(answer));
    }
    ready_.notify_one();
  }

  // The answer; nothing when `stop` ended the wait first (an answer already there is taken).
  std::optional<Answer> Take(const std::stop_token& stop) {
    // Registered before the lock is taken: for a stop already requested it runs right here.
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mu_);
      ready_.notify_all();
    });
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return answer_.has_value() || stop.stop_requested(); });
    return std::move(answer_);
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<Answer> answer_;  // guarded by mu_
};

void setLedgerFlags(rpcstack::rpc::Request& r) {
  r.Set("full", false);
  r.Set("accounts", false);
  r.Set("transactions", true);
  r.Set("expand", false);
  r.Set("owner_funds", true);
}

}  // namespace

common::Result<std::optional<boost::json::object>> RequestSource::ask(
    std::shared_ptr<rpcstack::rpc::Request> request) {
  auto slot = std::make_shared<AnswerSlot>();
  channel_.Send(
      std::move(request),
      [slot](std::shared_ptr<rpcstack::rpc::Response> response, std::optional<common::Error> err) {
        if (err) {
          slot->Put(Answer(std::unexpected(*err)));
        } else {
          slot->Put(Answer(std::move(response)));
        }
      },
      timeout_);
  auto answer = slot->Take(stop_);
  if (!answer) return common::Fail(kSourceStopped);
  std::shared_ptr<rpcstack::rpc::Response> response = TRY(std::move(*answer));
  // The provider's own responses: the result is moved out instead of copied (Get copies), since
  // this caller holds the response's only reference.
  if (auto* own = dynamic_cast<rpcstack::rpc::JSONRPCResponse*>(response.get());
      own != nullptr && response.use_count() == 1) {
    if (own->Status != "success" || !own->Result.is_object()) {
      return std::optional<boost::json::object>();
    }
    return std::optional<boost::json::object>(std::move(own->Result.get_object()));
  }
  auto status = response->Get("status");
  auto result = response->Get("result");
  if (!status || !status->is_string() || status->get_string() != "success" || !result ||
      !result->is_object()) {
    return std::optional<boost::json::object>();
  }
  return std::optional<boost::json::object>(std::move(result->get_object()));
}

common::Result<int64_t> RequestSource::LatestClosed() {
  auto result = TRY_WRAP(ask(channel_.NewRequest("ledger_closed")), "ledger_closed");
  if (!result) return common::Fail("ledger_closed: no success reply");
  const boost::json::value* index = result->if_contains("ledger_index");
  std::optional<int64_t> n = index != nullptr ? common::json::ToInt64(*index) : std::nullopt;
  if (!n) return common::Fail("ledger_closed: no numeric \"ledger_index\"");
  return *n;
}

common::Result<std::optional<boost::json::object>> RequestSource::Ledger(const Selector& s) {
  auto request = channel_.NewRequest("ledger");
  if (const uint64_t* n = std::get_if<uint64_t>(&s)) {
    request->Set("ledger_index", *n);
  } else {
    request->Set("ledger_hash", boost::json::string(std::get<std::string>(s)));
  }
  setLedgerFlags(*request);
  return ask(std::move(request));
}

common::Result<std::optional<boost::json::object>> RequestSource::Transaction(
    std::string_view hash) {
  auto request = channel_.NewRequest("tx");
  request->Set("transaction", boost::json::string(hash));
  return ask(std::move(request));
}

}  // namespace syncnode::sync
