#pragma once
// The connection API over the SQL engine: a host opens a connection by a data-source text,
// prepares and runs statements with positional or named arguments, runs nested transactions and
// reads result rows, one result set after another.
//
// Two drivers exist for the process, FileDriver() (databases in files) and MemDriver() (databases
// in memory). Each keeps a registry of open databases by name under its own lock, so every
// connection to one name shares one DB, counted; the last connection's Close closes it.
//
// A connection, its statements and its row readers are used by one task at a time. Each row
// reader has a task of its own (a std::jthread) that walks the record set into a queue of 500
// rows, holding what the walk holds (the DB's read access, or inside the connection's own
// transaction the DB's state lock) until the reader is drained or closed: drain or close a reader
// before the connection's next statement. Closing the connection ends the walks of its readers
// (else closing would wait for a drain that only its caller could do); such a reader gives the
// rows it had queued and then "database is closed".
//
// Values: the API passes NULL, int64, float64, bool, blobs, texts and times; rows arrive converted
// to those kinds (see Rows::Next). The end of the rows is storage::errEOF().

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/chan.h"
#include "common/error.h"
#include "zb/db/db.h"
#include "zb/value/value.h"

namespace zb::driver {

using value::Value;

// An argument with its name (empty for a positional one) and its position from 1.
struct NamedArg {
  std::string name;
  int ordinal = 0;
  Value value;
};

// What an execution reports. A no-rows result (after a single DDL statement) answers both
// questions with an error.
class Result {
 public:
  static Result NoRows() {
    Result r;
    r.noRows_ = true;
    return r;
  }
  Result() = default;
  Result(int64_t lastInsertID, int64_t rowsAffected)
      : lastInsertID_(lastInsertID), rowsAffected_(rowsAffected) {}
  common::Result<int64_t> LastInsertId() const;
  common::Result<int64_t> RowsAffected() const;
  bool IsNoRows() const { return noRows_; }

 private:
  int64_t lastInsertID_ = 0;
  int64_t rowsAffected_ = 0;
  bool noRows_ = false;
};

// The reader of one record set: a task walks its rows into a queue of 500.
class driverRows {
 public:
  // `cut` (the connection's closing) ends a walk that waits for room in the queue.
  explicit driverRows(db::RecordsetRef rs, std::stop_token cut = {});
  ~driverRows() { Close(); }
  std::vector<std::string> Columns() const { return rs_->Fields(); }
  // Stops and joins the row task; rows still queued are dropped.
  common::Status Close();
  // The next row converted into dest (which must have one slot per column); errEOF at the end.
  common::Status Next(std::vector<Value>& dest);

 private:
  using element = std::variant<std::vector<Value>, common::Error>;
  struct stopTask {
    std::jthread* task;
    void operator()() const { task->request_stop(); }
  };
  db::RecordsetRef rs_;
  common::Chan<element> rows_{500};
  bool closed_ = false;
  // Set by the task before it closes the queue when its last element did not fit: what follows
  // the queued rows.
  std::optional<common::Error> end_;
  std::jthread task_;
  std::optional<std::stop_callback<stopTask>> cut_;  // after task_: unregistered first
};

// The reader of every record set of one query, starting with the first. It keeps `db` (what the
// record sets read through) alive for as long as it lives, which may be after its connection, and
// `tx`, the transaction context they were made in: the engine knows a context by its address, so a
// freed one could come back as a later transaction's and let these record sets read inside it.
class Rows {
 public:
  // `cut`: as for driverRows, for each record set.
  explicit Rows(std::vector<db::RecordsetRef> rs, std::shared_ptr<const void> db = nullptr,
                std::shared_ptr<const void> tx = nullptr, std::stop_token cut = {});
  std::vector<std::string> Columns() const { return active_->Columns(); }
  common::Status Close() { return active_->Close(); }
  common::Status Next(std::vector<Value>& dest) { return active_->Next(dest); }
  bool HasNextResultSet() const { return pos_ + 1 < rs_.size(); }
  common::Status NextResultSet();

 private:
  std::shared_ptr<const void> db_;
  std::shared_ptr<const void> tx_;
  std::stop_token cut_;
  std::vector<db::RecordsetRef> rs_;
  size_t pos_ = 0;
  std::unique_ptr<driverRows> active_;
};

class sqlDriver;
class Conn;

// A prepared statement list of a connection. It may outlive its connection: once the connection
// is destroyed, Close does nothing and Exec and Query fail with "database is closed".
class Stmt {
 public:
  common::Status Close();
  // The highest parameter number of a single statement, -1 for several statements.
  int NumInput() const;
  common::Result<Result> Exec(const std::vector<Value>& args);
  common::Result<std::unique_ptr<Rows>> Query(const std::vector<Value>& args);
  common::Result<Result> ExecContext(const std::vector<NamedArg>& args);
  common::Result<std::unique_ptr<Rows>> QueryContext(const std::vector<NamedArg>& args);
  const db::List& List() const { return list_; }

 private:
  friend class Conn;
  Stmt(std::weak_ptr<Conn* const> conn, db::List list)
      : conn_(std::move(conn)), list_(std::move(list)) {}
  // The connection, none once it is destroyed.
  Conn* conn() const;
  std::weak_ptr<Conn* const> conn_;
  db::List list_;
};

// A connection; it is also its own transaction object (Begin returns it).
class Conn {
 public:
  ~Conn();
  common::Result<std::shared_ptr<Stmt>> Prepare(std::string_view query);
  // Named parameters become positional ones first: numbered ones keep their numbers, each
  // occurrence of a name gets the next number after the highest.
  common::Result<std::shared_ptr<Stmt>> PrepareContext(std::string_view query);
  common::Status Close();
  common::Result<Conn*> Begin();
  common::Status Commit();
  common::Status Rollback();
  common::Result<Result> Exec(std::string_view query, const std::vector<Value>& args);
  common::Result<Result> ExecContext(std::string_view query, const std::vector<NamedArg>& args);
  common::Result<std::unique_ptr<Rows>> Query(std::string_view query,
                                              const std::vector<Value>& args);
  common::Result<std::unique_ptr<Rows>> QueryContext(std::string_view query,
                                                     const std::vector<NamedArg>& args);

  db::DB& DB() const;
  int TransactionLevel() const { return tnl_; }

 private:
  friend class sqlDriver;
  friend class Stmt;
  struct driverDB;
  Conn(sqlDriver* driver, std::shared_ptr<driverDB> db) : driver_(driver), db_(std::move(db)) {}
  common::Result<Result> exec(const db::List& l, const std::vector<Value>& args);
  common::Result<std::unique_ptr<Rows>> query(const db::List& l, const std::vector<Value>& args);
  common::Status endTx(bool commit);

  sqlDriver* driver_;
  std::shared_ptr<driverDB> db_;
  std::shared_ptr<db::TCtx> ctx_;
  std::set<Stmt*> stop_;
  std::vector<std::shared_ptr<Stmt>> stmts_;
  int tnl_ = 0;
  bool closed_ = false;
  std::stop_source closing_;  // requested by Close: the readers' walks end
  // What the statements hold of the connection: it expires with it.
  const std::shared_ptr<Conn* const> self_ = std::make_shared<Conn* const>(this);
};

class sqlDriver {
 public:
  // Opens a connection by a data-source text: "file://NAME", "memory://NAME" or a bare name
  // (which gets this driver's scheme), with an optional "?headroom=N" for files.
  common::Result<std::unique_ptr<Conn>> Open(std::string_view name);
  bool isMem() const { return isMem_; }
  // The number of connections to an open database, 0 when it is not open (for tests).
  int RefCount(const std::string& name);

 private:
  friend sqlDriver& FileDriver();
  friend sqlDriver& MemDriver();
  friend class Conn;
  explicit sqlDriver(bool isMem) : isMem_(isMem) {}
  common::Status closeConn(const std::shared_ptr<Conn::driverDB>& d);

  const bool isMem_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Conn::driverDB>> dbs_;
};

sqlDriver& FileDriver();
sqlDriver& MemDriver();

// Named parameters rewritten for a call: the text with each $name replaced by $ordinal, and the
// values in ordinal order.
common::Result<std::pair<std::string, std::vector<Value>>> replaceNamed(
    std::string_view query, const std::vector<NamedArg>& args);
// Named parameters rewritten for preparing: each occurrence numbered after the highest $N.
common::Result<std::string> filterNamedArgs(std::string_view query);
// The scanned text of each token of a query.
common::Result<std::vector<std::string>> tokenize(std::string_view query);

// A row value converted to the API's kinds; "internal error 004" for a kind with no conversion.
common::Result<Value> convertValue(const Value& v);

}  // namespace zb::driver
