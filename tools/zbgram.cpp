// zbgram: turns Bison's XML report of the SQL grammar's automaton into the parse tables of
// src/zb/parser/tables.h.
//
//   zbgram REPORT.xml OUT.cpp
//
// Besides the actions, rules and symbol texts it writes each state's expected text, the second
// half of every syntax-error message, formed from the grammar:
//   1. names: for each kernel item (dot after at least one symbol; rule 0 in state 0), the
//      symbols after the dot: a nonterminal adds its description and, when it can derive the
//      empty string, the next symbol is looked at too; a terminal, a nonterminal that cannot
//      derive the empty string, or the rule's end stops; duplicates removed;
//   2. tokens: the texts of the terminals with an action in the state;
//   3. both sorted by byte value;
//   4. "expected " + names joined by " or " + (" or " when there are names) + the one token,
//      or "one of [" + tokens joined by ", " + "]".
// It fails, and so fails the build, when a state that the parser can be in has no text or a
// nonterminal that a text needs has no description.

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace pt = boost::property_tree;

// The descriptions by which expected texts name nonterminals.
const std::map<std::string, std::string> kDescriptions = {
    {"Assignment", "assignment"},
    {"AssignmentList", "assignment list"},
    {"AssignmentList1", "assignment list optional trailing comma"},
    {"Call", "function call"},
    {"Call1", "function call optional argument list"},
    {"ColumnDef", "table column definition"},
    {"ColumnName", "column name"},
    {"ColumnNameList", "column name list"},
    {"ColumnNameList1", "column name list with optional trailing comma"},
    {"CommaOpt", "optional comma"},
    {"ConstraintOpt", "optional column value constraint"},
    {"CreateIndexIfNotExists", "CREATE INDEX statement optional IF NOT EXISTS cluse"},
    {"CreateIndexStmtUnique", "CREATE INDEX optional UNIQUE clause"},
    {"CreateTableStmt1", "CREATE TABLE statement colum definition list"},
    {"DefaultOpt", "optional DEFAULT clause"},
    {"DropIndexIfExists", "DROP INDEX statement optional IF EXISTS clause"},
    {"Eq", "Eq"},
    {"Expression", "expression"},
    {"ExpressionList", "expression list"},
    {"ExpressionList1", "expression list expression"},
    {"Factor", "expression factor"},
    {"Field", "field expression"},
    {"Field1", "field expression optional AS clause"},
    {"Index", "string index"},
    {"InsertIntoStmt1", "INSERT INTO statement optional column list clause"},
    {"InsertIntoStmt2", "INSERT INTO statement optional values list"},
    {"JoinClauseOpt", "SELECT statement optional JOIN clause"},
    {"logAnd", "logical and operator"},
    {"logOr", "logical or operator"},
    {"OrderBy1", "ORDER BY clause optional collation specification"},
    {"OuterOpt", "optional OUTER clause"},
    {"PrimaryExpression", "primary expression"},
    {"PrimaryFactor", "primary expression factor"},
    {"PrimaryTerm", "primary expression term"},
    {"RecordSet", "record set"},
    {"RecordSet2", "record set optional AS clause"},
    {"RecordSetList", "RecordSetList"},
    {"SelectStmt", "SELECT statement"},
    {"SelectStmtDistinct", "SELECT statement optional DISTINCT clause"},
    {"SelectStmtFieldList", "SELECT statement field list"},
    {"SelectStmtFrom", "SELECT statement optional FROM clause"},
    {"SelectStmtGroup", "SELECT statement optional GROUP BY clause"},
    {"SelectStmtLimit", "SELECT statement optional LIMIT clause"},
    {"SelectStmtOffset", "SELECT statement optional OFFSET clause"},
    {"SelectStmtOrder", "SELECT statement optional ORDER BY clause"},
    {"SelectStmtWhere", "SELECT statement optional WHERE clause"},
    {"semiOpt", "semiOpt"},
    {"SetOpt", "SetOpt"},
    {"Slice", "string slice"},
    {"Start", "Start"},
    {"Statement", "statement"},
    {"TableName", "table name"},
    {"Term", "expression term"},
    {"Type", "type"},
    {"UnaryExpr", "unary expression"},
    {"UpdateStmt1", "UPDATE statement optional WHERE clause"},
    {"WhereClause", "WHERE clause"},
};

struct Symbol {
  std::string name;  // as Bison reports it: an alias in double quotes, 'c', or a name
  bool terminal = false;
  long token = -1;  // a terminal's token code
};

struct Rule {
  int lhs = 0;
  std::vector<int> rhs;
};

struct Grammar {
  std::vector<Symbol> symbols;
  std::map<std::string, int> byName;
  std::vector<Rule> rules;
  std::vector<bool> nullable;
};

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "zbgram: %s\n", msg.c_str());
  std::exit(1);
}

const pt::ptree& child(const pt::ptree& t, const std::string& path) {
  auto c = t.get_child_optional(path);
  if (!c) fail("report has no " + path);
  return *c;
}

std::string attr(const pt::ptree& t, const std::string& name) {
  return t.get<std::string>("<xmlattr>." + name);
}

// A symbol's text in messages: an alias without its quotes, else the name.
std::string symbolText(const Symbol& s) {
  if (s.name.size() >= 2 && s.name.front() == '"' && s.name.back() == '"') {
    return s.name.substr(1, s.name.size() - 2);
  }
  return s.name;
}

Grammar readGrammar(const pt::ptree& report) {
  Grammar g;
  for (const auto& [tag, t] : child(report, "bison-xml-report.grammar.terminals")) {
    if (tag != "terminal") continue;
    size_t n = std::stoul(attr(t, "symbol-number"));
    if (g.symbols.size() <= n) g.symbols.resize(n + 1);
    g.symbols[n] = {attr(t, "name"), true, std::stol(attr(t, "token-number"))};
  }
  for (const auto& [tag, t] : child(report, "bison-xml-report.grammar.nonterminals")) {
    if (tag != "nonterminal") continue;
    size_t n = std::stoul(attr(t, "symbol-number"));
    if (g.symbols.size() <= n) g.symbols.resize(n + 1);
    g.symbols[n] = {attr(t, "name"), false, -1};
  }
  for (size_t i = 0; i < g.symbols.size(); i++) {
    // Bison's internal undefined-token symbol is not reported; it stays nameless and unused.
    if (!g.symbols[i].name.empty()) g.byName[g.symbols[i].name] = int(i);
  }
  auto lookup = [&](const std::string& name) {
    auto it = g.byName.find(name);
    if (it == g.byName.end()) fail("unknown symbol " + name);
    return it->second;
  };
  for (const auto& [tag, t] : child(report, "bison-xml-report.grammar.rules")) {
    if (tag != "rule") continue;
    size_t n = std::stoul(attr(t, "number"));
    if (n != g.rules.size()) fail("rules out of order at " + std::to_string(n));
    Rule r;
    r.lhs = lookup(t.get<std::string>("lhs"));
    for (const auto& [stag, s] : child(t, "rhs")) {
      if (stag == "symbol") r.rhs.push_back(lookup(s.data()));
    }
    g.rules.push_back(r);
  }
  g.nullable.assign(g.symbols.size(), false);
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& r : g.rules) {
      if (g.nullable[size_t(r.lhs)]) continue;
      bool all =
          std::all_of(r.rhs.begin(), r.rhs.end(), [&](int s) { return g.nullable[size_t(s)]; });
      if (all) g.nullable[size_t(r.lhs)] = changed = true;
    }
  }
  return g;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? sep : "") + parts[i];
  return out;
}

std::string quoteCpp(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zbgram REPORT.xml OUT.cpp\n");
    return 2;
  }
  pt::ptree report;
  try {
    pt::read_xml(argv[1], report);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  Grammar g = readGrammar(report);
  const int nsym = int(g.symbols.size());

  struct State {
    std::vector<int16_t> actions;
    std::string expected;
    bool accepting = false;  // Bison's final state, entered by shifting $end: never a parse state
  };
  std::vector<State> states;
  for (const auto& [tag, t] : child(report, "bison-xml-report.automaton")) {
    if (tag != "state") continue;
    size_t n = std::stoul(attr(t, "number"));
    if (n != states.size()) fail("states out of order");
    State st;
    st.actions.assign(size_t(nsym), 0);
    std::set<std::string> names, tokens;
    for (const auto& [itag, item] : child(t, "itemset")) {
      if (itag != "item") continue;
      size_t rule = std::stoul(attr(item, "rule-number"));
      size_t dot = std::stoul(attr(item, "dot"));
      if (dot == 0 && !(rule == 0 && n == 0)) continue;  // not a kernel item
      const auto& rhs = g.rules.at(rule).rhs;
      for (size_t i = dot; i < rhs.size(); i++) {
        const Symbol& s = g.symbols[size_t(rhs[i])];
        if (s.terminal) break;
        auto d = kDescriptions.find(s.name);
        if (d == kDescriptions.end()) fail("no description for " + s.name);
        names.insert(d->second);
        if (!g.nullable[size_t(rhs[i])]) break;
      }
    }
    const auto& actions = child(t, "actions");
    for (const auto& [ttag, tr] : child(actions, "transitions")) {
      if (ttag != "transition") continue;
      int sym = g.byName.at(attr(tr, "symbol"));
      st.actions[size_t(sym)] = int16_t(std::stoi(attr(tr, "state")));
      if (attr(tr, "type") == "shift") tokens.insert(symbolText(g.symbols[size_t(sym)]));
    }
    for (const auto& [rtag, red] : child(actions, "reductions")) {
      if (rtag != "reduction" || attr(red, "enabled") != "true") continue;
      if (attr(red, "rule") == "accept") {
        st.accepting = true;
        continue;
      }
      std::string symName = attr(red, "symbol");
      if (symName == "$default") fail("a default reduction in state " + std::to_string(n));
      int sym = g.byName.at(symName);
      st.actions[size_t(sym)] = int16_t(-std::stoi(attr(red, "rule")));
      tokens.insert(symbolText(g.symbols[size_t(sym)]));
    }
    if (!tokens.empty()) {
      std::vector<std::string> nameList(names.begin(), names.end());
      std::vector<std::string> tokenList(tokens.begin(), tokens.end());  // std::set: byte order
      std::string text = "expected " + join(nameList, " or ");
      if (!nameList.empty()) text += " or ";
      text += tokenList.size() == 1 ? tokenList[0] : "one of [" + join(tokenList, ", ") + "]";
      st.expected = text;
    }
    states.push_back(std::move(st));
  }
  // Shifting $end into the final state is accepting.
  for (auto& st : states) {
    int16_t to = st.actions[0];
    if (to > 0 && states[size_t(to)].accepting) st.actions[0] = INT16_MAX;
  }
  for (size_t i = 0; i < states.size(); i++) {
    if (!states[i].accepting && states[i].expected.empty()) {
      fail("state " + std::to_string(i) + " has no expected text");
    }
  }

  std::ostringstream out;
  out << "// Generated by tools/zbgram from Bison's report of src/zb/parser/grammar.y. Do not "
         "edit.\n"
      << "#include \"zb/parser/tables.h\"\n\n#include <array>\n\nnamespace zb::parser {\n\n";
  out << "const int kStateCount = " << states.size() << ";\n";
  out << "const int kSymbolCount = " << nsym << ";\n";
  out << "const int kRuleCount = " << g.rules.size() << ";\n\n";
  out << "namespace {\n\n// clang-format off\nconst int16_t kActions[" << states.size() << "]["
      << nsym << "] = {\n";
  for (const auto& st : states) {
    out << "  {";
    for (int16_t a : st.actions) out << a << ",";
    out << "},\n";
  }
  out << "};\n// clang-format on\n\n}  // namespace\n\n";
  out << "int16_t Action(int state, int symbol) {\n"
      << "  if (state < 0 || state >= kStateCount || symbol < 0 || symbol >= kSymbolCount) return "
         "0;\n"
      << "  return kActions[state][symbol];\n}\n\n";
  out << "const RuleInfo kRules[] = {\n";
  for (const auto& r : g.rules) out << "    {" << r.lhs << ", " << r.rhs.size() << "},\n";
  out << "};\n\n";
  out << "const std::string_view kSymbolText[] = {\n";
  for (const auto& s : g.symbols) out << "    " << quoteCpp(symbolText(s)) << ",\n";
  out << "};\n\n";
  out << "const std::string_view kExpected[] = {\n";
  for (const auto& st : states) out << "    " << quoteCpp(st.expected) << ",\n";
  out << "};\n\n";
  out << "int TokenSymbol(int code) {\n  switch (code) {\n";
  for (size_t i = 0; i < g.symbols.size(); i++) {
    const Symbol& s = g.symbols[i];
    // $end (0) and Bison's error token (256) are no lexer codes.
    if (!s.terminal || s.token <= 0 || s.token == 256) continue;
    out << "    case " << s.token << ":\n      return " << i << ";\n";
  }
  out << "    default:\n      return -1;\n  }\n}\n\n}  // namespace zb::parser\n";

  std::ofstream file(argv[2]);
  file << out.str();
  if (!file) fail(std::string("cannot write ") + argv[2]);
  return 0;
}
