#pragma once
// WSProvider: the Provider over one reconnecting WebSocket connection (tethra::RecConn).
//
// Start dials and starts the tasks: the reconnect task (after every reconnection it writes each
// request still waiting for its reply again, with the same id and text, then every filter's
// request), the read task (every text message becomes a Response: a reply goes to its request's
// callback, once; a stream message to every filter, in the order the filters were sent) and the
// timer task (time-outs; a time-out with nothing heard on the line for that long gives the line up
// and dials again, since a peer that no longer reads it never makes a read fail). Send registers
// the request and writes it from the caller's own thread, so a round trip costs no hand-over to
// another task; a request whose write fails stays registered and goes out again after the
// reconnection.
//
// A plain request's reply runs its callback on the read task itself, which reads nothing more
// until the callback returns: such a callback hands the answer on without waiting. A filter's
// replies run on a pool, concurrently; stream messages one at a time on it, in the order they came.
// The provider's own troubles are lines on standard output: "Unable to write: E",
// "Unable to rewrite: E", "Unable to read E", "other message 2 TEXT",
// "error: can't find the callback for id = N", "websocket reconnected: N  times".
//
// Thread safety: as Provider, except that a plain request's callback may run on the read task
// before Send has returned. Close ends the tasks and the connection's redialling (no line stays
// open); Send after Close completes the callback with kProviderClosed.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/chan.h"
#include "rpcstack/provider/provider.h"
#include "tethra/rec_conn.h"

namespace rpcstack::provider {

class WSProvider final : public Provider {
 public:
  // No dial yet. `rpc` null: a new JSONRPC.
  WSProvider(std::string name, std::string url, std::shared_ptr<rpc::RPC> rpc = nullptr);
  // Closes.
  ~WSProvider() override;

  // Dials (a bad address ends the process there) and starts the tasks.
  void Start();

  common::Status Close() override;
  std::shared_ptr<rpc::RPC> GetRPCMethod() override { return rpc_; }
  bool IsConnected() override { return conn_.IsConnected(); }
  void Send(std::shared_ptr<rpc::Request> request, Callback callback,
            std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0),
            std::chrono::steady_clock::time_point writeBy =
                std::chrono::steady_clock::time_point::max()) override;

  // The connection, whose settings (waits, handshake time) may be changed before Start.
  tethra::RecConn& Conn() { return conn_; }
  // Where the provider's lines go; standard output by default.
  void TestOnlySetOutput(std::function<void(std::string_view)> output);
  // Called by Send with the request's id after registering it and before writing it (written
  // false, on the caller's thread, no lock held), and again after a successful write (written
  // true). Set before the first Send.
  void TestOnlySetWriteHook(std::function<void(uint64_t id, bool written)> hook) {
    writeHook_ = std::move(hook);
  }

 private:
  struct Dispatch;
  using Deadlines = std::multimap<std::chrono::steady_clock::time_point, uint64_t>;
  // A request waiting for its reply, and its time-out's place in deadlines_ when it has one.
  struct Pending {
    Command cmd;
    bool timed = false;
    Deadlines::iterator deadline;
  };

  void readTask(std::stop_token stop);
  void reconnectTask(std::stop_token stop);
  void timerTask(std::stop_token stop);

  void enroll(Command cmd);
  // Removes request `id` and its time-out; nothing when it is not waiting (any more).
  std::optional<Command> take(uint64_t id);
  common::Status write(const std::string& text);
  void resend();
  void reply(std::shared_ptr<rpc::Response> response);
  void stream(const std::shared_ptr<rpc::Response>& response);
  void expire(uint64_t id, std::chrono::steady_clock::time_point deadline);
  void print(std::string_view line);

  // Immutable after construction.
  const std::string name_;
  const std::string url_;
  const std::shared_ptr<rpc::RPC> rpc_;

  tethra::RecConn conn_;
  std::shared_ptr<common::Chan<int64_t>> connected_;
  std::mutex writeMu_;  // one write at a time on the line
  std::unique_ptr<Dispatch> dispatch_;
  std::function<void(uint64_t, bool)> writeHook_;  // set before the first Send

  // Lock order: mapLock_ before timerMu_.
  std::shared_mutex mapLock_;
  // Guarded by mapLock_: the commands waiting for their reply. Whoever removes an entry also
  // removes its deadline, in the same step.
  std::unordered_map<uint64_t, Pending> requestMap_;

  std::shared_mutex listLock_;
  // Guarded by listLock_: the filters, in the order they were sent.
  std::vector<Command> requestList_;

  std::mutex timerMu_;
  // Guarded by timerMu_: when each timed request gives up, earliest first.
  Deadlines deadlines_;
  // Guarded by timerMu_: when the timer task wakes by itself; min while it is awake (or has not
  // slept yet), max while it waits for a first deadline. enroll sets it to min when it wakes the
  // task, which is how the task's wait tells a wake-up from a spurious one.
  std::chrono::steady_clock::time_point timerWakeAt_ = std::chrono::steady_clock::time_point::min();
  std::condition_variable_any timerChanged_;

  std::mutex outputMu_;
  std::function<void(std::string_view)> output_;  // guarded by outputMu_

  std::stop_source closing_;  // requested by Close: Send callers stop waiting

  // When the line last gave a sign of life: a message read, or the line coming up. A request that
  // times out with the line silent for its whole time-out has the line dialled again.
  std::atomic<std::chrono::steady_clock::time_point> lastHeard_{
      std::chrono::steady_clock::time_point::min()};

  std::mutex lifeMu_;
  bool started_ = false, closed_ = false;  // guarded by lifeMu_
  std::vector<std::jthread> tasks_;        // guarded by lifeMu_
};

}  // namespace rpcstack::provider
