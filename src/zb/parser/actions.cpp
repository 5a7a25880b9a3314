// The rule actions: what the parser builds when it reduces a rule, selected by the rule's number
// in grammar.y. Each action reads the values of the rule's right side (r[0] is $1) and leaves the
// rule's value in `val`, which starts as a copy of $1 (for an empty rule, as a cleared cell), so
// that a rule with one symbol passes its value on without an action.
//
// Values travel in the cell's `sem`: an absent optional part (no WHERE, no constraint, an empty
// statement) is an empty `sem`, read back as a null pointer.

#include "zb/parser/actions.h"

#include <algorithm>
#include <array>
#include <climits>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "zb/builtin/builtin.h"
#include "zb/parser/parser.h"
#include "zb/parser/tables.h"
#include "zb/stmt/stmt.h"
#include "zb/value/value.h"

namespace zb::parser {
namespace {

using expr::ExprRef;
using expr::NodeKind;
using lexer::yySymType;
using storage::col;
using storage::constraint;
namespace st = ::zb::stmt;
namespace vl = ::zb::value;

using Exprs = std::vector<ExprRef>;
using Names = std::vector<std::string>;
using SelectRef = std::shared_ptr<const st::selectStmt>;

// The argument part of a call: "(*)" or an argument list.
struct callArgs {
  bool star = false;
  Exprs args;
};

// The bounds of a slice, either absent.
struct sliceBounds {
  ExprRef lo, hi;
};

struct joinClause {
  int typ = st::crossJoin;
  st::recordSet rs;
  ExprRef on;
};

// The value of a cell, moved out of it: each right-side value is read once. T{} when the cell
// carries none (an absent optional part).
template <typename T>
T get(yySymType& cell) {
  if (T* v = std::any_cast<T>(&cell.sem)) return std::move(*v);
  return T{};
}

ExprRef node(yySymType& cell) {
  return get<ExprRef>(cell);
}
// The node without its enclosing parentheses: expr($n).
ExprRef bare(yySymType& cell) {
  return expr::stripParens(node(cell));
}
std::string text(const yySymType& cell) {
  return cell.item.AsString();
}

bool isSystemName(const std::string& name) {
  static const std::set<std::string> names = {
      "__Column", "__Column2", "__Index", "__Index2", "__Index2_Column", "__Index2_Expr", "__Table",
  };
  return names.contains(name);
}

// The actions' outcome: false after a message was recorded, which ends the parse.
class Actions {
 public:
  explicit Actions(lexer::lexer& lx) : lx_(lx) {}

  Outcome Reduce(int rule, yySymType* r, yySymType& val) {
    return static_cast<Outcome>(reduce(rule, r, val));
  }

 private:
  bool fail(const std::string& msg) {
    lx_.err("%s", msg);
    return false;
  }
  bool systemNameOK(const std::string& name) {
    if (lx_.root || !isSystemName(name)) return true;
    return fail(common::Sprintf("name is used for system tables: %s", name));
  }
  // A constructor's node, or its error as the action's failure.
  bool made(common::Result<ExprRef> r, yySymType& val) {
    if (!r) return fail(r.error().Message());
    val.sem = *r;
    return true;
  }
  bool binary(int op, yySymType* r, yySymType& val) {
    return made(expr::newBinaryOperation(op, node(r[0]), node(r[2])), val);
  }
  template <typename T>
  static void append(yySymType& val, yySymType& from, T item) {
    auto list = get<std::vector<T>>(from);
    list.push_back(std::move(item));
    val.sem = std::move(list);
  }
  template <typename T>
  static void prepend(yySymType& val, T first, yySymType& rest) {
    std::vector<T> list{std::move(first)};
    auto more = get<std::vector<T>>(rest);
    list.insert(list.end(), more.begin(), more.end());
    val.sem = std::move(list);
  }

  // Outcome::failed (false), Outcome::done (true) or Outcome::passOn.
  int reduce(int rule, yySymType* r, yySymType& val);
  bool parameter(yySymType* r, yySymType& val);
  bool call(yySymType* r, yySymType& val);
  bool createIndex(yySymType* r, yySymType& val);
  bool field(yySymType* r, yySymType& val);
  bool fieldList(yySymType* r, yySymType& val);
  bool select(yySymType* r, yySymType& val);
  // The expression of an UPDATE's or DELETE's WHERE clause; the EXISTS forms have none, and the
  // statement has no place for a sub-select, so they are refused rather than run unconditioned.
  bool whereExpr(yySymType& cell, const char* what, ExprRef& out);

  lexer::lexer& lx_;
};

bool Actions::parameter(yySymType* r, yySymType& val) {
  int64_t n = r[0].item.AsInt();
  lx_.params = int(std::clamp<int64_t>(std::max<int64_t>(lx_.params, n), 0, INT_MAX));
  if (n == 0) return fail("parameter number must be non zero");
  val.sem = ExprRef(std::make_shared<expr::parameter>(int(std::min<int64_t>(n, INT_MAX))));
  return true;
}

bool Actions::call(yySymType* r, yySymType& val) {
  ExprRef f = node(r[0]);
  if (f->kind() != NodeKind::ident) return fail("expected identifier or qualified identifier");
  const std::string& name = static_cast<const expr::ident&>(*f).s;
  auto a = get<callArgs>(r[1]);
  if (a.star && name != "count") {
    return fail(common::Sprintf("invalid expression %s(%c)", name, '*'));
  }
  bool isAgg = false;
  auto made = builtin::newCall(name, a.star ? Exprs{} : std::move(a.args), &isAgg);
  if (!made) return fail(made.error().Message());
  if (!lx_.agg.empty() && isAgg) lx_.agg.back() = true;
  val.sem = *made;
  return true;
}

bool Actions::createIndex(yySymType* r, yySymType& val) {
  auto s = std::make_shared<st::createIndexStmt>();
  s->unique = get<bool>(r[1]);
  s->ifNotExists = get<bool>(r[3]);
  s->indexName = text(r[4]);
  s->tableName = text(r[6]);
  s->exprList = get<Exprs>(r[8]);
  if (s->exprList.size() == 1) {
    const ExprRef& e = s->exprList[0];
    if (e->kind() == NodeKind::ident) {
      s->colName = static_cast<const expr::ident&>(*e).s;
    } else if (e->kind() == NodeKind::call) {
      const auto& c = static_cast<const expr::callNode&>(*e);
      if (c.f == "id" && c.arg.empty()) s->colName = "id()";
    }
  }
  if (s->indexName == s->tableName || s->indexName == s->colName) {
    return fail(common::Sprintf("index name collision: %s", s->indexName));
  }
  if (!lx_.root && isSystemName(s->indexName)) {
    return fail(common::Sprintf("name is used for system tables: %s", s->indexName));
  }
  if (!systemNameOK(s->tableName)) return false;
  val.sem = st::StmtRef(std::move(s));
  return true;
}

bool Actions::field(yySymType* r, yySymType& val) {
  st::fld f{bare(r[0]), get<std::string>(r[1])};
  if (f.name.empty() && f.expr->kind() == NodeKind::ident) {
    f.name = static_cast<const expr::ident&>(*f.expr).s;
  }
  val.sem = std::move(f);
  return true;
}

bool Actions::fieldList(yySymType* r, yySymType& val) {
  auto list = get<std::vector<st::fld>>(r[0]);
  auto f = get<st::fld>(r[2]);
  if (!f.name.empty()) {
    for (const auto& g : list) {
      if (g.name == f.name) return fail(common::Sprintf("duplicate field name %q", f.name));
    }
  }
  list.push_back(std::move(f));
  val.sem = std::move(list);
  return true;
}

bool Actions::select(yySymType* r, yySymType& val) {
  auto s = std::make_shared<st::selectStmt>();
  s->distinct = get<bool>(r[1]);
  s->flds = get<std::vector<st::fld>>(r[2]);
  s->from.sources = get<std::vector<st::recordSet>>(r[3]);
  if (auto* j = std::any_cast<joinClause>(&r[4].sem)) {
    s->from.typ = j->typ;
    s->from.sources.push_back(j->rs);
    s->from.on = j->on;
  }
  s->where = get<std::shared_ptr<const st::whereRset>>(r[5]);
  s->group = get<std::shared_ptr<const st::groupByRset>>(r[6]);
  s->order = get<std::shared_ptr<const st::orderByRset>>(r[7]);
  s->limit = get<std::shared_ptr<const st::limitRset>>(r[8]);
  s->offset = get<std::shared_ptr<const st::offsetRset>>(r[9]);
  if (!lx_.agg.empty()) {
    s->hasAggregates = lx_.agg.back();
    lx_.agg.pop_back();
  }
  val.sem = SelectRef(std::move(s));
  return true;
}

bool Actions::whereExpr(yySymType& cell, const char* what, ExprRef& out) {
  auto w = get<std::shared_ptr<const st::whereRset>>(cell);
  if (w && w->sel) return fail(common::Sprintf("%s: WHERE EXISTS is not supported", what));
  out = w ? w->expr : nullptr;
  return true;
}

// A SELECT carried as a statement: the statement rules pass it on as a StmtRef.
st::StmtRef asStmt(yySymType& cell) {
  if (auto* s = std::any_cast<SelectRef>(&cell.sem)) return *s;
  return get<st::StmtRef>(cell);
}

int Actions::reduce(int rule, yySymType* r, yySymType& val) {
  switch (rule) {
    case 2:
      lx_.expr = bare(r[1]);
      return true;
    case 3: {
      auto s = std::make_shared<st::alterTableAddStmt>();
      s->tableName = get<std::string>(r[2]);
      s->c = get<col>(r[4]);
      val.sem = st::StmtRef(std::move(s));
      return true;
    }
    case 4: {
      auto s = std::make_shared<st::alterTableDropColumnStmt>();
      s->tableName = get<std::string>(r[2]);
      s->colName = get<std::string>(r[5]);
      val.sem = st::StmtRef(std::move(s));
      return true;
    }
    case 5:
      val.sem = st::assignment{get<std::string>(r[0]), bare(r[2])};
      return true;
    case 6:
      prepend(val, get<st::assignment>(r[0]), r[1]);
      return true;
    case 7:
      val.sem = std::vector<st::assignment>{};
      return true;
    case 8:
      append(val, r[0], get<st::assignment>(r[2]));
      return true;
    case 9:
      val.sem = st::StmtRef(std::make_shared<st::beginTransactionStmt>());
      return true;
    case 10:
      val.sem = callArgs{false, get<Exprs>(r[1])};
      return true;
    case 11:
      val.sem = callArgs{true, {}};
      return true;
    case 12:
      val.sem = Exprs{};
      return true;
    case 14: {
      col c;
      c.name = get<std::string>(r[0]);
      c.typ = int(r[1].item.AsInt());
      c.constraint = get<std::shared_ptr<const constraint>>(r[2]);
      c.dflt = bare(r[3]);
      val.sem = std::move(c);
      return true;
    }
    case 15:
    case 118:
    case 177:
      val.sem = text(r[0]);
      return true;
    case 16:
      prepend(val, get<std::string>(r[0]), r[1]);
      return true;
    case 17:
    case 81:
      val.sem = Names{};
      return true;
    case 18:
      append(val, r[0], get<std::string>(r[2]));
      return true;
    case 19:
      val.sem = st::StmtRef(std::make_shared<st::commitStmt>());
      return true;
    case 20:
      val.sem = std::make_shared<const constraint>();
      return true;
    case 21:
      val.sem = std::make_shared<const constraint>(constraint{bare(r[0])});
      return true;
    case 24:
      val.sem = ExprRef(std::make_shared<expr::conversion>(int(r[0].item.AsInt()), bare(r[2])));
      return true;
    case 25:
      return createIndex(r, val);
    case 26:
    case 28:
    case 40:
    case 145:
      val.sem = false;
      return true;
    case 27:
    case 29:
    case 41:
    case 146:
      val.sem = true;
      return true;
    case 30:
    case 31: {
      int o = rule == 30 ? 0 : 3;
      auto s = std::make_shared<st::createTableStmt>();
      s->ifNotExists = rule == 31;
      s->tableName = get<std::string>(r[2 + o]);
      s->cols.push_back(get<col>(r[4 + o]));
      for (auto& c : get<std::vector<col>>(r[5 + o])) s->cols.push_back(std::move(c));
      if (!systemNameOK(s->tableName)) return false;
      val.sem = st::StmtRef(std::move(s));
      return true;
    }
    case 32:
      val.sem = std::vector<col>{};
      return true;
    case 33:
      append(val, r[0], get<col>(r[2]));
      return true;
    case 34:
      val.sem = node(r[1]);
      return true;
    case 37: {
      auto s = std::make_shared<st::truncateTableStmt>();
      s->tableName = get<std::string>(r[2]);
      if (!systemNameOK(s->tableName)) return false;
      val.sem = st::StmtRef(std::move(s));
      return true;
    }
    case 38: {
      auto s = std::make_shared<st::deleteStmt>();
      s->tableName = get<std::string>(r[2]);
      if (!whereExpr(r[3], "DELETE FROM", s->where)) return false;
      if (!systemNameOK(s->tableName)) return false;
      val.sem = st::StmtRef(std::move(s));
      return true;
    }
    case 39: {
      auto s = std::make_shared<st::dropIndexStmt>();
      s->ifExists = get<bool>(r[2]);
      s->indexName = text(r[3]);
      val.sem = st::StmtRef(std::move(s));
      return true;
    }
    case 42:
    case 43: {
      auto s = std::make_shared<st::dropTableStmt>();
      s->ifExists = rule == 43;
      s->tableName = get<std::string>(r[rule == 42 ? 2 : 4]);
      if (!systemNameOK(s->tableName)) return false;
      val.sem = st::StmtRef(std::move(s));
      return true;
    }
    case 45: {
      st::StmtRef inner = asStmt(r[1]);
      if (!inner) return fail("EXPLAIN: missing statement");
      auto s = std::make_shared<st::explainStmt>();
      s->s = std::move(inner);
      val.sem = st::StmtRef(std::move(s));
      return true;
    }
    case 47:
      return binary(vl::oror, r, val);
    case 52:
      prepend(val, bare(r[0]), r[1]);
      return true;
    case 53:
      val.sem = Exprs{};
      return true;
    case 54:
      append(val, r[0], bare(r[2]));
      return true;
    case 56:
    case 57: {
      bool n = rule == 57;
      val.sem =
          ExprRef(std::make_shared<expr::pIn>(node(r[0]), get<Exprs>(r[n ? 4 : 3]), n, nullptr));
      return true;
    }
    case 58:
    case 59: {
      bool n = rule == 59;
      val.sem = ExprRef(
          std::make_shared<expr::pIn>(node(r[0]), Exprs{}, n, get<SelectRef>(r[n ? 4 : 3])));
      return true;
    }
    case 60:
      return made(expr::newBetween(node(r[0]), node(r[2]), node(r[4]), false), val);
    case 61:
      return made(expr::newBetween(node(r[0]), node(r[3]), node(r[5]), true), val);
    case 62:
    case 63:
      val.sem = ExprRef(std::make_shared<expr::isNull>(node(r[0]), rule == 63));
      return true;
    case 65:
      return binary(vl::ge, r, val);
    case 66:
      return binary('>', r, val);
    case 67:
      return binary(vl::le, r, val);
    case 68:
      return binary('<', r, val);
    case 69:
      return binary(vl::neq, r, val);
    case 70:
      return binary(vl::eq, r, val);
    case 71:
      val.sem = ExprRef(std::make_shared<expr::pLike>(node(r[0]), node(r[2])));
      return true;
    case 72:
      return field(r, val);
    case 73:
    case 125:
      val.sem = std::string();
      return true;
    case 74:
    case 126:
      val.sem = text(r[1]);
      return true;
    case 75:
      val.sem = std::vector<st::fld>{get<st::fld>(r[0])};
      return true;
    case 76:
      return fieldList(r, val);
    case 77:
      val.sem = std::make_shared<const st::groupByRset>(st::groupByRset{get<Names>(r[2])});
      return true;
    case 78:
      val.sem = node(r[1]);
      return true;
    case 79:
    case 80: {
      auto s = std::make_shared<st::insertIntoStmt>();
      s->tableName = get<std::string>(r[2]);
      s->colNames = get<Names>(r[3]);
      if (rule == 80) {
        s->sel = get<SelectRef>(r[4]);
      } else {
        s->lists.push_back(get<Exprs>(r[6]));
        for (auto& row : get<std::vector<Exprs>>(r[8])) s->lists.push_back(std::move(row));
        if (!systemNameOK(s->tableName)) return false;
      }
      val.sem = st::StmtRef(std::move(s));
      return true;
    }
    case 82:
      val.sem = get<Names>(r[1]);
      return true;
    case 83:
      val.sem = std::vector<Exprs>{};
      return true;
    case 84:
      append(val, r[0], get<Exprs>(r[3]));
      return true;
    case 92:
      val.sem = ExprRef(std::make_shared<expr::value>(r[0].item));
      return true;
    case 93:
      return parameter(r, val);
    case 94:
      val.sem = ExprRef(std::make_shared<expr::ident>(get<std::string>(r[0])));
      return true;
    case 95:
      val.sem = ExprRef(std::make_shared<expr::pexpr>(bare(r[1])));
      return true;
    case 96: {
      st::orderByRset o;
      o.by = get<Exprs>(r[2]);
      o.asc = get<bool>(r[3]);
      val.sem = std::make_shared<const st::orderByRset>(std::move(o));
      return true;
    }
    case 97:
    case 98:
      val.sem = true;
      return true;
    case 99:
      val.sem = false;
      return true;
    case 102:
      return made(expr::newIndex(node(r[0]), expr::stripParens(node(r[1]))), val);
    case 103: {
      auto b = get<sliceBounds>(r[1]);
      return made(expr::newSlice(node(r[0]), b.lo, b.hi), val);
    }
    case 104:
      return call(r, val);
    case 106:
      return binary('^', r, val);
    case 107:
      return binary('|', r, val);
    case 108:
      return binary('-', r, val);
    case 109:
      return binary('+', r, val);
    case 111:
      return binary(vl::andnot, r, val);
    case 112:
      return binary('&', r, val);
    case 113:
      return binary(vl::lsh, r, val);
    case 114:
      return binary(vl::rsh, r, val);
    case 115:
      return binary('%', r, val);
    case 116:
      return binary('/', r, val);
    case 117:
      return binary('*', r, val);
    case 119:
      val.sem = text(r[0]) + "." + text(r[2]);
      return true;
    case 120:
      val.sem = st::recordSet{get<decltype(st::recordSet::source)>(r[0]), get<std::string>(r[1])};
      return true;
    case 121:
      val.sem = decltype(st::recordSet::source)(text(r[0]));
      return true;
    case 122:
      val.sem = decltype(st::recordSet::source)(get<SelectRef>(r[1]));
      return true;
    case 127:
      val.sem = std::vector<st::recordSet>{get<st::recordSet>(r[0])};
      return true;
    case 128:
      append(val, r[0], get<st::recordSet>(r[2]));
      return true;
    case 129:
      val.sem = st::StmtRef(std::make_shared<st::rollbackStmt>());
      return true;
    case 130:
      val.sem = st::leftJoin;
      return true;
    case 131:
      val.sem = st::rightJoin;
      return true;
    case 132:
      val.sem = st::fullJoin;
      return true;
    case 135:
      val.sem = joinClause{get<int>(r[0]), get<st::recordSet>(r[3]), node(r[5])};
      return true;
    case 138:
      return select(r, val);
    case 139:
      val.sem = std::vector<st::recordSet>{};
      return true;
    case 140:
      val.sem = get<std::vector<st::recordSet>>(r[1]);
      return true;
    case 142:
      val.sem = std::make_shared<const st::limitRset>(st::limitRset{bare(r[1])});
      return true;
    case 144:
      val.sem = std::make_shared<const st::offsetRset>(st::offsetRset{bare(r[1])});
      return true;
    case 147:
      val.sem = std::vector<st::fld>{};
      return true;
    case 156:
      val.sem = sliceBounds{};
      return true;
    case 157:
      val.sem = sliceBounds{nullptr, bare(r[2])};
      return true;
    case 158:
      val.sem = sliceBounds{bare(r[1]), nullptr};
      return true;
    case 159:
      val.sem = sliceBounds{bare(r[1]), bare(r[3])};
      return true;
    case 172:
      val.sem = asStmt(r[0]);
      return true;
    case 175:
    case 176: {
      st::StmtRef s = asStmt(r[rule == 175 ? 0 : 2]);
      if (rule == 175) lx_.list.clear();
      if (s) lx_.list.push_back(std::move(s));
      return true;
    }
    case 179:
      return binary(vl::andand, r, val);
    case 182: {
      auto s = std::make_shared<st::truncateTableStmt>();
      s->tableName = get<std::string>(r[2]);
      val.sem = st::StmtRef(std::move(s));
      return true;
    }
    case 207: {
      auto s = std::make_shared<st::updateStmt>();
      s->tableName = get<std::string>(r[1]);
      s->list = get<std::vector<st::assignment>>(r[3]);
      if (!whereExpr(r[4], "UPDATE", s->where)) return false;
      if (!systemNameOK(s->tableName)) return false;
      val.sem = st::StmtRef(std::move(s));
      return true;
    }
    case 211:
    case 212:
    case 213:
    case 214: {
      static constexpr int ops[] = {'^', '!', '-', '+'};
      return made(expr::newUnaryOperation(ops[rule - 211], node(r[1])), val);
    }
    case 215:
      val.sem = std::make_shared<const st::whereRset>(st::whereRset{bare(r[1]), nullptr, false});
      return true;
    case 216:
      val.sem =
          std::make_shared<const st::whereRset>(st::whereRset{nullptr, get<SelectRef>(r[3]), true});
      return true;
    case 217:
      val.sem = std::make_shared<const st::whereRset>(
          st::whereRset{nullptr, get<SelectRef>(r[4]), false});
      return true;
    default:
      // Rules that pass their one symbol's value on, and rules whose value nothing reads.
      return static_cast<int>(Outcome::passOn);
  }
}

// The rules whose value is a list of their right side's values (its first element, or the list
// with one more), or that pass such a list on: a list is no level of the tree.
bool buildsList(int rule) {
  switch (rule) {
    case 6:    // AssignmentList
    case 8:    // AssignmentList1
    case 16:   // ColumnNameList
    case 18:   // ColumnNameList1
    case 33:   // CreateTableStmt1
    case 52:   // ExpressionList
    case 54:   // ExpressionList1
    case 75:   // FieldList
    case 76:   // FieldList
    case 84:   // InsertIntoStmt2
    case 127:  // RecordSetList
    case 128:  // RecordSetList
    case 140:  // SelectStmtFrom
    case 175:  // StatementList
    case 176:  // StatementList
      return true;
    default:
      return false;
  }
}

// The rules whose value holds their one inner value as it is: the argument part of a call, an
// index, the bounds of a slice, a DEFAULT clause.
bool wrapsValue(int rule) {
  switch (rule) {
    case 10:
    case 11:
    case 34:
    case 78:
    case 156:
    case 157:
    case 158:
    case 159:
      return true;
    default:
      return false;
  }
}

// The expression nodes on a rule's right side with their depths, kept before the action moves
// them out, so that the depth of an operation can follow each operand wherever the constructor
// put it.
struct Operands {
  std::array<const expr::expression*, 8> node{};
  std::array<int, 8> depth{};
  size_t n = 0;

  // The depth of an operand of the rule's value: its right-side cell's, or (a node the
  // constructor made) the deepest right-side value's.
  int of(const ExprRef& e, int below) const {
    for (size_t i = 0; i < n; i++) {
      if (node[i] == e.get()) return depth[i];
    }
    return below;
  }
  bool has(const ExprRef& e) const {
    return std::find(node.begin(), node.begin() + ptrdiff_t(n), e.get()) !=
           node.begin() + ptrdiff_t(n);
  }
};

// The depth of an operation as its text will read: an operand that prints in parentheses of its
// own is a level deeper there. An operation the constructor made over the right side's nodes
// (BETWEEN's two comparisons) is looked into, once.
int operationDepth(const expr::binaryOperation& b, const Operands& operands, int below, bool made) {
  auto side = [&](const ExprRef& e, bool right) {
    int d = operands.of(e, below);
    if (!made && !operands.has(e) && e->kind() == NodeKind::binaryOperation) {
      d = operationDepth(static_cast<const expr::binaryOperation&>(*e), operands, below, true);
    }
    return d + (b.parenthesisesOperation(right) ? 1 : 0);
  };
  return std::max(side(b.l, false), side(b.r, true)) + 1;
}

// The depth of a rule's value, given the deepest of its right side's values: one level more for
// a node, clause or statement built over them; none for a value passed on, wrapped or listed, for
// no value, and for a name, flag or join kind. A constant is one node whatever it was folded from,
// and a prefix operator over one (which is kept to be printed) two; parentheses around a
// parenthesised operand replace its own (rule 95 strips them), so that any number of them is one
// level. An upper bound where a constructor strips its operand's parentheses.
int depthOf(int rule, Outcome out, int below, bool parenthesised, const Operands& operands,
            const yySymType& val) {
  if (out == Outcome::passOn || !val.sem.has_value() || buildsList(rule) || wrapsValue(rule) ||
      parenthesised) {
    return below;
  }
  const std::type_info& type = val.sem.type();
  if (type == typeid(std::string) || type == typeid(bool) || type == typeid(int)) return below;
  const ExprRef* e = std::any_cast<ExprRef>(&val.sem);
  if (e == nullptr || *e == nullptr) return below + 1;
  if ((*e)->kind() == NodeKind::value) return 1;
  // An IN list tests its operand against each element through a comparison made when it runs,
  // one level more between it and the element.
  if (rule == 56 || rule == 57) return below + 2;
  if ((*e)->kind() == NodeKind::unaryOperation &&
      static_cast<const expr::unaryOperation&>(**e).v->kind() == NodeKind::value) {
    return 2;
  }
  // The stored text of a constraint, default or index is compiled again when the database is
  // opened, so a tree counts as deep as its text will read: an operand that prints in
  // parentheses of its own is a level deeper there. Otherwise a chain of mirrored comparisons,
  // "a == b == b ..." printed as "b == (b == (a == b))", doubles in depth: accepted here,
  // refused when read back.
  if ((*e)->kind() == NodeKind::binaryOperation) {
    return operationDepth(static_cast<const expr::binaryOperation&>(**e), operands, below, false);
  }
  return below + 1;
}

}  // namespace

Outcome ReduceAction(lexer::lexer& lx, int rule, yySymType* rhs, yySymType& val,
                     int64_t& repeated) {
  int below = 0;
  int64_t weight = 0;
  for (int i = 0; i < kRules[rule].len; i++) {
    below = std::max(below, rhs[i].depth);
    weight += rhs[i].weight;
  }
  bool parenthesised = false;
  if (rule == 95) {
    const ExprRef* inner = std::any_cast<ExprRef>(&rhs[1].sem);
    parenthesised = inner != nullptr && *inner != nullptr && (*inner)->kind() == NodeKind::pexpr;
  }
  Operands operands;
  for (int i = 0; i < kRules[rule].len && operands.n < operands.node.size(); i++) {
    const ExprRef* e = std::any_cast<ExprRef>(&rhs[i].sem);
    if (e == nullptr || *e == nullptr) continue;
    operands.node[operands.n] = e->get();
    operands.depth[operands.n++] = rhs[i].depth;
  }
  Outcome out = Actions(lx).Reduce(rule, rhs, val);
  if (out == Outcome::failed) return out;
  val.depth = depthOf(rule, out, below, parenthesised, operands, val);
  if (val.depth > kMaxNesting) {
    lx.err("nested too deeply: more than %d levels", kMaxNesting);
    return Outcome::failed;
  }
  // BETWEEN's operand is in both of its comparisons, unless they folded to a constant.
  if (rule == 60 || rule == 61) {
    const ExprRef* e = std::any_cast<ExprRef>(&val.sem);
    if (e != nullptr && *e != nullptr && (*e)->kind() != NodeKind::value) {
      weight += rhs[0].weight;
      repeated += rhs[0].weight;
      if (repeated > kMaxRepeated + lx.LastPos()) {
        lx.err("expression too large: nested BETWEEN repeats its operand too often");
        return Outcome::failed;
      }
    }
  }
  val.weight = weight;
  return out;
}

}  // namespace zb::parser
