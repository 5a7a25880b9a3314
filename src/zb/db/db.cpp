/*
 * Runs compiled statement lists against one database and returns record sets whose rows are read
 * only when the caller asks. Run compiles and calls Execute, which feeds the statements one by one
 * to run1; run1 settles transactions and locks, and exec1 turns a statement into a plan that a
 * recordset later replays through readStep. mu_ guards the DB's state, while rwmu_ is held for
 * writing from the outermost BEGIN until its level ends, so reads outside that transaction wait.
 * The catalogue in root_ and the back end's transaction levels must move together. Opening has a
 * fixed order: process start-up, root, the hooks in dataHost, then the stored constraints and
 * expression indices.
 */
#include "zb/db/db.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/format.h"
#include "zb/mem/mem.h"
#include "zb/parser/compile.h"
#include "zb/plan/select.h"
#include "zb/stmt/exec.h"
#include "zb/stmt/register.h"

namespace zb::db {

using common::Fail;
using common::Result;
using common::Status;

const common::Error& errNoResultSet() {
  static const common::Error e(
      "query statement does not produce a result set (no top level SELECT)");
  return e;
}

const common::Error& errClosed() {
  static const common::Error e("database is closed");
  return e;
}

namespace {

const common::Error& errBeginNilCtx() {
  static const common::Error e("BEGIN TRANSACTION: Must use R/W context, have nil");
  return e;
}
const common::Error& errCommitNotInTx() {
  static const common::Error e("COMMIT: Not in transaction");
  return e;
}
const common::Error& errRollbackNotInTx() {
  static const common::Error e("ROLLBACK: Not in transaction");
  return e;
}
const common::Error& errInvalidCtx() {
  static const common::Error e("invalid passed transaction context");
  return e;
}
const common::Error& errOutsideTx() {
  static const common::Error e("attempt to update the DB outside of a transaction");
  return e;
}

// A source that does not compile prints its error and aborts the process, so this is meant for
// constant statement texts, not for user input. The lists below that create or change the "__"
// tables pass root as true; those that only read them pass false.
List mustCompile0(std::string_view src, bool root) {
  auto l = parser::Compile(std::string(src), root);
  if (!l) {
    std::fputs(
        common::Sprintf("zb: %s(%q): %s\n", root ? "compile" : "Compile", src, l.error().Message())
            .c_str(),
        stderr);
    std::abort();
  }
  return std::move(*l);
}

// The argument kinds a statement accepts: the column types, the machine-word integers and NULL.
bool acceptedArg(value::Kind k) {
  using value::Kind;
  // Ideal kinds are untyped constants and a Cell is a value not yet loaded; Execute refuses either
  // before the first statement runs.
  switch (k) {
    case Kind::IdealInt:
    case Kind::IdealUint:
    case Kind::IdealFloat:
    case Kind::IdealComplex:
    case Kind::IdealRune:
    case Kind::Cell:
      return false;
    default:
      return true;
  }
}

}  // namespace

List MustCompile(std::string_view src) {
  return mustCompile0(src, false);
}

List mustCompile(std::string_view src) {
  return mustCompile0(src, true);
}

// Compiled on the first call and kept for the life of the process, so the hooks in makeDataHost
// can hold a reference to it and databases share the same lists.
const fixedStmts& fixed() {
  static const fixedStmts f = [] {
    fixedStmts s;
    s.beginTransaction = MustCompile("BEGIN TRANSACTION;");
    s.commit = MustCompile("COMMIT;");
    s.rollback = MustCompile("ROLLBACK;");
    // An index's expressions are its key's order: read them back in the order they were
    // written. Without ORDER BY the rows come in the order of the Index2_ID index, whose equal
    // keys follow their record handles, and a reused handle would put a later expression first.
    s.selectIndex2Expr =
        MustCompile("select Expr from __Index2_Expr where Index2_ID == $1 order by id()");
    s.createColumn2 = mustCompile(R"(
		create table if not exists __Column2 (
			TableName string,
			Name string,
			NotNull bool,
			ConstraintExpr string,
			DefaultExpr string,
		);
		create index if not exists __Column2TableName on __Column2(TableName);
	)");
    s.insertColumn2 = mustCompile("insert into __Column2 values($1, $2, $3, $4, $5)");
    // The column order here is what applyColumn2 receives as its rows, so a change to this list
    // must be matched there.
    s.selectColumn2 = MustCompile(R"(
		select Name, NotNull, ConstraintExpr, DefaultExpr
		from __Column2
		where TableName == $1
	)");
    s.deleteColumn2 = mustCompile(R"(
		delete from __Column2
		where TableName == $1 && Name == $2
	)");
    s.createIndex2 = mustCompile(R"(
		create table if not exists __Index2(
			TableName string,
			IndexName string,
			IsUnique bool,
			IsSimple bool,
			Root int64,
		);
		create table if not exists __Index2_Expr(
			Index2_ID int,
			Expr string,
		);
		create index if not exists __xIndex2_TableName on __Index2(TableName);
		create unique index if not exists __xIndex2_IndexName on __Index2(IndexName);
		create index if not exists __xIndex2_ID on __Index2(id());
		create index if not exists __xIndex2_Expr_Index2_ID on __Index2_Expr(Index2_ID);
	)");
    s.insertIndex2 = mustCompile("insert into __Index2 values($1, $2, $3, $4, $5)");
    s.insertIndex2Expr = mustCompile("insert into __Index2_Expr values($1, $2)");
    // The expression rows go first: their ids are found through the __Index2 rows, and deleting
    // those first would leave the subquery empty and the expressions orphaned.
    s.deleteIndex2ByIndexName = mustCompile(R"(
		delete from __Index2_Expr
		where Index2_ID in (
			select id() from __Index2 where IndexName == $1;
		);
		delete from __Index2
		where IndexName == $1;
	)");
    // The order matters as in the delete by index name: expressions first, then the index rows
    // that lead to them.
    s.deleteIndex2ByTableName = mustCompile(R"(
		delete from __Index2_Expr
		where Index2_ID in (
			select id() from __Index2 where TableName == $1;
		);
		delete from __Index2
		where TableName == $1;
	)");
    return s;
  }();
  return f;
}

// ---- rwLock ------------------------------------------------------------------------------------

void DB::rwLock::Lock() {
  // The inner mutex is held only for the length of each call, so the lock belongs to no thread. A
  // transaction begun on one thread can therefore be ended on another, which std::shared_mutex
  // does not allow.
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  writer_ = true;
}

void DB::rwLock::Unlock() {
  {
    std::lock_guard l(m_);
    writer_ = false;
  }
  // Both readers and writers may be waiting for the writer to leave, so one notification is not
  // enough.
  cv_.notify_all();
}

void DB::rwLock::RLock() {
  std::unique_lock l(m_);
  // A writer that is still waiting does not hold readers back here. In BEGIN and Close the waiting
  // writer also holds mu_, which stops the readers that have yet to pass it.
  cv_.wait(l, [&] { return !writer_; });
  ++readers_;
}

void DB::rwLock::RUnlock() {
  bool last;
  {
    std::lock_guard l(m_);
    last = --readers_ == 0;
  }
  // While readers hold the lock only writers can be waiting on it, and they can go ahead only when
  // the count reaches zero.
  if (last) cv_.notify_all();
}

// ---- DB ----------------------------------------------------------------------------------------

namespace {

// The engine's start-up, once per process: the fixed statements, and the planner registered with
// the statements and told how this object's execution contexts give it the catalogue.
void startUp() {
  static std::once_flag once;
  // The planner and the data statements reach the database only through these callbacks, so they
  // must be set before the first statement runs; newDB calls startUp first for that reason.
  std::call_once(once, [] {
    fixed();
    plan::SetPlanEnv([](expr::execCtx* ec) -> Result<plan::planEnv> {
      auto* ctx = dynamic_cast<execCtx*>(ec);
      // Once Close has reset the root there is no catalogue to plan against, so this yields an
      // error instead of a null pointer.
      if (ctx == nullptr || ctx->db == nullptr || !ctx->db->root()) {
        return Fail(value::internalError(70));
      }
      return plan::planEnv{ctx->db->root().get(), &ctx->mu, &ctx->cache};
    });
    plan::RegisterSelectPlanner();
    stmt::SetDataEnv([](expr::execCtx* ec) -> Result<stmt::dataEnv> {
      auto* ctx = dynamic_cast<execCtx*>(ec);
      if (ctx == nullptr || ctx->db == nullptr || !ctx->db->root()) {
        return Fail(value::internalError(70));
      }
      // With no TCtx on the context the counter is null, and the changed rows are not reported to
      // a caller.
      return stmt::dataEnv{ctx->db->root().get(),
                           ctx->tx != nullptr ? &ctx->tx->RowsAffected : nullptr,
                           &ctx->db->dataHost};
    });
  });
}

bool registerExists(const storage::root& r) {
  return r.tables.contains("__Index2") && r.tables.contains("__Index2_Expr");
}

// Runs the statements of a fixed list directly, inside the caller's write transaction.
Status runFixed(DB* db, const List& l, std::vector<Value> arg) {
  // Bypasses run1, since the statement that triggered the hook already runs under mu_ and inside
  // the transaction. No TCtx is set, so rows written to the register do not add to the caller's
  // RowsAffected. The first failure stops the list; what ran before it is left to the caller's
  // rollback.
  for (const auto& s : l.l) {
    auto ctx = std::make_shared<execCtx>();
    ctx->db = db;
    ctx->arg = arg;
    TRY(s->exec(ctx.get()));
  }
  return common::Ok();
}

// The rows of a fixed SELECT.
Result<std::vector<std::vector<Value>>> queryFixed(DB* db, const List& l, std::vector<Value> arg) {
  auto ctx = std::make_shared<execCtx>();
  ctx->db = db;
  ctx->arg = arg;
  auto p = TRY(l.l.at(0)->exec(ctx.get()));
  std::vector<std::vector<Value>> rows;
  // A statement without a plan produces no rows, which is not an error here.
  if (!p) return rows;
  TRY(p->Do(ctx.get(), [&](const expr::RowID&, const std::vector<Value>& row) -> Result<bool> {
    rows.push_back(row);
    return true;
  }));
  return rows;
}

// Fills in the hooks through which data definition statements keep the __Column2 and __Index2
// tables up to date. They capture the bare DB pointer, which holds because dataHost is a member of
// that same DB.
void makeDataHost(DB* db) {
  stmt::ddlHost& h = db->dataHost;
  const fixedStmts& f = fixed();
  h.hasIndex2 = [db] { return db->hasIndex2; };
  h.createColumn2 = [db, &f] { return runFixed(db, f.createColumn2, {}); };
  h.insertColumn2 = [db, &f](const std::string& t, const std::string& c, bool notNull,
                             const std::string& k, const std::string& d) {
    return runFixed(db, f.insertColumn2,
                    {Value::String(t), Value::String(c), Value::Bool(notNull), Value::String(k),
                     Value::String(d)});
  };
  h.deleteColumn2 = [db, &f](const std::string& t, const std::string& c) {
    return runFixed(db, f.deleteColumn2, {Value::String(t), Value::String(c)});
  };
  h.insertIndex2 = [db, &f](const std::string& t, const std::string& x,
                            const std::vector<std::string>& exprs, bool unique, bool simple,
                            int64_t root) -> Status {
    TRY(runFixed(db, f.insertIndex2,
                 {Value::String(t), Value::String(x), Value::Bool(unique), Value::Bool(simple),
                  Value::Int64(root)}));
    // The id of the __Index2 row just stored, which its expression rows refer to. It has to be
    // read before the loop, because each insert there moves lastInsertID on.
    const int64_t id = db->root()->lastInsertID;
    for (const std::string& e : exprs) {
      TRY(runFixed(db, f.insertIndex2Expr, {Value::Int64(id), Value::String(e)}));
    }
    return common::Ok();
  };
  h.createIndex2 = [db, &f]() -> Status {
    // hasIndex2 is 0 without a register, 1 while it is being built and 2 when it is ready. It is
    // set to 1 before the tables are made, so a nested call, as from the CREATE INDEX statements
    // in the list itself, returns at once instead of starting over.
    if (db->hasIndex2 != 0) return common::Ok();
    db->hasIndex2 = 1;
    auto st = runFixed(db, f.createIndex2, {});
    if (st) {
      // Indices made before the register existed are entered now, each with its single column as
      // its one expression.
      for (const auto& e : stmt::simpleIndices(*db->root())) {
        st = db->dataHost.insertIndex2(e.tableName, e.indexName, {e.colName}, e.unique, true,
                                       e.root);
        if (!st) break;
      }
    }
    // After a failure the state goes back to 0, so a later statement tries again.
    db->hasIndex2 = st ? 2 : 0;
    return st;
  };
  h.deleteIndex2ByIndexName = [db, &f](const std::string& x) {
    return runFixed(db, f.deleteIndex2ByIndexName, {Value::String(x)});
  };
  h.deleteIndex2ByTableName = [db, &f](const std::string& t) {
    return runFixed(db, f.deleteIndex2ByTableName, {Value::String(t)});
  };
  h.constraintsAndDefaults = [db, &f](storage::table& t) -> Status {
    // System tables are skipped, and without __Column2 no table has stored constraints or
    // defaults. The texts are compiled into this database's own exprCache.
    if (stmt::isSystemName(t.name) || !db->root()->tables.contains("__Column2")) {
      return common::Ok();
    }
    auto rows = TRY(queryFixed(db, f.selectColumn2, {Value::String(t.name)}));
    return stmt::applyColumn2(t, rows, db->exprCache);
  };
}

// The open's last steps: every table's constraints and defaults, then the expression indices.
Status loadCatalogue(DB* db) {
  storage::root& r = *db->root();
  for (storage::table* t = r.thead; t != nullptr; t = t->tnext) {
    TRY(db->dataHost.constraintsAndDefaults(*t));
  }
  // Without a register there are no expression indices to load, and hasIndex2 keeps its initial
  // value.
  if (!registerExists(r)) return common::Ok();
  db->hasIndex2 = 2;
  // Only indices not marked simple are read from the register. The list is compiled once and
  // shared by later opens.
  static const List select = MustCompile(
      "select id(), TableName, IndexName, IsUnique, Root from __Index2 where !IsSimple");
  auto rows = TRY(queryFixed(db, select, {}));
  return stmt::loadIndex2(
      r, rows,
      [db](int64_t id) -> Result<storage::Values> {
        auto exprRows = TRY(queryFixed(db, fixed().selectIndex2Expr, {Value::Int64(id)}));
        storage::Values out;
        for (auto& row : exprRows) out.push_back(row.empty() ? Value() : row[0]);
        return out;
      },
      db->exprCache);
}

}  // namespace

Result<std::unique_ptr<DB>> newDB(std::shared_ptr<storage::storage> s) {
  startUp();
  std::unique_ptr<DB> db(new DB(std::move(s)));
  // A failure from here on destroys db, and its destructor closes the store.
  db->root_ = TRY(storage::newRoot(db->store_.get()));
  makeDataHost(db.get());
  // Uses the constraintsAndDefaults hook, so it must come after makeDataHost. No lock is needed,
  // as nobody else has the DB yet.
  TRY(loadCatalogue(db.get()));
  return db;
}

Result<std::unique_ptr<DB>> OpenFile(std::string_view name, file::Options opts) {
  auto backend = TRY(file::openFileBackend(name, std::move(opts)));
  return newDB(std::shared_ptr<storage::storage>(std::move(backend)));
}

Result<std::unique_ptr<DB>> OpenMem() {
  auto s = TRY(mem::newMemStorage());
  auto db = TRY(newDB(std::move(s)));
  db->isMem = true;
  return db;
}

DB::~DB() {
  // After an explicit Close the store is gone and nothing is left to do.
  std::lock_guard l(mu_);
  if (!store_) return;
  // A transaction left open is rolled back level by level with the back end's own Close refusing
  // otherwise; nothing of it was committed.
  for (; tnl_ > 0; --tnl_) (void)store_->Rollback();
  (void)store_->Close();
}

std::string DB::Name() const {
  std::lock_guard l(mu_);
  return store_ ? store_->Name() : std::string();
}

Result<List> DB::Compile(std::string_view src) const {
  return parser::Compile(std::string(src));
}

Result<expr::ExprRef> DB::compileExpr(std::string_view src) const {
  return parser::CompileExpr(std::string(src));
}

// Wakes at most one waiting BEGIN for each release of mu_, even if the transaction is still open;
// the woken one checks rw_ again and, if need be, queues at the back. Code that returns from under
// mu_ should leave through here, or a waiter could sleep on after the transaction has ended.
void DB::muUnlock() {
  if (!queue_.empty()) {
    queue_.front()->release();
    queue_.pop_front();
  }
  mu_.unlock();
}

RunResult DB::Run(TCtx* ctx, std::string_view src, std::vector<Value> arg) {
  // The whole source is compiled before anything runs, so a syntax error in the last statement
  // leaves the database and ctx untouched.
  auto l = Compile(src);
  if (!l) return RunResult{{}, -1, l.error()};
  return Execute(ctx, *l, std::move(arg));
}

RunResult DB::Execute(TCtx* ctx, const List& l, std::vector<Value> arg) {
  RunResult out;
  for (size_t i = 0; i < arg.size(); ++i) {
    if (!acceptedArg(arg[i].kind())) {
      out.err = common::Error(
          common::Sprintf("cannot use arg[%d] (type %T):unsupported type", i, arg[i]));
      return out;
    }
  }
  // RowsAffected and LastInsertID start afresh with each call, not with each transaction.
  if (ctx != nullptr) *ctx = TCtx{};
  // Levels opened by this call and not yet closed. With one level open beforehand, "COMMIT; BEGIN
  // TRANSACTION; x" gives -1, set back to 0, then 1; if x fails, exactly one level is rolled back.
  // Without the reset the count would be 0 and the new level would stay open.
  int levels = 0;
  for (const auto& s : l.l) {
    auto rs = run1(ctx, s, arg, levels);
    // Only the levels this call opened count: a COMMIT or ROLLBACK of a level opened by an earlier
    // call must not hide a level that a later BEGIN of this call opens from the rollback below.
    levels = std::max(levels, 0);
    if (!rs) {
      out.err = rs.error();
      static const stmt::StmtRef rollback = fixed().rollback.l[0];
      while (levels > 0) {
        int before = levels;
        auto st = run1(ctx, rollback, {}, levels);
        // A failing rollback replaces the statement's own error, as it says more about the state
        // the database is left in.
        if (!st) out.err = st.error();
        if (levels == before) break;  // the level could not be closed; do not spin on it
      }
      return out;
    }
    // Statements that yield no rows return an empty reference and add no record set, so positions
    // in rs follow the row-producing statements only.
    if (*rs) out.rs.push_back(std::move(*rs));
  }
  return out;
}

// Executes or plans one statement under locks taken by run1. The context lives on in the record
// set with a plain pointer to this DB, so a record set must not be read after the DB is destroyed.
Result<RecordsetRef> DB::exec1(TCtx* tx, const stmt::StmtRef& s, const std::vector<Value>& arg) {
  auto ctx = std::make_shared<execCtx>();
  ctx->db = this;
  ctx->tx = tx;
  ctx->arg = arg;
  std::shared_ptr<const plan::plan> p;
  switch (s->kind()) {
    case stmt::Kind::explain: {
      // The plan of an EXPLAIN explains the statement it wraps; it plans and runs nothing else.
      p = std::make_shared<plan::explainDefaultPlan>(static_cast<const stmt::explainStmt&>(*s).s);
      break;
    }
    default: {
      auto ep = TRY(s->exec(ctx.get()));
      if (!ep) return RecordsetRef();
      p = std::dynamic_pointer_cast<const plan::plan>(ep);
      if (!p) return Fail(value::internalError(70));
    }
  }
  return RecordsetRef(std::make_shared<recordset>(std::move(ctx), std::move(p), tx));
}

Result<RecordsetRef> DB::run1(TCtx* tctx, const stmt::StmtRef& s, const std::vector<Value>& arg,
                              int& levels) {
  mu_.lock();
  if (!store_) {
    muUnlock();
    return Fail(errClosed());
  }
  const stmt::Kind kind = s->kind();
  if (!rw_) {
    switch (kind) {
      case stmt::Kind::beginTransaction: {
        if (tctx == nullptr) {
          muUnlock();
          return Fail("BEGIN TRANSACTION: cannot start a transaction in nil TransactionCtx");
        }
        // Done before any state changes, so that a refusal by the back end leaves the DB as it
        // was.
        if (auto st = store_->BeginTransaction(); !st) {
          muUnlock();
          return Fail(st.error());
        }
        // Waits for running readers to finish and stays held until tnl_ is back at 0, across
        // calls.
        rwmu_.Lock();
        root_->BeginLevel();
        cc_ = tctx;
        ++tnl_;
        rw_ = true;
        ++levels;
        muUnlock();
        return RecordsetRef();
      }
      case stmt::Kind::commit:
        muUnlock();
        return Fail(errCommitNotInTx());
      case stmt::Kind::rollback:
        muUnlock();
        return Fail(errRollbackNotInTx());
      default:
        break;
    }
    // EXPLAIN counts as a read even when it wraps an INSERT, because it never runs that statement.
    auto upd = s->kind() == stmt::Kind::explain ? Result<bool>(false) : s->isUpdating();
    if (!upd) {
      muUnlock();
      return Fail(upd.error());
    }
    if (*upd) {
      muUnlock();
      return Fail(errOutsideTx());
    }
    // Taken while mu_ is still held, so no BEGIN can slip in between the check of rw_ and the
    // read. It does not block here, since with rw_ false no transaction holds the lock.
    rwmu_.RLock();
    muUnlock();
    auto rs = exec1(tctx, s, arg);
    rwmu_.RUnlock();
    return rs;
  }

  // A write transaction is open.
  switch (kind) {
    case stmt::Kind::beginTransaction: {
      if (tctx == nullptr) {
        muUnlock();
        return Fail(errBeginNilCtx());
      }
      // The same context nests: only the level counters grow, as rwmu_ is already held by the
      // outermost level.
      if (tctx == cc_) {
        auto st = store_->BeginTransaction();
        if (st) {
          root_->BeginLevel();
          ++tnl_;
          ++levels;
        }
        muUnlock();
        if (!st) return Fail(st.error());
        return RecordsetRef();
      }
      // Another context's transaction: wait for its end, first come first woken.
      while (rw_) {
        auto wake = std::make_shared<std::binary_semaphore>(0);
        queue_.push_back(wake);
        // A plain release: through muUnlock a waiter would wake the front waiter (or itself),
        // which queues again and wakes the next, round and round.
        mu_.unlock();
        wake->acquire();
        mu_.lock();
      }
      // The DB may have been closed during the wait. Leaving through muUnlock wakes the next
      // waiter, which then finds the same.
      if (!store_) {
        muUnlock();
        return Fail(errClosed());
      }
      rwmu_.Lock();
      rw_ = true;
      if (auto st = store_->BeginTransaction(); !st) {
        rw_ = false;
        rwmu_.Unlock();
        muUnlock();
        return Fail(st.error());
      }
      root_->BeginLevel();
      cc_ = tctx;
      ++tnl_;
      ++levels;
      muUnlock();
      return RecordsetRef();
    }
    case stmt::Kind::commit:
    case stmt::Kind::rollback: {
      // A level can be ended only by the context that opened the transaction. BEGIN refuses a null
      // one, so tctx is not null below this point.
      if (tctx != cc_) {
        muUnlock();
        return Fail(errInvalidCtx());
      }
      Status st;
      if (kind == stmt::Kind::commit) {
        st = store_->Commit();
        if (st) {
          // The level's tables become those of the level below.
          root_->CommitLevel();
        } else {
          // A failed commit has undone its level in the back end (or left the back end refusing
          // every call until it is reopened). The catalogue goes back with it: kept, it would name
          // records the file does not hold, and a later commit would write those into the file.
          root_->RollbackLevel();
          hasIndex2 = registerExists(*root_) ? 2 : 0;
        }
      } else {
        root_->RollbackLevel();
        st = store_->Rollback();
        // The register follows the rollback: it exists exactly when its tables do.
        hasIndex2 = registerExists(*root_) ? 2 : 0;
        tctx->LastInsertID = root_->lastInsertID;
      }
      // The level counts as ended even if the back end reported an error; otherwise the locks
      // would stay held with no way to let them go.
      --tnl_;
      --levels;
      if (tnl_ == 0) {
        cc_ = nullptr;
        rw_ = false;
        rwmu_.Unlock();
      }
      muUnlock();
      if (!st) return Fail(st.error());
      return RecordsetRef();
    }
    default:
      break;
  }
  // A caller without a context may only read, and sees the data as it stands once the open
  // transaction has ended.
  if (tctx == nullptr) {
    auto upd = kind == stmt::Kind::explain ? Result<bool>(false) : s->isUpdating();
    if (!upd || *upd) {
      muUnlock();
      if (!upd) return Fail(upd.error());
      return Fail(errOutsideTx());
    }
    // mu_ must be released before the wait: the transaction's owner needs it to commit, and both
    // would otherwise block forever.
    muUnlock();
    rwmu_.RLock();
    if (!store_) {
      rwmu_.RUnlock();
      return Fail(errClosed());
    }
    auto rs = exec1(nullptr, s, arg);
    rwmu_.RUnlock();
    return rs;
  }
  // Unlike BEGIN, other statements from a foreign context are refused rather than queued.
  if (tctx != cc_) {
    muUnlock();
    return Fail(errInvalidCtx());
  }
  // Runs with mu_ held, so statements of the transaction go one at a time. rwmu_ is not taken:
  // this transaction already holds it for writing.
  auto rs = exec1(kind == stmt::Kind::explain ? cc_ : tctx, s, arg);
  tctx->LastInsertID = root_->lastInsertID;
  muUnlock();
  return rs;
}

Result<DbInfo> DB::Info() {
  mu_.lock();
  // The lambda lets TRY and the early return leave the inner scope while muUnlock still runs on
  // each path.
  auto d = [this]() -> Result<DbInfo> {
    if (!store_ || !root_) return Fail(errClosed());
    execCtx ctx;
    ctx.db = this;
    DbInfo d = TRY(plan::describe(*root_, &ctx));
    d.Name = store_->Name();
    return d;
  }();
  muUnlock();
  return d;
}

Status DB::Close() {
  mu_.lock();
  // Closing twice is allowed and succeeds.
  if (!store_) {
    muUnlock();
    return common::Ok();
  }
  if (tnl_ != 0) {
    muUnlock();
    return Fail("cannot close DB while open transaction exist");
  }
  // Readers outside transactions still use the back end: wait for them.
  rwmu_.Lock();
  auto st = store_->Close();
  // Reset even if the back end's Close failed; a null store_ is how the other methods recognise a
  // closed database.
  store_.reset();
  root_.reset();
  rwmu_.Unlock();
  muUnlock();
  return st;
}

// ---- Record sets -------------------------------------------------------------------------------

Status DB::doPlan(execCtx* ctx, const plan::plan& p, TCtx* tx, const plan::RowFunc& f) {
  // Lazily loaded cells are loaded before the caller sees the row.
  std::vector<Value> loaded;
  // A row without cells is passed on uncopied. Otherwise it is copied to a buffer reused for later
  // rows, so f must not keep a reference to the row after it returns.
  return readStep(tx, [&]() -> Status {
    return p.Do(ctx, [&](const plan::RowID& id, const std::vector<Value>& row) -> Result<bool> {
      bool cells = false;
      for (const auto& v : row) cells = cells || v.kind() == value::Kind::Cell;
      if (!cells) return f(id, row);
      loaded.assign(row.begin(), row.end());
      for (auto& v : loaded) {
        if (v.kind() == value::Kind::Cell) v = TRY(value::expand1(v));
      }
      return f(id, loaded);
    });
  });
}

Status DB::doPlanTaking(execCtx* ctx, const plan::plan& p, TCtx* tx, const plan::TakeFunc& f) {
  return readStep(tx, [&]() -> Status {
    return p.DoTaking(ctx, [&](const plan::RowID& id, std::vector<Value>& row) -> Result<bool> {
      // The row is ours: its cells are loaded in place.
      for (auto& v : row) {
        if (v.kind() == value::Kind::Cell) v = TRY(value::expand1(v));
      }
      return f(id, row);
    });
  });
}

// Record sets are read after run1 has released its locks, so each reading takes them again and
// checks anew that the DB is open. Inside a transaction the reader must present the owning
// context; outside one, tx is ignored.
Status DB::readStep(TCtx* tx, const std::function<Status()>& run) {
  mu_.lock();
  if (!store_) {
    muUnlock();
    return Fail(errClosed());
  }
  if (rw_ && tx != nullptr) {
    if (tx != cc_) {
      muUnlock();
      return Fail(errInvalidCtx());
    }
    auto st = run();
    muUnlock();
    return st;
  }
  // With a transaction open, mu_ is let go before waiting so that the owner can finish. With none
  // open, the read lock is taken first so that no BEGIN gets in between.
  if (rw_) {
    muUnlock();
    rwmu_.RLock();
  } else {
    rwmu_.RLock();
    muUnlock();
  }
  // A Close may have run while this reader waited for the lock.
  if (!store_) {
    rwmu_.RUnlock();
    return Fail(errClosed());
  }
  auto st = run();
  rwmu_.RUnlock();
  return st;
}

Status recordset::Do(bool names, const RowFunc& f) const {
  if (names) {
    std::vector<Value> row;
    for (const auto& n : p->fieldNames()) row.push_back(Value::String(n));
    // The field names come as a first row of strings, before any lock is taken. If f returns false
    // for them, the plan is not run at all.
    if (!TRY(f(row))) return common::Ok();
  }
  return ctx->db->doPlan(ctx.get(), *p, tx,
                         [&](const plan::RowID&, const std::vector<Value>& row) { return f(row); });
}

// A negative limit means no limit, and offset rows are skipped first. Rows(2, 1) over a, b, c, d
// skips a, keeps b with limit falling to 1, keeps c with limit at 0 and stops, so d is never asked
// for.
Result<std::vector<std::vector<Value>>> recordset::Rows(int64_t limit, int64_t offset) const {
  std::vector<std::vector<Value>> rows;
  // Room for a page's rows at once; a larger limit is no promise of that many rows.
  if (limit > 0) rows.reserve(static_cast<size_t>(std::min<int64_t>(limit, 64)));
  // The rows are kept, so they are taken over rather than copied.
  TRY(ctx->db->doPlanTaking(ctx.get(), *p, tx,
                            [&](const plan::RowID&, std::vector<Value>& row) -> Result<bool> {
                              if (offset > 0) {
                                --offset;
                                return true;
                              }
                              if (limit < 0) {
                                rows.push_back(std::move(row));
                                return true;
                              }
                              // Reached only for a limit of 0 from the caller: the first row past
                              // the offset ends the scan and the result is empty.
                              if (limit == 0) return false;
                              rows.push_back(std::move(row));
                              return --limit > 0;
                            }));
  return rows;
}

Result<std::optional<std::vector<Value>>> recordset::FirstRow() const {
  auto rows = TRY(Rows(1, 0));
  // No rows gives an empty optional, which callers can tell apart from a row holding NULLs.
  if (rows.empty()) return std::optional<std::vector<Value>>();
  return std::optional<std::vector<Value>>(std::move(rows[0]));
}

}  // namespace zb::db
