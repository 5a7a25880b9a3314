#pragma once
// SqlService: the payment history. One table per account in the node's SQL database file
// (DataDir/BlockDBName.zb), named by the account's address, with the columns
//   from_address string, to_address string, type string, hash string, amount string, date time
// and five indices: <address>_hash (unique, so a transaction is stored at most once per table),
// <address>_from, <address>_to, <address>_type and <address>_date. Rows are written, never
// changed.
//
// Token tables: when TokenEnabled is set before Init, a second file (DataDir/BlockDBName.tk)
// holds one token table per account, named by its address, with the columns
//   token string, tx string, invoice string, info string, symbol string, date time
// and three indices: <address>_token (unique, so a token is registered at most once per table),
// <address>_symbol and <address>_date. Without that file every token operation fails with
// "token database not open".
//
// Every address is parsed as an account before it names a table, so a table name is always a
// base58 text of letters and digits; every value reaches the engine as a statement argument.
// Each statement text is compiled once and kept (per account, so a busy node parses the ensure
// and insert texts of its active accounts once); a kept text runs as a fresh Run of it would.
//
// Thread safety: every operation may be called from any thread, also concurrently with Close.
// The engine fails a read outside a transaction while another context's write transaction is
// open; so that a page is never refused because the node is syncing, each insert holds this
// service's lock exclusively for its transactions and each select or count holds it shared while
// it runs and reads its rows: a select waits for the running insert and then answers. The lock
// is fair both ways (FairRwLock): a stream of page reads never starves the inserts of the sync,
// nor a stream of inserts a page read, which waits for one insert at most. The token file is
// ordered the same way by a lock of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "syncnode/core/service.h"
#include "syncnode/sql/fair_rw_lock.h"
#include "zb/db/db.h"
#include "zb/db/stmt_cache.h"

namespace syncnode::sql {

using Row = std::vector<zb::value::Value>;

// What every payment-table operation returns before Init and after Close.
inline const common::Error ErrClosed = common::Error::Named("database is closed");

class SqlService final : public core::Service {
 public:
  ~SqlService() override;

  // Opens the token database in Init as well; set it before Init.
  bool TokenEnabled = false;

  // Opens (creating them if needed) the payment database and, with TokenEnabled, the token
  // database; a file that cannot be opened ends the process.
  common::Status Init(const core::ParamT& params) override;
  common::Status Start() override { return common::Ok(); }
  // Closes the payment database, then the token database when it was opened; a failure is
  // logged, never returned. Payment-table operations fail with ErrClosed from then on, also those
  // already waiting for their turn when Close is called: Close waits only for the ones running.
  common::Status Close() override;

  // Writes one row into address's table, creating the table and its indices first when missing.
  // date is Unix seconds, stored as an instant in the process's local zone. A second row with the
  // same hash in one table fails with the engine's unique-index error and leaves nothing behind.
  // A commit that failed where it may have landed (a full disk) leaves the engine refusing the
  // file until it is opened again: the insert that meets that reopens it, and so does every later
  // insert while the reopen fails (selects fail with the reopen's error meanwhile).
  common::Status InsertToPaymentTable(std::string_view address, std::string_view from,
                                      std::string_view to, std::string_view t,
                                      std::string_view hash, std::string_view amount, int64_t date);
  // One page of address's rows ordered by date: direction "in" keeps rows to the address, "out"
  // rows from it, anything else every row. The first offset rows are skipped, then at most limit
  // rows come back (all of the rest when limit is negative). Each row holds the six columns in
  // table order.
  common::Result<std::vector<Row>> SelectFromPaymentTable(std::string_view address, int64_t limit,
                                                          int64_t offset, bool newestFirst,
                                                          std::string_view direction);
  // The row list of "SELECT count() FROM <table>": one row holding the count.
  common::Result<std::vector<Row>> CountFromPaymentTable(std::string_view table);

  // Registers token hash in address's table, creating the table and its indices first when
  // missing. date is Unix seconds, stored as an instant in the process's local zone. A second row
  // with the same token in one table fails with the engine's unique-index error.
  common::Status AddToTokenTable(std::string_view address, std::string_view hash,
                                 std::string_view txHash, std::string_view voiceHash,
                                 std::string_view voiceInfo, std::string_view symbol, int64_t date);
  // Deletes token's row from address's table (creating the table when missing); a token that is
  // not there is no error.
  common::Status RemoveFromTokenTable(std::string_view address, std::string_view token);
  // One page of address's tokens ordered by date, only those of symbol unless it is empty; limit
  // and offset as for SelectFromPaymentTable. Each row holds the six columns in table order.
  common::Result<std::vector<Row>> SelectFromTokenTable(std::string_view address, int64_t limit,
                                                        int64_t offset, bool newestFirst,
                                                        std::string_view symbol);
  // The invoice (respectively info) of token in address's table: one one-value row per match, so
  // no row for an unknown token.
  common::Result<std::vector<Row>> SelectInvoiceFromTokenTable(std::string_view address,
                                                               std::string_view token);
  common::Result<std::vector<Row>> SelectInfoFromTokenTable(std::string_view address,
                                                            std::string_view token);

  // The most addresses kept as found valid, and (for tests) how many are kept now.
  static constexpr size_t kValidKept = 4096;
  size_t TEST_validKept() const {
    std::lock_guard lock(validMu_);
    return valid_.size();
  }
  // For tests: the lock that orders the payment file's inserts and selects.
  FairRwLock& TEST_paymentOrder() { return mu_; }

 private:
  common::Status checkAddress(std::string_view address) const;
  // The rows of the SELECT `shape`, whose FROM table is named t, run with args over address's
  // table instead: as the text with the address in t's place would run (an account address is an
  // identifier), but the shape is compiled once for every account (StmtCache::RunFrom).
  common::Result<std::vector<Row>> selectFrom(zb::db::DB& db, std::string_view shape,
                                              std::string_view address,
                                              std::vector<zb::value::Value> args, int64_t limit,
                                              int64_t offset);
  void ensureTable(std::string_view address);
  // Closes the payment database and opens it again; the caller holds mu_ exclusively.
  common::Status reopenLocked();
  void ensureTokenTable(std::string_view address);
  common::Result<std::vector<Row>> selectTokenColumn(std::string_view shape,
                                                     std::string_view address,
                                                     std::string_view token);

  FairRwLock mu_;  // see the file comment
  // Set by Close before it waits for mu_: the inserts and selects queued ahead of it give way
  // instead of running, so page reads let in between queued inserts cannot hold a stop.
  std::atomic<bool> closing_{false};
  std::unique_ptr<zb::db::DB> db_;
  std::string path_;                        // the payment database's file
  std::optional<common::Error> reopenErr_;  // why db_ is missing: its reopen failed
  FairRwLock tokenMu_;  // orders the token file as mu_ orders the payment file
  std::unique_ptr<zb::db::DB> tokenDb_;
  zb::db::StmtCache stmts_;  // the compiled texts of both files; has its own lock

  // Addresses found valid before. A check is a base58 decode and a double SHA-256, and the same
  // few thousand accounts are asked about again and again; a refused address is never kept, so it
  // is checked and logged each time. Callers can name any number of valid addresses: the set is
  // emptied when it holds kValidKept.
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex validMu_;
  mutable std::unordered_set<std::string, textHash, std::equal_to<>> valid_;
};

}  // namespace syncnode::sql
