// Feeds SQL expression text through the compiler and evaluates what compiles over one row of
// typed fields (a int64, b float64, s string, t time, d duration, n NULL, c a cell of int8).
// Properties: evaluation ends in a value or an error that says why; a second evaluation of the
// same tree over the same row gives the same text (the clock functions aside).

#include <string>

#include "fuzz/fuzz.h"
#include "zb/expr/expr.h"
#include "zb/parser/compile.h"

namespace {

namespace vl = zb::value;
using zb::value::Value;

std::vector<common::Bytes> Seeds() {
  const char* texts[] = {
      "a > 5 && s == \"abc\" || b / 2.5 < 1e3",
      "len(s) + int64(c) * 3 % 7 - a << 2 >> 1 &^ 0xF0",
      "formatTime(t, \"Mon Jan _2 15:04:05.000 MST 2006\") + formatFloat(b, 'e', 3)",
      "parseTime(\"2006-01-02T15:04:05Z07:00\", \"2017-03-04T10:00:00+09:00\") > t",
      "hours(d) + minutes(d) + seconds(d) + float64(nanoseconds(d)) + float64(yearDay(t))",
      "date(2020, 13, 0, 24, 61, 61, -1, \"Europe/Berlin\") - t",
      "s[1:2] + s[0:] LIKE \"^a.*\" && n IS NULL && a IN (1, 2, 3) && b NOT BETWEEN 1 AND 2",
      "complex(b, 2) * complex(1, 2) / real(complex128(1)) != 0 || imag(0i) == 0",
      "contains(s, \"b\") && hasPrefix(s, \"\") && !hasSuffix(s, \"z\") && "
      "formatInt(a, 36) != \"\"",
      "bigint(a) * bigint(\"123456789012345678901234567890\") % bigrat(\"3/7\") > 0",
      "len(__testString(17)) == 17 && string(__testBlob(3)) == __testString(3) && id() == 7",
  };
  std::vector<common::Bytes> out;
  for (const char* t : texts) out.emplace_back(t, t + std::char_traits<char>::length(t));
  return out;
}

// A row as a row source would hand it over.
void fill(zb::expr::EvalMap& m) {
  vl::Time t;
  t.sec = 1257894007;
  t.nsec = 12345600;
  t.zone = vl::FixedZone("PST", -8 * 3600);
  m.Set("a", Value::Int64(42));
  m.Set("b", Value::Float64(-2.75));
  m.Set("s", Value::String("abc"));
  m.Set("t", Value::TimeOf(t));
  m.Set("d", Value::Duration(5400000000000));
  m.Set("n", Value());
  m.Set("c", Value::CellOf(std::make_shared<vl::PresetCell>(Value::Signed(vl::Kind::Int8, -3))));
  m.Set("$id", Value::Int64(7));
}

std::string shown(const common::Result<Value>& r) {
  return r ? r->String() + " " + std::string(r->TypeName()) : "error: " + r.error().Message();
}

void Run(fuzz::Input in) {
  std::string text(in.begin(), in.end());
  // sleep() waits as long as it is asked to; the clock functions change between evaluations.
  if (text.find("sleep") != std::string::npos) return;
  bool clock = text.find("now") != std::string::npos || text.find("since") != std::string::npos;
  auto e = zb::parser::CompileExpr(text);
  if (!e) return;
  zb::expr::EvalMap m;
  fill(m);
  auto first = (*e)->eval(nullptr, &m);
  if (!first) {
    FUZZ_CHECK(!first.error().Message().empty(), "%s fails without a message", text.c_str());
  }
  if (clock) return;
  zb::expr::EvalMap again;
  fill(again);
  auto second = (*e)->eval(nullptr, &again);
  FUZZ_CHECK(shown(first) == shown(second), "%s gives %s, then %s", text.c_str(),
             shown(first).c_str(), shown(second).c_str());
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 512);
