#pragma once
// The description of a database's schema, and the three virtual tables built from it: "__Table"
// (one row per table, with its CREATE TABLE text), "__Column" (one row per column) and "__Index"
// (one row per index). Nothing is stored for them; each run describes the catalogue afresh.
//
// The description is made here, over a catalogue root, because the virtual tables need it while
// their statement already holds the database's locks; the database object's `Info` takes its
// state lock, calls describe on its current root and fills in its name.

#include <memory>
#include <string>
#include <vector>

#include "zb/plan/plan.h"
#include "zb/storage/catalog.h"

namespace zb::plan {

// A column type code (the column-type letter).
struct Type {
  int code = 0;
  // The type's name, "" for a code that names no column type.
  std::string String() const;
};

struct ColumnInfo {
  std::string Name;
  zb::plan::Type Type;
  bool NotNull = false;
  std::string Constraint;  // the constraint's expression text, "" when none
  std::string Default;     // the default's expression text, "" when none
};

struct TableInfo {
  std::string Name;
  std::vector<ColumnInfo> Columns;
};

struct IndexInfo {
  std::string Name;
  std::string Table;
  std::string Column;  // the indexed column, "id()" for the row id, "" for an index on expressions
  bool Unique = false;
  std::vector<std::string> ExpressionList;
};

struct DbInfo {
  std::string Name;
  std::vector<TableInfo> Tables;
  std::vector<IndexInfo> Indices;
};

// The tables and indices of r (Name left empty). Constraints and defaults are read from the
// stored register __Column2 when r has it, with a plan run directly (the caller holds the locks).
// Tables, and a table's indices on expressions, come in name order.
common::Result<DbInfo> describe(const storage::root& r, execCtx* ec);

// The common part of the three: the description taken at the start of every run, rows numbered
// from 1.
class sysPlan : public plan {
 public:
  common::Status Do(execCtx* ec, const RowFunc& f) const override;
  void explain(indentWriter& w) const override;
  common::Result<filterResult> filter(const expr::ExprRef&) override { return filterResult{}; }
  // The rows' ids are the running count from 1, never NULL, as the WHERE planning's id()
  // shortcuts assume of a node with ids.
  bool hasID() const override { return true; }

 protected:
  // The virtual table's name and the rows of one description, each handed to emit until it
  // answers false or fails.
  virtual const char* tableName() const = 0;
  virtual common::Status rows(
      const DbInfo& d,
      const std::function<common::Result<bool>(const std::vector<Value>&)>& emit) const = 0;
};

class sysTableDefaultPlan final : public sysPlan {
 public:
  std::vector<std::string> fieldNames() const override { return {"Name", "Schema"}; }

 protected:
  const char* tableName() const override { return "__Table"; }
  common::Status rows(
      const DbInfo& d,
      const std::function<common::Result<bool>(const std::vector<Value>&)>& emit) const override;
};

class sysColumnDefaultPlan final : public sysPlan {
 public:
  std::vector<std::string> fieldNames() const override {
    return {"TableName", "Ordinal", "Name", "Type"};
  }

 protected:
  const char* tableName() const override { return "__Column"; }
  common::Status rows(
      const DbInfo& d,
      const std::function<common::Result<bool>(const std::vector<Value>&)>& emit) const override;
};

class sysIndexDefaultPlan final : public sysPlan {
 public:
  std::vector<std::string> fieldNames() const override {
    return {"TableName", "ColumnName", "Name", "IsUnique"};
  }

 protected:
  const char* tableName() const override { return "__Index"; }
  common::Status rows(
      const DbInfo& d,
      const std::function<common::Result<bool>(const std::vector<Value>&)>& emit) const override;
};

// The plan of a virtual table's name, or none when the name is not one of the three.
PlanRef sysPlanOf(const std::string& name);

}  // namespace zb::plan
