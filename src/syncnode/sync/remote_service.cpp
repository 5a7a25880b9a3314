#include "syncnode/sync/remote_service.h"

#include "common/format.h"
#include "kronel/kronel.h"

namespace syncnode::sync {

namespace ws = chain::websockets;

RemoteService::~RemoteService() = default;

common::Status RemoteService::Init(const core::ParamT& p) {
  endpoint_ = p.Endpoint;
  auto remote = ws::Remote::NewRemote(p.Endpoint, Options);
  if (!remote) {
    kronel::Error(remote.error().Wrap(common::Sprintf("Failed to connect to %s", p.Endpoint)));
    return common::Fail(remote.error());
  }
  remote_ = std::move(*remote);
  // Nothing in the node subscribes on this line, yet a server may push stream messages on it all
  // the same. Taken by nobody, a thousand of them would fill Incoming and hold every later reply
  // behind them, so that each method asking the chain server would wait for ever: they are taken
  // here and dropped.
  drain_ = std::jthread([incoming = remote_->Incoming](std::stop_token stop) {
    while (incoming->Take(stop)) {
    }
  });
  return common::Ok();
}

common::Status RemoteService::Close() {
  if (!remote_) return common::Ok();
  // Remote::Close ends the line and cannot fail; the Remote itself stays for calls in flight.
  remote_->Close();
  return common::Ok();
}

common::Error RemoteService::notConnected() const {
  return common::Error(common::Sprintf("remote service: not connected to %s", endpoint_));
}

common::Result<std::shared_ptr<ws::AccountInfoCommand>> RemoteService::GetAccountInfo(
    const chain::data::Account& account, std::string_view ledger) {
  if (!remote_) return common::Fail(notConnected());
  return remote_->GetAccountInfo(account, ledger);
}

common::Result<std::shared_ptr<ws::RelationCommand>> RemoteService::Relation(
    std::string_view relationType, const chain::data::Account& account, std::string_view ledger) {
  if (!remote_) return common::Fail(notConnected());
  return remote_->Relation(relationType, account, ledger);
}

common::Result<std::vector<std::optional<ws::SubmitResult>>> RemoteService::SubmitBatch(
    std::span<const chain::data::Transaction* const> txs) {
  if (!remote_) return common::Fail(notConnected());
  return remote_->SubmitBatch(txs);
}

common::Result<std::vector<std::optional<ws::SubmitResult>>>
RemoteService::SubmitRawTransactionBatch(std::span<const std::string> blobs) {
  if (!remote_) return common::Fail(notConnected());
  return remote_->SubmitRawTransactionBatch(blobs);
}

}  // namespace syncnode::sync
