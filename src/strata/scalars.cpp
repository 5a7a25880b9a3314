/*
 * Turns lists of scalars into compact tagged bytes and back, and prints single scalars.
 * EncodeScalars visits each value with an Encoder, which picks the shortest tag for the value's
 * type and appends the payload to one shared buffer. ReadScalar decodes the item at a position
 * into a view of the input and moves the position on; DecodeScalars repeats that to the end and
 * copies the views into values of their own. The size functions repeat the writers' choices
 * without writing, so a change to one side has to be made on the other too.
 */
#include "strata/scalars.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ostream>

#include "strata/errors.h"

// Encoded list := item*, nothing before, between or after the items. Multi-byte numbers are
// big-endian. Tags (frozen; all 256 values are meaningful):
//
//   tag      name                    payload after the tag
//   00       gbNull                  -
//   01 / 02  gbFalse / gbTrue        -
//   03       gbFloat0                -                       the float +0.0
//   04..0B   gbFloat1..gbFloat8      tag-3 bytes             float bits, low zero bytes dropped,
//                                                            the rest least significant first
//   0C..14   gbComplex0..gbComplex8  tag-12 bytes            one half of a complex number, as a
//                                                            float; real half, then imaginary
//   15..26   gbBytes00..gbBytes17    tag-21 bytes            a byte string of 0 to 17 bytes
//   27       gbBytes1                L (1 byte), L bytes
//   28       gbBytes2                L-1 (2 bytes), L bytes  L from 1 to 65536
//   29..3A   gbString00..gbString17  tag-41 bytes            a text of 0 to 17 bytes
//   3B       gbString1               L (1 byte), L bytes
//   3C       gbString2               L (2 bytes), L bytes    L itself, not L-1; up to 65535
//   3D..44   gbUintP1..gbUintP8      tag-60 bytes            an unsigned integer
//   45..4C   gbIntM8..gbIntM1        77-tag bytes            a negative integer's low bytes; the
//                                                            bytes above them are all FF
//   4D..54   gbIntP1..gbIntP8        tag-76 bytes            a non-negative integer's low bytes;
//                                                            the bytes above them are all 00
//   55..FF   gbInt0..gbIntMax        -                       the integer tag-85 (0 to 170)
//
// Examples: 0 -> 55; 170 -> FF; 171 -> 4D AB; -257 -> 4B FE FF; unsigned 0 -> 3D 00;
// 1.0 -> 05 F0 3F; -0.0 -> 04 80; 1+0i -> 0E F0 3F 0C; "abc" -> 2C 61 62 63.

namespace strata {
namespace {

// The order and spacing matter as much as the values: writers add a length to a base tag, and
// ReadScalar tests ranges in ascending order.
enum : uint8_t {
  gbNull = 0,
  gbFalse = 1,
  gbTrue = 2,
  gbFloat0 = 3,
  gbFloat8 = 11,
  gbComplex0 = 12,
  gbComplex8 = 20,
  gbBytes00 = 21,
  gbBytes17 = 38,
  gbBytes1 = 39,
  gbBytes2 = 40,
  gbString00 = 41,
  gbString17 = 58,
  gbString1 = 59,
  gbString2 = 60,
  gbUintP1 = 61,
  gbUintP8 = 68,
  gbIntM8 = 69,
  gbIntM1 = 76,
  gbIntP1 = 77,
  gbIntP8 = 84,
  gbInt0 = 85,
  gbIntMax = 255,
};
constexpr int64_t kMaxSmallInt = gbIntMax - gbInt0;  // 170

// Writes the low n bytes of v and drops those above. Negative integers rely on that: -257 with n =
// 2 leaves FE FF.
void putBigEndian(Bytes& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t getBigEndian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

// Gives 0 for 0, 1 for 255 and 2 for 256. Callers that must write at least one byte raise the
// result to 1 themselves.
int bytesFor(uint64_t v) {
  return (std::bit_width(v) + 7) / 8;
}

void putFloat(Bytes& out, double v, uint8_t zeroTag) {
  auto bits = std::bit_cast<uint64_t>(v);
  // 1.0 has the bits 3FF0000000000000 with 52 trailing zeros, so 52 / 8 = 6 bytes are dropped and
  // F0 3F remain. The test is on the bits, not the value, so -0.0 keeps its sign byte.
  int dropped = bits == 0 ? 8 : std::countr_zero(bits) / 8;
  out.push_back(static_cast<uint8_t>(zeroTag + 8 - dropped));
  for (int i = dropped; i < 8; i++) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

double getFloat(const uint8_t* p, int n) {
  uint64_t bits = 0;
  // Puts the n bytes at the top of the word and leaves zeros below. For F0 3F the shifts are 48
  // and 56, which gives 1.0 back; with n = 0 the result is +0.0.
  for (int i = 0; i < n; i++) bits |= uint64_t{p[i]} << (8 * (8 - n + i));
  return std::bit_cast<double>(bits);
}

void putInt(Bytes& out, int64_t v) {
  if (v >= 0 && v <= kMaxSmallInt) {
    out.push_back(static_cast<uint8_t>(gbInt0 + v));
  } else if (v > 0) {
    // 171 needs one byte and gets tag 4D; 256 needs two and gets 4E. Zero can't get here, since
    // the branch above takes it.
    int n = bytesFor(static_cast<uint64_t>(v));
    out.push_back(static_cast<uint8_t>(gbIntP1 - 1 + n));
    putBigEndian(out, static_cast<uint64_t>(v), n);
  } else {
    // Inverting a negative number gives the bits that differ from all ones, so its length is what
    // must be stored. For -256 that is 255, one byte: 4C 00. For -1 it is 0, which max raises to
    // one byte: 4C FF.
    int n = std::max(1, bytesFor(~static_cast<uint64_t>(v)));
    out.push_back(static_cast<uint8_t>(gbIntM1 + 1 - n));
    putBigEndian(out, static_cast<uint64_t>(v), n);
  }
}

// Small unsigned values get no one-byte form: 5 becomes 3D 05. The separate tags are what lets a
// reader return uint64_t rather than int64_t.
void putUint(Bytes& out, uint64_t v) {
  int n = std::max(1, bytesFor(v));
  out.push_back(static_cast<uint8_t>(gbUintP1 - 1 + n));
  putBigEndian(out, v, n);
}

// The length is checked before anything is appended, so a refused value leaves out as it was.
common::Status putBytes(Bytes& out, std::span<const uint8_t> b) {
  size_t n = b.size();
  if (n <= 17) {
    out.push_back(static_cast<uint8_t>(gbBytes00 + n));
  } else if (n <= 255) {
    out.push_back(gbBytes1);
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 65536) {
    out.push_back(gbBytes2);
    // Storing n - 1 lets two bytes reach 65536, written as FF FF. Lengths up to 255 don't come
    // here, so nothing is lost at 0.
    putBigEndian(out, n - 1, 2);
  } else {
    return common::Fail(
        common::Sprintf("EncodeScalars: cannot encode []byte of length %d (limit 65536)", n));
  }
  out.insert(out.end(), b.begin(), b.end());
  return common::Ok();
}

common::Status putString(Bytes& out, std::string_view s) {
  size_t n = s.size();
  // Up to 17 bytes the tag carries the length: 17 gives 3A alone, while 18 gives 3B 12 before the
  // text.
  if (n <= 17) {
    out.push_back(static_cast<uint8_t>(gbString00 + n));
  } else if (n <= 255) {
    out.push_back(gbString1);
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 65535) {
    out.push_back(gbString2);
    putBigEndian(out, n, 2);
  } else {
    return common::Fail(
        common::Sprintf("EncodeScalars: cannot encode string of length %d (limit 65536)", n));
  }
  out.insert(out.end(), s.begin(), s.end());
  return common::Ok();
}

// One overload for each type a Scalar can hold. They all return a Status, as std::visit needs a
// single result type, and write through the reference to the caller's buffer.
struct Encoder {
  Bytes& out;

  common::Status operator()(std::nullptr_t) { return put(gbNull); }
  common::Status operator()(bool v) { return put(v ? gbTrue : gbFalse); }
  common::Status operator()(int64_t v) {
    putInt(out, v);
    return common::Ok();
  }
  common::Status operator()(uint64_t v) {
    putUint(out, v);
    return common::Ok();
  }
  common::Status operator()(double v) {
    putFloat(out, v, gbFloat0);
    return common::Ok();
  }
  common::Status operator()(const std::complex<double>& v) {
    putFloat(out, v.real(), gbComplex0);
    putFloat(out, v.imag(), gbComplex0);
    return common::Ok();
  }
  common::Status operator()(const Bytes& v) { return putBytes(out, v); }
  common::Status operator()(const std::string& v) { return putString(out, v); }

  common::Status put(uint8_t tag) {
    out.push_back(tag);
    return common::Ok();
  }
};

}  // namespace

common::Result<Bytes> EncodeScalars(std::span<const Scalar> scalars) {
  Bytes out;
  for (const Scalar& s : scalars) {
    // Stops at the first value that can't be encoded; the bytes gathered so far are dropped with
    // out. An empty list gives empty bytes.
    TRY(std::visit(Encoder{out}, static_cast<const Scalar::variant&>(s)));
  }
  return out;
}

namespace {

size_t floatSize(double v) {
  auto bits = std::bit_cast<uint64_t>(v);
  // The tag plus what putFloat keeps: 1 for +0.0, 3 for 1.0.
  return 1 + (bits == 0 ? 0 : 8 - std::countr_zero(bits) / 8);
}

}  // namespace

size_t EncodedTextSize(size_t n) {
  // Follows the limits in putString. It doesn't check for lengths that putString refuses, so a
  // result here doesn't mean the text can be encoded.
  return n + (n <= 17 ? 1 : n <= 255 ? 2 : 3);
}

size_t EncodedBytesSize(size_t n) {
  return n + (n <= 17 ? 1 : n <= 255 ? 2 : 3);
}

// Has to agree byte for byte with Encoder: 170 takes 1 byte, 171 takes 2 and -257 takes 3.
size_t EncodedSize(const Scalar& s) {
  return std::visit(
      [](const auto& x) -> size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          if (x >= 0 && x <= kMaxSmallInt) return 1;
          if (x > 0) return 1 + static_cast<size_t>(bytesFor(static_cast<uint64_t>(x)));
          return 1 + static_cast<size_t>(std::max(1, bytesFor(~static_cast<uint64_t>(x))));
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return 1 + static_cast<size_t>(std::max(1, bytesFor(x)));
        } else if constexpr (std::is_same_v<T, double>) {
          return floatSize(x);
        } else if constexpr (std::is_same_v<T, std::complex<double>>) {
          return floatSize(x.real()) + floatSize(x.imag());
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return EncodedBytesSize(x.size());
        } else if constexpr (std::is_same_v<T, std::string>) {
          return EncodedTextSize(x.size());
        } else {
          return 1;  // NULL, false, true
        }
      },
      static_cast<const Scalar::variant&>(s));
}

// Needs *at below b.size(), because the tag is read without a check. Success moves *at just past
// the item; failure leaves it alone and reports a position in the error. Byte strings and texts
// come back as views into b, so they last no longer than its bytes.
common::Result<ScalarView> ReadScalar(std::span<const uint8_t> b, size_t* at) {
  const size_t n = b.size();
  const uint8_t* p = b.data();
  const size_t pos = *at;
  // Whether k payload bytes follow position from.
  auto fits = [&](size_t from, size_t k) { return from <= n && k <= n - from; };
  auto fail = [&](size_t where) { return common::Fail(NewErrDecodeScalars(b, where)); };
  auto done = [&](size_t next, ScalarView v) {
    *at = next;
    return v;
  };

  const uint8_t tag = p[pos];
  // From here on, each test relies on the lower tags having been dealt with above it.
  if (tag <= gbTrue) {
    if (tag == gbNull) return done(pos + 1, nullptr);
    return done(pos + 1, tag == gbTrue);
  }
  if (tag <= gbFloat8) {
    int k = tag - gbFloat0;
    if (!fits(pos + 1, k)) return fail(pos);
    return done(pos + 1 + k, getFloat(p + pos + 1, k));
  }
  if (tag <= gbComplex8) {
    int k = tag - gbComplex0;
    if (!fits(pos + 1, k)) return fail(pos);
    double re = getFloat(p + pos + 1, k);
    size_t im = pos + 1 + k;
    // The input may end after the real half, so im is compared with n before p[im] is read. A half
    // under any other tag, even a plain float's, is refused.
    if (im >= n || p[im] < gbComplex0 || p[im] > gbComplex8) return fail(im);
    int k2 = p[im] - gbComplex0;
    if (!fits(im + 1, k2)) return fail(im);
    return done(im + 1 + k2, std::complex<double>(re, getFloat(p + im + 1, k2)));
  }
  // Both families have the same shape counted from their base tag, so one branch reads both. For
  // tag 2C the base is 29 and the length 3.
  if (tag <= gbBytes2 || (tag >= gbString00 && tag <= gbString2)) {
    const bool text = tag >= gbString00;
    const uint8_t base = text ? gbString00 : gbBytes00;
    size_t start, length;
    if (tag <= base + 17) {
      start = pos + 1;
      length = tag - base;
      if (!fits(start, length)) return fail(pos);
    } else {
      const bool oneByte = tag == (text ? gbString1 : gbBytes1);
      size_t lenBytes = oneByte ? 1 : 2;
      if (!fits(pos + 1, lenBytes)) return fail(pos);
      length = getBigEndian(p + pos + 1, static_cast<int>(lenBytes));
      if (!oneByte && !text) length++;  // gbBytes2 holds L - 1
      start = pos + 1 + lenBytes;
      if (!fits(start, length)) return fail(start);
    }
    if (text) {
      return done(start + length,
                  std::string_view(reinterpret_cast<const char*>(p + start), length));
    }
    return done(start + length, b.subspan(start, length));
  }
  if (tag <= gbUintP8) {
    int k = tag - gbUintP1 + 1;
    if (!fits(pos + 1, k)) return fail(pos + 1);
    return done(pos + 1 + k, getBigEndian(p + pos + 1, k));
  }
  if (tag <= gbIntM1) {
    // The tags run downwards as the length grows: 4C means one byte and 4B two.
    int k = gbIntP1 - tag;
    if (!fits(pos + 1, k)) return fail(pos + 1);
    uint64_t v = getBigEndian(p + pos + 1, k);
    // Sets the dropped upper bytes to FF: FE FF becomes -257 again. With k = 8 there is nothing to
    // fill, and a shift by 64 bits would be undefined.
    if (k < 8) v |= ~uint64_t{0} << (8 * k);
    return done(pos + 1 + k, static_cast<int64_t>(v));
  }
  if (tag <= gbIntP8) {
    // Longer forms than the writer would choose are accepted: 4D 05 reads as 5, just like 5A.
    int k = tag - gbIntP1 + 1;
    if (!fits(pos + 1, k)) return fail(pos + 1);
    return done(pos + 1 + k, static_cast<int64_t>(getBigEndian(p + pos + 1, k)));
  }
  return done(pos + 1, static_cast<int64_t>(tag - gbInt0));
}

common::Result<std::vector<Scalar>> DecodeScalars(std::span<const uint8_t> b) {
  std::vector<Scalar> list;
  // Every item takes at least one byte; records and keys have a few items, so one allocation
  // usually holds them all instead of the four or five of growing from one.
  list.reserve(std::min<size_t>(b.size(), 8));
  // The loop condition gives ReadScalar the byte it needs, and an item moves pos by at least one,
  // so the loop ends. Empty input gives an empty list, and a bad item discards those decoded
  // before it.
  for (size_t pos = 0; pos < b.size();) {
    ScalarView v = TRY(ReadScalar(b, &pos));
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::span<const uint8_t>>) {
            // Copies the viewed bytes, so the returned list doesn't depend on b staying alive.
            list.emplace_back(std::in_place_type<Bytes>, x.begin(), x.end());
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            list.emplace_back(std::in_place_type<std::string>, x);
          } else {
            list.emplace_back(x);
          }
        },
        v);
  }
  return list;
}

namespace {

std::string complexText(const std::complex<double>& v) {
  std::string im = common::FormatFloat(v.imag());
  // Adds a plus when the imaginary text brings no sign of its own, so the halves don't run
  // together or get two signs.
  const char* sign = im[0] != '-' && im[0] != '+' ? "+" : "";
  return common::Sprintf("(%s%s%si)", common::FormatFloat(v.real()), sign, im);
}

}  // namespace

void FormatValue(common::Formatter& f, const Scalar& v, char32_t verb) {
  // True for %#v alone, which prints values in the style of source text: unsigned numbers in hex,
  // texts quoted, byte strings as a []byte literal.
  const bool source = verb == 'v' && f.SharpV();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          if (verb == 'v') return f.Pad("<nil>");
          f.BadVerb(verb);
        } else if constexpr (std::is_same_v<T, bool>) {
          f.FormatBool(x, verb);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          f.FormatInteger(x, verb);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          if (source) return f.Pad(common::Sprintf("%#x", x));
          f.FormatUnsigned(x, verb);
        } else if constexpr (std::is_same_v<T, double>) {
          f.FormatFloat(x, verb);
        } else if constexpr (std::is_same_v<T, std::complex<double>>) {
          if (verb == 'v') return f.Pad(complexText(x));
          f.BadVerb(verb);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          if (!source) return f.Format(common::MakeFormatArg(x), verb);
          std::string text = "[]byte{";
          for (size_t i = 0; i < x.size(); i++) {
            // The comma goes in front of all elements but the first, so an empty byte string
            // prints as []byte{}.
            text += common::Sprintf(i == 0 ? "%#x" : ", %#x", x[i]);
          }
          f.Pad(text + "}");
        } else {
          if (source) return f.Pad(common::Quote(x));
          f.FormatString(x, verb);
        }
      },
      static_cast<const Scalar::variant&>(v));
}

std::string FormatTypeName(const Scalar& v) {
  // Indexed by the variant's index, so the names have to stay in the order of the alternatives in
  // Scalar.
  static constexpr const char* kNames[] = {"<nil>",   "bool",       "int64",   "uint64",
                                           "float64", "complex128", "[]uint8", "string"};
  return kNames[v.index()];
}

// GoogleTest finds this overload by argument-dependent lookup and uses it to show a Scalar in a
// failed expectation, with its type in front so that a signed and an unsigned value can be told
// apart.
void PrintTo(const Scalar& v, std::ostream* os) {
  *os << FormatTypeName(v) << "(" << common::Sprintf("%#v", v) << ")";
}

}  // namespace strata
