#pragma once
// RequestService: one named channel to the chain server ("call", "sync" or "filter"), a WebSocket
// provider with a reconnecting connection of its own, the request manager over it and the
// provider's JSON-RPC message layer, whose id counter belongs to this channel alone.
//
// Calling order: set Name, Init, Start, then any number of NewRequest/NewFilter/Send, then Close.
// A request built before Start may be sent after it. Init makes no connection; Close of a channel
// that never started closes an undialled connection.
//
// Thread safety: Send may be called from any task; it writes the request itself, which happens
// only while the line is up (it waits until then, or until Close). Callbacks run on the
// provider's tasks, never on the caller's: a caller that needs the answer waits for it on a queue
// of its own, and a plain request's callback hands the answer on without waiting (it runs on the
// task that reads the line). Start and Close may overlap (the registry closes while Start still
// runs).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "rpcstack/lib/request_manager.h"
#include "rpcstack/provider/ws_provider.h"
#include "syncnode/core/service.h"

namespace syncnode::sync {

class RequestService final : public core::Service {
 public:
  RequestService() = default;
  explicit RequestService(std::string name) : Name(std::move(name)) {}
  ~RequestService() override;
  RequestService(const RequestService&) = delete;
  RequestService& operator=(const RequestService&) = delete;

  // Set by whoever makes the service, before Init; names the provider and its connection.
  std::string Name;

  // Closes the request manager, which closes the provider and its connection. No error.
  common::Status Close() override;
  // Makes the message layer, the provider for p.Endpoint and the manager. No connection yet.
  common::Status Init(const core::ParamT& p) override;
  // Dials and starts the provider's tasks; an error is logged and returned.
  common::Status Start() override;

  // Requires: Init has run.
  std::shared_ptr<rpcstack::rpc::Request> NewRequest(std::string_view command);
  std::shared_ptr<rpcstack::rpc::Filter> NewFilter(std::string_view command);
  // `timeout` 0 waits for the reply as long as it takes; otherwise the callback gets
  // rpcstack::provider::kRequestTimeout once that long has passed after the first write. A
  // request whose line is still down at `writeBy` is not sent: its callback gets kRequestTimeout.
  void Send(
      std::shared_ptr<rpcstack::rpc::Request> request, rpcstack::provider::Callback callback,
      std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0),
      std::chrono::steady_clock::time_point writeBy = std::chrono::steady_clock::time_point::max());

  // The provider, whose connection settings tests may change between Init and Start.
  rpcstack::provider::WSProvider* TestOnlyProvider() { return provider_.get(); }

 private:
  std::shared_ptr<rpcstack::provider::WSProvider> provider_;  // made by Init
  std::unique_ptr<rpcstack::lib::RequestManager> manager_;    // made by Init
};

}  // namespace syncnode::sync
