#pragma once
// Remote: the request/response client of the chain server's WebSocket interface.
//
// A Remote owns one connection and three tasks. Callers queue command records (command.h); the
// dispatcher encodes each as JSON for the write pump, which writes it, and remembers it by its id;
// the reply with that id is read into the same record and wakes its caller. Messages the server
// pushes unasked ("ledgerClosed", "transaction", "serverStatus", "path_find") become stream
// records on Incoming, in arrival order; whoever subscribed must keep taking them, since a full
// Incoming holds up the replies too.
//
// There is no reconnection. When the line ends (Close, a read or write error, a ping that cannot
// be written, or no message and no pong for the read time-out), Incoming is closed and every
// waiting command, and every command queued later, fails with the CommandError
// "Client Error -1 Connection Closed". Undecodable messages, replies to no pending id and write
// errors are logged at error level; a reply that does not decode also fails its command with the
// decoding error, unless it carries the server's error, which the command then gets.
//
// Every command method builds its record, queues it (up to 10 wait in the queue before callers
// wait), waits for its completion, and returns the reply's CommandError as its error.
//
// Thread safety: every method may be called from any thread, by any number of callers at once.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chain/data/account.h"
#include "chain/data/hash.h"
#include "chain/data/transaction.h"
#include "chain/websockets/command.h"
#include "chain/websockets/messages.h"
#include "common/chan.h"
#include "common/error.h"

namespace common::net {
class IoThreads;
class WsClient;
}  // namespace common::net

namespace chain::websockets {

struct RemoteOptions {
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(5);   // TCP connection (and TLS)
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(60);  // silence that ends the line
  std::chrono::nanoseconds pingPeriod = std::chrono::seconds(54);
  // For wss: PEM trust anchors beside the system's. The server's certificate and host name are
  // always verified.
  std::string caFile;
  // Called by the write pump with a request's id once it has taken the request and before it
  // writes it. Tests only.
  std::function<void(uint64_t id)> testOnlyWriting;
};

class Remote {
 public:
  // Connects (ws:// or wss://, which gets TLS with certificate verification; the address must name
  // its port) and starts the tasks. Set-up errors are returned and nothing starts.
  static common::Result<std::unique_ptr<Remote>> NewRemote(std::string_view address,
                                                           RemoteOptions options = {});
  // Closes when not closed yet, then waits for the tasks.
  ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  // Ends the Remote: no more commands are taken, a close frame is sent, Incoming is drained until
  // the dispatcher closes it. Idempotent.
  void Close();

  // Stream records, capacity 1000; closed when the line ends.
  const std::shared_ptr<common::Chan<StreamMessage>> Incoming;

  // ---- commands ----

  // "account_info" of `account` in the ledger `selector` names (ParseLedgerSelector; a selector
  // that does not convert is the error, before anything is sent).
  common::Result<std::shared_ptr<AccountInfoCommand>> GetAccountInfo(const data::Account& account,
                                                                     std::string_view selector);
  // GetAccountInfo in the "validated" ledger.
  common::Result<AccountInfoResult> AccountInfo(const data::Account& account);
  // "account_lines" for "trust", "account_relation" for "freeze" and "authorize", a command with
  // an empty name for any other type.
  common::Result<std::shared_ptr<RelationCommand>> Relation(std::string_view relationType,
                                                            const data::Account& account,
                                                            std::string_view selector);
  // Every page of "account_lines" (limit 400): later pages ask for the first reply's ledger and
  // carry the previous reply's marker. The last reply, holding every page's lines sorted by
  // currency then absolute balance; the first error drops what came before it.
  // `ledgerIndex` is a number or a name such as "validated"; absent, none is sent.
  common::Result<AccountLinesResult> AccountLines(const data::Account& account,
                                                  std::optional<boost::json::value> ledgerIndex);
  // The same over "account_offers", the offers by descending sequence.
  common::Result<AccountOffersResult> AccountOffers(const data::Account& account,
                                                    std::optional<boost::json::value> ledgerIndex);
  common::Result<TxResult> Tx(const data::Hash256& hash);
  // Encodes the transaction (an encoding error returns before anything is sent) and submits it.
  common::Result<SubmitResult> Submit(const data::Transaction& tx);
  common::Result<SubmitResult> SubmitRawTransaction(std::string_view blobHex);
  // Queues every submission before waiting for any; one entry per input in order, absent where
  // that submission failed. The error is only an encoding error, which returns at once.
  common::Result<std::vector<std::optional<SubmitResult>>> SubmitBatch(
      std::span<const data::Transaction* const> txs);
  common::Result<std::vector<std::optional<SubmitResult>>> SubmitRawTransactionBatch(
      std::span<const std::string> blobs);
  // "subscribe" to the flagged streams; asking for the ledger (server) stream and getting no
  // ledger (server) part is the error "Missing ledger subscribe response"
  // ("Missing server subscribe response").
  common::Result<SubscribeResult> Subscribe(bool ledger, bool transactions,
                                            bool transactionsProposed, bool server);
  // "ledger" with its transactions when asked, expanded, sorted.
  common::Result<LedgerResult> Ledger(uint32_t ledgerIndex, bool transactions);
  common::Result<std::shared_ptr<LedgerClosedCommand>> GetLedgerClosed();

  // The commands the program does not call.
  common::Result<LedgerHeaderResult> LedgerHeader(uint32_t ledger);
  common::Result<FeeResult> Fee();
  common::Result<LedgerDataResult> LedgerData(uint32_t ledger, std::optional<data::Hash256> marker);
  // Every page of a ledger's state in binary, one list of entries per page, on a queue without
  // buffer that closes after the last page or an error (logged at error level); an entry that
  // does not decode is logged with its texts and left out.
  std::shared_ptr<common::Chan<data::LedgerEntrySlice>> StreamLedgerData(uint32_t ledger);
  // Every page of the account's transactions between two ledgers, in order, on a queue without
  // buffer that closes after the last page or an error (logged at error level). A page size of 0
  // leaves the limit to the server.
  std::shared_ptr<common::Chan<data::TransactionWithMetaData>> AccountTx(
      const data::Account& account, uint32_t pageSize, int64_t minLedger, int64_t maxLedger);
  common::Result<BookOffersResult> BookOffers(const data::Account& taker,
                                              std::optional<boost::json::value> ledgerIndex,
                                              const data::Asset& pays, const data::Asset& gets);
  // "subscribe" to the ledger and server streams and the books.
  common::Result<SubscribeResult> SubscribeOrderBooks(std::vector<OrderBook> books);
  // "path_find" with "subcommand" "create": the search's first alternatives; the server's later
  // updates of the search arrive on Incoming as "path_find" records.
  common::Result<PathFindCreateResult> PathFindCreate(
      const data::Account& source, const data::Account& destination, const data::Amount& amount,
      std::optional<data::Amount> sendMax,
      std::optional<std::vector<data::Currency>> sourceCurrencies);
  // "tavrin_path_find": the ways to deliver the amount, with their paths.
  common::Result<TavrinPathFindResult> TavrinPathFind(
      const data::Account& source, const data::Account& destination, const data::Amount& amount,
      std::optional<std::vector<data::Currency>> sourceCurrencies);

  // Queues a command and waits for it; the reply's CommandError is the error.
  common::Status Run(const std::shared_ptr<Command>& command);

  // The stream tasks (StreamLedgerData, AccountTx) not joined yet. Tests only.
  size_t TestOnlyTasksHeld();

  struct State;

 private:
  Remote(std::unique_ptr<common::net::IoThreads> io, std::shared_ptr<State> state);

  // Queues without waiting; a Remote that has ended fails the command at once.
  void queue(const std::shared_ptr<Command>& command);

  // Starts a task that ends with the Remote; `finish` runs after it, once the task counts as
  // done. Tasks done by then are joined first, so a Remote that streams page after page holds
  // only the tasks still running, not a thread for every stream it ever made.
  void spawn(std::function<void(std::stop_token)> task, std::function<void()> finish);

  std::unique_ptr<common::net::IoThreads> io_;
  std::shared_ptr<State> state_;
  std::jthread dispatcher_;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;  // Guarded by tasksMu_.
};

}  // namespace chain::websockets
