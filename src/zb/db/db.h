#pragma once
// The database object `DB`: one open SQL database over a storage back end (the database file or
// memory), through which callers compile and run SQL. Write transactions nest, are owned by one
// transaction context (`TCtx`, identified by its address) and exclude each other; statements
// outside a transaction read beside each other. Statements that yield rows hand back record sets,
// whose rows are produced only when the caller reads them, under the same lock rules.
//
// Locks (order: mu before rwmu):
//   mu    the state lock: guards cc_, queue_, root_, store_, rw_, tnl_. The owner of the write
//         transaction runs each of its statements and record-set reads while holding it, so other
//         callers wait at mu until the owner's statement has finished. Every release goes through
//         muUnlock, which first wakes the longest-waiting BEGIN TRANSACTION of another context.
//   rwmu  held for writing from the outermost BEGIN TRANSACTION to the COMMIT or ROLLBACK that
//         closes it (that may be another thread: it is built on a mutex and a condition variable),
//         and for reading by each statement or record-set read outside a write transaction.
//
// Kept by design: a row callback of the write owner that re-enters this DB deadlocks (the owner
// holds mu while its rows are read), and a read without a context while the caller itself owns
// the write transaction waits for that transaction to end, i.e. for itself.
//
// A closed DB refuses Run, Execute and record-set reads with "database is closed"; Close waits for
// the readers outside transactions before it closes the back end.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "zb/expr/expr.h"
#include "zb/file/file.h"
#include "zb/plan/plan.h"
#include "zb/plan/sys.h"
#include "zb/stmt/ddl.h"
#include "zb/stmt/register.h"
#include "zb/stmt/stmt.h"
#include "zb/storage/catalog.h"
#include "zb/storage/storage.h"
#include "zb/value/value.h"

namespace zb::db {

using stmt::List;
using value::Value;
// The schema description (Info); the virtual tables __Table, __Column and __Index read the same.
using plan::ColumnInfo;
using plan::DbInfo;
using plan::IndexInfo;
using plan::TableInfo;
using plan::Type;

class DB;

// A transaction context: make a zero one and pass the same one to every statement of a
// transaction. Execute zeroes both fields when it starts; statements add to RowsAffected.
struct TCtx {
  int64_t LastInsertID = 0;
  int64_t RowsAffected = 0;
};

// The execution context of one statement run: the database, the arguments ($1 first) and the
// planner's per-run cache of sub-query results, guarded by mu.
struct execCtx : expr::execCtx {
  DB* db = nullptr;
  TCtx* tx = nullptr;  // the call's transaction context, where statements count affected rows
  std::unordered_map<const void*, bool> cache;  // EXISTS results by sub-select
  std::shared_mutex mu;
};

// The rows of a statement that yields them (SELECT, EXPLAIN): its plan, the execution context it
// was planned in and the transaction context of the call. Rows are produced on each read.
class Recordset {
 public:
  virtual ~Recordset() = default;
  // Gets one row; answers whether to go on. The row is lent for the duration of the call.
  using RowFunc = std::function<common::Result<bool>(const std::vector<Value>& row)>;
  // With names, f first gets the field names as text values; then each row.
  virtual common::Status Do(bool names, const RowFunc& f) const = 0;
  virtual std::vector<std::string> Fields() const = 0;
  // The first row, none when there is none.
  virtual common::Result<std::optional<std::vector<Value>>> FirstRow() const = 0;
  // The rows after the first `offset`, at most `limit` of them (negative: all).
  virtual common::Result<std::vector<std::vector<Value>>> Rows(int64_t limit,
                                                               int64_t offset) const = 0;
  // The plan, which the record set answers the plan operations for.
  virtual const plan::plan& Plan() const = 0;
};
using RecordsetRef = std::shared_ptr<Recordset>;

class recordset final : public Recordset {
 public:
  recordset(std::shared_ptr<execCtx> ctx, std::shared_ptr<const plan::plan> p, TCtx* tx)
      : ctx(std::move(ctx)), p(std::move(p)), tx(tx) {}
  common::Status Do(bool names, const RowFunc& f) const override;
  std::vector<std::string> Fields() const override { return p->fieldNames(); }
  common::Result<std::optional<std::vector<Value>>> FirstRow() const override;
  common::Result<std::vector<std::vector<Value>>> Rows(int64_t limit,
                                                       int64_t offset) const override;
  const plan::plan& Plan() const override { return *p; }

  const std::shared_ptr<execCtx> ctx;
  const std::shared_ptr<const plan::plan> p;
  TCtx* tx;
};

// What Run and Execute give back: the record sets of the statements that yield rows, the
// position (-1 only for a text that did not compile, else 0) and the error.
struct RunResult {
  std::vector<RecordsetRef> rs;
  int index = 0;
  std::optional<common::Error> err;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The back end's name (the database file's name); empty once closed.
  std::string Name() const;
  common::Result<List> Compile(std::string_view src) const;
  // Compiles one expression text (the stored constraint, default and index texts).
  common::Result<expr::ExprRef> compileExpr(std::string_view src) const;

  RunResult Run(TCtx* ctx, std::string_view src, std::vector<Value> arg = {});
  RunResult Execute(TCtx* ctx, const List& l, std::vector<Value> arg = {});
  common::Status Close();
  // The database's name, tables and indices as the current root holds them (inside another
  // context's write transaction, its uncommitted ones included). Holds the state lock throughout,
  // so no statement runs meanwhile; the constraint register is read with a plan run directly, not
  // through the read step, which would wait for that lock.
  common::Result<DbInfo> Info();
  common::Status Flush() { return common::Ok(); }

  // Set by OpenMem; read by the connection layer.
  bool isMem = false;

  // The back end and the current catalogue root, for the statements: valid while the caller runs
  // a statement or reads a record set (it then holds mu as the owner or the read side of rwmu).
  storage::storage* store() const { return store_.get(); }
  const std::shared_ptr<storage::root>& root() const { return root_; }

  // The expression-index register's state: 0 absent, 1 being created, 2 present. Changed only
  // inside the write transaction.
  int hasIndex2 = 0;
  // What the row and definition statements ask of this object (the system tables __Column2 and
  // the index register); set up by newDB.
  stmt::ddlHost dataHost;
  // This database's compiled constraint, default and index texts, so that loading a table does
  // not parse them again.
  stmt::exprCache exprCache{[this](std::string_view src) { return compileExpr(src); }};

  // Test hook: the number of BEGIN TRANSACTIONs of other contexts queued.
  size_t TEST_waiters() const {
    std::lock_guard l(mu_);
    return queue_.size();
  }

  // The read step of a record set: the plan's rows, each with its cells loaded, lent to f.
  common::Status doPlan(execCtx* ctx, const plan::plan& p, TCtx* tx, const plan::RowFunc& f);
  // As doPlan, with each row handed over to f (plan::DoTaking), which may keep its values.
  common::Status doPlanTaking(execCtx* ctx, const plan::plan& p, TCtx* tx, const plan::TakeFunc& f);

 private:
  friend common::Result<std::unique_ptr<DB>> newDB(std::shared_ptr<storage::storage> s);
  friend common::Result<std::unique_ptr<DB>> OpenFile(std::string_view name, file::Options opts);
  explicit DB(std::shared_ptr<storage::storage> s) : store_(std::move(s)) {}

  // Readers/writer lock whose write side may be released by another thread than the one that
  // took it.
  class rwLock {
   public:
    void Lock();
    void Unlock();
    void RLock();
    void RUnlock();

   private:
    std::mutex m_;
    std::condition_variable cv_;
    int readers_ = 0;
    bool writer_ = false;
  };

  // One statement under the transaction rules; levels moves by +1 for a BEGIN TRANSACTION that
  // took effect and by -1 for a COMMIT or ROLLBACK that closed a level.
  common::Result<RecordsetRef> run1(TCtx* tctx, const stmt::StmtRef& s,
                                    const std::vector<Value>& arg, int& levels);
  // Runs a statement with a new execution context: its record set (read with tx), or none. The
  // record set of an EXPLAIN carries the open transaction's owner, every other one the call's
  // context.
  common::Result<RecordsetRef> exec1(TCtx* tx, const stmt::StmtRef& s,
                                     const std::vector<Value>& arg);
  void muUnlock();
  // Runs run under the transaction rules of a record-set read: inside the owner's write
  // transaction when tx owns it, else beside the other readers.
  common::Status readStep(TCtx* tx, const std::function<common::Status()>& run);

  mutable std::mutex mu_;
  rwLock rwmu_;
  TCtx* cc_ = nullptr;
  std::deque<std::shared_ptr<std::binary_semaphore>> queue_;
  bool rw_ = false;
  int tnl_ = 0;
  std::shared_ptr<storage::storage> store_;
  std::shared_ptr<storage::root> root_;
};

// Opens a database over a back end.
common::Result<std::unique_ptr<DB>> newDB(std::shared_ptr<storage::storage> s);
// A new database in memory.
common::Result<std::unique_ptr<DB>> OpenMem();
// The database file `name` (created when missing and opts.CanCreate is set), with its log and
// lock file beside it.
common::Result<std::unique_ptr<DB>> OpenFile(std::string_view name, file::Options opts = {});

// Compiles one of the engine's own texts; a failure ends the process with
// "zb: Compile(<quoted src>): <error>" ("zb: compile(" with root).
List MustCompile(std::string_view src);
List mustCompile(std::string_view src);

// The engine's fixed statements, compiled once on first use.
struct fixedStmts {
  List beginTransaction, commit, rollback;
  List selectIndex2Expr;  // register expressions select
  List createColumn2;     // constraint table creation
  List insertColumn2;     // constraint insert
  List selectColumn2;     // constraint select
  List deleteColumn2;     // constraint delete
  List createIndex2;      // register creation
  List insertIndex2;      // register insert
  List insertIndex2Expr;  // register expression insert
  List deleteIndex2ByIndexName;
  List deleteIndex2ByTableName;
};
const fixedStmts& fixed();

// The fixed error texts that callers compare.
const common::Error& errNoResultSet();  // "query statement does not produce a result set ..."
const common::Error& errClosed();       // "database is closed"

}  // namespace zb::db
