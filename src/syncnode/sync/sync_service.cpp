/*
 * Connects the chain server's ledger stream to the pipeline that fetches and stores ledgers. Init
 * builds the request source and the pipeline on it, Start hands over the consumers collected so
 * far and launches the tasks, and Close undoes this once. Stream messages raise the highest known
 * ledger and, once the node is in step, queue the announced hash for fetching. The stop source
 * closing_ is shared by the request source and the stream callback, so one request ends the waits
 * of both.
 */
#include "syncnode/sync/sync_service.h"

#include <boost/json/array.hpp>

#include "common/json/json.h"
#include "kronel/kronel.h"

namespace syncnode::sync {

SyncService::~SyncService() {
  (void)Close();
}

common::Status SyncService::Init(const core::ParamT& p) {
  (void)request_.Init(p);
  (void)filter_.Init(p);
  source_ = std::make_unique<RequestSource>(request_, RequestTimeout, closing_.get_token());
  pipeline_ = std::make_unique<Pipeline>(*KvService, *source_,
                                         PipelineOptions{.ThreadCount = p.ThreadCount,
                                                         .VerifyEnabled = p.VerifyEnabled,
                                                         .InStepPause = InStepPause,
                                                         .RetryBackoff = RetryBackoff});
  return common::Ok();
}

// Only recorded here; the pipeline learns of the consumer when Start passes the list on, so one
// added later gets nothing.
common::Status SyncService::AddTxReceiveChannel(TxQueue* q, bool acknowledges) {
  txConsumers_.emplace_back(q, acknowledges);
  return common::Ok();
}

void SyncService::TxProcessed(const boost::json::object& tx) {
  // The pipeline is made by Init and kept until the service is destroyed; a transaction reached
  // the consumer only through it.
  if (pipeline_) pipeline_->TxProcessed(tx);
}

common::Status SyncService::AddBlockReceiveChannel(LedgerQueue* q) {
  blockConsumers_.push_back(q);
  return common::Ok();
}

common::Status SyncService::Start() {
  for (RequestService* channel : {&request_, &filter_}) {
    if (auto started = channel->Start(); !started) {
      kronel::Error(started.error());
      return started;
    }
  }
  // Orders Start against an overlapping Close. If Close took the lock first, closed_ is set and no
  // task starts; otherwise Close finds subscriber_ set and takes it over.
  std::lock_guard lock(lifeMu_);
  if (closed_ || !pipeline_) return common::Ok();
  for (auto [q, acknowledges] : txConsumers_) pipeline_->AddTxReceiveChannel(q, acknowledges);
  for (LedgerQueue* q : blockConsumers_) pipeline_->AddBlockReceiveChannel(q);
  pipeline_->Start();
  subscriber_ = std::jthread([this] { listenBlock(); });
  return common::Ok();
}

common::Status SyncService::Close() {
  // Declared outside the locked block so that its destructor joins the thread on return, with
  // lifeMu_ free and the channels and pipeline already closed.
  std::jthread subscriber;
  {
    std::lock_guard lock(lifeMu_);
    if (closed_) return common::Ok();
    closed_ = true;
    subscriber = std::move(subscriber_);
  }
  // Comes before the channels close, so a stream callback blocked on a full Blocks queue gives up
  // its wait.
  closing_.request_stop();
  for (RequestService* channel : {&request_, &filter_}) {
    if (auto closed = channel->Close(); !closed) kronel::Error(closed.error());
  }
  if (pipeline_) pipeline_->Close();
  return common::Ok();
}

void SyncService::listenBlock() {
  auto subscription = filter_.NewFilter("subscribe");
  subscription->Set("streams", boost::json::array{"ledger"});
  filter_.Send(subscription, [this](std::shared_ptr<rpcstack::rpc::Response> response,
                                    std::optional<common::Error> err) {
    onStream(std::move(response), std::move(err));
  });
}

void SyncService::onStream(std::shared_ptr<rpcstack::rpc::Response> response,
                           std::optional<common::Error> err) {
  auto status = response ? response->Get("status") : std::nullopt;
  if (!status || !status->is_string() || status->get_string() != "success") {
    // A subscription still waiting for the line when the node stops is no fault.
    if (err && err->Is(rpcstack::provider::kProviderClosed)) return;
    kronel::Errorln("error:", err ? err->Message() : std::string());
    return;
  }
  auto result = response->Get("result");
  if (!result || !result->is_object()) return;
  const boost::json::object& r = result->get_object();
  // Done before the checks below, so the target keeps rising during catch-up: ledger 101 announced
  // while syncing raises HighestBlock to 101, but its hash is not queued.
  if (const boost::json::value* index = r.if_contains("ledger_index")) {
    if (auto n = common::json::ToUint64(*index)) KvService->GetState().RaiseHighestBlock(*n);
  }
  if (KvService->GetState().Syncing() || pipeline_->CheckDuration() <= 0) return;
  const boost::json::value* hash = r.if_contains("ledger_hash");
  if (hash == nullptr || !hash->is_string()) return;
  // While the fetcher is busy this waits, holding the stream's task: back-pressure, until Close.
  (void)pipeline_->Blocks().Put(std::string(hash->get_string()), closing_.get_token());
}

}  // namespace syncnode::sync
