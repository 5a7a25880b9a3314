// The predicates IN and LIKE (IS NULL is in nodes.cpp).

#include <re2/re2.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "common/format.h"
#include "common/utf8.h"
#include "zb/expr/expr.h"
#include "zb/value/coerce.h"

namespace zb::expr {

namespace vl = ::zb::value;
using common::Result;
using vl::Kind;

namespace {

// The members of an IN sub-select's result: same type and equal value. The key is the kind's code
// and the value's bytes, with -0 read as 0; a NaN is never a member.
std::optional<std::string> memberKey(const Value& v) {
  std::string key(1, static_cast<char>(v.kind()));
  auto add = [&](const void* p, size_t n) { key.append(static_cast<const char*>(p), n); };
  switch (v.kind()) {
    case Kind::Bool: {
      char b = v.AsBool();
      add(&b, 1);
      return key;
    }
    case Kind::String:
      return key + v.AsString();
    case Kind::Float32:
    case Kind::Float64: {
      double f = v.AsFloat();
      if (std::isnan(f)) return std::nullopt;
      if (f == 0) f = 0;
      add(&f, sizeof f);
      return key;
    }
    case Kind::Complex64:
    case Kind::Complex128: {
      double re = v.AsComplex().real(), im = v.AsComplex().imag();
      if (std::isnan(re) || std::isnan(im)) return std::nullopt;
      if (re == 0) re = 0;
      if (im == 0) im = 0;
      add(&re, sizeof re);
      add(&im, sizeof im);
      return key;
    }
    default:
      if (vl::IsUnsignedInt(v.kind())) {
        uint64_t u = v.AsUint();
        add(&u, sizeof u);
        return key;
      }
      if (vl::IsSignedInt(v.kind())) {
        int64_t i = v.AsInt();
        add(&i, sizeof i);
        return key;
      }
      return std::nullopt;
  }
}

bool allowedInSet(Kind k) {
  switch (k) {
    case Kind::Bool:
    case Kind::Complex128:
    case Kind::Complex64:
    case Kind::Float32:
    case Kind::Float64:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::String:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      return true;
    default:
      return false;
  }
}

// The state of one IN sub-select during one plan run.
struct pInEval {
  std::unordered_set<std::string> m;
  Value sample;
};

Result<std::shared_ptr<pInEval>> runSubSelect(const pIn& node, execCtx* ec, EvalMap* ctx) {
  auto p = TRY(node.sel->makePlan(ec));
  auto names = p->fieldNames();
  if (names.size() != 1) {
    return common::Fail(common::Sprintf("IN (%s): mismatched field count, have %d, need %d",
                                        node.sel->String(), names.size(), 1));
  }
  auto state = std::make_shared<pInEval>();
  // Stored before the run: a failing run leaves its partial state with the map.
  if (ctx != nullptr) ctx->SetState(&node, state);
  TRY(p->Do(ec, [&](const RowID&, const std::vector<Value>& row) -> Result<bool> {
    // The empty group of SELECT * ... GROUP BY over no rows is a row without values: it holds
    // no value, as a NULL does.
    if (row.empty() || row[0].IsNull()) return true;
    const Value& v = row[0];
    if (!allowedInSet(v.kind())) {
      return common::Fail(
          common::Sprintf("IN (%s): invalid field type: %T", node.sel->String(), v));
    }
    if (auto key = memberKey(v)) state->m.insert(std::move(*key));
    state->sample = v;
    return true;
  }));
  return state;
}

// The width of the valid UTF-8 sequence at the front of s (not empty), 0 when there is none.
size_t validRuneWidth(std::string_view s) {
  auto [r, width] = common::DecodeRune(s);
  return r == 0xFFFD && width == 1 ? 0 : width;
}

// A LIKE subject as the pattern reads it. Texts are not validated, and the engine matches no
// byte outside a valid UTF-8 sequence with "." or a negated class, so "^.*$" failed on such a
// text; each of those bytes stands for the one character U+FFFD instead.
std::string likeSubject(const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    size_t width = validRuneWidth(std::string_view(s).substr(at));
    if (width == 0) break;
    at += width;
  }
  if (at == s.size()) return s;
  std::string out = s.substr(0, at);
  while (at < s.size()) {
    size_t width = validRuneWidth(std::string_view(s).substr(at));
    if (width == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(s, at, width);
      at += width;
    }
  }
  return out;
}

}  // namespace

std::string pIn::String() const {
  std::string inner;
  if (sel) {
    inner = sel->String();
  } else {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) inner += ",";
      inner += list[i]->String();
    }
  }
  return expr->String() + (not_ ? " NOT IN (" : " IN (") + inner + ")";
}

bool pIn::isStatic() const {
  if (!expr->isStatic() || sel) return false;
  for (const auto& e : list) {
    if (!e->isStatic()) return false;
  }
  return true;
}

Result<ExprRef> pIn::clone(const std::vector<Value>& arg,
                           const std::vector<std::string>& unqualify) const {
  ExprRef e = TRY(expr->clone(arg, unqualify));
  auto l = TRY(cloneExpressionList(arg, list, {}));
  return std::make_shared<pIn>(e, std::move(l), not_, sel);
}

Result<Value> pIn::eval(execCtx* ec, EvalMap* ctx) const {
  Value v = TRY(expr::eval(*expr, ec, ctx));
  if (v.IsNull()) return Value();
  if (!sel) {
    auto tested = std::make_shared<value>(v);
    for (const auto& e : list) {
      ExprRef cmp = TRY(newBinaryOperation(vl::eq, tested, e));
      Value r = TRY(cmp->eval(ec, ctx));
      if (r.kind() == Kind::Bool && r.AsBool()) return Value::Bool(!not_);
    }
    return Value::Bool(not_);
  }
  std::shared_ptr<pInEval> state;
  if (ctx != nullptr) state = std::static_pointer_cast<pInEval>(ctx->State(this));
  if (!state) state = TRY(runSubSelect(*this, ec, ctx));
  if (state->m.empty()) return Value::Bool(not_);
  auto key = memberKey(vl::coerce1(v, state->sample));
  bool found = key && state->m.contains(*key);
  return Value::Bool(found != not_);
}

// ---- LIKE -------------------------------------------------------------------------------------

// Each cache is written once, under mu, and then read without the lock once `*Ready` is seen.
struct pLike::Caches {
  std::mutex mu;
  std::atomic<bool> reReady{false};
  std::shared_ptr<const re2::RE2> re;
  std::atomic<bool> subjectReady{false};
  std::shared_ptr<const std::string> sexpr;
};

pLike::pLike(ExprRef e, ExprRef pattern)
    : expr(std::move(e)), pattern(std::move(pattern)), caches_(std::make_shared<Caches>()) {}

pLike::pLike(ExprRef e, ExprRef pattern, std::shared_ptr<Caches> caches)
    : expr(std::move(e)), pattern(std::move(pattern)), caches_(std::move(caches)) {}

pLike::~pLike() = default;

Result<ExprRef> pLike::clone(const std::vector<Value>& arg,
                             const std::vector<std::string>& unqualify) const {
  ExprRef e = TRY(expr->clone(arg, unqualify));
  ExprRef p = TRY(pattern->clone(arg, unqualify));
  // The copy starts with the caches as they stand, in caches of its own: a part that is static
  // only in the copy must not fill the original's.
  auto caches = std::make_shared<Caches>();
  if (caches_->reReady.load(std::memory_order_acquire)) {
    caches->re = caches_->re;
    caches->reReady = true;
  }
  if (caches_->subjectReady.load(std::memory_order_acquire)) {
    caches->sexpr = caches_->sexpr;
    caches->subjectReady = true;
  }
  return std::shared_ptr<const expression>(new pLike(e, p, std::move(caches)));
}

Result<Value> pLike::eval(execCtx* ec, EvalMap* ctx) const {
  std::shared_ptr<const std::string> subject;
  if (caches_->subjectReady.load(std::memory_order_acquire)) {
    subject = caches_->sexpr;
  } else {
    Value v = TRY(expr::eval(*expr, ec, ctx));
    if (v.IsNull()) return Value();
    if (v.kind() != Kind::String) {
      return common::Fail(
          common::Sprintf("non-string expression in LIKE: %v (value of type %T)", v, v));
    }
    subject = std::make_shared<const std::string>(likeSubject(v.AsString()));
    if (expr->isStatic()) {
      std::lock_guard lock(caches_->mu);
      if (!caches_->subjectReady.load(std::memory_order_relaxed)) {
        caches_->sexpr = subject;
        caches_->subjectReady.store(true, std::memory_order_release);
      }
    }
  }
  std::shared_ptr<const re2::RE2> re;
  if (caches_->reReady.load(std::memory_order_acquire)) {
    re = caches_->re;
  } else {
    Value p = TRY(expr::eval(*pattern, ec, ctx));
    if (p.IsNull()) return Value();
    if (p.kind() != Kind::String) {
      return common::Fail(
          common::Sprintf("non-string pattern in LIKE: %v (value of type %T)", p, p));
    }
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<const re2::RE2>(p.AsString(), options);
    if (!compiled->ok()) return common::Fail(compiled->error());
    re = compiled;
    if (pattern->isStatic()) {
      std::lock_guard lock(caches_->mu);
      if (!caches_->reReady.load(std::memory_order_relaxed)) {
        caches_->re = re;
        caches_->reReady.store(true, std::memory_order_release);
      }
    }
  }
  return Value::Bool(re2::RE2::PartialMatch(*subject, *re));
}

}  // namespace zb::expr
