#pragma once
// Compiled SQL statements: one record per statement kind, the clause records of SELECT, and the
// canonical text form of each.
//
// The parser fills the records; nothing changes them afterwards, so a compiled list may be run
// any number of times and by several tasks at once. The text forms are not only for display:
// EXPLAIN prints them, and the text of a column constraint, a default or an index expression is
// what the catalogue stores and compiles again when the database is opened, so every text here
// must read back as the same statement.
//
// Execution (`exec`) and the planning of SELECT belong to the database object and the planner,
// which build on these records.

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "zb/expr/expr.h"
#include "zb/storage/col.h"

namespace zb::stmt {

using expr::ExprRef;

// The writer that EXPLAIN output goes through: formatted text into its buffer, each line indented
// by the unit repeated `level` times. In a format text "%i" raises the level and "%u" lowers it
// (neither writes anything); a line takes the level in force when its first character is written,
// an empty line gets no indent, and newlines inside argument values get none either. Every other
// verb is common::Sprintf's.
class indentWriter {
 public:
  // The unit EXPLAIN indents by: a box-drawing vertical line and three spaces.
  static constexpr std::string_view kExplainUnit = "\u2502   ";

  explicit indentWriter(std::string unit = std::string(kExplainUnit)) : unit_(std::move(unit)) {}

  template <typename... Args>
  void format(std::string_view fmt, const Args&... args) {
    text_ += common::Sprintf(rewrite(fmt), args...);
  }
  const std::string& String() const { return text_; }
  int Level() const { return level_; }

 private:
  // The format text with the indents inserted and %i/%u consumed; moves the level and position.
  std::string rewrite(std::string_view fmt);

  std::string text_;
  std::string unit_;
  int level_ = 0;
  bool lineStart_ = true;
};

enum class Kind {
  alterTableAdd,
  alterTableDropColumn,
  beginTransaction,
  commit,
  createIndex,
  createTable,
  deleteFrom,
  dropIndex,
  dropTable,
  explain,
  insertInto,
  rollback,
  select,
  truncateTable,
  update,
};

class stmt {
 public:
  virtual ~stmt() = default;
  virtual Kind kind() const = 0;
  virtual std::string String() const = 0;
  // Writes the statement's explanation: for every kind but SELECT and EXPLAIN, its text on one
  // line.
  virtual void explain(expr::execCtx* ctx, indentWriter& w) const;
  // Runs the statement in the database object's execution context: the plan of its rows for a
  // statement that yields them, none for the others. The database object runs the transaction
  // statements and EXPLAIN itself; a kind without an executor of its own fails with
  // "%s: not executable" (the statement's text).
  virtual common::Result<std::shared_ptr<const expr::plan>> exec(expr::execCtx* ctx) const;
  // Whether the statement changes the database. The transaction statements are handled by the
  // database object itself and fail here with an internal error.
  virtual common::Result<bool> isUpdating() const = 0;
};
using StmtRef = std::shared_ptr<const stmt>;

// ---- Clause records ----------------------------------------------------------------------------

class selectStmt;

struct assignment {
  std::string colName;
  ExprRef expr;
  std::string String() const;  // "col=expr"
};

struct fld {
  ExprRef expr;
  std::string name;  // the AS name, else a bare column reference's name, else empty
};

// One FROM source: a table name or a parenthesised sub-select, and its alias (empty: none).
struct recordSet {
  std::variant<std::string, std::shared_ptr<const selectStmt>> source;
  std::string alias;
  std::string String() const;
};

inline constexpr int crossJoin = 0;
inline constexpr int leftJoin = 1;
inline constexpr int rightJoin = 2;
inline constexpr int fullJoin = 3;

// The FROM list; for an outer join the joined source is the last of `sources`.
struct joinRset {
  std::vector<recordSet> sources;
  int typ = crossJoin;
  ExprRef on;  // outer joins only
  bool isZero() const { return sources.empty() && typ == crossJoin && !on; }
  std::string String() const;
};

// WHERE expr, or WHERE [NOT] EXISTS (sel).
struct whereRset {
  ExprRef expr;
  std::shared_ptr<const selectStmt> sel;
  bool exists = false;  // true for EXISTS, false for NOT EXISTS
  std::string String() const;
};

struct groupByRset {
  std::vector<std::string> colNames;
};

struct orderByRset {
  bool asc = true;
  std::vector<ExprRef> by;
  std::string String() const;
};

struct limitRset {
  ExprRef expr;
};

struct offsetRset {
  ExprRef expr;
};

// ---- Statement records -------------------------------------------------------------------------

class alterTableAddStmt final : public stmt {
 public:
  Kind kind() const override { return Kind::alterTableAdd; }
  std::string String() const override;
  common::Result<bool> isUpdating() const override { return true; }

  std::string tableName;
  storage::col c;
};

class alterTableDropColumnStmt final : public stmt {
 public:
  Kind kind() const override { return Kind::alterTableDropColumn; }
  std::string String() const override;
  common::Result<bool> isUpdating() const override { return true; }

  std::string tableName;
  std::string colName;
};

class beginTransactionStmt final : public stmt {
 public:
  Kind kind() const override { return Kind::beginTransaction; }
  std::string String() const override { return "BEGIN TRANSACTION;"; }
  common::Result<bool> isUpdating() const override;
};

class commitStmt final : public stmt {
 public:
  Kind kind() const override { return Kind::commit; }
  std::string String() const override { return "COMMIT;"; }
  common::Result<bool> isUpdating() const override;
};

class rollbackStmt final : public stmt {
 public:
  Kind kind() const override { return Kind::rollback; }
  std::string String() const override { return "ROLLBACK;"; }
  common::Result<bool> isUpdating() const override;
};

class createIndexStmt final : public stmt {
 public:
  Kind kind() const override { return Kind::createIndex; }
  std::string String() const override;
  common::Result<bool> isUpdating() const override { return true; }

  std::string colName;  // one column name or "id()" indexed; empty for an expression index
  bool ifNotExists = false;
  std::string indexName;
  std::string tableName;
  bool unique = false;
  std::vector<ExprRef> exprList;
};

class createTableStmt final : public stmt {
 public:
  Kind kind() const override { return Kind::createTable; }
  std::string String() const override;
  common::Result<bool> isUpdating() const override { return true; }

  bool ifNotExists = false;
  std::string tableName;
  std::vector<storage::col> cols;
};

class deleteStmt final : public stmt {
 public:
  Kind kind() const override { return Kind::deleteFrom; }
  std::string String() const override;
  common::Result<bool> isUpdating() const override { return true; }

  std::string tableName;
  ExprRef where;
};

class dropIndexStmt final : public stmt {
 public:
  Kind kind() const override { return Kind::dropIndex; }
  std::string String() const override { return common::Sprintf("DROP INDEX %s;", indexName); }
  common::Result<bool> isUpdating() const override { return true; }

  bool ifExists = false;
  std::string indexName;
};

class dropTableStmt final : public stmt {
 public:
  Kind kind() const override { return Kind::dropTable; }
  std::string String() const override { return common::Sprintf("DROP TABLE %s;", tableName); }
  common::Result<bool> isUpdating() const override { return true; }

  bool ifExists = false;
  std::string tableName;
};

class explainStmt final : public stmt {
 public:
  Kind kind() const override { return Kind::explain; }
  std::string String() const override { return "EXPLAIN " + s->String(); }
  // Explains the first statement under any nested EXPLAIN.
  void explain(expr::execCtx* ctx, indentWriter& w) const override;
  // EXPLAIN runs nothing, whatever it wraps.
  common::Result<bool> isUpdating() const override { return false; }

  StmtRef s;
};

class insertIntoStmt final : public stmt {
 public:
  Kind kind() const override { return Kind::insertInto; }
  std::string String() const override;
  common::Result<bool> isUpdating() const override { return true; }

  std::vector<std::string> colNames;  // empty: all columns
  std::vector<std::vector<ExprRef>> lists;
  std::shared_ptr<const selectStmt> sel;  // INSERT ... SELECT; absent for VALUES
  std::string tableName;
};

class truncateTableStmt final : public stmt {
 public:
  Kind kind() const override { return Kind::truncateTable; }
  std::string String() const override { return common::Sprintf("TRUNCATE TABLE %s;", tableName); }
  common::Result<bool> isUpdating() const override { return true; }

  std::string tableName;
};

class updateStmt final : public stmt {
 public:
  Kind kind() const override { return Kind::update; }
  std::string String() const override;
  common::Result<bool> isUpdating() const override { return true; }

  std::string tableName;
  std::vector<assignment> list;
  ExprRef where;  // absent without WHERE
};

// SELECT is also the sub-select of an IN predicate, hence the expression layer's interface.
class selectStmt final : public stmt, public expr::selectStmt {
 public:
  Kind kind() const override { return Kind::select; }
  std::string String() const override;
  common::Result<bool> isUpdating() const override { return false; }
  // The planner builds SELECT plans; until one is registered (SetSelectPlanner), planning fails.
  common::Result<std::shared_ptr<const expr::plan>> makePlan(expr::execCtx* ec) const override;
  // The plan's own explanation, or "ERROR: <text>" when planning fails (SetSelectExplainer).
  void explain(expr::execCtx* ctx, indentWriter& w) const override;
  common::Result<std::shared_ptr<const expr::plan>> exec(expr::execCtx* ec) const override {
    return makePlan(ec);
  }

  bool distinct = false;
  std::vector<fld> flds;  // empty for *
  joinRset from;          // always present; zero without FROM
  std::shared_ptr<const groupByRset> group;
  bool hasAggregates = false;
  std::shared_ptr<const limitRset> limit;
  std::shared_ptr<const offsetRset> offset;
  std::shared_ptr<const orderByRset> order;
  std::shared_ptr<const whereRset> where;
};

// The planner's entry point for SELECT, registered once at start-up by the module that plans.
using SelectPlanner = common::Result<std::shared_ptr<const expr::plan>> (*)(const selectStmt& s,
                                                                            expr::execCtx* ec);
void SetSelectPlanner(SelectPlanner p);
// How the planner explains a SELECT's plan; registered with the planner.
using SelectExplainer = void (*)(const selectStmt& s, expr::execCtx* ctx, indentWriter& w);
void SetSelectExplainer(SelectExplainer e);

// ---- Statement lists ---------------------------------------------------------------------------

// A compiled text: its statements in text order and the highest parameter number it uses.
struct List {
  std::vector<StmtRef> l;
  int params = 0;

  // One line per statement, each indented by one tab per transaction level open before it (a
  // COMMIT or ROLLBACK one level shallower than the lines inside).
  std::string String() const;
  // Exactly one EXPLAIN, or BEGIN TRANSACTION, EXPLAIN, COMMIT.
  bool IsExplainStmt() const;
};

}  // namespace zb::stmt
