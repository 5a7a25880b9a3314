#pragma once
// WSProvider: the Provider over one reconnecting WebSocket connection (tethra::RecConn).
//
// Start dials and starts three tasks: the reconnect task (after every reconnection it writes
// each request still waiting for its reply again, with the same id and text, then every
// filter's request), the read task (every text message becomes a Response: a reply goes to its
// request's callback, once; a stream message to every filter, in the order the filters were
// sent) and the send task (it takes each Send's command, registers it and writes it). A request
// whose write fails stays registered and goes out again after the reconnection.
//
// Replies are dispatched concurrently; stream messages one at a time, in the order they came.
// The provider's own troubles are lines on standard output: "Unable to write: E",
// "Unable to rewrite: E", "Unable to read E", "other message 2 TEXT",
// "error: can't find the callback for id = N", "websocket reconnected: N  times".
//
// Thread safety: as Provider. Close ends the tasks; Send after Close completes the callback
// with kProviderClosed.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
            std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0)) override;

  // The connection, whose settings (waits, handshake time) may be changed before Start.
  tethra::RecConn& Conn() { return conn_; }
  // Where the provider's lines go; standard output by default.
  void TestOnlySetOutput(std::function<void(std::string_view)> output);

 private:
  struct Dispatch;

  void sendTask(std::stop_token stop);
  void readTask(std::stop_token stop);
  void reconnectTask(std::stop_token stop);
  void timerTask(std::stop_token stop);

  void enroll(const Command& cmd);
  common::Status write(const std::string& text);
  void resend();
  void process(std::shared_ptr<rpc::Response> response);
  void expire(uint64_t id);
  void print(std::string_view line);

  // Immutable after construction.
  const std::string name_;
  const std::string url_;
  const std::shared_ptr<rpc::RPC> rpc_;

  tethra::RecConn conn_;
  std::shared_ptr<common::Chan<int64_t>> connected_;
  common::Chan<Command> cmds_{0};
  std::mutex writeMu_;  // one write at a time on the line
  std::unique_ptr<Dispatch> dispatch_;

  std::shared_mutex mapLock_;
  // Guarded by mapLock_: the commands waiting for their reply.
  std::unordered_map<uint64_t, Command> requestMap_;

  std::shared_mutex listLock_;
  // Guarded by listLock_: the filters, in the order they were sent.
  std::vector<Command> requestList_;

  std::mutex timerMu_;
  // Guarded by timerMu_: when each timed request gives up, earliest first.
  std::multimap<std::chrono::steady_clock::time_point, uint64_t> deadlines_;
  std::condition_variable_any timerChanged_;

  std::mutex outputMu_;
  std::function<void(std::string_view)> output_;  // guarded by outputMu_

  std::stop_source closing_;  // requested by Close: Send callers stop waiting

  std::mutex lifeMu_;
  bool started_ = false, closed_ = false;  // guarded by lifeMu_
  std::vector<std::jthread> tasks_;        // guarded by lifeMu_
};

}  // namespace rpcstack::provider
