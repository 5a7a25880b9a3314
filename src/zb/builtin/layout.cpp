// Time texts by layout: a layout shows how the reference instant
//
//     Mon Jan 2 15:04:05 MST 2006   (MST being seven hours west of UTC)
//
// would be written; the scanner below finds its elements from left to right, the longer element
// before its prefix ("January" before "Jan", "2006" before "2"), and every other character stands
// for itself.
//
//   element                      writes                       reads
//   January Jan                  month name, 3 letters        either, any letter case
//   1 01                         month                        1 or 2 digits / exactly 2
//   Monday Mon                   weekday name, 3 letters      read and not compared
//   2 _2 02                      day; blank-padded; 2 digits  _2: optional blank, 1 or 2 digits
//   15 3 03                      hour 00..23; 1..12; 01..12   15 and 3: 1 or 2 digits
//   4 04 5 05                    minute, second               4, 5: 1 or 2 digits
//   2006 _2006 06                year (>= 4 digits); "_" then year; year mod 100 (69..99: 19xx)
//   PM pm                        AM/PM, am/pm
//   MST                          abbreviation, else -0700     "UTC", 3..5 letters from a
//                                                             capital, an offset (-07, -0700)
//   -0700 -07:00 -07 -070000 -07:00:00   offset               the same forms
//   Z0700 Z07:00 Z07 Z070000 Z07:00:00   "Z" for UTC, else as without "Z"
//   .000 (n zeros)               exactly n fraction digits    exactly n digits
//   .999 (n nines)               up to n digits, no trailing zeros, nothing for 0
//
// "Jan" and "Mon" count only when no lower-case letter follows ("Month" is plain text). When
// reading, a fraction may follow the seconds even where the layout has none.

#include <array>
#include <optional>

#include "common/format.h"
#include "zb/builtin/functions.h"

namespace zb::builtin {

namespace vl = ::zb::value;
using common::Result;

namespace {

// Writes and reads times from one description, the layout, which nextChunk cuts into literal text,
// one element and a remainder. formatTime and Reader::Read both loop over it until it returns
// Elem::none. Writing picks the civil field for the element; reading gathers values in Fields and
// checks the day once the whole layout is used up. parseTimeIn turns those fields into an instant
// and a zone, and parseTime may run it a second time with a zone found by name. A new element
// needs a pattern in nextChunk and a case in both formatTime and Reader::readElem.
enum class Elem {
  none,
  longMonth,
  month,
  numMonth,
  zeroMonth,
  longWeekDay,
  weekDay,
  day,
  underDay,
  zeroDay,
  hour,
  hour12,
  zeroHour12,
  minute,
  zeroMinute,
  second,
  zeroSecond,
  longYear,
  year,
  PM,
  pm,
  tz,
  isoTZ,              // Z0700
  isoSecondsTZ,       // Z070000
  isoShortTZ,         // Z07
  isoColonTZ,         // Z07:00
  isoColonSecondsTZ,  // Z07:00:00
  numTZ,              // -0700
  numSecondsTZ,       // -070000
  numShortTZ,         // -07
  numColonTZ,         // -07:00
  numColonSecondsTZ,  // -07:00:00
  frac0,              // .000
  frac9,              // .999
};

// Indexed by month minus one, in writing and in reading, so the order matters. The three-letter
// forms are cut from these names.
constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Indexed by the civil weekday, with Sunday as 0.
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// One step of the scan: the literal text before the element, the element, its text in the
// layout, and the rest of the layout.
struct Chunk {
  // The views point into the layout given to nextChunk, so a chunk must not outlive that text.
  std::string_view prefix;
  Elem elem = Elem::none;
  std::string_view text;
  std::string_view rest;
  // Digits of a fraction without its point, 3 for ".000"; stays 0 for other elements.
  int fracDigits = 0;
};

// False for empty text, so "Jan" or "Mon" at the very end of a layout still counts as an element.
bool startsWithLower(std::string_view s) {
  return !s.empty() && s[0] >= 'a' && s[0] <= 'z';
}

// Checks the bound itself, so the digit loops may probe past the end and stop there.
bool isDigitAt(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Returns at the first position where an element starts; characters that start none are passed
// over and end up in the prefix. "2006-01-02" gives longYear with the rest "-01-02", then the
// prefix "-" with zeroMonth, then "-" with zeroDay. A new pattern must be tested before any
// pattern that is its own beginning.
Chunk nextChunk(std::string_view layout) {
  auto at = [&](size_t i, size_t n, Elem e, int frac = 0) {
    return Chunk{layout.substr(0, i), e, layout.substr(i, n), layout.substr(i + n), frac};
  };
  // The loop keeps i below the layout's size, so substr cannot throw, and a remainder that is too
  // short simply does not match. The cases therefore need no length checks of their own.
  auto has = [&](size_t i, std::string_view s) { return layout.substr(i).starts_with(s); };
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (has(i, "Jan")) {
          if (has(i, "January")) return at(i, 7, Elem::longMonth);
          if (!startsWithLower(layout.substr(i + 3))) return at(i, 3, Elem::month);
        }
        break;
      case 'M':
        if (has(i, "Mon")) {
          if (has(i, "Monday")) return at(i, 6, Elem::longWeekDay);
          if (!startsWithLower(layout.substr(i + 3))) return at(i, 3, Elem::weekDay);
        }
        if (has(i, "MST")) return at(i, 3, Elem::tz);
        break;
      case '0':
        // The second digit indexes the table: "03" takes entry 2, zeroHour12. For "00" or "07" the
        // zero is literal text and the scan goes on with the next character.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Elem kZero[] = {Elem::zeroMonth,  Elem::zeroDay,    Elem::zeroHour12,
                                           Elem::zeroMinute, Elem::zeroSecond, Elem::year};
          return at(i, 2, kZero[layout[i + 1] - '1']);
        }
        break;
      case '1':
        if (has(i, "15")) return at(i, 2, Elem::hour);
        // A 1 that the scan reaches is an element in either case, as are 2, 3, 4 and 5, so a
        // layout cannot carry these digits as plain text.
        return at(i, 1, Elem::numMonth);
      case '2':
        if (has(i, "2006")) return at(i, 4, Elem::longYear);
        return at(i, 1, Elem::day);
      case '_':
        if (has(i, "_2")) {
          // "_2006" is an underscore and then the year.
          if (has(i, "_2006"))
            return Chunk{layout.substr(0, i + 1), Elem::longYear, layout.substr(i + 1, 4),
                         layout.substr(i + 5)};
          return at(i, 2, Elem::underDay);
        }
        break;
      case '3':
        return at(i, 1, Elem::hour12);
      case '4':
        return at(i, 1, Elem::minute);
      case '5':
        return at(i, 1, Elem::second);
      case 'P':
        if (has(i, "PM")) return at(i, 2, Elem::PM);
        break;
      case 'p':
        if (has(i, "pm")) return at(i, 2, Elem::pm);
        break;
      case '-':
        // Longer forms come first here and under 'Z'. Were "-07:00" tested before "-07:00:00", the
        // last ":00" would be left over as literal text.
        if (has(i, "-070000")) return at(i, 7, Elem::numSecondsTZ);
        if (has(i, "-07:00:00")) return at(i, 9, Elem::numColonSecondsTZ);
        if (has(i, "-0700")) return at(i, 5, Elem::numTZ);
        if (has(i, "-07:00")) return at(i, 6, Elem::numColonTZ);
        if (has(i, "-07")) return at(i, 3, Elem::numShortTZ);
        break;
      case 'Z':
        if (has(i, "Z070000")) return at(i, 7, Elem::isoSecondsTZ);
        if (has(i, "Z07:00:00")) return at(i, 9, Elem::isoColonSecondsTZ);
        if (has(i, "Z0700")) return at(i, 5, Elem::isoTZ);
        if (has(i, "Z07:00")) return at(i, 6, Elem::isoColonTZ);
        if (has(i, "Z07")) return at(i, 3, Elem::isoShortTZ);
        break;
      case '.':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a run of one digit that ends the number is a fraction.
          if (!isDigitAt(layout, j)) {
            // The count leaves out the point: ".000" has j - i = 4 and gives 3. In ".001" the run
            // of zeros stops before another digit, so the point is literal and the scan later
            // finds "01", the month.
            return at(i, j - i, ch == '0' ? Elem::frac0 : Elem::frac9, static_cast<int>(j - i - 1));
          }
        }
        break;
      default:
        break;
    }
  }
  // With no element left, the whole remaining layout becomes the prefix; it may be empty.
  return Chunk{layout, Elem::none, {}, {}};
}

// x in decimal, at least `width` digits after the sign.
void appendInt(std::string& out, int64_t x, int width) {
  // The magnitude is taken in unsigned arithmetic because -x would overflow for the smallest
  // int64_t.
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  // Digits are produced lowest first and then emptied from the back. A 64-bit magnitude has at
  // most 20 of them.
  char buf[24];
  int n = 0;
  // The body runs once even for 0, which is thus written "0" at width 0. With width 4, -5 becomes
  // "-0005".
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int pad = n; pad < width; ++pad) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// offset is in seconds, positive east of UTC. The parts are taken from the magnitude, so -12600
// gives 3 and 30 and writes "-0330" with a single sign. Parts not asked for are cut off and not
// rounded: -17762 (4:56:02 west) without seconds writes "-0456".
void appendOffset(std::string& out, int offset, bool colon, bool minutes, bool seconds) {
  int abs = offset < 0 ? -offset : offset;
  out.push_back(offset < 0 ? '-' : '+');
  appendInt(out, abs / 3600, 2);
  if (minutes) {
    if (colon) out.push_back(':');
    appendInt(out, abs / 60 % 60, 2);
  }
  if (seconds) {
    if (colon) out.push_back(':');
    appendInt(out, abs % 60, 2);
  }
}

// Expects nsec in 0..999999999. The nine digits are laid out with leading zeros and then cut, so
// precision is dropped without rounding: 5000000 becomes "005000000" and three digits of it write
// ".005".
void appendFrac(std::string& out, int32_t nsec, int digits, bool trim) {
  char buf[9];
  uint32_t u = static_cast<uint32_t>(nsec);
  for (int n = 8; n >= 0; --n) {
    buf[n] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  int n = std::min(digits, 9);
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    // Leaves before the point is written, so a whole second adds nothing at all under ".999".
    if (n == 0) return;
  }
  out.push_back('.');
  out.append(buf, static_cast<size_t>(n));
  // A run of more than nine zeros in the layout keeps its length: twelve zeros write the nine
  // digits and three more zeros.
  if (!trim) {
    for (int extra = 9; extra < digits; ++extra) out.push_back('0');
  }
}

}  // namespace

// The instant is broken down once, in its own zone, and each turn then appends a prefix and an
// element. A chunk with an element takes at least one character off the layout, so the loop ends.
std::string formatTime(const vl::Time& t, std::string_view layout) {
  vl::Civil c = vl::ToCivil(t);
  std::string out;
  out.reserve(layout.size() + 16);
  while (!layout.empty()) {
    Chunk ch = nextChunk(layout);
    // The prefix must go out before the test for none, since the last chunk carries the literal
    // text after the final element.
    out.append(ch.prefix);
    if (ch.elem == Elem::none) break;
    layout = ch.rest;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    int offset = c.zone.offset;
    switch (ch.elem) {
      case Elem::none:
        break;
      case Elem::longMonth:
        out.append(kLongMonths[static_cast<size_t>(c.month - 1)]);
        break;
      case Elem::month:
        out.append(kLongMonths[static_cast<size_t>(c.month - 1)].substr(0, 3));
        break;
      case Elem::numMonth:
        appendInt(out, c.month, 0);
        break;
      case Elem::zeroMonth:
        appendInt(out, c.month, 2);
        break;
      case Elem::longWeekDay:
        out.append(kLongDays[static_cast<size_t>(c.weekday)]);
        break;
      case Elem::weekDay:
        out.append(kLongDays[static_cast<size_t>(c.weekday)].substr(0, 3));
        break;
      case Elem::day:
        appendInt(out, c.day, 0);
        break;
      case Elem::underDay:
        if (c.day < 10) out.push_back(' ');
        appendInt(out, c.day, 0);
        break;
      case Elem::zeroDay:
        appendInt(out, c.day, 2);
        break;
      case Elem::hour:
        appendInt(out, c.hour, 2);
        break;
      case Elem::hour12:
        appendInt(out, hour12, 0);
        break;
      case Elem::zeroHour12:
        appendInt(out, hour12, 2);
        break;
      case Elem::minute:
        appendInt(out, c.minute, 0);
        break;
      case Elem::zeroMinute:
        appendInt(out, c.minute, 2);
        break;
      case Elem::second:
        appendInt(out, c.second, 0);
        break;
      case Elem::zeroSecond:
        appendInt(out, c.second, 2);
        break;
      case Elem::longYear:
        appendInt(out, c.year, 4);
        break;
      case Elem::year:
        // Two digits, also for a year before 1: the sign belongs to "2006" alone.
        appendInt(out, (c.year < 0 ? -(c.year % 100) : c.year % 100), 2);
        break;
      case Elem::PM:
        out.append(c.hour >= 12 ? "PM" : "AM");
        break;
      case Elem::pm:
        out.append(c.hour >= 12 ? "pm" : "am");
        break;
      case Elem::tz:
        // The numeric form written for a zone without an abbreviation is the one readNamelessZone
        // reads back.
        if (!c.zone.abbrev.empty()) {
          out.append(c.zone.abbrev);
        } else {
          appendOffset(out, offset, false, true, false);
        }
        break;
      case Elem::isoTZ:
      case Elem::isoSecondsTZ:
      case Elem::isoShortTZ:
      case Elem::isoColonTZ:
      case Elem::isoColonSecondsTZ:
        // The test is on the offset alone, so a zone other than UTC also writes "Z" while its
        // offset is zero. Other offsets fall through to the numeric forms, whose flags below cover
        // both families.
        if (offset == 0) {
          out.push_back('Z');
          break;
        }
        [[fallthrough]];
      case Elem::numTZ:
      case Elem::numSecondsTZ:
      case Elem::numShortTZ:
      case Elem::numColonTZ:
      case Elem::numColonSecondsTZ: {
        bool colon = ch.elem == Elem::isoColonTZ || ch.elem == Elem::isoColonSecondsTZ ||
                     ch.elem == Elem::numColonTZ || ch.elem == Elem::numColonSecondsTZ;
        bool shortForm = ch.elem == Elem::isoShortTZ || ch.elem == Elem::numShortTZ;
        bool secs = ch.elem == Elem::isoSecondsTZ || ch.elem == Elem::isoColonSecondsTZ ||
                    ch.elem == Elem::numSecondsTZ || ch.elem == Elem::numColonSecondsTZ;
        appendOffset(out, offset, colon, !shortForm, secs);
        break;
      }
      case Elem::frac0:
        appendFrac(out, c.nsec, ch.fracDigits, false);
        break;
      case Elem::frac9:
        appendFrac(out, c.nsec, ch.fracDigits, true);
        break;
    }
  }
  return out;
}

namespace {

// What one reading collects.
struct Fields {
  // Stays 0 when the layout has no year. Year 0 counts as a leap year in isLeap, so "Feb 29"
  // without a year is accepted.
  int64_t year = 0;
  // -1 marks a month or day that was not read, which Read turns into 1. A 0 that was read stays
  // apart from it and is refused.
  int month = -1, day = -1, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  bool pmSet = false, amSet = false;
  bool utc = false;  // "Z" or "UTC"
  // Tells an offset of +0000 that was read from no offset at all, since the number is 0 in both
  // cases.
  bool hasOffset = false;
  int offset = 0;
  std::string zoneName;
};

// Reads one value by one layout. layout_ and value_ stay whole for the error texts, while Read
// moves local copies forward and the helpers shorten the value, taken by reference, as they
// consume it. rangeErr_ is not cleared, so a Reader serves a single call of Read. Both members are
// views, so the caller's texts must live through that call.
class Reader {
 public:
  Reader(std::string_view layout, std::string_view value) : layout_(layout), value_(value) {}

  Result<Fields> Read() {
    Fields f;
    std::string_view layout = layout_, value = value_;
    while (true) {
      Chunk ch = nextChunk(layout);
      // skip has already consumed what matched, so the message quotes the value from the point of
      // the mismatch.
      if (!skip(value, ch.prefix)) return badElem(value, ch.prefix);
      if (ch.elem == Elem::none) {
        if (!value.empty()) {
          return common::Fail(
              common::Sprintf("parsing time %q as %q: extra text %q", value_, layout_, value));
        }
        break;
      }
      layout = ch.rest;
      // readElem can consume text and still fail, as "_2" drops a blank before it looks for
      // digits. The error therefore quotes the value as it stood before the element.
      std::string_view before = value;
      if (!readElem(ch, layout, value, f)) return badElem(before, ch.text);
      // A well-formed number that is out of range comes back as true with rangeErr_ set. Testing
      // it after each element also keeps a month outside 1..12 from reaching daysIn, which uses it
      // as an index.
      if (!rangeErr_.empty()) {
        return common::Fail(
            common::Sprintf("parsing time %q as %q: %s out of range", value_, layout_, rangeErr_));
      }
    }
    // Applied after the loop because the layout may put the marker before the hour. 3 PM becomes
    // 15, 12 PM stays 12, and 12 AM becomes 0.
    if (f.pmSet && f.hour < 12) f.hour += 12;
    if (f.amSet && f.hour == 12) f.hour = 0;
    if (f.month < 0) f.month = 1;
    if (f.day < 0) f.day = 1;
    // The day can be judged only now, since month and year may come after it in the layout.
    // February 29 passes for 2024 and fails for 2023, and a day read as 0 fails here too.
    if (f.day < 1 || f.day > daysIn(f.month, f.year)) {
      return common::Fail(
          common::Sprintf("parsing time %q as %q: day out of range", value_, layout_));
    }
    return f;
  }

 private:
  static bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
  // month must be 1..12; it indexes the table.
  static int daysIn(int month, int64_t year) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && isLeap(year)) return 29;
    return kDays[month - 1];
  }

  common::Error badElemError(std::string_view value, std::string_view elem) const {
    return common::Error(common::Sprintf("parsing time %q as %q: cannot parse %q as %q", value_,
                                         layout_, value, elem));
  }
  std::unexpected<common::Error> badElem(std::string_view value, std::string_view elem) const {
    return std::unexpected(badElemError(value, elem));
  }

  // Literal layout text; a run of blanks in the layout takes a run of blanks in the value.
  static bool skip(std::string_view& value, std::string_view prefix) {
    while (!prefix.empty()) {
      if (prefix[0] == ' ') {
        // Only a character other than a blank is refused, so blanks in the layout also match the
        // end of the value. The lengths of the two runs need not agree.
        if (!value.empty() && value[0] != ' ') return false;
        while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
        while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        continue;
      }
      if (value.empty() || value[0] != prefix[0]) return false;
      value.remove_prefix(1);
      prefix.remove_prefix(1);
    }
    return true;
  }

  // One or two digits (exactly two when fixed).
  static bool getNum(std::string_view& s, bool fixed, int& out) {
    // Two digits are taken whenever two are there: "123" gives 12 and leaves "3". On failure
    // neither s nor out has changed.
    if (!isDigitAt(s, 0)) return false;
    if (!isDigitAt(s, 1)) {
      if (fixed) return false;
      out = s[0] - '0';
      s.remove_prefix(1);
      return true;
    }
    out = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return true;
  }

  // Length 0 compares whole names, any other length that many leading letters, ignoring ASCII
  // case. No name, whole or cut to three letters, begins another in its table, so the first match
  // is the only one. Just the compared letters are consumed: "January" read by "Jan" leaves "uary"
  // for the next step.
  template <size_t N>
  static bool lookupName(const std::array<std::string_view, N>& names, size_t len,
                         std::string_view& s, int& index) {
    for (size_t n = 0; n < N; ++n) {
      std::string_view name = len == 0 ? names[n] : names[n].substr(0, len);
      if (s.size() < name.size()) continue;
      bool match = true;
      for (size_t k = 0; k < name.size() && match; ++k) {
        char a = s[k], b = name[k];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        match = a == b;
      }
      if (match) {
        s.remove_prefix(name.size());
        index = static_cast<int>(n);
        return true;
      }
    }
    return false;
  }

  // A point and `n` digits (n counts the point) as nanoseconds; digits past the ninth dropped.
  static bool fraction(std::string_view& s, size_t n, int32_t& nsec) {
    // n below 2 would be a point without digits. s and nsec change only when the whole fraction
    // has been read.
    if (n < 2 || s.size() < n || s[0] != '.') return false;
    int32_t ns = 0;
    size_t k = 1;
    for (; k < n; ++k) {
      if (!isDigitAt(s, k)) return false;
      // Digits past the ninth must still be digits but are not added, which keeps ns at 999999999
      // or less and so within int32_t.
      if (k <= 9) ns = ns * 10 + (s[k] - '0');
    }
    // Scales up to nanoseconds: ".25" has n = 3, so 25 is multiplied by ten seven times and gives
    // 250000000.
    for (size_t scale = std::min(n - 1, size_t{9}); scale < 9; ++scale) ns *= 10;
    nsec = ns;
    s.remove_prefix(n);
    return true;
  }

  // Only the Z forms accept a "Z", which sets utc and no offset. Otherwise the digits sit in fixed
  // columns after the sign, and s is shortened only once everything has been parsed.
  bool readOffset(Elem e, std::string_view& s, Fields& f) {
    bool iso = e == Elem::isoTZ || e == Elem::isoSecondsTZ || e == Elem::isoShortTZ ||
               e == Elem::isoColonTZ || e == Elem::isoColonSecondsTZ;
    if (iso && !s.empty() && s[0] == 'Z') {
      s.remove_prefix(1);
      f.utc = true;
      return true;
    }
    // Forms without minutes or seconds keep "00", so one calculation serves them all.
    std::string_view h, m = "00", sec = "00";
    size_t used;
    switch (e) {
      case Elem::isoColonTZ:
      case Elem::numColonTZ:
        if (s.size() < 6 || s[3] != ':') return false;
        h = s.substr(1, 2), m = s.substr(4, 2), used = 6;
        break;
      case Elem::isoShortTZ:
      case Elem::numShortTZ:
        if (s.size() < 3) return false;
        h = s.substr(1, 2), used = 3;
        break;
      case Elem::isoColonSecondsTZ:
      case Elem::numColonSecondsTZ:
        if (s.size() < 9 || s[3] != ':' || s[6] != ':') return false;
        h = s.substr(1, 2), m = s.substr(4, 2), sec = s.substr(7, 2), used = 9;
        break;
      case Elem::isoSecondsTZ:
      case Elem::numSecondsTZ:
        if (s.size() < 7) return false;
        h = s.substr(1, 2), m = s.substr(3, 2), sec = s.substr(5, 2), used = 7;
        break;
      default:
        if (s.size() < 5) return false;
        h = s.substr(1, 2), m = s.substr(3, 2), used = 5;
        break;
    }
    int hh, mm, ss;
    if (!getNum(h, true, hh) || !getNum(m, true, mm) || !getNum(sec, true, ss)) return false;
    if (s[0] != '+' && s[0] != '-') return false;
    // 24 hours still pass. These lines set a message and go on, so if several parts are out of
    // range the last one is reported, by Read.
    if (hh > 24) rangeErr_ = "time zone offset hour";
    if (mm > 59) rangeErr_ = "time zone offset minute";
    if (ss > 59) rangeErr_ = "time zone offset second";
    // "-03:30" gives (3 * 60 + 30) * 60 = 12600, stored as -12600.
    int offset = (hh * 60 + mm) * 60 + ss;
    f.hasOffset = true;
    f.offset = s[0] == '-' ? -offset : offset;
    s.remove_prefix(used);
    return true;
  }

  // What "MST" writes for a zone without an abbreviation (-0700), and the abbreviations the
  // database gives many zones (-03, +0530): the offset they show, read as one.
  bool readNamelessZone(std::string_view& s, Fields& f) {
    // The caller has seen a sign at s[0], so counting starts behind it. Two digits are hours; from
    // four on, the first four are hours and minutes and the rest stays in s. One or three digits
    // fit neither form. "+0530" gives 19800.
    size_t digits = 0;
    while (isDigitAt(s, 1 + digits)) ++digits;
    if (digits < 2 || digits == 3) return false;
    std::string_view h = s.substr(1, 2), m = digits >= 4 ? s.substr(3, 2) : "00";
    int hh, mm;
    if (!getNum(h, true, hh) || !getNum(m, true, mm)) return false;
    if (hh > 24) rangeErr_ = "time zone offset hour";
    if (mm > 59) rangeErr_ = "time zone offset minute";
    int offset = (hh * 60 + mm) * 60;
    f.hasOffset = true;
    f.offset = s[0] == '-' ? -offset : offset;
    s.remove_prefix(digits >= 4 ? 5 : 3);
    return true;
  }

  // Consumes one element from s and stores it in f. False means that the text lacks the element's
  // form. layoutRest serves only to see whether a fraction element comes next after the seconds.
  bool readElem(const Chunk& ch, std::string_view layoutRest, std::string_view& s, Fields& f) {
    int n = 0;
    switch (ch.elem) {
      case Elem::none:
        return true;
      case Elem::year: {
        if (s.size() < 2 || !getNum(s, true, n)) return false;
        // 69 gives 1969 and 68 gives 2068.
        f.year = n >= 69 ? 1900 + n : 2000 + n;
        return true;
      }
      case Elem::longYear: {
        // Takes exactly four digits and no sign, so a longer year leaves digits over: "12024"
        // gives 1202 and leaves "4".
        if (s.size() < 4 || !isDigitAt(s, 0) || !isDigitAt(s, 1) || !isDigitAt(s, 2) ||
            !isDigitAt(s, 3)) {
          return false;
        }
        f.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
        s.remove_prefix(4);
        return true;
      }
      case Elem::longMonth:
      case Elem::month:
        if (!lookupName(kLongMonths, ch.elem == Elem::month ? 3 : 0, s, n)) return false;
        f.month = n + 1;
        return true;
      case Elem::numMonth:
      case Elem::zeroMonth:
        if (!getNum(s, ch.elem == Elem::zeroMonth, n)) return false;
        if (n < 1 || n > 12) rangeErr_ = "month";
        f.month = n;
        return true;
      case Elem::longWeekDay:
      case Elem::weekDay:
        return lookupName(kLongDays, ch.elem == Elem::weekDay ? 3 : 0, s, n);
      case Elem::day:
      case Elem::underDay:
      case Elem::zeroDay:
        if (ch.elem == Elem::underDay && !s.empty() && s[0] == ' ') s.remove_prefix(1);
        if (!getNum(s, ch.elem == Elem::zeroDay, n)) return false;
        f.day = n;  // checked against the month at the end
        return true;
      case Elem::hour:
        if (!getNum(s, false, n)) return false;
        if (n > 23) rangeErr_ = "hour";
        f.hour = n;
        return true;
      case Elem::hour12:
      case Elem::zeroHour12:
        if (!getNum(s, ch.elem == Elem::zeroHour12, n)) return false;
        // 0 is accepted as well as 12. Without an AM or PM marker the hour stays as read, so 12
        // means noon.
        if (n > 12) rangeErr_ = "hour";
        f.hour = n;
        return true;
      case Elem::minute:
      case Elem::zeroMinute:
        if (!getNum(s, ch.elem == Elem::zeroMinute, n)) return false;
        if (n > 59) rangeErr_ = "minute";
        f.minute = n;
        return true;
      case Elem::second:
      case Elem::zeroSecond: {
        if (!getNum(s, ch.elem == Elem::zeroSecond, n)) return false;
        if (n > 59) rangeErr_ = "second";
        f.second = n;
        // A fraction the layout does not show, unless the layout's next element is one.
        if (s.size() >= 2 && s[0] == '.' && isDigitAt(s, 1)) {
          // A fraction element must find its digits still there. If they were taken here, ".000"
          // would have nothing to read and would fail.
          Elem next = nextChunk(layoutRest).elem;
          if (next == Elem::frac0 || next == Elem::frac9) return true;
          // k becomes the length with the point, as fraction expects; index 1 is already known to
          // be a digit.
          size_t k = 2;
          while (isDigitAt(s, k)) ++k;
          return fraction(s, k, f.nsec);
        }
        return true;
      }
      case Elem::PM:
      case Elem::pm: {
        if (s.size() < 2) return false;
        std::string_view p = s.substr(0, 2);
        bool upper = ch.elem == Elem::PM;
        if (p == (upper ? "PM" : "pm")) {
          f.pmSet = true;
        } else if (p == (upper ? "AM" : "am")) {
          f.amSet = true;
        } else {
          return false;
        }
        s.remove_prefix(2);
        return true;
      }
      case Elem::tz: {
        // Tested before the run of letters, which would otherwise store "UTC" as a zone name and
        // send parseTimeIn to look it up.
        if (s.starts_with("UTC")) {
          f.utc = true;
          s.remove_prefix(3);
          return true;
        }
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) return readNamelessZone(s, f);
        // Capitals, or a capital and then letters of either case (Guam's ChST).
        size_t k = 0;
        while (k < s.size() &&
               ((s[k] >= 'A' && s[k] <= 'Z') || (k > 0 && s[k] >= 'a' && s[k] <= 'z'))) {
          ++k;
        }
        // The run takes every letter that follows, so text joined directly to the abbreviation
        // counts towards its length.
        if (k < 3 || k > 5) return false;
        f.zoneName = std::string(s.substr(0, k));
        s.remove_prefix(k);
        return true;
      }
      case Elem::isoTZ:
      case Elem::isoSecondsTZ:
      case Elem::isoShortTZ:
      case Elem::isoColonTZ:
      case Elem::isoColonSecondsTZ:
      case Elem::numTZ:
      case Elem::numSecondsTZ:
      case Elem::numShortTZ:
      case Elem::numColonTZ:
      case Elem::numColonSecondsTZ:
        return readOffset(ch.elem, s, f);
      case Elem::frac0:
        // The added one is for the point, which fraction counts.
        return fraction(s, static_cast<size_t>(ch.fracDigits) + 1, f.nsec);
      case Elem::frac9: {
        // Omitted altogether, or any number of digits.
        if (s.size() < 2 || s[0] != '.' || !isDigitAt(s, 1)) return true;
        size_t k = 1;
        while (isDigitAt(s, k)) ++k;
        return fraction(s, k, f.nsec);
      }
    }
    return false;
  }

  const std::string_view layout_, value_;
  std::string rangeErr_;
};

}  // namespace

Result<vl::Time> parseTimeIn(std::string_view layout, std::string_view value,
                             const vl::ZoneRef& defaultZone, const vl::ZoneRef& matchZone) {
  Fields f = TRY(Reader(layout, value).Read());
  int64_t days = vl::DaysFromCivil(f.year, f.month, f.day);
  // The clock reading in seconds since 1970 as if it were UTC. It becomes an instant once the
  // zone's offset is subtracted.
  int64_t local = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  vl::Time t;
  t.nsec = f.nsec;
  // Must come first, because "+0000 UTC" read by "-0700 MST" sets both utc and hasOffset.
  if (f.utc) {
    t.sec = local;
    t.zone = vl::UTC();
    return t;
  }
  if (f.hasOffset) {
    // For 12:00 at -0500 the offset is -18000, so the instant is 17:00 UTC.
    t.sec = local - f.offset;
    vl::Zone::At at = matchZone->Lookup(t.sec);
    // When an abbreviation was read with the offset, both must agree with the match zone;
    // otherwise a fixed zone keeps the two as written.
    if (at.offset == f.offset && (f.zoneName.empty() || at.abbrev == f.zoneName)) {
      t.zone = matchZone;
    } else {
      t.zone = vl::FixedZone(f.zoneName, f.offset);
    }
    return t;
  }
  if (!f.zoneName.empty()) {
    // The match zone's offset when it uses this abbreviation at that time, or its offset for it
    // at another time (EDT in January is still four hours west), else offset zero.
    int guess = matchZone->Lookup(local).offset;
    vl::Zone::At at = matchZone->Lookup(local - guess);
    // An optional, so that an offset of zero still counts as found. With New York as match zone,
    // 12:00 EDT in January is not the EST in force, but -14400 is found for it: the instant is
    // 16:00 UTC, which that zone shows as 11:00 EST.
    std::optional<int> other;
    if (at.abbrev == f.zoneName) {
      t.sec = local - at.offset;
      t.zone = matchZone;
    } else if ((other = abbreviationOffset(*matchZone, f.zoneName, local - guess))) {
      t.sec = local - *other;
      t.zone = matchZone;
    } else {
      // An abbreviation the match zone does not know keeps its name, and the clock reading is
      // taken as UTC.
      t.sec = local;
      t.zone = vl::FixedZone(f.zoneName, 0);
    }
    return t;
  }
  t.sec = civilToUnix(*defaultZone, local);
  t.zone = defaultZone;
  return t;
}

// With a local zone that has no CET, the first reading of "12:00 CET" gives 12:00 at offset zero.
// If the database has a zone of that name, the second reading uses its offset and gives 11:00 UTC
// in winter.
Result<vl::Time> parseTime(std::string_view layout, std::string_view value) {
  vl::Time t = TRY(parseTimeIn(layout, value, vl::UTC(), localZone()));
  std::string name = t.Location().Name();
  // Also ends the work for a value without zone information, since UTC was the default zone.
  if (name == "UTC") return t;
  // A name the database does not know is no error; the first reading stands.
  auto zone = loadZone(name);
  if (!zone) return t;
  return parseTimeIn(layout, value, *zone, *zone);
}

}  // namespace zb::builtin
