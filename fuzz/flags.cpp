// Command-line flags, and duration texts: the input is the argument list, arguments separated by
// NUL bytes, parsed by a set holding one flag of every kind.
// Properties: parsing ends in the flags' values or an error; a duration that parses formats to a
// text that parses back to the same duration.

#include "common/flags.h"

#include <sstream>

#include "common/duration.h"
#include "fuzz/fuzz.h"

namespace {

using common::Bytes;

std::vector<Bytes> Seeds() {
  std::vector<std::vector<std::string>> lists = {
      {"-v=2", "--name", "node", "-rate", "1.5e3", "-n", "-12", "-u=18446744073709551615", "-wait",
       "1h2m3.5s", "-quiet", "--", "rest"},
      {"-wait=-1.5us", "-rate=NaN", "-h"},
      {"-u", "0x1F", "-n=-9223372036854775808", "-quiet=false", "arg", "-late"},
  };
  std::vector<Bytes> seeds;
  for (const auto& list : lists) {
    Bytes b;
    for (const auto& a : list) {
      b.insert(b.end(), a.begin(), a.end());
      b.push_back(0);
    }
    seeds.push_back(b);
  }
  return seeds;
}

void Run(fuzz::Input in) {
  std::vector<std::string> args(1);
  for (uint8_t c : in) {
    if (c == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(char(c));
    }
  }
  std::ostringstream sink;
  common::FlagSet set("fuzz");
  set.SetOutput(&sink);
  set.Int("n", 0, "a signed count");
  set.Uint("u", 0, "an unsigned count");
  set.Float64("rate", 0, "a rate");
  set.String("name", "", "a name");
  set.Bool("quiet", false, "no output");
  set.Int("v", 0, "verbosity");
  auto* wait = set.Duration("wait", std::chrono::seconds(1), "a time-out");
  (void)set.Parse(args);
  (void)set.FlagList();
  std::string formatted = common::FormatDuration(*wait);
  auto back = common::ParseDuration(formatted);
  FUZZ_CHECK(back.has_value() && *back == *wait, "duration %s does not read back",
             formatted.c_str());
  for (const auto& a : args) {
    if (auto d = common::ParseDuration(a)) {
      std::string text = common::FormatDuration(*d);
      auto again = common::ParseDuration(text);
      FUZZ_CHECK(again.has_value() && *again == *d, "duration %s does not read back", text.c_str());
    }
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 1024);
