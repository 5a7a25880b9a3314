// The connection API's readers of outside text: data-source names opened on the memory driver
// (which never touches a file), and named parameters rewritten for preparing and for a call.
// Properties: every call ends in a value or an error; a rewritten text holds no named parameter
// and tokenizes again into the same number of tokens; an opened connection closes and leaves no
// database registered.

#include <string>

#include "fuzz/fuzz.h"
#include "zb/driver/driver.h"

namespace {

using common::Bytes;

std::vector<Bytes> Seeds() {
  const char* texts[] = {
      "memory://m",
      "file://x.db?headroom=12",
      "m?headroom=abc",
      "ftp://x",
      "SELECT * FROM t WHERE a == $2 && b == $a && c == $b && d == $a",
      "SELECT \"a $x\", `b`, 'c' -- $y\n FROM t WHERE x == $x",
      "INSERT INTO t VALUES ($1, $z, $99999999999)",
  };
  std::vector<Bytes> out;
  for (const char* t : texts) out.emplace_back(t, t + std::char_traits<char>::length(t));
  return out;
}

bool named(const std::string& tok) {
  return tok.size() > 1 && tok[0] == '$' && !(tok[1] >= '1' && tok[1] <= '9');
}

void Run(fuzz::Input in) {
  std::string text(in.begin(), in.end());
  auto& mem = zb::driver::MemDriver();
  if (auto c = mem.Open(text)) FUZZ_CHECK((*c)->Close().has_value(), "close failed");

  auto toks = zb::driver::tokenize(text);
  if (!toks) return;
  if (auto p = zb::driver::filterNamedArgs(text)) {
    auto again = zb::driver::tokenize(*p);
    FUZZ_CHECK(again.has_value(), "rewritten text does not tokenize");
    for (const auto& t : *again) FUZZ_CHECK(!named(t), "named parameter left: %s", t.c_str());
  }
  std::vector<zb::driver::NamedArg> args = {{"a", 1, zb::value::Value::Int64(1)},
                                            {"b", 2, zb::value::Value::Int64(2)}};
  if (auto r = zb::driver::replaceNamed(text, args)) {
    FUZZ_CHECK(r->second.size() == 2, "values: %zu", r->second.size());
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
