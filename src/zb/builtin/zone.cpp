// Time zones: the system's time-zone database through the date library, and the local zone.

#include <date/tz.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/format.h"
#include "zb/builtin/functions.h"

namespace zb::builtin {

namespace vl = ::zb::value;
using common::Result;

namespace {

// The system's time-zone database, where the date library finds it too.
constexpr const char* kZoneDir = "/usr/share/zoneinfo";

// Instants beyond this many seconds from 1970 are looked up as if at this bound: every zone's
// rules are settled long before, and the library's arithmetic must not overflow.
constexpr int64_t kLookupBound = int64_t{1} << 50;

int64_t bounded(int64_t sec) {
  return std::clamp(sec, -kLookupBound, kLookupBound);
}

// The rule a zone file's footer gives for the years after its last transition, in the POSIX TZ
// form "std offset [dst [offset] ,start[/time],end[/time]]", e.g. "CET-1CEST,M3.5.0,M10.5.0/3".
// Offsets in the text count west of UTC; here they are held east of UTC. The date library reads
// a file's transitions but not its footer, so without this rule a zone would keep its last
// offset for ever (summer time would end in 2037).
class FooterRule {
 public:
  // The rule of a footer with summer time; nullopt for none, a fixed offset or a text not read.
  static std::optional<FooterRule> Parse(std::string_view text) {
    FooterRule r;
    if (!name(text, r.stdName_) || !offset(text, r.stdOffset_)) return std::nullopt;
    if (text.empty() || !name(text, r.dstName_)) return std::nullopt;
    r.dstOffset_ = r.stdOffset_ + 3600;
    if (!text.empty() && text[0] != ',' && !offset(text, r.dstOffset_)) return std::nullopt;
    if (text.empty() || text[0] != ',') return std::nullopt;
    text.remove_prefix(1);
    if (!rule(text, r.start_)) return std::nullopt;
    if (text.empty() || text[0] != ',') return std::nullopt;
    text.remove_prefix(1);
    if (!rule(text, r.end_) || !text.empty()) return std::nullopt;
    return r;
  }

  // Within a year of the int64 limits the standard time and the year's rule times lie beyond
  // them: the arithmetic is wide, and the year is that of the standard time held at the limit.
  vl::Zone::At Lookup(int64_t unixSeconds) const {
    vl::Time t;
    t.sec = saturate(__int128{unixSeconds} + stdOffset_);
    int64_t year = vl::ToCivil(t).year;
    __int128 start = when(start_, year) - stdOffset_;  // start times are standard time
    __int128 end = when(end_, year) - dstOffset_;      // end times are summer time
    bool summer = start < end ? unixSeconds >= start && unixSeconds < end
                              : !(unixSeconds >= end && unixSeconds < start);
    return summer ? vl::Zone::At{dstOffset_, dstName_} : vl::Zone::At{stdOffset_, stdName_};
  }

  // The two offsets the rule moves between, with their abbreviations.
  std::array<vl::Zone::At, 2> Offsets() const {
    return {vl::Zone::At{stdOffset_, stdName_}, vl::Zone::At{dstOffset_, dstName_}};
  }

  // Of two readings in an overlap the earlier; in a gap the one with the offset in force before
  // it. A gap opens where the offset grows, so that is the smaller offset and the later reading,
  // whichever of the two the rule calls summer time (Dublin's "summer" offset is its winter's).
  int64_t ToUnix(int64_t localSeconds) const {
    int64_t asStd = localSeconds - stdOffset_, asDst = localSeconds - dstOffset_;
    bool stdFits = Lookup(asStd).offset == stdOffset_;
    bool dstFits = Lookup(asDst).offset == dstOffset_;
    if (stdFits && dstFits) return std::min(asStd, asDst);
    if (dstFits) return asDst;
    if (stdFits) return asStd;
    return std::max(asStd, asDst);
  }

 private:
  struct Rule {
    char kind = 'M';  // 'M' month.week.day, 'J' day 1..365 without Feb 29, 'N' day 0..365
    int month = 0, week = 0, weekday = 0, day = 0;
    int64_t time = 7200;  // local seconds after midnight
  };

  static bool name(std::string_view& s, std::string& out) {
    size_t n = 0;
    if (!s.empty() && s[0] == '<') {
      n = s.find('>');
      if (n == std::string_view::npos) return false;
      out = std::string(s.substr(1, n - 1));
      s.remove_prefix(n + 1);
      return !out.empty();
    }
    while (n < s.size() && std::isalpha(static_cast<unsigned char>(s[n]))) ++n;
    if (n < 3) return false;
    out = std::string(s.substr(0, n));
    s.remove_prefix(n);
    return true;
  }
  static bool number(std::string_view& s, int64_t& out) {
    size_t n = 0;
    out = 0;
    while (n < s.size() && n < 4 && std::isdigit(static_cast<unsigned char>(s[n]))) {
      out = out * 10 + (s[n] - '0');
      ++n;
    }
    s.remove_prefix(n);
    return n > 0;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  static bool clock(std::string_view& s, int64_t& out) {
    bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    int64_t h, m = 0, sec = 0;
    if (!number(s, h)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!number(s, m)) return false;
      if (!s.empty() && s[0] == ':') {
        s.remove_prefix(1);
        if (!number(s, sec)) return false;
      }
    }
    out = (h * 3600 + m * 60 + sec) * (negative ? -1 : 1);
    return true;
  }
  static bool offset(std::string_view& s, int& eastOfUTC) {
    int64_t west;
    if (!clock(s, west) || west > 25 * 3600 || west < -25 * 3600) return false;
    eastOfUTC = static_cast<int>(-west);
    return true;
  }
  static bool rule(std::string_view& s, Rule& r) {
    int64_t a, b, c;
    if (!s.empty() && s[0] == 'M') {
      s.remove_prefix(1);
      if (!number(s, a) || s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
      if (!number(s, b) || s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
      if (!number(s, c)) return false;
      if (a < 1 || a > 12 || b < 1 || b > 5 || c > 6) return false;
      r.kind = 'M', r.month = static_cast<int>(a), r.week = static_cast<int>(b);
      r.weekday = static_cast<int>(c);
    } else if (!s.empty() && s[0] == 'J') {
      s.remove_prefix(1);
      if (!number(s, a) || a < 1 || a > 365) return false;
      r.kind = 'J', r.day = static_cast<int>(a);
    } else {
      if (!number(s, a) || a > 365) return false;
      r.kind = 'N', r.day = static_cast<int>(a);
    }
    if (!s.empty() && s[0] == '/') {
      s.remove_prefix(1);
      if (!clock(s, r.time) || r.time > 167 * 3600 || r.time < -167 * 3600) return false;
    }
    return true;
  }

  static int64_t saturate(__int128 x) {
    if (x > INT64_MAX) return INT64_MAX;
    if (x < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(x);
  }

  // The local seconds at which a rule takes effect in a year.
  static __int128 when(const Rule& r, int64_t year) {
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    int64_t days;
    switch (r.kind) {
      case 'J':
        days = vl::DaysFromCivil(year, 1, 1) + r.day - 1 + (leap && r.day >= 60 ? 1 : 0);
        break;
      case 'N':
        days = vl::DaysFromCivil(year, 1, 1) + r.day;
        break;
      default: {
        int64_t first = vl::DaysFromCivil(year, r.month, 1);
        int firstWeekday = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 1970-01-01: Thursday
        int64_t day = (r.weekday - firstWeekday + 7) % 7 + int64_t{r.week - 1} * 7;
        int64_t length = vl::DaysFromCivil(year, r.month + 1, 1) - first;
        while (day >= length) day -= 7;
        days = first + day;
      }
    }
    return __int128{days} * 86400 + r.time;
  }

  std::string stdName_, dstName_;
  int stdOffset_ = 0, dstOffset_ = 0;
  Rule start_, end_;
};

// The footer rule of a zone's file in the system's database, when it has one with summer time.
std::optional<FooterRule> readFooter(const std::string& zoneName) {
  std::ifstream in(std::string(kZoneDir) + "/" + zoneName, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // TZif files of version 2 and later end with a newline, the footer and a newline.
  if (data.size() < 2 || data.back() != '\n') return std::nullopt;
  size_t open = data.rfind('\n', data.size() - 2);
  if (open == std::string::npos) return std::nullopt;
  return FooterRule::Parse(std::string_view(data).substr(open + 1, data.size() - open - 2));
}

// The library's last period of a zone runs to the end of time.
bool isLastPeriod(const date::sys_info& info) {
  return info.end.time_since_epoch().count() > (int64_t{1} << 36);  // past the year 4000
}

// A zone of the database, shown under `name` ("Local" for the local zone).
class TzZone final : public vl::Zone {
 public:
  TzZone(std::string name, const date::time_zone* tz)
      : name_(std::move(name)),
        tz_(tz),
        footer_(readFooter(std::string(tz->name()))),
        id_(nextId_.fetch_add(1, std::memory_order_relaxed)) {}
  std::string Name() const override { return name_; }
  // Every stored time a row read decodes asks for its offset, and most instants of a table fall
  // in a few periods: each thread keeps the library's last answer, the period it holds for, and
  // the zone it came from (by a number no other zone object ever gets, so that a zone made anew
  // after a TZ change never meets an answer of the old one).
  At Lookup(int64_t unixSeconds) const override {
    const int64_t at = bounded(unixSeconds);
    thread_local periodMemo memo;
    if (memo.zone == id_ && memo.begin <= at && at < memo.end) return memo.answer;
    date::sys_info info = tz_->get_info(date::sys_seconds{std::chrono::seconds{at}});
    if (footer_ && isLastPeriod(info)) return footer_->Lookup(unixSeconds);
    At answer{static_cast<int>(info.offset.count()), info.abbrev};
    memo.zone = id_;
    memo.begin = info.begin.time_since_epoch().count();
    memo.end = info.end.time_since_epoch().count();
    memo.answer = answer;
    return answer;
  }
  // Of two candidate instants (an overlap) the earlier; in a gap the offset before it. Both are
  // the library's first reading, or the footer rule's past the last transition.
  int64_t ToUnix(int64_t localSeconds) const {
    date::local_info info =
        tz_->get_info(date::local_seconds{std::chrono::seconds{bounded(localSeconds)}});
    if (footer_ && isLastPeriod(info.first)) return footer_->ToUnix(localSeconds);
    return localSeconds - info.first.offset.count();
  }
  // The offset of the period nearest to `near` that shows `abbrev`, the zone's whole history
  // searched; nullopt when no period does.
  std::optional<int> AbbreviationOffset(std::string_view abbrev, int64_t near) const {
    std::call_once(periodsOnce_, [this] { listPeriods(); });
    std::optional<int> offset;
    __int128 nearest = 0;
    for (const period& p : periods_) {
      if (p.at.abbrev != abbrev) continue;
      __int128 distance = near < p.begin  ? __int128{p.begin} - near
                          : near >= p.end ? __int128{near} - p.end + 1
                                          : 0;
      if (!offset || distance < nearest) offset = p.at.offset, nearest = distance;
    }
    return offset;
  }

 private:
  struct periodMemo {
    uint64_t zone = 0;  // no zone has number 0
    int64_t begin = 0, end = 0;
    At answer;
  };
  struct period {
    int64_t begin, end;  // [begin, end) in seconds since 1970
    At at;
  };
  static inline std::atomic<uint64_t> nextId_{1};

  // Every period of the library's reading, then the footer rule's two offsets from the last one
  // on.
  void listPeriods() const {
    int64_t at = -kLookupBound;
    for (;;) {
      date::sys_info info = tz_->get_info(date::sys_seconds{std::chrono::seconds{at}});
      int64_t end = info.end.time_since_epoch().count();
      periods_.push_back({at, end, At{static_cast<int>(info.offset.count()), info.abbrev}});
      if (isLastPeriod(info) || end <= at || end >= kLookupBound) break;
      at = end;
    }
    if (footer_) {
      for (const At& a : footer_->Offsets()) periods_.push_back({at, INT64_MAX, a});
    }
  }

  const std::string name_;
  const date::time_zone* const tz_;  // owned by the library's database, lives for the process
  const std::optional<FooterRule> footer_;
  const uint64_t id_;
  mutable std::once_flag periodsOnce_;
  mutable std::vector<period> periods_;  // written once, under periodsOnce_
};

Result<const date::time_zone*> locate(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return common::Fail(common::Sprintf("unknown time zone %s", name));
  }
}

// The zone a TZ that is a path names: /etc/localtime is the system's zone; a file of the database,
// or a link to one, is that file's zone; any other file has none that can be read.
const date::time_zone* zoneOfFile(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(file, ec);
  if (ec) return nullptr;
  const std::filesystem::path system = std::filesystem::canonical("/etc/localtime", ec);
  if (!ec && real == system) return date::current_zone();
  const std::filesystem::path dir = std::filesystem::canonical(kZoneDir, ec);
  if (ec) return nullptr;
  const std::filesystem::path name = real.lexically_relative(dir);
  if (name.empty() || *name.begin() == "..") return nullptr;
  return date::locate_zone(name.string());
}

// The local zone as TZ names it: unset is the system's zone, empty is UTC, a path is the zone of
// that file, a name that cannot be found falls back to UTC.
vl::ZoneRef makeLocal(const char* tz) {
  const date::time_zone* zone = nullptr;
  try {
    if (tz == nullptr) {
      zone = date::current_zone();
    } else {
      std::string name(*tz == ':' ? tz + 1 : tz);
      if (!name.empty() && name[0] == '/') {
        zone = zoneOfFile(name);
      } else if (!name.empty() && name.find("..") == std::string::npos) {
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
  // TZ is read at every call, as a test or the process may change it; each thread keeps the zone
  // it last got with the TZ it was made for, so that an unchanged TZ costs a comparison, not the
  // shared lock.
  struct memo {
    vl::ZoneRef zone;  // null: nothing kept
    bool set = false;  // TZ was set
    std::string tz;
  };
  thread_local memo mine;
  const char* tz = std::getenv("TZ");
  if (mine.zone && mine.set == (tz != nullptr) && (tz == nullptr || mine.tz == tz)) {
    return mine.zone;
  }
  static std::mutex mu;
  static memo shared;
  {
    std::lock_guard lock(mu);
    if (!shared.zone || shared.set != (tz != nullptr) || (tz != nullptr && shared.tz != tz)) {
      shared.zone = makeLocal(tz);
      shared.set = tz != nullptr;
      shared.tz = tz != nullptr ? tz : "";
    }
    mine = shared;
  }
  return mine.zone;
}

Result<vl::ZoneRef> loadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return vl::UTC();
  if (name == "Local") return localZone();
  // A zone name is never a path: refuse what could leave the database's directory.
  if (name.find("..") != std::string_view::npos || name[0] == '/' ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return common::Fail(common::Sprintf("invalid time zone name %q", name));
  }
  // Zones found are kept: at most the database's few hundred names, each read from its file once.
  static std::mutex mu;
  static std::unordered_map<std::string, vl::ZoneRef> found;
  std::string n(name);
  std::lock_guard lock(mu);
  if (auto it = found.find(n); it != found.end()) return it->second;
  const date::time_zone* tz = TRY(locate(n));
  vl::ZoneRef zone = std::make_shared<TzZone>(n, tz);
  found.emplace(std::move(n), zone);
  return zone;
}

std::optional<int> abbreviationOffset(const vl::Zone& z, std::string_view abbrev, int64_t near) {
  if (const auto* tz = dynamic_cast<const TzZone*>(&z)) return tz->AbbreviationOffset(abbrev, near);
  return std::nullopt;
}

int64_t civilToUnix(const vl::Zone& z, int64_t localSeconds) {
  if (const auto* tz = dynamic_cast<const TzZone*>(&z)) return tz->ToUnix(localSeconds);
  // Fixed zones: one offset.
  return static_cast<int64_t>(static_cast<uint64_t>(localSeconds) -
                              static_cast<uint64_t>(int64_t{z.Lookup(localSeconds).offset}));
}

}  // namespace zb::builtin
