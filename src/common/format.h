#pragma once
// Printf-style text formatting, the one form of every message, error and log line of the system:
// src/ and tools/ use no other (fmt is allowed only in bench/, for the tables a benchmark prints).
//   Sprintf("%08X|%-6s|%q|%0.2f%%", 255, "ab", "a\"b", 12.345) == "000000FF|ab |\"a\\\"b\"|12.35%"
//   Sprint("id", 7, 8, "x") == "id7 8x"      Sprintln("id", 7) == "id 7\n"
//
// Verbs: %v the operand's plain form (%+v and %#v select richer forms where a type has them),
// %s, %q (double-quoted with escapes), %d %b %o %O %x %X %c %U for integers, %t for booleans,
// %e %E %f %F %g %G for floats, %x %X also for texts and bytes, %T the operand's type name, %%.
// Flags '-', '+', '#', ' ', '0'; a width and a precision as digits or '*' (taken from an integer
// operand). Nothing throws: a verb that does not suit its operand renders as "%!d(string=hi)", a
// missing operand as "%!d(MISSING)", operands left over as "%!(EXTRA int=1, string=a)".
//
// Operands: bool; every integer type (char is a number, as a rune would be: use %c or a string for
// a character); float and double; std::string, std::string_view, const char*; byte vectors, spans
// and arrays (%s/%q/%x/%X see them as text, %v as "[1 2]"); common::Error (its message);
// std::chrono durations (duration text for %v and %s, nanoseconds for %d); nullptr ("<nil>");
// vectors and spans of any operand type ("[a b]"); and any type with `std::string String() const`.
//
// Extension point: a type gets its own forms by declaring, in its own namespace,
//   void FormatValue(common::Formatter& f, const T& value, char32_t verb);
// which argument-dependent lookup finds and which wins over String(). It writes through `f` (for
// instance f.Pad(text), or f.FormatString(text, verb)), reads f.PlusV() for %+v, and calls
// f.BadVerb(verb) for a verb it does not take. An optional
//   std::string FormatTypeName(const T&);
// names the type for %T and for bad-verb texts (otherwise the C++ type name is used).
//
// Thread safety: stateless; every function may be called from any thread.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace common {

class Formatter;

// One operand as the formatter sees it. It refers to the caller's value and lives only for the
// duration of one formatting call.
struct FormatArg {
  enum class Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kBytes, kCustom };

  Kind kind = Kind::kNil;
  std::string_view typeName = "<nil>";  // what %T prints
  bool boolean = false;
  int64_t i = 0;                 // kInt
  uint64_t u = 0;                // kUint
  double f = 0;                  // kFloat
  bool float32 = false;          // kFloat: shortest forms round-trip a float, not a double
  std::string_view s;            // kString, kBytes
  const void* object = nullptr;  // kCustom
  void (*format)(Formatter&, const void*, char32_t) = nullptr;  // kCustom
  std::string ownedTypeName;                                    // kCustom

  std::string_view TypeName() const { return kind == Kind::kCustom ? ownedTypeName : typeName; }
};

// The state of one verb while an operand is written. Extension hooks receive it.
class Formatter {
 public:
  bool PlusV() const { return plusV_; }    // %+v
  bool SharpV() const { return sharpV_; }  // %#v

  // Appends text as it is, with no padding.
  void Write(std::string_view text) { out_.append(text); }
  // Appends text padded to the width (on the right with '-', with zeros with '0').
  void Pad(std::string_view text);

  // Writes an operand, or a value of a built-in kind, with the given verb and the current flags.
  void Format(const FormatArg& arg, char32_t verb);
  void FormatInteger(int64_t v, char32_t verb);
  void FormatUnsigned(uint64_t v, char32_t verb);
  void FormatFloat(double v, char32_t verb, bool float32 = false);
  void FormatString(std::string_view v, char32_t verb);
  void FormatBool(bool v, char32_t verb);
  // A value shown by its text form: %v %s %q %x %X write the text, any other verb is a bad verb.
  void FormatText(std::string_view text, char32_t verb);
  // "%!d(type=value)" for the operand being written.
  void BadVerb(char32_t verb);

 private:
  friend std::string FormatList(std::string_view format, std::span<const FormatArg> args);
  friend std::string PrintList(std::span<const FormatArg> args, bool line);

  explicit Formatter(std::string& out) : out_(out) {}
  void clearFlags();
  void writePadding(int n);
  void formatBytes(std::string_view v, char32_t verb);
  void formatHex(std::string_view v, bool upper);
  void formatQuoted(std::string_view v);
  void formatRune(uint64_t v, char32_t verb);
  void formatInteger(uint64_t u, bool negative, int base, char32_t verb, bool upper);

  std::string& out_;
  const FormatArg* arg_ = nullptr;  // the operand being written, for BadVerb
  bool erroring_ = false;           // inside BadVerb: no second bad-verb text
  bool minus_ = false, plus_ = false, sharp_ = false, space_ = false, zero_ = false;
  bool plusV_ = false, sharpV_ = false;
  bool widPresent_ = false, precPresent_ = false;
  int wid_ = 0, prec_ = 0;
};

// Float text: fmt is one of 'e' 'E' 'f' 'g' 'G'; prec -1 gives the fewest digits that read back
// as the same value (as a float when bitSize is 32). 'g' with prec -1 is the default (%v) text:
// the exponent form for exponents below -4 and from 6 up, with at least two exponent digits:
// "1e+06", "100000", "0.5", "0.0001", "1e-05", "-0", "+Inf", "NaN".
// The digits are exact (correctly rounded at any precision); bitSize 32 rounds v to float32 first.
std::string FormatFloat(double v, char fmt = 'g', int prec = -1, int bitSize = 64);

// A text in double quotes with backslash escapes (\" \\ \n \t \xff \u00a0 ...). With asciiOnly,
// every non-ASCII character is escaped too.
std::string Quote(std::string_view text, bool asciiOnly = false);

std::string FormatList(std::string_view format, std::span<const FormatArg> args);
std::string PrintList(std::span<const FormatArg> args, bool line);

namespace format_detail {

std::string Demangle(const char* mangled);

template <typename T>
concept HasFormatValue = requires(Formatter& f, const T& v) {
  FormatValue(f, v, U'v');
};
template <typename T>
concept HasFormatTypeName = requires(const T& v) {
  { FormatTypeName(v) } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept ByteRange = std::is_convertible_v<const T&, std::span<const uint8_t>>;
template <typename T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
std::string TypeNameOf(const T& v) {
  if constexpr (HasFormatTypeName<T>) {
    return std::string(FormatTypeName(v));
  } else {
    static const std::string name = Demangle(typeid(T).name());
    return name;
  }
}

template <typename Int>
constexpr std::string_view IntTypeName() {
  constexpr bool s = std::is_signed_v<Int>;
  switch (sizeof(Int)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int" : "uint";
    default:
      return s ? "int64" : "uint64";
  }
}

// The type name of a range's elements, for "[]name", known without an element at hand.
template <typename T>
std::string ElementTypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(IntTypeName<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == sizeof(float) ? "float32" : "float64";
  } else if constexpr (TextLike<T>) {
    return "string";
  } else if constexpr (ByteRange<T>) {
    return "[]uint8";
  } else {
    static const std::string name = Demangle(typeid(T).name());
    return name;
  }
}

template <typename T>
void FormatHook(Formatter& f, const void* object, char32_t verb) {
  FormatValue(f, *static_cast<const T*>(object), verb);
}

template <typename T>
void FormatStringer(Formatter& f, const void* object, char32_t verb) {
  f.FormatText(static_cast<const T*>(object)->String(), verb);
}

template <typename Rep, typename Period>
void FormatChronoDuration(Formatter& f, const void* object, char32_t verb) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      *static_cast<const std::chrono::duration<Rep, Period>*>(object));
  switch (verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      f.FormatString(FormatDuration(ns), verb);
      return;
    default:
      f.FormatInteger(ns.count(), verb);
  }
}

void FormatErrorValue(Formatter& f, const void* object, char32_t verb);

}  // namespace format_detail

// The operand view of one value; see the list of operand kinds at the top.
template <typename T>
FormatArg MakeFormatArg(const T& v);

namespace format_detail {

template <typename Range>
void FormatElements(Formatter& f, const void* object, char32_t verb) {
  f.Write("[");
  bool first = true;
  for (const auto& elem : *static_cast<const Range*>(object)) {
    if (!first) f.Write(" ");
    first = false;
    f.Format(MakeFormatArg(elem), verb);
  }
  f.Write("]");
}

}  // namespace format_detail

template <typename T>
FormatArg MakeFormatArg(const T& v) {
  using namespace format_detail;
  FormatArg a;
  if constexpr (HasFormatValue<T>) {
    a.kind = FormatArg::Kind::kCustom;
    a.object = &v;
    a.format = &FormatHook<T>;
    a.ownedTypeName = TypeNameOf(v);
  } else if constexpr (HasString<T>) {
    // String() wins over what else the type may be (a byte array, a range).
    a.kind = FormatArg::Kind::kCustom, a.object = &v, a.format = &FormatStringer<T>;
    a.ownedTypeName = TypeNameOf(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = FormatArg::Kind::kBool, a.typeName = "bool", a.boolean = v;
  } else if constexpr (std::is_enum_v<T>) {
    return MakeFormatArg(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = FormatArg::Kind::kInt, a.typeName = IntTypeName<T>(), a.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = FormatArg::Kind::kUint, a.typeName = IntTypeName<T>(), a.u = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = FormatArg::Kind::kFloat, a.f = static_cast<double>(v);
    a.float32 = sizeof(T) == sizeof(float);
    a.typeName = a.float32 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    // kNil
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    a.kind = FormatArg::Kind::kString, a.typeName = "string";
    a.s = v != nullptr ? std::string_view(v) : std::string_view();
  } else if constexpr (TextLike<T>) {
    a.kind = FormatArg::Kind::kString, a.typeName = "string", a.s = std::string_view(v);
  } else if constexpr (ByteRange<T>) {
    std::span<const uint8_t> bytes(v);
    a.kind = FormatArg::Kind::kBytes, a.typeName = "[]uint8";
    a.s = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if constexpr (std::is_same_v<T, Error>) {
    a.kind = FormatArg::Kind::kCustom, a.object = &v, a.format = &FormatErrorValue;
    a.ownedTypeName = "error";
  } else if constexpr (requires {
                         typename T::rep;
                         typename T::period;
                       }) {
    a.kind = FormatArg::Kind::kCustom, a.object = &v;
    a.format = &FormatChronoDuration<typename T::rep, typename T::period>;
    a.ownedTypeName = "time.Duration";
  } else if constexpr (std::ranges::contiguous_range<T>) {
    a.kind = FormatArg::Kind::kCustom, a.object = &v, a.format = &FormatElements<T>;
    a.ownedTypeName = "[]" + ElementTypeName<std::ranges::range_value_t<T>>();
  } else {
    static_assert(sizeof(T) == 0, "no text form for this operand type (see common/format.h)");
  }
  return a;
}

// Sprintf etc. take their operands by reference; FormatArgs refer to them until the call returns.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{MakeFormatArg(args)...};
  return FormatList(format, list);
}

// The operands' plain forms, with a blank between two operands only when neither is a text.
template <typename... Args>
std::string Sprint(const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{MakeFormatArg(args)...};
  return PrintList(list, false);
}

// The operands' plain forms separated by blanks, and a newline.
template <typename... Args>
std::string Sprintln(const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{MakeFormatArg(args)...};
  return PrintList(list, true);
}

}  // namespace common
