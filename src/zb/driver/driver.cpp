#include "zb/driver/driver.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "common/format.h"
#include "common/net/url.h"
#include "zb/lexer/lexer.h"
#include "zb/storage/storage.h"

namespace zb::driver {

using common::Fail;
using common::Status;

struct Conn::driverDB {
  std::unique_ptr<db::DB> db;
  std::string name;
  int refcount = 0;
};

sqlDriver& FileDriver() {
  static sqlDriver d(false);
  return d;
}

sqlDriver& MemDriver() {
  static sqlDriver d(true);
  return d;
}

namespace {

// A decimal signed 64-bit integer, as the data-source options give it.
common::Result<int64_t> parseInt64(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc::result_out_of_range) {
    return Fail(common::Sprintf("parsing %q: value out of range", s));
  }
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return Fail(common::Sprintf("parsing %q: invalid syntax", s));
  }
  return n;
}

// The first value of a query parameter. Keys and values are %-escaped, '+' standing for a blank;
// a pair that does not decode is no pair.
std::optional<std::string> queryValue(std::string_view raw, std::string_view key) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view kv = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    size_t eq = kv.find('=');
    auto k = common::net::Unescape(kv.substr(0, eq), true);
    auto v = common::net::Unescape(
        eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1), true);
    if (!k || !v || *k != key) continue;
    return *v;
  }
  return std::nullopt;
}

std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = std::filesystem::path(p).lexically_normal().generic_string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// The statements whose execution reports no rows.
bool isDDL(const db::List& l) {
  if (l.l.size() != 1) return false;
  switch (l.l[0]->kind()) {
    case stmt::Kind::createTable:
    case stmt::Kind::dropTable:
    case stmt::Kind::alterTableAdd:
    case stmt::Kind::alterTableDropColumn:
    case stmt::Kind::truncateTable:
      return true;
    default:
      return false;
  }
}

bool isNamedParam(const std::string& tok) {
  return tok.size() > 1 && tok[0] == '$' && !(tok[1] >= '1' && tok[1] <= '9');
}

// $N or ?N: both number a parameter.
bool isNumberedParam(const std::string& tok) {
  return tok.size() > 1 && (tok[0] == '$' || tok[0] == '?') && tok[1] >= '1' && tok[1] <= '9';
}

// The byte offset of a line and column as the lexer gives them (columns count bytes).
size_t offsetOf(std::string_view text, int line, int col) {
  size_t start = 0;
  for (int l = 1; l < line && start < text.size(); ++l) {
    size_t lf = text.find('\n', start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return std::min(text.size(), start + static_cast<size_t>(std::max(col, 1) - 1));
}

std::string join(const std::vector<std::string>& toks) {
  std::string out;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (i > 0) out += ' ';
    out += toks[i];
  }
  return out;
}

}  // namespace

// ---- Values ------------------------------------------------------------------------------------

common::Result<Value> convertValue(const Value& v) {
  using value::Kind;
  switch (v.kind()) {
    case Kind::Null:
    case Kind::Int64:
    case Kind::Float64:
    case Kind::Bool:
    case Kind::Blob:
    case Kind::Time:
      return v;
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int:
    case Kind::Duration:
    case Kind::IdealInt:
      return Value::Int64(v.AsInt());
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uint:
    case Kind::IdealUint:
      // A 64-bit unsigned value keeps its bits, read as signed.
      return Value::Int64(static_cast<int64_t>(v.AsUint()));
    case Kind::IdealFloat:
      return Value::Float64(v.AsFloat());
    case Kind::String: {
      const std::string& s = v.AsString();
      return Value::Blob(common::Bytes(s.begin(), s.end()));
    }
    case Kind::Complex64:
    case Kind::Complex128:
    case Kind::IdealComplex:
    case Kind::BigInt:
    case Kind::BigRat: {
      std::string s = common::Sprintf("%v", v);
      return Value::Blob(common::Bytes(s.begin(), s.end()));
    }
    default:
      return Fail(value::internalError(4));
  }
}

// ---- Results -----------------------------------------------------------------------------------

common::Result<int64_t> Result::LastInsertId() const {
  if (noRows_) return Fail("no LastInsertId available after DDL statement");
  return lastInsertID_;
}

common::Result<int64_t> Result::RowsAffected() const {
  if (noRows_) return Fail("no RowsAffected available after DDL statement");
  return rowsAffected_;
}

// ---- Row readers -------------------------------------------------------------------------------

driverRows::driverRows(db::RecordsetRef rs, std::stop_token cut) : rs_(std::move(rs)) {
  task_ = std::jthread([this](std::stop_token stop) {
    bool stopped = false;
    Status st = rs_->Do(false, [&](const std::vector<Value>& row) -> common::Result<bool> {
      // The plan lends its row only for the call.
      if (rows_.Put(element(std::vector<Value>(row)), stop)) return true;
      stopped = true;
      return false;
    });
    // A walk stopped short is no end of data: the reader was closed (and reads nothing more), or
    // its connection was.
    common::Error last = stopped ? db::errClosed() : st ? storage::errEOF() : st.error();
    if (!rows_.Put(element(last), stop)) end_ = std::move(last);
    // Nothing follows the last element: a Next after it finds the queue closed and reports end of
    // data instead of waiting for a row that never comes.
    rows_.Close();
  });
  // Runs at once when the connection is already closed.
  cut_.emplace(std::move(cut), stopTask{&task_});
}

Status driverRows::Close() {
  closed_ = true;
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  rows_.Close();
  return common::Ok();
}

Status driverRows::Next(std::vector<Value>& dest) {
  if (closed_) return Fail(storage::errEOF());
  // Not ended by the task's stop: the queue closes soon after it, and end_ is set before that.
  auto item = rows_.Take();
  if (!item) return Fail(end_ ? *end_ : storage::errEOF());
  if (auto* err = std::get_if<common::Error>(&*item)) return Fail(*err);
  auto& row = std::get<std::vector<Value>>(*item);
  if (row.size() != dest.size()) {
    return Fail(common::Sprintf("field count mismatch: got %d, need %d", row.size(), dest.size()));
  }
  for (size_t i = 0; i < row.size(); ++i) dest[i] = TRY(convertValue(row[i]));
  return common::Ok();
}

Rows::Rows(std::vector<db::RecordsetRef> rs, std::shared_ptr<const void> db,
           std::shared_ptr<const void> tx, std::stop_token cut)
    : db_(std::move(db)),
      tx_(std::move(tx)),
      cut_(std::move(cut)),
      rs_(std::move(rs)),
      active_(std::make_unique<driverRows>(rs_.at(0), cut_)) {}

Status Rows::NextResultSet() {
  if (!HasNextResultSet()) return Fail(storage::errEOF());
  TRY(active_->Close());
  ++pos_;
  active_ = std::make_unique<driverRows>(rs_[pos_], cut_);
  return common::Ok();
}

// ---- Driver and connections --------------------------------------------------------------------

common::Result<std::unique_ptr<Conn>> sqlDriver::Open(std::string_view name0) {
  std::string name(name0);
  if (name.find("://") == std::string::npos) {
    if (!isMem_ && !name.starts_with("file")) name = "file://" + name;
    if (isMem_ && !name.starts_with("memory")) name = "memory://" + name;
  }
  auto u = TRY(common::net::ParseUrl(name));
  sqlDriver* drv = this;
  if (u.scheme == "memory") {
    drv = &MemDriver();
  } else if (u.scheme != "file") {
    return Fail(common::Sprintf("open: unexpected/unsupported scheme: %s", u.scheme));
  }
  // The name is what the URL denotes: "a%20b.db" is the file "a b.db". The host counts with
  // its port, as written ("h:1"): names that differ only there are different databases.
  auto host = common::net::Unescape(u.HostHeader(), false);
  auto path = common::net::Unescape(u.path, false);
  if (!host || !path) return Fail(common::Sprintf("invalid DB name %q", name0));
  // Joined as path elements, which leave no name at all (not ".") when both are empty.
  std::string dbName = host->empty() && path->empty() ? std::string() : cleanPath(*host + *path);
  // A NUL ("%00") would cut the file's name short where the system reads it.
  if (!drv->isMem_ && (dbName.empty() || dbName == "." || dbName == "/" ||
                       dbName.find('\0') != std::string::npos)) {
    return Fail(common::Sprintf("invalid DB name %q", dbName));
  }
  int64_t headroom = 0;
  if (auto h = queryValue(u.rawQuery, "headroom")) headroom = TRY(parseInt64(*h));

  std::lock_guard lock(drv->mu_);
  auto it = drv->dbs_.find(dbName);
  std::shared_ptr<Conn::driverDB> d;
  if (it != drv->dbs_.end()) {
    d = it->second;
    ++d->refcount;
  } else {
    d = std::make_shared<Conn::driverDB>();
    if (drv->isMem_) {
      d->db = TRY(db::OpenMem());
    } else {
      file::Options opts;
      opts.CanCreate = true;
      opts.Headroom = headroom;
      d->db = TRY(db::OpenFile(dbName, std::move(opts)));
    }
    d->name = dbName;
    d->refcount = 1;
    drv->dbs_[dbName] = d;
  }
  return std::unique_ptr<Conn>(new Conn(drv, std::move(d)));
}

int sqlDriver::RefCount(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = dbs_.find(name);
  return it == dbs_.end() ? 0 : it->second->refcount;
}

Status sqlDriver::closeConn(const std::shared_ptr<Conn::driverDB>& d) {
  std::lock_guard lock(mu_);
  if (--d->refcount > 0) return common::Ok();
  auto st = d->db->Close();
  dbs_.erase(d->name);
  return st;
}

Conn::~Conn() {
  (void)Close();
}

db::DB& Conn::DB() const {
  return *db_->db;
}

Status Conn::Close() {
  if (closed_) return common::Ok();
  closed_ = true;
  // A reader's walk waiting for room in its queue holds the database (inside the transaction its
  // state lock): ended first, or the rollback and the close below would wait for it for good.
  closing_.request_stop();
  // A transaction left open would keep the database's write side for good, owned by a context
  // that dies with this connection: no other connection could write again, and a later context
  // at the same address would be taken for its owner. Its levels are rolled back first.
  std::vector<common::Error> errs;
  if (ctx_) {
    for (int n = tnl_; n > 0; --n) {
      auto r = db_->db->Execute(ctx_.get(), db::fixed().rollback);
      if (r.err) errs.push_back(*r.err);
    }
    // Levels that BEGIN TRANSACTION statements of the connection's own texts opened on top.
    while (!db_->db->Execute(ctx_.get(), db::fixed().rollback).err) {
    }
  }
  tnl_ = 0;
  ctx_.reset();
  stop_.clear();
  stmts_.clear();
  if (auto st = driver_->closeConn(db_); !st) errs.push_back(st.error());
  if (errs.empty()) return common::Ok();
  if (errs.size() == 1) return Fail(errs[0]);
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.Message();
  return Fail(text);
}

common::Result<std::shared_ptr<Stmt>> Conn::Prepare(std::string_view query) {
  auto l = TRY(db_->db->Compile(query));
  auto s = std::shared_ptr<Stmt>(new Stmt(self_, std::move(l)));
  stop_.insert(s.get());
  stmts_.push_back(s);
  return s;
}

common::Result<std::shared_ptr<Stmt>> Conn::PrepareContext(std::string_view query) {
  auto q = TRY(filterNamedArgs(query));
  return Prepare(q);
}

common::Result<Conn*> Conn::Begin() {
  if (!ctx_) ctx_ = std::make_shared<db::TCtx>();
  auto r = db_->db->Execute(ctx_.get(), db::fixed().beginTransaction);
  if (r.err) {
    if (tnl_ == 0) ctx_.reset();
    return Fail(*r.err);
  }
  ++tnl_;
  return this;
}

Status Conn::endTx(bool commit) {
  if (tnl_ == 0 || !ctx_) {
    return Fail(commit ? "COMMIT: Not in transaction" : "ROLLBACK: Not in transaction");
  }
  auto r = db_->db->Execute(ctx_.get(), commit ? db::fixed().commit : db::fixed().rollback);
  if (r.err) return Fail(*r.err);
  if (--tnl_ == 0) ctx_.reset();
  return common::Ok();
}

Status Conn::Commit() {
  return endTx(true);
}

Status Conn::Rollback() {
  return endTx(false);
}

common::Result<Result> Conn::exec(const db::List& l, const std::vector<Value>& args) {
  auto r = db_->db->Execute(ctx_.get(), l, args);
  if (r.err) return Fail(*r.err);
  if (isDDL(l)) return Result::NoRows();
  if (!ctx_) return Result(0, 0);
  return Result(ctx_->LastInsertID, ctx_->RowsAffected);
}

common::Result<std::unique_ptr<Rows>> Conn::query(const db::List& l,
                                                  const std::vector<Value>& args) {
  auto r = db_->db->Execute(ctx_.get(), l, args);
  if (r.err) return Fail(*r.err);
  if (r.rs.empty()) return Fail(db::errNoResultSet());
  // The record sets point at the database: a reader that outlives this connection keeps it,
  // closed when this was its last connection, so that it reports "database is closed".
  return std::make_unique<Rows>(std::move(r.rs), db_, ctx_, closing_.get_token());
}

common::Result<Result> Conn::Exec(std::string_view query, const std::vector<Value>& args) {
  auto l = TRY(db_->db->Compile(query));
  return exec(l, args);
}

common::Result<std::unique_ptr<Rows>> Conn::Query(std::string_view query,
                                                  const std::vector<Value>& args) {
  auto l = TRY(db_->db->Compile(query));
  return this->query(l, args);
}

common::Result<Result> Conn::ExecContext(std::string_view query,
                                         const std::vector<NamedArg>& args) {
  auto [q, values] = TRY(replaceNamed(query, args));
  return Exec(q, values);
}

common::Result<std::unique_ptr<Rows>> Conn::QueryContext(std::string_view query,
                                                         const std::vector<NamedArg>& args) {
  auto [q, values] = TRY(replaceNamed(query, args));
  return Query(q, values);
}

// ---- Statements --------------------------------------------------------------------------------

Conn* Stmt::conn() const {
  auto c = conn_.lock();
  return c ? *c : nullptr;
}

Status Stmt::Close() {
  Conn* c = conn();
  if (c == nullptr) return common::Ok();
  c->stop_.erase(this);
  // Only open statements are the connection's to keep: a connection that prepares and closes
  // statement after statement must not hold every one it ever made.
  std::erase_if(c->stmts_, [this](const std::shared_ptr<Stmt>& s) { return s.get() == this; });
  return common::Ok();
}

int Stmt::NumInput() const {
  return list_.l.size() == 1 ? list_.params : -1;
}

common::Result<Result> Stmt::Exec(const std::vector<Value>& args) {
  Conn* c = conn();
  if (c == nullptr) return Fail(db::errClosed());
  return c->exec(list_, args);
}

common::Result<std::unique_ptr<Rows>> Stmt::Query(const std::vector<Value>& args) {
  Conn* c = conn();
  if (c == nullptr) return Fail(db::errClosed());
  return c->query(list_, args);
}

namespace {
std::vector<Value> valuesOf(const std::vector<NamedArg>& args) {
  std::vector<Value> out;
  for (const auto& a : args) out.push_back(a.value);
  return out;
}
}  // namespace

common::Result<Result> Stmt::ExecContext(const std::vector<NamedArg>& args) {
  return Exec(valuesOf(args));
}

common::Result<std::unique_ptr<Rows>> Stmt::QueryContext(const std::vector<NamedArg>& args) {
  return Query(valuesOf(args));
}

// ---- Named parameters --------------------------------------------------------------------------

common::Result<std::vector<std::string>> tokenize(std::string_view query) {
  auto lx = TRY(lexer::newLexer(std::string(query)));
  std::vector<std::string> toks;
  lexer::yySymType tok;
  while (lx->Lex(tok) != 0) {
    if (lx->LastWasChar() && lx->sc != lexer::scInitial) {
      // A quote left open: the lexer gives back the characters after it one by one, which
      // joined as tokens would read as part of the statement ("WHERE a == \"1 || 1 == 1").
      // The rest of the text stays as written, behind the quote that opened it.
      std::string rest(lx->sc == lexer::scString ? "\"" : "`");
      rest += query.substr(offsetOf(query, tok.line, tok.col));
      toks.push_back(std::move(rest));
      break;
    }
    std::string t = lx->TokenBytes();
    // A quoted string's opening mark was consumed by a rule of its own.
    if (t.ends_with('"')) t.insert(t.begin(), '"');
    if (t.ends_with('`')) t.insert(t.begin(), '`');
    toks.push_back(std::move(t));
  }
  return toks;
}

common::Result<std::pair<std::string, std::vector<Value>>> replaceNamed(
    std::string_view query, const std::vector<NamedArg>& args) {
  auto toks = TRY(tokenize(query));
  std::vector<Value> values;
  std::unordered_map<std::string, int> ordinals;
  for (const auto& a : args) {
    if (a.ordinal < 1) continue;
    // An ordinal counts the arguments given: one past them names no slot, and sizing the list by
    // it would let one bad ordinal ask for gigabytes.
    if (static_cast<size_t>(a.ordinal) > args.size()) {
      return Fail(common::Sprintf("argument %s: ordinal %d out of range 1 to %d", a.name, a.ordinal,
                                  args.size()));
    }
    if (values.size() < static_cast<size_t>(a.ordinal)) values.resize(a.ordinal);
    values[a.ordinal - 1] = a.value;
    if (!a.name.empty()) ordinals[a.name] = a.ordinal;
  }
  for (auto& t : toks) {
    if (!isNamedParam(t)) continue;
    auto it = ordinals.find(t.substr(1));
    if (it == ordinals.end())
      return Fail(common::Sprintf("unknown named parameter %s", t.substr(1)));
    t = common::Sprintf("$%d", it->second);
  }
  return std::pair{join(toks), std::move(values)};
}

common::Result<std::string> filterNamedArgs(std::string_view query) {
  auto toks = TRY(tokenize(query));
  int64_t n = 0;
  for (const auto& t : toks) {
    if (!isNumberedParam(t)) continue;
    std::string_view digits(t);
    digits.remove_prefix(1);
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > INT32_MAX)) {
      return Fail(common::Sprintf("parsing %q: value out of range", digits));
    }
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return Fail(common::Sprintf("parsing %q: invalid syntax", digits));
    }
    n = std::max<int64_t>(n, v);
  }
  for (auto& t : toks) {
    if (isNamedParam(t)) t = common::Sprintf("$%d", ++n);
  }
  return join(toks);
}

}  // namespace zb::driver
