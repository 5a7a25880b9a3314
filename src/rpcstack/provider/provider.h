#pragma once
// The provider stack's contract: a Provider sends JSON-RPC requests to the chain server and
// brings every reply back to the callback of the request it answers; a filter's callback also
// receives every stream message (a message without an id).
//
// Thread safety: every operation may be called from any task. Callbacks run on the provider's
// tasks, never on the caller's (except for the "provider closed" or "request timed out" answer of
// a Send that could not start), and may run concurrently with each other, also before Send has
// returned.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"
#include "rpcstack/rpc/rpc.h"

namespace rpcstack::provider {

// Outcomes a callback's error tells apart; compare with Is().
extern const common::Error kRequestTimeout;  // "request timed out"
extern const common::Error kProviderClosed;  // "provider closed"

// Called once with the reply to its request (a filter's also with every stream message). The
// error is empty whenever a response is given; a server error is a response whose "status" is
// not "success". The response is null exactly when the error is set: the request's time-out
// passed, or the provider was closed before it took the request.
using Callback =
    std::function<void(std::shared_ptr<rpc::Response> response, std::optional<common::Error> err)>;

struct Command {
  std::shared_ptr<rpc::Request> request;  // may be a Filter
  Callback callback;
  // 0: wait for the reply as long as it takes; otherwise the callback gets kRequestTimeout once
  // this long has passed after the first write without a reply.
  std::chrono::nanoseconds timeout{0};
};

class Provider {
 public:
  virtual ~Provider() = default;

  virtual common::Status Close() = 0;
  virtual std::shared_ptr<rpc::RPC> GetRPCMethod() = 0;
  virtual bool IsConnected() = 0;
  // Returns once the request has been written (or its write failed, and it waits for the resend
  // after the reconnection), which happens only while the connection is up. A request whose line
  // is still down at `writeBy` is not sent: its callback gets kRequestTimeout and Send returns.
  virtual void Send(std::shared_ptr<rpc::Request> request, Callback callback,
                    std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0),
                    std::chrono::steady_clock::time_point writeBy =
                        std::chrono::steady_clock::time_point::max()) = 0;
};

}  // namespace rpcstack::provider
