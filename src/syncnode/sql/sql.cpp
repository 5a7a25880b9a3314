#include "syncnode/sql/sql.h"

#include <array>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "chain/data/account.h"
#include "common/format.h"
#include "kronel/kronel.h"
#include "zb/builtin/functions.h"
#include "zb/file/file.h"

namespace syncnode::sql {

namespace {

namespace vl = zb::value;

const common::Error kTokenNotOpen("token database not open");

common::Error logged(common::Error err) {
  kronel::Error(err);
  return err;
}

// DataDir/BlockDBName<suffix>, cleaned.
std::string dbPath(const core::ParamT& params, std::string_view suffix) {
  return std::filesystem::path(params.DataDir + "/" + params.BlockDBName + std::string(suffix))
      .lexically_normal();
}

// The database file at path, created when missing.
common::Result<std::unique_ptr<zb::db::DB>> openDB(const std::string& path) {
  zb::file::Options opts;
  opts.CanCreate = true;
  // No log headroom: the log is cut to nothing after each commit. A log kept at its size is
  // overwritten in place, and a power cut can leave those unsynced writes landed in any order,
  // a torn log the next open refuses although the database is whole; a truncation is all or
  // nothing. That costs every row commit a change of the log's size (about a tenth of the rate).
  opts.Headroom = 0;
  return zb::db::OpenFile(path, std::move(opts));
}

// The node cannot do without its database files.
std::unique_ptr<zb::db::DB> openOrDie(const std::string& path) {
  auto db = openDB(path);
  if (!db) kronel::Fatal(db.error());
  return std::move(*db);
}

void closeLogged(zb::db::DB* db) {
  if (db == nullptr) return;
  if (auto closed = db->Close(); !closed) kronel::Error(closed.error());
}

// A statement text with every '@' replaced by the account's address, which names its table and
// indices. Built at every row, so by appending rather than formatting (a fifth of the ensure
// Run's own work went into formatting its eleven names).
std::string forAccount(std::string_view shape, std::string_view address) {
  std::string out;
  out.reserve(shape.size() + 16 * address.size());
  for (size_t at = 0;;) {
    size_t mark = shape.find('@', at);
    out.append(shape.substr(at, mark == std::string_view::npos ? mark : mark - at));
    if (mark == std::string_view::npos) return out;
    out.append(address);
    at = mark + 1;
  }
}

constexpr std::string_view kInsert =
    "BEGIN TRANSACTION;"
    "INSERT INTO @ VALUES($1, $2, $3, $4, $5, $6);"
    "COMMIT;";

constexpr std::string_view kEnsurePayment =
    "BEGIN TRANSACTION;"
    "CREATE TABLE IF NOT EXISTS @ (from_address string, to_address string, type string, "
    "hash string, amount string, date time);"
    "CREATE UNIQUE INDEX IF NOT EXISTS @_hash ON @ (hash);"
    "CREATE INDEX IF NOT EXISTS @_from ON @ (from_address);"
    "CREATE INDEX IF NOT EXISTS @_to ON @ (to_address);"
    "CREATE INDEX IF NOT EXISTS @_type ON @ (type);"
    "CREATE INDEX IF NOT EXISTS @_date ON @ (date);"
    "COMMIT;";

constexpr std::string_view kEnsureToken =
    "BEGIN TRANSACTION;"
    "CREATE TABLE IF NOT EXISTS @ (token string, tx string, invoice string, info string, "
    "symbol string, date time);"
    "CREATE UNIQUE INDEX IF NOT EXISTS @_token ON @ (token);"
    "CREATE INDEX IF NOT EXISTS @_symbol ON @ (symbol);"
    "CREATE INDEX IF NOT EXISTS @_date ON @ (date);"
    "COMMIT;";

vl::Value localInstant(int64_t unixSeconds) {
  vl::Time when;
  when.sec = unixSeconds;
  when.zone = zb::builtin::localZone();
  return vl::Value::TimeOf(std::move(when));
}

// One row of six values (five texts and the local-zone instant of `date`) into the table named by
// `address`, in a transaction of its own; a failure is logged and returned.
common::Status insertRow(zb::db::DB& db, zb::db::StmtCache& stmts, std::string_view address,
                         std::array<std::string_view, 5> texts, int64_t date) {
  std::vector<vl::Value> args;
  args.reserve(6);
  for (std::string_view t : texts) args.push_back(vl::Value::String(std::string(t)));
  args.push_back(localInstant(date));
  zb::db::TCtx ctx;
  auto r = stmts.Run(db, &ctx, forAccount(kInsert, address), std::move(args));
  if (r.err) return common::Fail(logged(*r.err));
  return common::Ok();
}

// The rows of the first record set of a finished read; none without a record set.
common::Result<std::vector<Row>> firstRows(zb::db::RunResult& r, int64_t limit, int64_t offset) {
  if (r.err) return common::Fail(logged(*r.err));
  if (r.rs.empty()) return std::vector<Row>{};
  return r.rs.front()->Rows(limit, offset);
}

}  // namespace

SqlService::~SqlService() = default;

common::Status SqlService::Init(const core::ParamT& params) {
  std::string path = dbPath(params, ".zb");
  auto db = openOrDie(path);
  {
    std::unique_lock lock(mu_);
    db_ = std::move(db);
    path_ = std::move(path);
    closing_ = false;
  }
  if (TokenEnabled) {
    auto tokens = openOrDie(dbPath(params, ".tk"));
    std::unique_lock lock(tokenMu_);
    tokenDb_ = std::move(tokens);
  }
  return common::Ok();
}

common::Status SqlService::Close() {
  closing_ = true;
  {
    std::unique_lock lock(mu_);
    closeLogged(db_.get());
    // Closed or not, the file is done with: every later call gets ErrClosed, which tells a writer
    // that its row was not written because the node is stopping.
    db_.reset();
    reopenErr_.reset();
  }
  std::unique_lock lock(tokenMu_);
  closeLogged(tokenDb_.get());
  return common::Ok();
}

common::Status SqlService::checkAddress(std::string_view address) const {
  {
    std::lock_guard lock(validMu_);
    if (valid_.find(address) != valid_.end()) return common::Ok();
  }
  auto account = chain::data::NewAccountFromAddress(address);
  if (!account) return common::Fail(logged(account.error()));
  std::lock_guard lock(validMu_);
  if (valid_.size() >= kValidKept) valid_.clear();
  valid_.emplace(address);
  return common::Ok();
}

common::Result<std::vector<Row>> SqlService::selectFrom(zb::db::DB& db, std::string_view shape,
                                                        std::string_view address,
                                                        std::vector<vl::Value> args, int64_t limit,
                                                        int64_t offset) {
  zb::db::TCtx ctx;
  auto r = stmts_.RunFrom(db, &ctx, shape, address, std::move(args));
  return firstRows(r, limit, offset);
}

// The table and its indices, in one transaction; a failure is logged and the insert goes on (the
// insert then reports what is still wrong). The caller holds mu_ exclusively.
void SqlService::ensureTable(std::string_view address) {
  zb::db::TCtx ctx;
  auto r = stmts_.Run(*db_, &ctx, forAccount(kEnsurePayment, address));
  if (r.err) logged(*r.err);
}

common::Status SqlService::InsertToPaymentTable(std::string_view address, std::string_view from,
                                                std::string_view to, std::string_view t,
                                                std::string_view hash, std::string_view amount,
                                                int64_t date) {
  if (auto ok = checkAddress(address); !ok) return ok;
  std::unique_lock lock(mu_);
  if (closing_) return common::Fail(logged(ErrClosed));
  if (db_ == nullptr && reopenErr_) TRY(reopenLocked());
  if (db_ == nullptr) return common::Fail(logged(ErrClosed));
  ensureTable(address);
  common::Status st = insertRow(*db_, stmts_, address, {from, to, t, hash, amount}, date);
  // Without a reopen the file would refuse every later row, also once the disk has room again.
  if (!st && st.error().Is(zb::file::ErrReopen)) (void)reopenLocked();
  return st;
}

// The open replays a commit that the log holds whole, so no row reported as written is lost; it
// fails while the cause lasts (the replay writes the file too), and the next insert tries again.
common::Status SqlService::reopenLocked() {
  if (db_ != nullptr) {
    closeLogged(db_.get());
    db_.reset();
  }
  auto db = openDB(path_);
  if (!db) {
    reopenErr_ = db.error();
    return common::Fail(logged(db.error()));
  }
  db_ = std::move(*db);
  reopenErr_.reset();
  return common::Ok();
}

common::Result<std::vector<Row>> SqlService::SelectFromPaymentTable(std::string_view address,
                                                                    int64_t limit, int64_t offset,
                                                                    bool newestFirst,
                                                                    std::string_view direction) {
  if (auto ok = checkAddress(address); !ok) return common::Fail(ok.error());
  // The selects by direction ("in", "out", any other) and order (oldest first, newest first);
  // each names its table t, which selectFrom reads as the address's table.
  static constexpr const char* kFormats[3][2] = {
      {"SELECT * FROM t WHERE to_address == $1 ORDER BY date;",
       "SELECT * FROM t WHERE to_address == $1 ORDER BY date DESC;"},
      {"SELECT * FROM t WHERE from_address == $1 ORDER BY date;",
       "SELECT * FROM t WHERE from_address == $1 ORDER BY date DESC;"},
      {"SELECT * FROM t ORDER BY date;", "SELECT * FROM t ORDER BY date DESC;"},
  };
  const int which = direction == "in" ? 0 : direction == "out" ? 1 : 2;
  std::vector<vl::Value> args;
  if (which != 2) args.push_back(vl::Value::String(std::string(address)));
  std::shared_lock lock(mu_);
  if (closing_) return common::Fail(logged(ErrClosed));
  if (db_ == nullptr) return common::Fail(logged(reopenErr_.value_or(ErrClosed)));
  return selectFrom(*db_, kFormats[which][newestFirst ? 1 : 0], address, std::move(args), limit,
                    offset);
}

common::Result<std::vector<Row>> SqlService::CountFromPaymentTable(std::string_view table) {
  if (auto ok = checkAddress(table); !ok) return common::Fail(ok.error());
  std::shared_lock lock(mu_);
  if (closing_) return common::Fail(logged(ErrClosed));
  if (db_ == nullptr) return common::Fail(logged(reopenErr_.value_or(ErrClosed)));
  return selectFrom(*db_, "SELECT count() FROM t;", table, {}, -1, 0);
}

// As ensureTable, for the token file. The caller holds tokenMu_ exclusively.
void SqlService::ensureTokenTable(std::string_view address) {
  zb::db::TCtx ctx;
  auto r = stmts_.Run(*tokenDb_, &ctx, forAccount(kEnsureToken, address));
  if (r.err) logged(*r.err);
}

common::Status SqlService::AddToTokenTable(std::string_view address, std::string_view hash,
                                           std::string_view txHash, std::string_view voiceHash,
                                           std::string_view voiceInfo, std::string_view symbol,
                                           int64_t date) {
  if (auto ok = checkAddress(address); !ok) return ok;
  std::unique_lock lock(tokenMu_);
  if (tokenDb_ == nullptr) return common::Fail(logged(kTokenNotOpen));
  ensureTokenTable(address);
  return insertRow(*tokenDb_, stmts_, address, {hash, txHash, voiceHash, voiceInfo, symbol}, date);
}

common::Status SqlService::RemoveFromTokenTable(std::string_view address, std::string_view token) {
  if (auto ok = checkAddress(address); !ok) return ok;
  std::unique_lock lock(tokenMu_);
  if (tokenDb_ == nullptr) return common::Fail(logged(kTokenNotOpen));
  ensureTokenTable(address);
  zb::db::TCtx ctx;
  auto r = stmts_.Run(*tokenDb_, &ctx,
                      common::Sprintf("BEGIN TRANSACTION;"
                                      "DELETE FROM %s WHERE token == $1;"
                                      "COMMIT;",
                                      std::string(address)),
                      {vl::Value::String(std::string(token))});
  if (r.err) return common::Fail(logged(*r.err));
  return common::Ok();
}

common::Result<std::vector<Row>> SqlService::SelectFromTokenTable(std::string_view address,
                                                                  int64_t limit, int64_t offset,
                                                                  bool newestFirst,
                                                                  std::string_view symbol) {
  if (auto ok = checkAddress(address); !ok) return common::Fail(ok.error());
  // By symbol (all, one) and order (oldest first, newest first).
  static constexpr const char* kFormats[2][2] = {
      {"SELECT * FROM t ORDER BY date;", "SELECT * FROM t ORDER BY date DESC;"},
      {"SELECT * FROM t WHERE symbol == $1 ORDER BY date;",
       "SELECT * FROM t WHERE symbol == $1 ORDER BY date DESC;"},
  };
  std::vector<vl::Value> args;
  if (!symbol.empty()) args.push_back(vl::Value::String(std::string(symbol)));
  std::shared_lock lock(tokenMu_);
  if (tokenDb_ == nullptr) return common::Fail(logged(kTokenNotOpen));
  return selectFrom(*tokenDb_, kFormats[symbol.empty() ? 0 : 1][newestFirst ? 1 : 0], address,
                    std::move(args), limit, offset);
}

// One column of the rows of token; shape names one of the table's own columns.
common::Result<std::vector<Row>> SqlService::selectTokenColumn(std::string_view shape,
                                                               std::string_view address,
                                                               std::string_view token) {
  if (auto ok = checkAddress(address); !ok) return common::Fail(ok.error());
  std::shared_lock lock(tokenMu_);
  if (tokenDb_ == nullptr) return common::Fail(logged(kTokenNotOpen));
  return selectFrom(*tokenDb_, shape, address, {vl::Value::String(std::string(token))}, -1, 0);
}

common::Result<std::vector<Row>> SqlService::SelectInvoiceFromTokenTable(std::string_view address,
                                                                         std::string_view token) {
  return selectTokenColumn("SELECT invoice FROM t WHERE token == $1;", address, token);
}

common::Result<std::vector<Row>> SqlService::SelectInfoFromTokenTable(std::string_view address,
                                                                      std::string_view token) {
  return selectTokenColumn("SELECT info FROM t WHERE token == $1;", address, token);
}

}  // namespace syncnode::sql
