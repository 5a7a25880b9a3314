/*
 * Init wires the channel together and the other methods delegate: Start goes straight to the
 * provider, while closing, building requests and sending go through the manager that shares it.
 */
#include "syncnode/sync/request_service.h"

#include "common/format.h"
#include "kronel/kronel.h"
#include "rpcstack/rpc/jsonrpc.h"

namespace syncnode::sync {

// Covers an owner that never called Close; after an explicit Close the manager is simply closed
// again.
RequestService::~RequestService() {
  (void)Close();
}

common::Status RequestService::Init(const core::ParamT& p) {
  auto layer = std::make_shared<rpcstack::rpc::JSONRPC>();
  provider_ = std::make_shared<rpcstack::provider::WSProvider>(Name, p.Endpoint, layer);
  manager_ = std::make_unique<rpcstack::lib::RequestManager>(provider_);
  return common::Ok();
}

common::Status RequestService::Start() {
  if (!provider_) {
    auto err = common::Fail(common::Sprintf("request service %q: Start before Init", Name));
    kronel::Error(err.error());
    return err;
  }
  provider_->Start();
  return common::Ok();
}

common::Status RequestService::Close() {
  // Null until Init has run, so an uninitialised channel closes as a no-op. The manager is kept
  // afterwards, so a later Send still reaches it and its callback gets the closed error.
  if (manager_) (void)manager_->Close();
  return common::Ok();
}

std::shared_ptr<rpcstack::rpc::Request> RequestService::NewRequest(std::string_view command) {
  return manager_->NewRequest(command);
}

std::shared_ptr<rpcstack::rpc::Filter> RequestService::NewFilter(std::string_view command) {
  return manager_->NewFilter(command);
}

void RequestService::Send(std::shared_ptr<rpcstack::rpc::Request> request,
                          rpcstack::provider::Callback callback, std::chrono::nanoseconds timeout,
                          std::chrono::steady_clock::time_point writeBy) {
  manager_->Send(std::move(request), std::move(callback), timeout, writeBy);
}

}  // namespace syncnode::sync
