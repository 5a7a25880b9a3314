#pragma once
// RequestManager: the thin layer a request service holds over its provider. It makes requests
// and filters with the provider's message layer (no parameter objects: callers add members with
// Set) and hands them to the provider.
//
// Thread safety: as the provider's.

#include <chrono>
#include <memory>
#include <string_view>

#include "rpcstack/provider/provider.h"

namespace rpcstack::lib {

class RequestManager {
 public:
  explicit RequestManager(std::shared_ptr<provider::Provider> provider);

  bool IsConnected() { return provider_->IsConnected(); }
  common::Status Close() { return provider_->Close(); }
  std::shared_ptr<rpc::Request> NewRequest(std::string_view command);
  std::shared_ptr<rpc::Filter> NewFilter(std::string_view command);
  void Send(
      std::shared_ptr<rpc::Request> request, provider::Callback callback,
      std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0),
      std::chrono::steady_clock::time_point writeBy = std::chrono::steady_clock::time_point::max());

 private:
  // Immutable after construction.
  const std::shared_ptr<provider::Provider> provider_;
  const std::shared_ptr<rpc::RPC> rpc_;  // the provider's
};

}  // namespace rpcstack::lib
