// Time zones: the system's time-zone database through the date library, and the local zone.

#include <date/tz.h>

#include <cstdlib>
#include <mutex>

#include "common/format.h"
#include "zb/builtin/functions.h"

namespace zb::builtin {

namespace vl = ::zb::value;
using common::Result;

namespace {

// Instants beyond this many seconds from 1970 are looked up as if at this bound: every zone's
// rules are settled long before, and the library's arithmetic must not overflow.
constexpr int64_t kLookupBound = int64_t{1} << 50;

int64_t bounded(int64_t sec) {
  return std::clamp(sec, -kLookupBound, kLookupBound);
}

// A zone of the database, shown under `name` ("Local" for the local zone).
class TzZone final : public vl::Zone {
 public:
  TzZone(std::string name, const date::time_zone* tz) : name_(std::move(name)), tz_(tz) {}
  std::string Name() const override { return name_; }
  At Lookup(int64_t unixSeconds) const override {
    date::sys_info info =
        tz_->get_info(date::sys_seconds{std::chrono::seconds{bounded(unixSeconds)}});
    return At{static_cast<int>(info.offset.count()), info.abbrev};
  }
  // Of two candidate instants (an overlap) the earlier; in a gap the offset before it. Both are
  // the library's first reading.
  int64_t ToUnix(int64_t localSeconds) const {
    date::local_info info =
        tz_->get_info(date::local_seconds{std::chrono::seconds{bounded(localSeconds)}});
    return localSeconds - info.first.offset.count();
  }

 private:
  const std::string name_;
  const date::time_zone* const tz_;  // owned by the library's database, lives for the process
};

Result<const date::time_zone*> locate(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return common::Fail(common::Sprintf("unknown time zone %s", name));
  }
}

// The local zone as TZ names it: unset is the system's zone, empty is UTC, a name that cannot be
// found falls back to UTC.
vl::ZoneRef makeLocal(const char* tz) {
  const date::time_zone* zone = nullptr;
  try {
    if (tz == nullptr) {
      zone = date::current_zone();
    } else {
      std::string name(*tz == ':' ? tz + 1 : tz);
      if (!name.empty() && name.find("..") == std::string::npos && name[0] != '/') {
        zone = date::locate_zone(name);
      }
    }
  } catch (const std::exception&) {
    zone = nullptr;
  }
  if (zone == nullptr) return vl::UTC();
  return std::make_shared<TzZone>("Local", zone);
}

}  // namespace

vl::ZoneRef localZone() {
  static std::mutex mu;
  static std::optional<std::string> cachedTZ;  // nullopt: TZ unset
  static vl::ZoneRef cached;
  const char* tz = std::getenv("TZ");
  std::optional<std::string> key = tz ? std::optional<std::string>(tz) : std::nullopt;
  std::lock_guard lock(mu);
  if (!cached || key != cachedTZ) {
    cached = makeLocal(tz);
    cachedTZ = key;
  }
  return cached;
}

Result<vl::ZoneRef> loadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return vl::UTC();
  if (name == "Local") return localZone();
  // A zone name is never a path: refuse what could leave the database's directory.
  if (name.find("..") != std::string_view::npos || name[0] == '/' ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return common::Fail(common::Sprintf("invalid time zone name %q", name));
  }
  std::string n(name);
  const date::time_zone* tz = TRY(locate(n));
  return std::make_shared<TzZone>(std::move(n), tz);
}

int64_t civilToUnix(const vl::Zone& z, int64_t localSeconds) {
  if (const auto* tz = dynamic_cast<const TzZone*>(&z)) return tz->ToUnix(localSeconds);
  // Fixed zones: one offset.
  return static_cast<int64_t>(static_cast<uint64_t>(localSeconds) -
                              static_cast<uint64_t>(int64_t{z.Lookup(localSeconds).offset}));
}

}  // namespace zb::builtin
