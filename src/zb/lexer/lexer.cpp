#include "zb/lexer/lexer.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <utility>

#include "zb/lexer/literals.h"

namespace zb::lexer {
namespace {

using value::Kind;
using value::Value;

// The rules of the scanner, numbered in their order: on a tie of length the lower one wins.
enum Rule : int {
  kRuleNone = 0,  // nothing matched: the single-character fallback
  kRuleEnd = 1,
  kRuleSkip = 2,
  kRuleImagInt = 3,
  kRuleImagFloat = 4,
  kRuleInt = 5,
  kRuleFloat = 6,
  kRuleQuote = 7,
  kRuleBackQuote = 8,
  kRuleChar = 9,
  kRuleOperator = 10,
  kRuleWord = 11,  // keyword, type name or identifier: one text, looked up in that order
  kRuleParam = 12,
  kRuleString = 13,
};

struct Keyword {
  int token;
  int typeCode;  // 0 for a keyword that is no type name
};

const std::unordered_map<std::string_view, Keyword>& words() {
  static const auto* table = new std::unordered_map<std::string_view, Keyword>{
      {"add", {add, 0}},
      {"alter", {alter, 0}},
      {"and", {andKwd, 0}},
      {"as", {as, 0}},
      {"asc", {asc, 0}},
      {"begin", {begin, 0}},
      {"between", {between, 0}},
      {"by", {by, 0}},
      {"column", {column, 0}},
      {"commit", {commit, 0}},
      {"create", {create, 0}},
      {"default", {defaultKwd, 0}},
      {"delete", {deleteKwd, 0}},
      {"desc", {desc, 0}},
      {"distinct", {distinct, 0}},
      {"drop", {drop, 0}},
      {"exists", {exists, 0}},
      {"explain", {explain, 0}},
      {"false", {falseKwd, 0}},
      {"from", {from, 0}},
      {"full", {full, 0}},
      {"group", {group, 0}},
      {"if", {ifKwd, 0}},
      {"in", {in, 0}},
      {"index", {index, 0}},
      {"insert", {insert, 0}},
      {"into", {into, 0}},
      {"is", {is, 0}},
      {"join", {join, 0}},
      {"left", {left, 0}},
      {"like", {like, 0}},
      {"limit", {limit, 0}},
      {"not", {notKwd, 0}},
      {"null", {null, 0}},
      {"offset", {offset, 0}},
      {"on", {on, 0}},
      {"or", {orKwd, 0}},
      {"order", {order, 0}},
      {"outer", {outer, 0}},
      {"right", {right, 0}},
      {"rollback", {rollback, 0}},
      {"select", {selectKwd, 0}},
      {"set", {set, 0}},
      {"table", {tableKwd, 0}},
      {"transaction", {transaction, 0}},
      {"true", {trueKwd, 0}},
      {"truncate", {truncate, 0}},
      {"unique", {unique, 0}},
      {"update", {update, 0}},
      {"values", {values, 0}},
      {"where", {where, 0}},
      {"bigint", {bigIntType, 'I'}},
      {"bigrat", {bigRatType, 'R'}},
      {"blob", {blobType, 'B'}},
      {"bool", {boolType, 'b'}},
      {"byte", {byteType, 'u'}},
      {"complex128", {complex128Type, 'd'}},
      {"complex64", {complex64Type, 'c'}},
      {"duration", {durationType, 'D'}},
      {"float", {floatType, 'g'}},
      {"float32", {float32Type, 'f'}},
      {"float64", {float64Type, 'g'}},
      {"int", {intType, 'l'}},
      {"int16", {int16Type, 'j'}},
      {"int32", {int32Type, 'k'}},
      {"int64", {int64Type, 'l'}},
      {"int8", {int8Type, 'i'}},
      {"rune", {runeType, 'k'}},
      {"string", {stringType, 's'}},
      {"time", {timeType, 'T'}},
      {"uint", {uintType, 'x'}},
      {"uint16", {uint16Type, 'v'}},
      {"uint32", {uint32Type, 'w'}},
      {"uint64", {uint64Type, 'x'}},
      {"uint8", {uint8Type, 'u'}},
  };
  return *table;
}

int twoCharOperator(int32_t a, int32_t b) {
  static constexpr std::array<std::pair<std::string_view, int>, 9> kOps{{
      {"!=", neq},
      {"&&", andand},
      {"&^", andnot},
      {"<<", lsh},
      {"<=", le},
      {"==", eq},
      {">=", ge},
      {">>", rsh},
      {"||", oror},
  }};
  for (const auto& [text, token] : kOps) {
    if (a == text[0] && b == text[1]) return token;
  }
  return 0;
}

bool isDigit(int32_t r) {
  return r >= '0' && r <= '9';
}
bool isOctal(int32_t r) {
  return r >= '0' && r <= '7';
}
bool isHex(int32_t r) {
  return isDigit(r) || (r >= 'a' && r <= 'f') || (r >= 'A' && r <= 'F');
}
bool isImagSuffix(int32_t r) {
  return r == 'i' || r == 'I';
}
bool isSpace(int32_t r) {
  return r == ' ' || r == '\t' || r == '\n' || r == '\r';
}
bool isLetter(int32_t r) {
  if (r >= 'a' && r <= 'z') return true;
  if (r >= 'A' && r <= 'Z') return true;
  return r == '_' || (r >= 128 && runeClass(r) == ccLetter);
}
bool isIdentPart(int32_t r) {
  return isLetter(r) || isDigit(r) || (r >= 128 && runeClass(r) == ccDigit);
}
// Any character, for the rules that say so, is any character but NUL.
bool isAny(int32_t r) {
  return r > 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The outcome of matching every rule of a start condition at one character: the winning rule
// and its length, and `die`, the index of the furthest character examined (the one at which the
// last live rule found no way on). That character is the last one read.
struct lexer::Scan {
  int rule = kRuleNone;
  size_t len = 0;
  size_t die = 0;

  void Offer(int r, size_t n) {
    if (n > len || (n == len && r < rule)) rule = r, len = n;
  }
  void Examined(size_t i) { die = std::max(die, i); }
};

lexer::lexer(std::string src)
    : file(int(src.size())), src_(std::move(src), &file, [this](int pos) {
        errPos(pos, "unicode (UTF-8) BOM in middle of file");
      }) {}

common::Result<std::unique_ptr<lexer>> newLexer(std::string src) {
  return std::unique_ptr<lexer>(new lexer(std::move(src)));
}

lexer::Scan lexer::scanInitial(size_t s) {
  Scan m;
  int32_t c = ch(s);
  m.Examined(s + 1);  // whatever wins, the character after the first is read
  if (c == kEndChar) return {kRuleEnd, 0, s};

  auto digitsFrom = [&](size_t j) {
    while (isDigit(ch(j))) j++;
    return j;
  };
  // An exponent at k: its end, if there is one; the furthest index examined either way.
  auto exponent = [&](size_t k) -> std::pair<std::optional<size_t>, size_t> {
    if (ch(k) != 'e' && ch(k) != 'E') return {std::nullopt, k};
    size_t j = k + 1;
    if (ch(j) == '+' || ch(j) == '-') j++;
    if (!isDigit(ch(j))) return {std::nullopt, j};
    j = digitsFrom(j);
    return {j, j};
  };
  auto offerFloat = [&](size_t end) {
    m.Offer(kRuleFloat, end - s);
    if (isImagSuffix(ch(end))) {
      m.Offer(kRuleImagFloat, end + 1 - s);
      m.Examined(end + 1);
    }
  };

  if (isSpace(c)) {
    size_t j = s;
    while (isSpace(ch(j))) j++;
    m.Offer(kRuleSkip, j - s);
    m.Examined(j);
  } else if ((c == '-' || c == '/') && ch(s + 1) == c) {
    size_t j = s + 2;
    while (isAny(ch(j)) && ch(j) != '\n') j++;
    m.Offer(kRuleSkip, j - s);
    m.Examined(j);
  } else if (c == '/' && ch(s + 1) == '*') {
    if (unclosedComment_.Covers(s)) {
      m.Examined(unclosedComment_.die);
      return m;
    }
    for (size_t j = s + 2;; j++) {
      if (!isAny(ch(j))) {
        m.Examined(j);
        unclosedComment_ = {s, j};
        break;
      }
      if (ch(j) == '*' && ch(j + 1) == '/') {
        m.Offer(kRuleSkip, j + 2 - s);
        m.Examined(j + 2);
        break;
      }
    }
  } else if (isDigit(c)) {
    size_t d = digitsFrom(s);
    m.Examined(d);
    if (c != '0') {
      m.Offer(kRuleInt, d - s);
    } else {
      size_t o = s + 1;
      while (isOctal(ch(o))) o++;
      m.Offer(kRuleInt, o - s);
      if (ch(s + 1) == 'x' || ch(s + 1) == 'X') {
        size_t h = s + 2;
        while (isHex(ch(h))) h++;
        if (h > s + 2) m.Offer(kRuleInt, h - s);
        m.Examined(h);
      }
    }
    if (ch(d) == '.') {
      size_t f = digitsFrom(d + 1);
      auto [e, examined] = exponent(f);
      m.Examined(examined);
      offerFloat(e.value_or(f));
    }
    auto [e, examined] = exponent(d);
    m.Examined(examined);
    if (e) offerFloat(*e);
    if (isImagSuffix(ch(d))) {
      m.Offer(kRuleImagInt, d + 1 - s);
      m.Examined(d + 1);
    }
  } else if (c == '.' && isDigit(ch(s + 1))) {
    size_t f = digitsFrom(s + 1);
    auto [e, examined] = exponent(f);
    m.Examined(examined);
    offerFloat(e.value_or(f));
  } else if (c == '"') {
    m.Offer(kRuleQuote, 1);
  } else if (c == '`') {
    m.Offer(kRuleBackQuote, 1);
  } else if (c == '\'') {
    // ' ( \any | any-but-' )* '
    scanQuoted(m, s, s + 1, '\'', kRuleChar);
  } else if (twoCharOperator(c, ch(s + 1)) != 0) {
    m.Offer(kRuleOperator, 2);
    m.Examined(s + 2);
  } else if (isLetter(c)) {
    size_t j = s + 1;
    while (isIdentPart(ch(j))) j++;
    m.Offer(kRuleWord, j - s);
    m.Examined(j);
  } else if (c == '$' || c == '?') {
    size_t j = s + 1;
    if (isDigit(ch(j))) {
      j = digitsFrom(j);
      m.Offer(kRuleParam, j - s);
    } else if (isLetter(ch(j))) {
      j++;
      while (isIdentPart(ch(j))) j++;
      m.Offer(kRuleParam, j - s);
    }
    m.Examined(j);
  }
  return m;
}

lexer::Scan lexer::scanString(size_t s) {
  if (ch(s) == kEndChar) return {kRuleEnd, 0, s};
  Scan m;
  m.Examined(s + 1);
  if (unclosedString_.Covers(s)) {
    m.Examined(unclosedString_.die);
    return m;
  }
  // ( \any | any-but-" )* " : as the character literal, with the double quote.
  if (auto die = scanQuoted(m, s, s, '"', kRuleString); die && m.rule == kRuleNone) {
    unclosedString_ = {s, *die};
  }
  return m;
}

// The body of a quoted literal from `from` on, each closing `quote` offered as `rule` over the
// text from s: after a backslash a quote both closes the literal and, escaped, continues it; the
// longest match decides. The position of the first character that is not `any` (NUL or the end
// of the text) when the scan stopped there, nothing when it stopped at an unescaped quote.
std::optional<size_t> lexer::scanQuoted(Scan& m, size_t s, size_t from, int32_t quote, int rule) {
  bool afterBackslash = false;
  for (size_t j = from;; j++) {
    int32_t r = ch(j);
    if (!isAny(r)) {
      m.Examined(j);
      return j;
    }
    if (r == quote) {
      m.Offer(rule, j + 1 - s);
      if (!afterBackslash) {
        m.Examined(j + 1);
        return std::nullopt;
      }
      afterBackslash = false;
      continue;
    }
    afterBackslash = r == '\\';
  }
}

lexer::Scan lexer::scanRawString(size_t s) {
  if (ch(s) == kEndChar) return {kRuleEnd, 0, s};
  Scan m;
  m.Examined(s + 1);
  if (unclosedRaw_.Covers(s)) {
    m.Examined(unclosedRaw_.die);
    return m;
  }
  size_t j = s;
  while (ch(j) != '`' && ch(j) != kEndChar) j++;
  if (ch(j) == '`') {
    m.Offer(kRuleString, j + 1 - s);
    m.Examined(j + 1);
  } else {
    m.Examined(j);
    unclosedRaw_ = {s, j};
  }
  return m;
}

void lexer::setPosition(yySymType& lval, int pos) {
  Position p = file.PositionOf(pos);
  line = lval.line = p.line;
  col = lval.col = p.column;
}

int lexer::Lex(yySymType& lval) {
  lastWasChar_ = false;
  if (inj != 0) {
    int code = inj;
    inj = 0;
    return code;
  }
  for (;;) {
    size_t s = cur_;
    Char first = src_.At(s);
    Scan m = sc == scString ? scanString(s) : sc == scRawString ? scanRawString(s) : scanInitial(s);
    if (m.rule == kRuleNone) m.len = 1;
    // Every rule stops at the end of the text, so the furthest character examined exists.
    last_ = src_.At(m.die).pos;
    cur_ = s + m.len;
    token_.clear();
    for (size_t i = s; i < cur_; i++) AppendUTF8(token_, ch(i));

    int code;
    switch (m.rule) {
      case kRuleSkip:
        continue;
      case kRuleQuote:
        sc = scString;
        continue;
      case kRuleBackQuote:
        sc = scRawString;
        continue;
      case kRuleEnd:
        code = 0;
        break;
      case kRuleImagInt:
        code = intLiteral(lval, true);
        break;
      case kRuleImagFloat:
        code = floatLiteral(lval, true);
        break;
      case kRuleInt:
        code = intLiteral(lval, false);
        break;
      case kRuleFloat:
        code = floatLiteral(lval, false);
        break;
      case kRuleChar:
        code = charLiteral(lval);
        break;
      case kRuleOperator:
        code = twoCharOperator(ch(s), ch(s + 1));
        break;
      case kRuleWord:
        code = word(lval);
        break;
      case kRuleParam:
        code = parameter(lval);
        break;
      case kRuleString:
        code = strLiteral(lval, sc == scString ? "\"" : "`");
        break;
      default:
        lastWasChar_ = true;
        code = first.r;
        break;
    }
    setPosition(lval, first.pos);
    return code;
  }
}

int lexer::intLiteral(yySymType& lval, bool im) {
  std::string_view text = token_;
  if (im) text.remove_suffix(1);
  auto v = ParseUintLiteral(text);
  if (!v) {
    err("integer literal: %v", v.error());
    return kBadLiteral;
  }
  if (im) {
    lval.item = Value::Complex(Kind::IdealComplex, {0, double(*v)});
    return imaginaryLit;
  }
  if (*v < uint64_t(INT64_MAX)) {
    lval.item = Value::IdealInt(int64_t(*v));
  } else {
    lval.item = Value::IdealUint(*v);
  }
  return intLit;
}

int lexer::floatLiteral(yySymType& lval, bool im) {
  std::string_view text = token_;
  if (im) text.remove_suffix(1);
  auto v = ParseFloatLiteral(text);
  if (!v) {
    err("float literal: %v", v.error());
    return kBadLiteral;
  }
  if (im) {
    lval.item = Value::Complex(Kind::IdealComplex, {0, *v});
    return imaginaryLit;
  }
  lval.item = Value::IdealFloat(*v);
  return floatLit;
}

int lexer::strLiteral(yySymType& lval, std::string_view pref) {
  sc = scInitial;
  std::string quoted(pref);
  quoted += token_;
  auto s = Unquote(quoted);
  if (!s) {
    err("string literal: %v", s.error());
    return kBadLiteral;
  }
  lval.item = Value::String(std::move(*s));
  return stringLit;
}

int lexer::charLiteral(yySymType& lval) {
  if (strLiteral(lval, "") == kBadLiteral) return kBadLiteral;
  // The first byte of the character's UTF-8 form, not its code point: 'é' is 195.
  lval.item = Value::IdealRune(int32_t(uint8_t(lval.item.AsString()[0])));
  return intLit;
}

int lexer::parameter(yySymType& lval) {
  std::string_view text = std::string_view(token_).substr(1);
  int64_t n = 0;
  if (isDigit(text[0])) {
    for (char c : text) n = std::min<int64_t>(n * 10 + (c - '0'), INT32_MAX);
  }
  if (text[0] < '1' || text[0] > '9') err("parameter number must be non zero");
  lval.item = Value::Signed(Kind::Int, n);
  return zbParam;
}

bool IsIdentifier(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;  // NUL ends a text early
  auto lx = newLexer(std::string(text));
  if (!lx) return false;
  yySymType tok;
  if ((*lx)->Lex(tok) != identifier) return false;
  // The token as written must be the whole text: the lexer skips blanks, comments and a
  // byte-order mark around it, which a text printed as a name would lose.
  if ((*lx)->TokenBytes() != text) return false;
  return (*lx)->Lex(tok) == 0 && (*lx)->errs.Empty();
}

int lexer::word(yySymType& lval) {
  auto it = words().find(lower(token_));
  if (it == words().end()) {
    lval.item = Value::String(token_);
    return identifier;
  }
  const Keyword& kw = it->second;
  if (kw.typeCode != 0) {
    lval.item = Value::Signed(Kind::Int, kw.typeCode);
  } else if (kw.token == selectKwd) {
    agg.push_back(false);
  } else if (kw.token == null) {
    lval.item = Value();
  } else if (kw.token == trueKwd || kw.token == falseKwd) {
    lval.item = Value::Bool(kw.token == trueKwd);
  }
  return kw.token;
}

}  // namespace zb::lexer
