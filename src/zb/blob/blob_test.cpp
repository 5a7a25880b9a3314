/*
 * Pins the stored form of blob-like values to literal bytes and checks that encode, decode,
 * isBlobType and StoredTime agree on it. Table rows hold a value beside its message in spaced hex,
 * which hex() turns into bytes; timeAt() builds the time values and expectSame() compares what
 * comes back. Further tables hold inputs that must be refused, with a part of the error text.
 * Tests that depend on the local zone set TZ first, because decoding a time consults that zone.
 * Since the message bytes belong to the file format, a mismatch here means existing databases
 * would read or write differently.
 */
#include "zb/blob/blob.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/bytes.h"
#include "common/format.h"
#include "zb/builtin/functions.h"

namespace zb::blob {
namespace {

namespace vl = ::zb::value;
using common::Bytes;

// Only spaces are dropped before decoding. Malformed hex records a test failure and yields empty
// bytes, so the calling test runs on instead of stopping here.
Bytes hex(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != ' ') clean.push_back(c);
  auto b = common::HexDecode(clean);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

// A null zone is allowed and is stored like UTC.
vl::Value timeAt(int64_t sec, int32_t nsec, vl::ZoneRef zone) {
  vl::Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.zone = std::move(zone);
  return vl::Value::TimeOf(std::move(t));
}

// The two values are the same kind and print the same; times also carry the same zone offset.
void expectSame(const vl::Value& got, const vl::Value& want) {
  EXPECT_EQ(got.kind(), want.kind());
  EXPECT_EQ(got.String(), want.String());
  if (got.kind() == vl::Kind::Time && want.kind() == vl::Kind::Time) {
    EXPECT_EQ(got.AsTime().sec, want.AsTime().sec);
    EXPECT_EQ(got.AsTime().nsec, want.AsTime().nsec);
    // Offsets are compared instead of zone objects, because decode may build a new fixed zone for
    // the offset it reads.
    EXPECT_EQ(got.AsTime().ZoneAt().offset, want.AsTime().ZoneAt().offset);
  }
}

// The message is the whole stored form, outer length included, and serves as both the expected
// output of encode and the input of decode.
struct MessageCase {
  const char* name;
  vl::Value value;
  const char* message;
};

// Bigint 42 shows the layout: 06 counts the bytes after it, FF 82 is 130 = 2 * 65 for the type, 00
// separates, 02 is the payload length, 02 the sign and 2A the magnitude. Durations have no payload
// length: 278 doubles to 556 = 02 2C, prefixed by FE for two bytes. The smallest duration maps to
// 2^64 - 1, the largest number the eight-byte form can hold.
std::vector<MessageCase> messageCases() {
  // Midnight at +08:00 falls eight hours earlier in UTC, hence the subtraction. The message holds
  // that UTC instant plus 480 minutes, written 01 E0.
  const int64_t y2000 = 946684800 - 8 * 3600;  // 2000-01-01 00:00:00 at +08:00
  return {
      {"bigint 42", vl::Value::BigInt(mpz_class(42)), "06 FF 82 00 02 02 2A"},
      {"bigint -1", vl::Value::BigInt(mpz_class(-1)), "06 FF 82 00 02 03 01"},
      {"bigint 0", vl::Value::BigInt(mpz_class(0)), "05 FF 82 00 01 02"},
      {"bigint 2^64", vl::Value::BigInt(mpz_class("18446744073709551616")),
       "0E FF 82 00 0A 02 01 00 00 00 00 00 00 00 00"},
      {"bigrat 355/113", vl::Value::BigRat(mpq_class(355, 113)),
       "0C FF 86 00 08 02 00 00 00 02 01 63 71"},
      {"bigrat -1/2", vl::Value::BigRat(mpq_class(-1, 2)), "0B FF 86 00 07 03 00 00 00 01 01 02"},
      {"bigrat 0", vl::Value::BigRat(mpq_class(0)), "09 FF 86 00 05 02 00 00 00 00"},
      {"duration 278ns", vl::Value::Duration(278), "05 04 00 FE 02 2C"},
      {"duration 1s", vl::Value::Duration(1'000'000'000), "07 04 00 FC 77 35 94 00"},
      {"duration 0", vl::Value::Duration(0), "03 04 00 00"},
      {"duration -1ns", vl::Value::Duration(-1), "03 04 00 01"},
      // 127 is the largest one-byte number, 128 the smallest of two.
      {"duration -64ns", vl::Value::Duration(-64), "03 04 00 7F"},
      {"duration 64ns", vl::Value::Duration(64), "04 04 00 FF 80"},
      {"duration min", vl::Value::Duration(INT64_MIN), "0B 04 00 F8 FF FF FF FF FF FF FF FF"},
      {"time epoch UTC", timeAt(0, 0, vl::UTC()),
       "13 FF 8A 00 0F 01 00 00 00 0E 77 91 F7 00 00 00 00 00 FF FF"},
      {"time 2000 +08:00", timeAt(y2000, 0, vl::FixedZone("", 8 * 3600)),
       "13 FF 8A 00 0F 01 00 00 00 0E AF FE CA 00 00 00 00 00 01 E0"},
      // The widest offsets a 16-bit count of minutes holds.
      {"time epoch +32767 min", timeAt(0, 0, vl::FixedZone("", 32767 * 60)),
       "13 FF 8A 00 0F 01 00 00 00 0E 77 91 F7 00 00 00 00 00 7F FF"},
      {"time epoch -32768 min", timeAt(0, 0, vl::FixedZone("", -32768 * 60)),
       "13 FF 8A 00 0F 01 00 00 00 0E 77 91 F7 00 00 00 00 00 80 00"},
  };
}

TEST(BlobCoder, MessagesBothWays) {
  // With the local zone at offset zero, the nonzero offsets in the table match no local offset and
  // come back as nameless fixed zones, as the table has them.
  setenv("TZ", "UTC", 1);
  auto coder = newBlobCoder();
  for (const auto& c : messageCases()) {
    SCOPED_TRACE(c.name);
    // The code found here is passed to decode below, so the two must agree on the letter for a
    // kind.
    auto [isBlob, code] = isBlobType(c.value);
    ASSERT_TRUE(isBlob);
    auto enc = coder->encode(c.value);
    // The streamed text is evaluated only when the assertion fails, so error() is read only if
    // there is an error.
    ASSERT_TRUE(enc.has_value()) << enc.error().Message();
    EXPECT_EQ(common::HexEncode(*enc), common::HexEncode(hex(c.message)));
    // Decodes the table's bytes, not the encoder's output, so matching mistakes in both directions
    // cannot cancel out.
    auto dec = coder->decode(hex(c.message), code);
    ASSERT_TRUE(dec.has_value()) << dec.error().Message();
    expectSame(*dec, c.value);
  }
}

TEST(BlobCoder, BlobBytesStoredAsTheyAre) {
  auto coder = newBlobCoder();
  // Read as a message, the leading 0 would announce an empty body with two bytes after it and be
  // refused, so the round trip works only if blob bytes are not parsed.
  Bytes b{0, 1, 0xFF};
  auto enc = coder->encode(vl::Value::Blob(b));
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(*enc, b);
  auto dec = coder->decode(b, vl::qBlob);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->kind(), vl::Kind::Blob);
  EXPECT_EQ(dec->AsBlob(), b);
}

// The expected codes are spelled as letters, not taken from the value library's constants, so a
// changed constant shows up here. NULL and plain scalars must give -1 together with false.
TEST(BlobCoder, TypeCodes) {
  struct Case {
    vl::Value v;
    bool blob;
    int code;
  } cases[] = {
      {vl::Value::Blob({1}), true, 'B'},
      {vl::Value::Duration(1), true, 'D'},
      {vl::Value::BigInt(mpz_class(1)), true, 'I'},
      {vl::Value::BigRat(mpq_class(1, 3)), true, 'R'},
      {timeAt(1, 0, nullptr), true, 'T'},
      {vl::Value(), false, -1},
      {vl::Value::Int64(1), false, -1},
      {vl::Value::String("x"), false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.String());
    auto [blob, code] = isBlobType(c.v);
    EXPECT_EQ(blob, c.blob);
    EXPECT_EQ(code, c.code);
  }
}

// Only the UTC zone itself writes FF FF; the zone read back follows the local zone.
TEST(BlobCoder, TimeZonesReadBack) {
  // Puts the local zone at +08:00 for the instant below, so one case matches the local offset and
  // the others do not.
  setenv("TZ", "Asia/Shanghai", 1);
  auto coder = newBlobCoder();
  const int64_t sec = 946684800;
  // Zone names are not part of the message, so the wanted name is the one decode assigns: "CST" at
  // +08:00 comes back as "Local", and "X" at -05:30 (-330 minutes) comes back nameless.
  struct Case {
    const char* name;
    vl::ZoneRef zone;
    const char* wantZoneName;
    int wantOffset;
  } cases[] = {
      {"utc", vl::UTC(), "UTC", 0},
      {"no zone is utc", nullptr, "UTC", 0},
      {"other zone at offset 0", vl::FixedZone("GMT", 0), "", 0},
      {"local offset", vl::FixedZone("CST", 8 * 3600), "Local", 8 * 3600},
      {"foreign offset", vl::FixedZone("X", -5 * 3600 - 30 * 60), "", -5 * 3600 - 30 * 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = coder->encode(timeAt(sec, 123, c.zone));
    ASSERT_TRUE(enc.has_value()) << enc.error().Message();
    auto dec = coder->decode(*enc, vl::qTime);
    ASSERT_TRUE(dec.has_value()) << dec.error().Message();
    const vl::Time& t = dec->AsTime();
    EXPECT_EQ(t.sec, sec);
    EXPECT_EQ(t.nsec, 123);
    EXPECT_EQ(t.Location().Name(), c.wantZoneName);
    EXPECT_EQ(t.ZoneAt().offset, c.wantOffset);
    // Losing the zone name must not change the stored form: writing a value that was read back
    // gives the same bytes.
    auto again = coder->encode(*dec);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *enc);
  }
  // A local zone that is UTC itself: offset zero read back stays a zone of offset zero, so that
  // the next write keeps 00 00 rather than the UTC zone's FF FF.
  setenv("TZ", "", 1);
  auto enc = coder->encode(timeAt(sec, 0, vl::FixedZone("GMT", 0)));
  ASSERT_TRUE(enc.has_value()) << enc.error().Message();
  // The zone offset takes the last two bytes of a time message.
  EXPECT_EQ(common::HexEncode(Bytes(enc->end() - 2, enc->end())), "0000");
  auto dec = coder->decode(*enc, vl::qTime);
  ASSERT_TRUE(dec.has_value()) << dec.error().Message();
  // This compares zone objects, not offsets. Encode writes FF FF for the UTC object itself, so
  // returning that object here would turn 00 00 into FF FF on the next write.
  EXPECT_NE(dec->AsTime().zone, vl::UTC());
  auto again = coder->encode(*dec);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *enc);
  unsetenv("TZ");
}

// StoredTime is what decode gives back from encode's message: the same instant, and the same
// zone object where that is UTC or the local zone; refused exactly where the codec refuses.
TEST(BlobCoder, StoredTimeIsWhatTheCodecGivesBack) {
  setenv("TZ", "America/New_York", 1);
  // Fetched after TZ is set and kept, because the checks below compare zone objects with it.
  const vl::ZoneRef local = builtin::localZone();
  auto berlin = builtin::loadZone("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().Message();
  auto newYork = builtin::loadZone("America/New_York");
  ASSERT_TRUE(newYork) << newYork.error().Message();
  // 2026-03-08 07:00:00 UTC: New York moves from -05:00 to -04:00.
  const int64_t spring = 1772953200;
  // The two seconds around the change make the local match depend on the instant: zone "E" at -4
  // hours equals the local offset at spring, but not one second earlier. Stored seconds count from
  // year 1, so 62135596800 is added: INT64_MAX - 62135596800 lands exactly on INT64_MAX, and the
  // next entry would overflow. INT64_MIN plus that shift still fits.
  const int64_t secs[] = {0,
                          -1,
                          spring - 1,
                          spring,
                          1767225600,
                          -62135596800,
                          INT64_MAX - 62135596800,
                          INT64_MAX - 62135596799,
                          INT64_MIN};
  // The last two lie outside 0 to 999'999'999, the range of a nanosecond field.
  const int32_t nsecs[] = {0, 999'999'999, 1'000'000'000, -1};
  // "UTC" is a fixed zone at offset zero, distinct from the UTC object. "S" has a fraction of a
  // minute, "M" is -1 minute, whose 16 bits would be the UTC mark FF FF, and "B" is one minute
  // past 32767; these three are refused. "L" is the lowest offset that fits.
  const vl::ZoneRef zones[] = {nullptr,
                               vl::UTC(),
                               local,
                               *newYork,
                               *berlin,
                               vl::FixedZone("UTC", 0),
                               vl::FixedZone("E", -4 * 3600),
                               vl::FixedZone("W", 5 * 3600 + 30 * 60),
                               vl::FixedZone("S", 90),
                               vl::FixedZone("M", -60),
                               vl::FixedZone("B", 32768 * 60),
                               vl::FixedZone("L", -32768 * 60)};
  auto codec = newBlobCoder();
  // The grid has 12 * 9 * 4 * 2 = 864 combinations. Counting both outcomes keeps the test from
  // passing when StoredTime and the codec agree merely by refusing nearly everything.
  int kept = 0, refused = 0;
  for (const vl::ZoneRef& zone : zones) {
    for (int64_t sec : secs) {
      for (int32_t nsec : nsecs) {
        // The message has no place for a monotonic reading, so both variants must come back
        // without one.
        for (bool mono : {false, true}) {
          vl::Time t{sec, nsec, zone, mono, mono ? 12345 : 0};
          SCOPED_TRACE(
              common::Sprintf("%s %d %d %v", zone ? zone->Name() : "<none>", sec, nsec, mono));
          std::optional<vl::Time> got = StoredTime(t);
          auto msg = codec->encode(vl::Value::TimeOf(t));
          // A refusal by either half, encode or decode, leaves no value here, and StoredTime must
          // then return nothing as well.
          common::Result<vl::Value> want =
              msg ? codec->decode(*msg, vl::qTime)
                  : common::Result<vl::Value>(std::unexpected(msg.error()));
          ASSERT_EQ(got.has_value(), want.has_value());
          if (!got) {
            refused++;
            continue;
          }
          kept++;
          const vl::Time& w = want->AsTime();
          EXPECT_EQ(got->sec, w.sec);
          EXPECT_EQ(got->nsec, w.nsec);
          EXPECT_FALSE(got->hasMono);
          EXPECT_EQ(got->mono, w.mono);
          ASSERT_TRUE(got->zone && w.zone);
          // UTC and the local zone must be the very same objects. Other results are fixed zones
          // made separately by the two paths, so they are compared by name and offset; a fixed
          // zone has one offset, which makes the instant given to Lookup irrelevant.
          if (w.zone == vl::UTC() || w.zone == local) {
            EXPECT_EQ(got->zone, w.zone);
          } else {
            EXPECT_NE(got->zone, vl::UTC());
            EXPECT_NE(got->zone, local);
            EXPECT_EQ(got->zone->Name(), w.zone->Name());
            EXPECT_EQ(got->zone->Lookup(0).offset, w.zone->Lookup(0).offset);
          }
          // The same message, so the same stored bytes.
          auto again = codec->encode(vl::Value::TimeOf(*got));
          // The message was built from t with its original zone and any monotonic reading, so
          // equality shows that StoredTime changes nothing that gets stored.
          ASSERT_TRUE(again) << again.error().Message();
          EXPECT_EQ(*again, *msg);
        }
      }
    }
  }
  // Both outcomes were met.
  EXPECT_GT(kept, 100);
  EXPECT_GT(refused, 100);
  unsetenv("TZ");
}

// The limits are hit exactly: 19 min 32 s is no whole minute, -60 s would be written as the UTC
// mark, 32768 minutes is one past the 16-bit maximum, and the seconds case gives INT64_MAX + 1
// once shifted to year 1.
TEST(BlobCoder, EncodeRefusals) {
  auto coder = newBlobCoder();
  struct Case {
    const char* name;
    vl::Value v;
    const char* want;  // a part of the error text
  } cases[] = {
      {"seconds in offset", timeAt(0, 0, vl::FixedZone("LMT", 19 * 60 + 32)), "fractional minute"},
      {"offset -1 min", timeAt(0, 0, vl::FixedZone("", -60)), "unexpected time zone offset"},
      {"offset too wide", timeAt(0, 0, vl::FixedZone("", 32768 * 60)),
       "unexpected time zone offset"},
      {"seconds past the range", timeAt(INT64_MAX - 62135596799, 0, vl::UTC()), "cannot be stored"},
      {"not blob-like", vl::Value::Int64(5), "internal error 002"},
      {"null", vl::Value(), "internal error 002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = coder->encode(c.v);
    ASSERT_FALSE(enc.has_value());
    EXPECT_NE(enc.error().Message().find(c.want), std::string::npos) << enc.error().Message();
  }
  // The coder stays usable after a refusal.
  auto ok = coder->encode(vl::Value::Duration(0));
  ASSERT_TRUE(ok.has_value());
  // Full equality also shows that nothing the refused calls may have left in the shared scratch
  // buffer reaches a later result.
  EXPECT_EQ(*ok, hex("03 04 00 00"));
}

// Rows aim at one check and keep the fields tested earlier valid. The two zero denominator rows
// show the order: with the outer length at 10 for 11 bytes the length check fails first, and only
// with 0B and payload length 07 is the denominator reached. A bigrat payload needs at least five
// bytes, the sign and the numerator length.
TEST(BlobCoder, DecodeRefusals) {
  auto coder = newBlobCoder();
  // The code is given apart from the bytes, so a well-formed bigint message can be offered as a
  // time and must fail on its type number.
  struct Case {
    const char* name;
    int code;
    const char* bytes;
    const char* want;  // a part of the error text
  } cases[] = {
      {"empty", 'I', "", "unexpected end of data"},
      {"length past the end", 'I', "07 FF 82 00 02 02 2A", "length 7, 6 bytes follow"},
      {"bytes after message", 'I', "06 FF 82 00 02 02 2A 00", "length 6, 7 bytes follow"},
      {"payload past the body", 'I', "06 FF 82 00 03 02 2A", "unexpected end of data"},
      {"bytes after the payload", 'I', "07 FF 82 00 02 02 2A 00", "bytes after the payload"},
      {"wrong type number", 'I', "06 FF 86 00 02 02 2A", "type 67, want 65"},
      {"bigint as time", 'T', "06 FF 82 00 02 02 2A", "type 65, want 69"},
      {"bad sign", 'I', "06 FF 82 00 02 04 2A", "invalid sign byte 4"},
      {"empty bigint payload", 'I', "04 FF 82 00 00", "empty big integer"},
      {"number length 9", 'D', "0C 04 00 F7 01 01 01 01 01 01 01 01 01", "invalid number length 9"},
      {"number past the end", 'D', "FE 01", "unexpected end of data"},
      {"separator not zero", 'D', "03 04 01 00", "invalid type separator"},
      {"duration trailing", 'D', "04 04 00 00 00", "bytes after the duration"},
      {"zero denominator, lengths one short", 'R', "0A FF 86 00 06 02 00 00 00 01 01 00",
       "length 10, 11 bytes follow"},
      {"zero denominator in a whole message", 'R', "0B FF 86 00 07 02 00 00 00 01 01 00",
       "zero denominator"},
      {"numerator length too long", 'R', "09 FF 86 00 05 02 00 00 00 05", "numerator length"},
      {"numerator one byte too long", 'R', "0A FF 86 00 06 02 00 00 00 02 01", "numerator length"},
      {"short bigrat", 'R', "07 FF 86 00 03 02 00 00", "short big rational"},
      {"bigrat of four bytes", 'R', "08 FF 86 00 04 02 00 00 00", "short big rational"},
      {"time version 2", 'T', "13 FF 8A 00 0F 02 00 00 00 0E 77 91 F7 00 00 00 00 00 FF FF",
       "time version 2"},
      {"time 14 bytes", 'T', "12 FF 8A 00 0E 01 00 00 00 0E 77 91 F7 00 00 00 00 00 FF",
       "time payload of 14 bytes"},
      {"nanoseconds 1e9", 'T', "13 FF 8A 00 0F 01 00 00 00 0E 77 91 F7 00 3B 9A CA 00 FF FF",
       "nanoseconds 1000000000"},
      {"seconds underflow", 'T', "13 FF 8A 00 0F 01 80 00 00 00 00 00 00 00 00 00 00 00 FF FF",
       "time out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = coder->decode(hex(c.bytes), c.code);
    ASSERT_FALSE(dec.has_value()) << dec->String();
    EXPECT_NE(dec.error().Message().find(c.want), std::string::npos) << dec.error().Message();
  }
  // The bytes are a valid zero duration, so the unknown code alone causes the error.
  auto bad = coder->decode(hex("03 04 00 00"), 'X');
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "internal error 003");
}

}  // namespace
}  // namespace zb::blob
