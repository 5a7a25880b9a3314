/*
 * Passes each call on to the provider or to the message layer fetched from it once, at
 * construction.
 */
#include "rpcstack/lib/request_manager.h"

#include <utility>

namespace rpcstack::lib {

// The provider must not be null. rpc_ reads provider_ because the parameter has been moved from,
// which relies on provider_ being declared first.
RequestManager::RequestManager(std::shared_ptr<provider::Provider> provider)
    : provider_(std::move(provider)), rpc_(provider_->GetRPCMethod()) {}

std::shared_ptr<rpc::Request> RequestManager::NewRequest(std::string_view command) {
  return rpc_->NewRequest(command);
}

std::shared_ptr<rpc::Filter> RequestManager::NewFilter(std::string_view command) {
  return rpc_->NewFilter(command);
}

void RequestManager::Send(std::shared_ptr<rpc::Request> request, provider::Callback callback,
                          std::chrono::nanoseconds timeout,
                          std::chrono::steady_clock::time_point writeBy) {
  provider_->Send(std::move(request), std::move(callback), timeout, writeBy);
}

}  // namespace rpcstack::lib
