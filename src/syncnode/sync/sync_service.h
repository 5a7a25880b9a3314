#pragma once
// SyncService: the node's service that keeps the block store in step with the chain server. It
// owns two request channels of its own, "sync" for its requests and "filter" for the ledger
// stream, and runs the pipeline (pipeline.h) over a RequestSource on "sync".
//
// Once in step, the ledger stream queues each newly closed ledger by hash as soon as the chain
// server announces it; while catching up the stream only raises HighestBlock.
//
// Lifecycle: made empty, given KvService and the transaction consumers, then Init (queues and
// channels, no connection), Start (connects both channels, then starts the pipeline's tasks and
// the subscriber), Close (closes "sync", then "filter", then the pipeline's queues, and waits for
// the tasks, which end once their input is closed).
//
// Thread safety: the settings, KvService and the consumer lists are written before Init/Start;
// Start and Close may overlap; the stream callback runs on the "filter" channel's tasks.

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "rpcstack/provider/provider.h"
#include "syncnode/core/service.h"
#include "syncnode/kv/kv.h"
#include "syncnode/sync/fetch.h"
#include "syncnode/sync/pipeline.h"
#include "syncnode/sync/request_service.h"
#include "syncnode/sync/request_source.h"

namespace syncnode::sync {

class SyncService final : public core::Service {
 public:
  SyncService() = default;
  ~SyncService() override;
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // Set by the registry before Init; outlives the service.
  kv::KvService* KvService = nullptr;

  // Timing settings, written before Init. Chain-server requests give up after RequestTimeout, so
  // no stage waits for ever on a lost reply; a ledger given up on is fetched again.
  std::chrono::nanoseconds RequestTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds InStepPause = std::chrono::seconds(kInStepPause);
  std::chrono::nanoseconds RetryBackoff = std::chrono::seconds(1);

  common::Status Close() override;
  // Copies VerifyEnabled and ThreadCount, makes the "sync" and "filter" channels (Init only) and
  // the pipeline's queues. Requires: KvService set. Returns no error.
  common::Status Init(const core::ParamT& p) override;
  // Starts "sync", then "filter" (the first error is logged and returned, and no task starts),
  // then the pipeline's tasks and the subscriber.
  common::Status Start() override;

  // Before Start only. No error. With `acknowledges`, the consumer calls TxProcessed for every
  // transaction it takes, and a ledger is stored only once its transactions are reported.
  common::Status AddTxReceiveChannel(TxQueue* q, bool acknowledges = false);
  // An acknowledging consumer is done with `tx`. Any task; only for transactions it took.
  void TxProcessed(const boost::json::object& tx);
  common::Status AddBlockReceiveChannel(LedgerQueue* q);

  // The channels, for tests that change their connection settings between Init and Start.
  RequestService& TestOnlyRequest() { return request_; }
  RequestService& TestOnlyFilter() { return filter_; }

 private:
  // Sends the ledger-stream subscription on "filter"; the channel sends it again after each
  // reconnection.
  void listenBlock();
  void onStream(std::shared_ptr<rpcstack::rpc::Response> response,
                std::optional<common::Error> err);

  RequestService request_{"sync"};
  RequestService filter_{"filter"};
  std::stop_source closing_;  // requested by Close: waits on replies and on the queues end
  std::unique_ptr<RequestSource> source_;  // made by Init
  std::unique_ptr<Pipeline> pipeline_;     // made by Init
  std::vector<std::pair<TxQueue*, bool>> txConsumers_;
  std::vector<LedgerQueue*> blockConsumers_;

  std::mutex lifeMu_;
  bool closed_ = false;      // guarded by lifeMu_
  std::jthread subscriber_;  // guarded by lifeMu_
};

}  // namespace syncnode::sync
