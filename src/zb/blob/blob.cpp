/*
 * Turns blob, duration, big integer, big rational and time values into bytes and back. A blob
 * travels as its bare bytes; the others become one message made of a length, a type number, a zero
 * byte and the content. The put functions and the payload builders write that form, and reader
 * with openMessage and payloadOf takes it apart, failing on a wrong length, type or leftover byte.
 * blobCoder picks the path by kind when encoding and by type code when decoding, and its mutex
 * guards the one buffer that both directions share. StoredTime predicts what a time becomes after
 * such a round trip without building the bytes.
 */
#include "zb/blob/blob.h"

#include <cstring>
#include <limits>

#include "common/format.h"
#include "zb/builtin/functions.h"

namespace zb::blob {

namespace vl = ::zb::value;
using common::Bytes;
using common::ByteView;
using common::Result;

namespace {

// The type numbers inside the messages. A duration travels as the encoding's plain signed
// integer (2); the others are the numbers the first coder of a process hands out.
constexpr int64_t kTypeBigInt = 65;
constexpr int64_t kTypeBigRat = 67;
constexpr int64_t kTypeTime = 69;
constexpr int64_t kTypeSigned = 2;

// The two sign bytes differ only in the lowest bit, which is set for a negative number. Zero is
// written with the non-negative one.
constexpr uint8_t kSignNonNegative = 2;
constexpr uint8_t kSignNegative = 3;
constexpr uint8_t kTimeVersion = 1;
constexpr size_t kTimePayload = 15;
// Seconds from 0001-01-01 to 1970-01-01, both 00:00:00 UTC.
constexpr int64_t kUnixToAbsolute = 62135596800;
// Written as the bytes FF FF. It takes the place of a real offset of minus one minute, which
// storedMinutes therefore refuses.
constexpr int16_t kOffsetUTC = -1;

// Up to 127 the number is its own single byte. Above that comes 256 minus the byte count, then the
// bytes, highest first: 300 is 01 2C in two bytes and is written FE 01 2C. The loop that drops
// leading zero bytes stops because x is not zero there.
void putU(Bytes& out, uint64_t x) {
  if (x <= 127) {
    out.push_back(uint8_t(x));
    return;
  }
  int n = 8;
  while ((x >> (8 * (n - 1))) == 0) n--;
  out.push_back(uint8_t(256 - n));
  for (int i = n - 1; i >= 0; i--) out.push_back(uint8_t(x >> (8 * i)));
}

// The sign moves into the lowest bit so that small negative numbers stay short: 1 becomes 2, -1
// becomes 1 and -3 becomes 5. Inverting the bits instead of negating also works for the smallest
// 64-bit number, which has no positive counterpart.
void putS(Bytes& out, int64_t x) {
  uint64_t u = x < 0 ? (uint64_t(~x) << 1) | 1 : uint64_t(x) << 1;
  putU(out, u);
}

void putBE(Bytes& out, uint64_t x, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out.push_back(uint8_t(x >> (8 * i)));
}

// The absolute value, highest byte first and without leading zeros, so 256 gives 01 00. For zero
// mpz_sizeinbase reports one digit, but nothing is exported and count stays 0, which leaves an
// empty result.
Bytes magnitude(const mpz_class& z) {
  size_t n = (mpz_sizeinbase(z.get_mpz_t(), 2) + 7) / 8;
  Bytes out(n);
  size_t count = 0;
  if (sgn(z) != 0) mpz_export(out.data(), &count, 1, 1, 1, 0, z.get_mpz_t());
  out.resize(count);
  return out;
}

// Accepts the empty form that magnitude gives for zero. The result is never negative; callers
// apply the sign.
mpz_class fromMagnitude(ByteView b) {
  mpz_class z;
  if (!b.empty()) mpz_import(z.get_mpz_t(), b.size(), 1, 1, 1, 0, b.data());
  return z;
}

// A message of `type` carrying `payload`.
void putMessage(Bytes& out, int64_t type, const Bytes& payload) {
  // The body is built first because its length has to stand in front of it. For the big integer
  // -256 the payload is 03 01 00 and the whole message is 07 FF 82 00 03 03 01 00: seven bytes
  // follow, type 65, separator, three payload bytes.
  Bytes body;
  putS(body, type);
  body.push_back(0);
  putU(body, payload.size());
  body.insert(body.end(), payload.begin(), payload.end());
  putU(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

Bytes bigIntPayload(const mpz_class& z) {
  Bytes p{sgn(z) < 0 ? kSignNegative : kSignNonNegative};
  Bytes m = magnitude(z);
  p.insert(p.end(), m.begin(), m.end());
  return p;
}

// The numerator's length takes four bytes, so the reader can tell where the denominator starts;
// the denominator simply runs to the end. -3/4 becomes 03 00 00 00 01 03 04. A denominator of 1 is
// left out.
Bytes bigRatPayload(const mpq_class& q) {
  Bytes p{sgn(q) < 0 ? kSignNegative : kSignNonNegative};
  Bytes num = magnitude(q.get_num());
  putBE(p, num.size(), 4);
  p.insert(p.end(), num.begin(), num.end());
  if (q.get_den() != 1) {
    Bytes den = magnitude(q.get_den());
    p.insert(p.end(), den.begin(), den.end());
  }
  return p;
}

// The zone offset a time's message holds, in minutes east (kOffsetUTC for the UTC zone itself).
Result<int16_t> storedMinutes(const vl::Time& t) {
  // Only a missing zone or the UTC zone itself gives the marker. Another zone that happens to have
  // offset 0 is stored as 0 and stays distinct from UTC.
  if (!t.zone || t.zone == vl::UTC()) return kOffsetUTC;
  int offset = t.ZoneAt().offset;
  if (offset % 60 != 0) {
    return common::Fail(common::Sprintf("time zone offset %d s has a fractional minute", offset));
  }
  int m = offset / 60;
  // -1 would read back as UTC, and the range check keeps the cast to 16 bits from changing the
  // value.
  if (m == -1 || m < std::numeric_limits<int16_t>::min() ||
      m > std::numeric_limits<int16_t>::max()) {
    return common::Fail(common::Sprintf("unexpected time zone offset %d min", m));
  }
  return int16_t(m);
}

// The zone a stored time at sec reads back in. own, when given, is the zone the time was stored
// from: when that is the local zone it surely has the stored offset, without a look-up.
vl::ZoneRef storedZone(int64_t sec, int16_t minutes, const vl::ZoneRef& own = nullptr) {
  if (minutes == kOffsetUTC) return vl::UTC();
  // A local zone that is UTC itself would turn a stored 00 00 into FF FF on the next write.
  vl::ZoneRef local = builtin::localZone();
  if (local != vl::UTC() && (local == own || local->Lookup(sec).offset == minutes * 60)) {
    return local;
  }
  // No zone name is stored, so a time whose offset does not match the local zone at that second
  // comes back with a nameless fixed zone: 60 minutes gives an offset of 3600 s.
  return vl::FixedZone("", minutes * 60);
}

// Lays out 15 bytes: the version, 8 bytes of seconds since year 1, 4 of nanoseconds and 2 of zone
// offset. The start of 1970 is stored as 62135596800 seconds, and a second count so large that
// this shift overflows is an error.
Result<Bytes> timePayload(const vl::Time& t) {
  const int16_t minutes = TRY(storedMinutes(t));
  int64_t abs = 0;
  if (__builtin_add_overflow(t.sec, kUnixToAbsolute, &abs)) {
    return common::Fail(common::Sprintf("time %d s since 1970 cannot be stored", t.sec));
  }
  Bytes p{kTimeVersion};
  putBE(p, uint64_t(abs), 8);
  putBE(p, uint32_t(t.nsec), 4);
  putBE(p, uint16_t(minutes), 2);
  return p;
}

// Reads the message forms; every read checks the bytes left.
class reader {
 public:
  // Keeps a view and copies nothing, so the bytes must outlive the reader and every view that take
  // returns.
  explicit reader(ByteView b) : b_(b) {}

  bool empty() const { return b_.empty(); }
  size_t left() const { return b_.size(); }

  Result<uint64_t> u() {
    if (b_.empty()) return common::Fail("value message: unexpected end of data");
    uint8_t first = b_[0];
    b_ = b_.subspan(1);
    if (first <= 127) return first;
    // A first byte from 128 to 255 announces 128 down to 1 bytes. More than 8 would not fit the
    // result, so only 248 and above are accepted.
    int n = 256 - first;
    if (n > 8) return common::Fail(common::Sprintf("value message: invalid number length %d", n));
    if (b_.size() < size_t(n)) return common::Fail("value message: unexpected end of data");
    uint64_t x = 0;
    for (int i = 0; i < n; i++) x = (x << 8) | b_[i];
    b_ = b_.subspan(n);
    return x;
  }

  Result<int64_t> s() {
    uint64_t u = TRY(this->u());
    // Undoes putS: 5 gives -2 - 1 = -3. Subtracting 1 after the negation reaches the smallest
    // 64-bit number without overflow.
    if (u & 1) return -int64_t(u >> 1) - 1;
    return int64_t(u >> 1);
  }

  Result<ByteView> take(uint64_t n) {
    // Compared as a 64-bit number before it is used as a size, so a huge length in the data fails
    // here.
    if (n > b_.size()) return common::Fail("value message: unexpected end of data");
    ByteView out = b_.first(n);
    b_ = b_.subspan(n);
    return out;
  }

 private:
  ByteView b_;
};

// The body of the single message that makes up b, checked to be of `type`.
Result<reader> openMessage(ByteView b, int64_t type) {
  reader r(b);
  uint64_t len = TRY(r.u());
  // The length must match exactly, so a cut message and two messages in a row are both refused.
  // The reader returned to the caller stands just after the zero byte.
  if (len != r.left()) {
    return common::Fail(
        common::Sprintf("value message: length %d, %d bytes follow", len, r.left()));
  }
  int64_t got = TRY(r.s());
  if (got != type) {
    return common::Fail(common::Sprintf("value message: type %d, want %d", got, type));
  }
  ByteView zero = TRY(r.take(1));
  if (zero[0] != 0) return common::Fail("value message: invalid type separator");
  return r;
}

// The payload of a typed message, which must end the message.
Result<ByteView> payloadOf(ByteView b, int64_t type) {
  reader r = TRY(openMessage(b, type));
  uint64_t n = TRY(r.u());
  ByteView p = TRY(r.take(n));
  if (!r.empty()) return common::Fail("value message: bytes after the payload");
  return p;
}

// True means negative.
Result<bool> signOf(uint8_t sign) {
  if (sign == kSignNonNegative) return false;
  if (sign == kSignNegative) return true;
  return common::Fail(common::Sprintf("value message: invalid sign byte %d", sign));
}

uint64_t readBE(ByteView b) {
  uint64_t x = 0;
  for (uint8_t c : b) x = (x << 8) | c;
  return x;
}

Result<vl::Value> decodeBigInt(ByteView b) {
  ByteView p = TRY(payloadOf(b, kTypeBigInt));
  if (p.empty()) return common::Fail("value message: empty big integer");
  bool neg = TRY(signOf(p[0]));
  // A sign byte with nothing after it is the number zero.
  mpz_class z = fromMagnitude(p.subspan(1));
  if (neg) z = -z;
  return vl::Value::BigInt(std::move(z));
}

Result<vl::Value> decodeBigRat(ByteView b) {
  ByteView p = TRY(payloadOf(b, kTypeBigRat));
  // One sign byte and four length bytes are the least a rational can have.
  if (p.size() < 5) return common::Fail("value message: short big rational");
  bool neg = TRY(signOf(p[0]));
  uint64_t numLen = readBE(p.subspan(1, 4));
  ByteView rest = p.subspan(5);
  if (numLen > rest.size()) return common::Fail("value message: big rational numerator length");
  mpz_class num = fromMagnitude(rest.first(numLen));
  ByteView denBytes = rest.subspan(numLen);
  // Missing denominator bytes mean 1, whereas bytes that are present but all zero give 0 and are
  // refused before the fraction is built.
  mpz_class den = denBytes.empty() ? mpz_class(1) : fromMagnitude(denBytes);
  if (den == 0) return common::Fail("value message: big rational with a zero denominator");
  if (neg) num = -num;
  return vl::Value::BigRat(mpq_class(num, den));
}

// Unlike the other types, a duration has no payload length: the signed number follows the zero
// byte directly. One nanosecond is the message 03 04 00 02.
Result<vl::Value> decodeDuration(ByteView b) {
  reader r = TRY(openMessage(b, kTypeSigned));
  int64_t ns = TRY(r.s());
  if (!r.empty()) return common::Fail("value message: bytes after the duration");
  return vl::Value::Duration(ns);
}

Result<vl::Value> decodeTime(ByteView b) {
  ByteView p = TRY(payloadOf(b, kTypeTime));
  if (p.size() != kTimePayload) {
    return common::Fail(common::Sprintf("value message: time payload of %d bytes", p.size()));
  }
  if (p[0] != kTimeVersion) {
    return common::Fail(common::Sprintf("value message: time version %d", p[0]));
  }
  int64_t abs = int64_t(readBE(p.subspan(1, 8)));
  uint32_t nsec = uint32_t(readBE(p.subspan(9, 4)));
  // The cast brings the sign back: FF FF becomes -1, which storedZone turns into UTC.
  int16_t minutes = int16_t(readBE(p.subspan(13, 2)));
  if (nsec > 999'999'999)
    return common::Fail(common::Sprintf("value message: nanoseconds %d", nsec));
  vl::Time t;
  if (__builtin_sub_overflow(abs, kUnixToAbsolute, &t.sec)) {
    return common::Fail("value message: time out of range");
  }
  t.nsec = int32_t(nsec);
  t.zone = storedZone(t.sec, minutes);
  return vl::Value::TimeOf(std::move(t));
}

}  // namespace

// Gives nothing for a time that could not be written or would not read back. It goes through the
// same helpers as encode and decode, so the zone follows the same rules; passing t.zone only saves
// a look-up when that is the local zone.
std::optional<vl::Time> StoredTime(const vl::Time& t) {
  auto minutes = storedMinutes(t);
  if (!minutes) return std::nullopt;
  int64_t abs = 0;
  if (__builtin_add_overflow(t.sec, kUnixToAbsolute, &abs)) return std::nullopt;
  // The message holds the nanoseconds as 32 unsigned bits, which read back only up to 999999999.
  if (t.nsec < 0 || t.nsec > 999'999'999) return std::nullopt;
  vl::Time out;
  out.sec = t.sec;
  out.nsec = t.nsec;
  out.zone = storedZone(t.sec, *minutes, t.zone);
  return out;
}

// Accepts the same five kinds that encode handles, and pairs true with the number of the kind; for
// other kinds the number is -1.
std::pair<bool, int> isBlobType(const vl::Value& v) {
  switch (v.kind()) {
    case vl::Kind::Blob:
    case vl::Kind::Duration:
    case vl::Kind::BigInt:
    case vl::Kind::BigRat:
    case vl::Kind::Time:
      return {true, int(v.kind())};
    default:
      return {false, -1};
  }
}

Result<Bytes> blobCoder::encode(const vl::Value& v) {
  std::lock_guard lock(mu_);
  buf_.clear();
  switch (v.kind()) {
    case vl::Kind::Blob:
      return v.AsBlob();
    case vl::Kind::BigInt:
      putMessage(buf_, kTypeBigInt, bigIntPayload(v.AsBigInt()));
      break;
    case vl::Kind::BigRat:
      putMessage(buf_, kTypeBigRat, bigRatPayload(v.AsBigRat()));
      break;
    case vl::Kind::Time:
      // A time that cannot be stored leaves through TRY before putMessage has written anything.
      putMessage(buf_, kTypeTime, TRY(timePayload(v.AsTime())));
      break;
    case vl::Kind::Duration: {
      Bytes body;
      putS(body, kTypeSigned);
      body.push_back(0);
      putS(body, v.AsInt());
      putU(buf_, body.size());
      buf_.insert(buf_.end(), body.begin(), body.end());
      break;
    }
    default:
      return std::unexpected(vl::internalError(2));
  }
  return buf_;
}

Result<vl::Value> blobCoder::decode(ByteView b, int typeCode) {
  std::lock_guard lock(mu_);
  // The decoders work on views of buf_, so the lock has to be held until the value has been built.
  buf_.assign(b.begin(), b.end());
  // These codes name value types and are separate from the type numbers inside the message, which
  // each decoder checks for itself.
  switch (typeCode) {
    case vl::qBlob:
      return vl::Value::Blob(buf_);
    case vl::qDuration:
      return decodeDuration(buf_);
    case vl::qBigInt:
      return decodeBigInt(buf_);
    case vl::qBigRat:
      return decodeBigRat(buf_);
    case vl::qTime:
      return decodeTime(buf_);
    default:
      return std::unexpected(vl::internalError(3));
  }
}

std::unique_ptr<blobCoder> newBlobCoder() {
  return std::make_unique<blobCoder>();
}

}  // namespace zb::blob
