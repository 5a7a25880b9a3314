// Time texts read by a layout (the SQL function parseTime): the input's first byte picks one of
// the full layouts below, or, past them, the rest of the input is a layout and a value separated
// by a NUL byte.
// Properties: reading ends in a time or an error that quotes the value and the layout; under a
// full layout a time that was read writes a text that reads back to the same instant and offset;
// writing by any layout ends.

#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "zb/builtin/functions.h"

namespace {

namespace vl = zb::value;
using common::Bytes;

// Layouts holding every field down to the nanosecond and the offset, so a round trip is exact.
constexpr std::string_view kFullLayouts[] = {
    "2006-01-02T15:04:05.999999999Z07:00",
    "Mon, 02 Jan 2006 15:04:05.000000000 -0700",
    "Monday January _2 2006 3:04:05.999999999 PM -07:00:00",
    "2006 01 02 15 04 05.000000000 Z070000",
};

std::vector<Bytes> Seeds() {
  vl::Time t;
  t.sec = 1257894007;
  t.nsec = 12345600;
  t.zone = vl::FixedZone("", -8 * 3600);
  std::vector<Bytes> seeds;
  for (size_t n = 0; n < std::size(kFullLayouts); ++n) {
    std::string text = zb::builtin::formatTime(t, kFullLayouts[n]);
    Bytes b{static_cast<uint8_t>(n)};
    b.insert(b.end(), text.begin(), text.end());
    seeds.push_back(std::move(b));
  }
  for (std::string_view layout : {"Jan _2 06 3:4:5.9 pm MST", "2006-002 15h.000 -07", "Janet"}) {
    std::string text = zb::builtin::formatTime(t, layout);
    Bytes b{0xff};
    b.insert(b.end(), layout.begin(), layout.end());
    b.push_back(0);
    b.insert(b.end(), text.begin(), text.end());
    seeds.push_back(std::move(b));
  }
  return seeds;
}

void Run(fuzz::Input in) {
  if (in.empty()) return;
  std::string_view rest(reinterpret_cast<const char*>(in.data()) + 1, in.size() - 1);
  bool full = in[0] < std::size(kFullLayouts);
  std::string_view layout, value;
  if (full) {
    layout = kFullLayouts[in[0]];
    value = rest;
  } else {
    size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return;
    layout = rest.substr(0, nul);
    value = rest.substr(nul + 1);
  }
  auto t = zb::builtin::parseTime(layout, value);
  if (!t) {
    FUZZ_CHECK(t.error().Message().starts_with("parsing time "), "error without context: %s",
               t.error().Message().c_str());
    return;
  }
  std::string text = zb::builtin::formatTime(*t, layout);
  if (!full) return;
  auto back = zb::builtin::parseTime(layout, text);
  FUZZ_CHECK(back.has_value(), "written text %s does not read back: %s", text.c_str(),
             back.error().Message().c_str());
  FUZZ_CHECK(back->sec == t->sec && back->nsec == t->nsec, "%s reads back as another instant",
             text.c_str());
  FUZZ_CHECK(back->ZoneAt().offset == t->ZoneAt().offset, "%s reads back at another offset",
             text.c_str());
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 256);
