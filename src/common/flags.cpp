/*
 * Turns command-line text into typed values and keeps the table of flags that receive them. Parse
 * copies the arguments and calls parseOne until it reports the end or an error; parseOne takes
 * arguments from the front of args_, finds the flag in formal_ and hands the text to its
 * FlagValue, whose Set runs the text parser for that kind. Syntax and value errors go through
 * fail, which prints the message and the usage before returning the error. Flags have to be
 * defined before parsing, since an unknown name ends the parse.
 */
#include "common/flags.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "common/duration.h"
#include "common/format.h"

namespace common {

const Error kErrHelp = Error::Named("flag: help requested");

namespace {

// The two reasons a value text is refused, as the parser's messages show them.
std::unexpected<Error> parseError() {
  return Fail("parse error");
}
std::unexpected<Error> rangeError() {
  return Fail("value out of range");
}

// Setting bit 0x20 turns 'A'..'Z' into 'a'..'z' but also alters other characters ('[' becomes
// '{'), so the result is meaningful only when compared with letters.
char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Underscores may only separate digits, or follow a base prefix: "1_000", "0x_ff", not "1__0".
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // Skipping the prefix with saw set to '0' makes it count as a digit, which is what lets "0x_ff"
  // through while "_1" is refused.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      // An underscore must be followed by a digit, so "0x1_p1" fails here at the 'p'. In "0x1p_1"
      // the 'p' sets saw to '!', and the underscore after it fails the check above.
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// An unsigned number with its base taken from its prefix: 0x1f, 0o17, 017, 0b101, 1_000.
Result<uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) return parseError();
  std::string_view digits = s;
  uint64_t base = 10;
  if (digits[0] == '0') {
    // A prefix counts only with something after it. A bare "0b" falls to the octal branch, where
    // 'b' has the value 11 and is refused as a digit.
    if (digits.size() >= 3 && lower(digits[1]) == 'b') {
      base = 2, digits.remove_prefix(2);
    } else if (digits.size() >= 3 && lower(digits[1]) == 'o') {
      base = 8, digits.remove_prefix(2);
    } else if (digits.size() >= 3 && lower(digits[1]) == 'x') {
      base = 16, digits.remove_prefix(2);
    } else {
      // For "0" alone this leaves no digits, the loop does not run and the result is 0. "08" is
      // refused because 8 is not below the base.
      base = 8, digits.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : digits) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<uint64_t>(lower(c) - 'a' + 10);
    } else {
      return parseError();
    }
    if (d >= base) return parseError();
    // The test runs before the multiplication, which would wrap silently. For the maximum
    // 18446744073709551615 the last step has n = 1844674407370955161 and d = 5, and the limit is
    // exactly n, so it passes; with d = 6 the limit drops by one and the value is out of range.
    if (n > (UINT64_MAX - d) / base) return rangeError();
    n = n * base + d;
  }
  // The check gets s with its prefix, not digits, because an underscore directly after a prefix is
  // allowed.
  if (underscores && !underscoreOK(s)) return parseError();
  return n;
}

Result<int64_t> parseSigned(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so a second one, as in "--5", reaches parseUnsigned as a bad digit.
  uint64_t magnitude = TRY(parseUnsigned(s));
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  // The negative range is one larger: a magnitude of 2^63 is accepted with a minus sign and out of
  // range without one.
  if (magnitude > kCutoff || (!negative && magnitude == kCutoff)) return rangeError();
  // Negating in unsigned arithmetic avoids signed overflow: for 2^63 the subtraction wraps to 2^63
  // again, and the cast gives the smallest int64_t.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Result<bool> parseBool(std::string_view s) {
  // Matching is by exact spelling, so mixed forms such as "tRUE" are parse errors.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return parseError();
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t n = 0; n < a.size(); ++n) {
    if (lower(a[n]) != lower(b[n])) return false;
  }
  return true;
}

// A decimal float ("2.5", ".5", "1e3"), a hexadecimal one with a binary exponent ("0x1p-2"),
// "inf", "infinity" or "nan" in any case, with an optional sign. Overflow is out of range;
// underflow gives zero or a subnormal.
Result<double> parseFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double v = 0;
  if (equalFold(body, "inf") || equalFold(body, "infinity")) {
    v = HUGE_VAL;
  } else if (equalFold(body, "nan")) {
    v = std::nan("");
  } else {
    // from_chars would itself accept a minus sign, "inf" or "nan(1)". Requiring a digit or a point
    // first keeps out "--1", whose body is "-1", and the longer nan forms.
    if (body.empty() || !(body[0] == '.' || (body[0] >= '0' && body[0] <= '9'))) {
      return parseError();
    }
    std::string text(body);
    auto format = std::chars_format::general;
    if (text.size() > 2 && text[0] == '0' && lower(text[1]) == 'x') {
      // The underscores are checked while the prefix is still there and removed afterwards,
      // because from_chars knows neither underscores nor "0x". "0x1_0p-6" becomes "10p-6", which
      // is 16 / 64 = 0.25.
      if (!underscoreOK(text)) return parseError();
      std::erase(text, '_');
      if (text.find_first_of("pP") == std::string::npos) return parseError();
      text.erase(0, 2);
      format = std::chars_format::hex;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, format);
    // The whole text must be consumed: "1_0.5" stops at the underscore. This comes before the
    // range test because from_chars also reports the end of the number when its value does not
    // fit.
    if (end != text.data() + text.size()) return parseError();
    if (ec == std::errc::result_out_of_range) {
      // Overflow and underflow both land here; only overflow is refused.
      double near =
          std::strtod((format == std::chars_format::hex ? "0x" + text : text).c_str(), nullptr);
      // from_chars leaves v unchanged on a range error, so strtod tells the two cases apart:
      // "1e999" gives infinity and is refused, "1e-999" gives 0 and is kept.
      if (std::isinf(near)) return rangeError();
      v = near;
    } else if (ec != std::errc()) {
      return parseError();
    }
  }
  return negative ? -v : v;
}

// The built-in kinds. Each writes to the caller's variable, or to its own when there is none.
template <typename T>
class BasicValue : public FlagValue {
 public:
  explicit BasicValue(T* target, T value) : p_(target != nullptr ? target : &own_) { *p_ = value; }
  T* Target() { return p_; }

 protected:
  // When there is no caller's variable, p_ points into this very object, so a copied or moved
  // instance would still write to the old one. The set therefore keeps each value behind a
  // unique_ptr.
  T own_{};
  T* p_;
};

class BoolValue final : public BasicValue<bool> {
 public:
  using BasicValue::BasicValue;
  // On a bad text TRY leaves before the assignment, so the variable keeps its previous value. The
  // number kinds below work the same way.
  Status Set(std::string_view text) override {
    *p_ = TRY(parseBool(text));
    return Ok();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  std::string ZeroText() const override { return "false"; }
};

class IntValue final : public BasicValue<int64_t> {
 public:
  using BasicValue::BasicValue;
  Status Set(std::string_view text) override {
    *p_ = TRY(parseSigned(text));
    return Ok();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string_view TypeName() const override { return "int"; }
  std::string ZeroText() const override { return "0"; }
};

class UintValue final : public BasicValue<uint64_t> {
 public:
  using BasicValue::BasicValue;
  Status Set(std::string_view text) override {
    *p_ = TRY(parseUnsigned(text));
    return Ok();
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string_view TypeName() const override { return "uint"; }
  std::string ZeroText() const override { return "0"; }
};

class FloatValue final : public BasicValue<double> {
 public:
  using BasicValue::BasicValue;
  Status Set(std::string_view text) override {
    *p_ = TRY(parseFloat(text));
    return Ok();
  }
  std::string String() const override { return FormatFloat(*p_); }
  std::string_view TypeName() const override { return "float"; }
  std::string ZeroText() const override { return "0"; }
};

class StringValue final : public BasicValue<std::string> {
 public:
  using BasicValue::BasicValue;
  Status Set(std::string_view text) override {
    *p_ = std::string(text);
    return Ok();
  }
  std::string String() const override { return *p_; }
  std::string_view TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }
};

class DurationValue final : public BasicValue<std::chrono::nanoseconds> {
 public:
  using BasicValue::BasicValue;
  Status Set(std::string_view text) override {
    auto d = ParseDuration(text);
    // The error from ParseDuration is replaced by the plain one, so its own reason does not reach
    // the user.
    if (!d) return parseError();
    *p_ = *d;
    return Ok();
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string_view TypeName() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }
};

// The kind word and the usage text of the flag list: a back-quoted word of the usage names the
// value (and loses its quotes), else the value's kind does.
std::pair<std::string, std::string> unquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  // "how long to `delay` before starting" yields the kind word "delay" and the same sentence
  // without the quotes. A single unpaired back quote stays in the text and the type name is used.
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {std::string(flag.value->TypeName()), usage};
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

void FlagSet::Init(std::string name, ErrorHandling handling) {
  name_ = std::move(name);
  handling_ = handling;
}

Flag& FlagSet::define(std::unique_ptr<FlagValue> owned, FlagValue* value, const std::string& name,
                      const std::string& usage) {
  // All checks come before the set is touched. The duplicate check matters because formal_[name]
  // below would otherwise quietly overwrite the earlier flag.
  std::string problem;
  if (name.starts_with("-")) {
    problem = Sprintf("flag %q begins with -", name);
  } else if (name.find('=') != std::string::npos) {
    problem = Sprintf("flag %q contains =", name);
  } else if (formal_.contains(name)) {
    problem = name_.empty() ? Sprintf("flag redefined: %s", name)
                            : Sprintf("%s flag redefined: %s", name_, name);
  }
  if (!problem.empty()) {
    // Defining flags is the program's own code; a clash is a bug, not a run-time condition.
    std::cerr << problem << std::endl;
    std::abort();
  }
  // Growing owned_ moves the unique_ptrs, not the values they point to, so value and the pointers
  // handed to callers stay valid. For Var, owned is null and nothing is stored.
  if (owned) owned_.push_back(std::move(owned));
  Flag& flag = formal_[name];
  flag.name = name;
  flag.usage = usage;
  flag.value = value;
  // Taken now, while the value still holds its default; later Set calls change the value but not
  // this text, which FlagList shows.
  flag.defValue = value->String();
  return flag;
}

// raw and p are read before v is moved: the order in which arguments are evaluated is not fixed,
// so calling v.get() inside the define call could yield null. A nullptr target makes the value use
// its own storage.
#define TAVRIN_DEFINE_FLAG(Kind, ValueType, T)                                                     \
  T* FlagSet::Kind(const std::string& name, T value, const std::string& usage) {                   \
    auto v = std::make_unique<ValueType>(nullptr, std::move(value));                               \
    T* p = v->Target();                                                                            \
    FlagValue* raw = v.get();                                                                      \
    define(std::move(v), raw, name, usage);                                                        \
    return p;                                                                                      \
  }                                                                                                \
  void FlagSet::Kind##Var(T* target, const std::string& name, T value, const std::string& usage) { \
    auto v = std::make_unique<ValueType>(target, std::move(value));                                \
    FlagValue* raw = v.get();                                                                      \
    define(std::move(v), raw, name, usage);                                                        \
  }

TAVRIN_DEFINE_FLAG(Bool, BoolValue, bool)
TAVRIN_DEFINE_FLAG(Int, IntValue, int64_t)
TAVRIN_DEFINE_FLAG(Uint, UintValue, uint64_t)
TAVRIN_DEFINE_FLAG(Float64, FloatValue, double)
TAVRIN_DEFINE_FLAG(Duration, DurationValue, std::chrono::nanoseconds)
#undef TAVRIN_DEFINE_FLAG

std::string* FlagSet::String(const std::string& name, const std::string& value,
                             const std::string& usage) {
  auto v = std::make_unique<StringValue>(nullptr, value);
  std::string* p = v->Target();
  FlagValue* raw = v.get();
  define(std::move(v), raw, name, usage);
  return p;
}

void FlagSet::StringVar(std::string* target, const std::string& name, const std::string& value,
                        const std::string& usage) {
  auto v = std::make_unique<StringValue>(target, value);
  FlagValue* raw = v.get();
  define(std::move(v), raw, name, usage);
}

void FlagSet::Var(FlagValue& value, const std::string& name, const std::string& usage) {
  define(nullptr, &value, name, usage);
}

std::ostream& FlagSet::Output() const {
  return output_ != nullptr ? *output_ : std::cerr;
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  Output() << (name_.empty() ? std::string("Usage:\n") : Sprintf("Usage of %s:\n", name_));
  PrintDefaults();
}

std::string FlagSet::FlagList() const {
  std::string out;
  VisitAll([&](const Flag& flag) {
    std::string entry = "  -" + flag.name;
    auto [kind, usage] = unquoteUsage(flag);
    if (!kind.empty()) entry += " " + kind;
    // A one-letter boolean keeps its usage on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // Line breaks in the usage are followed by the same indent, so continuation lines stay under
    // the first.
    for (char c : usage) entry += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (flag.defValue != flag.value->ZeroText()) {
      entry += flag.value->QuoteDefault() ? Sprintf(" (default %q)", flag.defValue)
                                          : Sprintf(" (default %v)", flag.defValue);
    }
    out += entry + "\n";
  });
  return out;
}

void FlagSet::PrintDefaults() const {
  Output() << FlagList();
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  // The map's std::less<> comparator allows the search by string_view without building a
  // std::string.
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Fail(Sprintf("no such flag -%v", name));
  // The value's own error is returned as it is: unlike Parse, this adds no flag name and prints
  // nothing.
  TRY(it->second.value->Set(value));
  return Ok();
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

Error FlagSet::fail(std::string message) {
  Output() << message << "\n";
  Usage();
  // The message is moved last because it has to be printed first.
  return Error(std::move(message));
}

Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  // A copy, since the front element is erased below while s is still in use.
  const std::string s = args_.front();
  // An empty argument, "-" and a plain word end the flags and stay in args_, whereas "--" is
  // removed.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return std::unexpected(fail("bad flag syntax: " + s));
  }
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // The split is at the first '=', so "-s=a=b" gives the name "s" and the value "a=b". hasValue
  // keeps "-s=" (an empty value) apart from a missing one.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only after the lookup failed, so a set that defines its own "help" or "h" gets an
    // ordinary flag.
    if (name == "help" || name == "h") {
      Usage();
      return std::unexpected(kErrHelp);
    }
    return std::unexpected(fail("flag provided but not defined: -" + name));
  }
  Flag& flag = it->second;
  if (flag.value->IsBool()) {
    // A boolean takes its value only after '=': "-v false" is -v and an argument "false".
    if (hasValue) {
      if (auto st = flag.value->Set(value); !st) {
        return std::unexpected(
            fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, st.error())));
      }
    } else if (auto st = flag.value->Set("true"); !st) {
      return std::unexpected(fail(Sprintf("invalid boolean flag %s: %v", name, st.error())));
    }
  } else {
    // The next argument is taken whatever it looks like: "-s -b" sets s to "-b", and "-i -5" gives
    // a negative number.
    if (!hasValue && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      hasValue = true;
    }
    if (!hasValue) return std::unexpected(fail("flag needs an argument: -" + name));
    if (auto st = flag.value->Set(value); !st) {
      return std::unexpected(
          fail(Sprintf("invalid value %q for flag -%s: %v", value, name, st.error())));
    }
  }
  return true;
}

// Flags handled before an error keep their new values, and parsed_ is true even after a failure. A
// second call replaces the remaining arguments but does not reset flags to their defaults.
Status FlagSet::Parse(std::span<const std::string> arguments) {
  parsed_ = true;
  args_.assign(arguments.begin(), arguments.end());
  for (;;) {
    auto more = parseOne();
    if (!more) {
      if (handling_ == ErrorHandling::kExitOnError) {
        // std::exit does not destroy local objects, so text still buffered in a caller's local
        // stream would be lost without the flush.
        Output().flush();
        std::exit(2);
      }
      return std::unexpected(more.error());
    }
    if (!*more) return Ok();
  }
}

FlagSet& CommandLine() {
  // Built on the first call, so static initialisers in other source files can register flags
  // whatever order they run in.
  static FlagSet set("", FlagSet::ErrorHandling::kExitOnError);
  return set;
}

}  // namespace common
