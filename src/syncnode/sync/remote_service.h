#pragma once
// RemoteService: the node's one request/response client of the chain server (a `Remote`), lent to
// the methods that ask about accounts or submit transactions.
//
// Unlike the request channels it connects once, in Init, and never again: when the line drops,
// every later command fails at once with the Remote's "Connection Closed" error until the node is
// restarted. A failed Init leaves the service without a Remote; the node runs on, and each
// forwarder then fails at once with "remote service: not connected to <endpoint>".
//
// The forwarders pass their arguments to the Remote unchanged and return exactly what it returns.
//
// Thread safety: Init runs before any forwarder (the registry's order). After that the forwarders
// may be called from any number of tasks at once, also while Close runs: Close ends the line but
// keeps the Remote, so a call in flight completes with the connection-closed error instead of
// reaching a destroyed client. The Remote is destroyed with the service.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chain/data/account.h"
#include "chain/data/transaction.h"
#include "chain/websockets/command.h"
#include "chain/websockets/messages.h"
#include "chain/websockets/remote.h"
#include "syncnode/core/service.h"

namespace syncnode::sync {

class RemoteService final : public core::Service {
 public:
  RemoteService() = default;
  ~RemoteService() override;
  RemoteService(const RemoteService&) = delete;
  RemoteService& operator=(const RemoteService&) = delete;

  // Ends the Remote's line (which cannot fail: no error). Without a Remote it does nothing.
  common::Status Close() override;
  // Connects to p.Endpoint. A failure is logged at error level as "Failed to connect to ENDPOINT:
  // cause" and the cause alone is returned.
  common::Status Init(const core::ParamT& p) override;
  common::Status Start() override { return common::Ok(); }

  common::Result<std::shared_ptr<chain::websockets::AccountInfoCommand>> GetAccountInfo(
      const chain::data::Account& account, std::string_view ledger);
  common::Result<std::shared_ptr<chain::websockets::RelationCommand>> Relation(
      std::string_view relationType, const chain::data::Account& account, std::string_view ledger);
  common::Result<std::vector<std::optional<chain::websockets::SubmitResult>>> SubmitBatch(
      std::span<const chain::data::Transaction* const> txs);
  common::Result<std::vector<std::optional<chain::websockets::SubmitResult>>>
  SubmitRawTransactionBatch(std::span<const std::string> blobs);

  // Options for the connection Init makes; tests set short time-outs.
  chain::websockets::RemoteOptions Options;

 private:
  common::Error notConnected() const;

  // Immutable after Init.
  std::string endpoint_;
  std::unique_ptr<chain::websockets::Remote> remote_;  // null when Init failed
  // Takes and drops the stream messages of remote_'s line; stopped and joined before remote_ goes.
  std::jthread drain_;
};

}  // namespace syncnode::sync
