#pragma once
// TxService: turns every transaction the sync pipeline hands over into payment rows.
//
// The sync pipeline puts transaction objects (the chain server's "tx" result, "meta" removed) on
// ReceiveChannel; the receiving task takes them off one at a time and hands each to a processing
// task, which writes one or two rows through SqlService::InsertToPaymentTable by the transaction's
// "TransactionType":
//
//   "Payment"   (Account; Account -> Destination; "Amount")  then  (Destination; same row)
//   "TrustSet"  (Account; Account -> issuer; "LimitAmount")   then  (issuer; same row)
//               issuer being the "issuer" text inside the "LimitAmount" object
//   "SetFee"    (Account; Account -> ""; "BaseFee" as a text)
//   any other   (Account; Account -> ""; "")
//
// (table address; from -> to; amount). Every row also holds the type, "hash" and the Unix seconds
// of "date" (seconds since 2000-01-01 UTC, fraction truncated toward zero, plus 946684800). The
// second row is written also when the first failed; a failed insert has been logged by SqlService
// and is not retried. A transaction delivered again adds nothing: each table's hash index is
// unique.
//
// Outside input is read leniently: a key of another type than the one read here reads as an empty
// text, so a row whose table address becomes empty is refused by SqlService's address check. A
// "date" that is missing, not a number, or whose whole part lies beyond +-2^53 (where a float64
// stops counting single seconds) writes no row and logs one error naming the hash.
//
// Tasks: one receiving task and min(max(ThreadCount, 1), 64) processing tasks, which take
// transactions from the receiving task through a hand-over queue. So at most that many
// transactions are processed at once; while all processing tasks are busy the receiving task
// waits, ReceiveChannel (ThreadCount squared items) fills, and then the pipeline's fan-out waits.
// More than 64 processing tasks would gain nothing: SqlService runs one insert at a time.
//
// Lifecycle: Init makes the queue, Start starts the tasks. Close does nothing: the tasks run until
// the process ends, and transactions still queued then are dropped; with OnProcessed reporting to
// the sync pipeline their ledgers are not stored yet, so the next start hands them over again. So
// are those whose rows the payment database refused because it had closed already. Destroying the
// service stops the tasks (a transaction being processed is finished first) and waits for them.
//
// Thread safety: Init, then Start, from one thread, once each; ReceiveChannel's queue may then be
// used from any thread. Close and TestOnlyProcessTx may be called from any thread.

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/chan.h"
#include "common/error.h"
#include "syncnode/core/service.h"
#include "syncnode/sql/sql.h"

namespace syncnode::tx {

// The same queue type as the sync pipeline's transaction consumers.
using TxQueue = common::Chan<boost::json::object>;

// Seconds from 1970-01-01 to 2000-01-01 00:00:00 UTC, where the chain's "date" counts from.
inline constexpr int64_t kChainEpoch = 946684800;

class TxService final : public core::Service {
 public:
  // Requires: sqlService outlives this service.
  explicit TxService(sql::SqlService& sqlService) : SqlService(sqlService) {}
  ~TxService() override;
  TxService(const TxService&) = delete;
  TxService& operator=(const TxService&) = delete;

  // Makes ReceiveChannel with ThreadCount squared items (a hand-over queue when ThreadCount is not
  // positive) and notes the count of processing tasks. No error.
  common::Status Init(const core::ParamT& params) override;
  // Starts the receiving and processing tasks and returns at once. An error when Init has not run;
  // a second Start does nothing.
  common::Status Start() override;
  // Does nothing; see Lifecycle above.
  common::Status Close() override { return common::Ok(); }

  // The queue the sync pipeline sends transactions to; nullptr before Init.
  TxQueue* ReceiveChannel() { return receive_.get(); }

  // Called by a processing task after each transaction it took, whatever became of its rows,
  // except when a row was refused because the payment database had closed; set before Start.
  // The node reports through it to the sync pipeline, which stores a ledger only once its
  // transactions are done here, so a crash never loses a stored ledger's rows.
  std::function<void(const boost::json::object&)> OnProcessed;

  // Processes one transaction on the calling thread, as a processing task does.
  void TestOnlyProcessTx(const boost::json::object& tx) { (void)processTx(tx); }

  sql::SqlService& SqlService;

 private:
  void receiveTx(std::stop_token stop);
  void processTasks(std::stop_token stop);
  // False when a row was refused because the payment database had closed.
  bool processTx(const boost::json::object& tx);

  // Set by Init.
  std::unique_ptr<TxQueue> receive_;
  int64_t processors_ = 1;

  // From the receiving task to the processing tasks; capacity 0, so the receiving task waits until
  // a processing task is free.
  TxQueue handOver_{0};
  std::mutex mu_;
  std::vector<std::jthread> tasks_;  // guarded by mu_; started by Start, joined on destruction
};

}  // namespace syncnode::tx
