#include "compak/compak.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

// Block format (all integers are base-128 varints, least significant group first):
//
//   block     := uvarint(decodedLength) op*
//   op        := svarint(n) literal-bytes      n >= 0: the next n + 1 bytes are output as they are
//              | svarint(n) uvarint(offset)    n < 0: -n bytes from offset bytes back in the
//              output,
//                                                      one at a time, so a copy longer than its
//                                                      offset repeats the last offset bytes
//   svarint(v) := uvarint(zig-zag(v))          0 -> 0, -1 -> 1, 1 -> 2, -2 -> 3, ...
//
// The operations produce exactly decodedLength bytes. There is no checksum and no terminator.
// Examples: "" -> 00; "abcd" -> 04 06 61 62 63 64.
//
// The encoder (which fixes the bytes a given input produces, hence frozen):
//   - inputs below 5 bytes are one literal (none when empty);
//   - a 4096-slot table of 32-bit positions, cleared per call, is probed at each position s with
//     the hash (u32le(src[s..s+4]) * 0x1E35A7BD) >> 20 and then set to s;
//   - a slot of 0 is empty, so position 0 is never a match source; a match needs s - t < 2^20 and
//     equal 4 bytes, and extends greedily to the end of the input;
//   - positions inside a copy are not entered in the table; literals and copies have no length cap.

namespace compak {

const common::Error ErrCorrupt = common::Error::Named("compak: corrupt input");
const common::Error ErrTooLarge = common::Error::Named("compak: decoded block is too large");
const common::Error ErrNoMemory = common::Error::Named("compak: no memory for the decoded block");

namespace {

// Above this announced length a block is checked before its output buffer is taken.
constexpr uint64_t kCheckFirstLen = uint64_t{1} << 20;

constexpr int kTableBits = 12;
constexpr uint32_t kHashMul = 0x1E35A7BD;

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Extends a match: the first i (moving with j) where in[i] != in[j], or n. Eight bytes at a time,
// the differing byte found from the lowest set bit of their difference on little-endian hosts.
size_t matchEnd(const uint8_t* in, size_t i, size_t j, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      uint64_t x = load64(in + i) ^ load64(in + j);
      if (x != 0) return i + static_cast<size_t>(std::countr_zero(x) / 8);
      i += 8;
      j += 8;
    }
  }
  while (i < n && in[i] == in[j]) i++, j++;
  return i;
}

size_t putUvarint(uint8_t* dst, uint64_t v) {
  size_t i = 0;
  while (v >= 0x80) {
    dst[i++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  dst[i++] = static_cast<uint8_t>(v);
  return i;
}

size_t putVarint(uint8_t* dst, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v) << 1;
  if (v < 0) u = ~u;
  return putUvarint(dst, u);
}

// Reads an unsigned varint at src[*pos]; false when the input ends first or the value needs more
// than 64 bits.
bool readUvarint(std::span<const uint8_t> src, size_t* pos, uint64_t* v) {
  if (*pos < src.size() && src[*pos] < 0x80) {
    *v = src[*pos];
    *pos += 1;
    return true;
  }
  uint64_t x = 0;
  for (size_t i = 0, shift = 0; i < 10; i++, shift += 7) {
    if (*pos + i >= src.size()) return false;
    uint8_t b = src[*pos + i];
    if (b < 0x80) {
      if (i == 9 && b > 1) return false;
      *v = x | uint64_t{b} << shift;
      *pos += i + 1;
      return true;
    }
    x |= uint64_t{b & 0x7Fu} << shift;
  }
  return false;
}

bool readVarint(std::span<const uint8_t> src, size_t* pos, int64_t* v) {
  uint64_t u;
  if (!readUvarint(src, pos, &u)) return false;
  *v = static_cast<int64_t>(u >> 1);
  if (u & 1) *v = ~*v;
  return true;
}

size_t emitLiteral(uint8_t* dst, const uint8_t* lit, size_t n) {
  size_t d = putVarint(dst, static_cast<int64_t>(n - 1));
  std::memcpy(dst + d, lit, n);
  return d + n;
}

size_t emitCopy(uint8_t* dst, size_t length, size_t offset) {
  size_t d = putVarint(dst, -static_cast<int64_t>(length));
  return d + putUvarint(dst + d, offset);
}

}  // namespace

std::span<uint8_t> Encode(common::Buffer& buf, std::span<const uint8_t> src) {
  const size_t n = src.size();
  const size_t bound = MaxEncodedLen(n);
  if (buf.capacity() < bound) buf = common::TakeBuffer(bound);
  uint8_t* dst = buf.data();
  const uint8_t* in = src.data();

  size_t d = putUvarint(dst, n);
  if (n < 5) {
    if (n != 0) d += emitLiteral(dst + d, in, n);
    buf.SetSize(d);
    return buf.span();
  }

  // Each slot holds a position in its low half and the 4 bytes found there in its high half, so
  // the probe compares without a dependent load from the input; 0 is still the empty slot.
  std::array<uint64_t, size_t{1} << kTableBits> table{};
  size_t lit = 0;
  size_t s = 0;
  while (s < n - 3) {
    uint32_t x = load32(in + s);
    size_t t;
    for (;;) {
      uint32_t h = (x * kHashMul) >> (32 - kTableBits);
      const uint64_t e = table[h];
      table[h] = static_cast<uint32_t>(s) | uint64_t{x} << 32;
      t = static_cast<uint32_t>(e);
      // One combined test: the three outcomes are unpredictable.
      if ((t != 0) & (static_cast<uint32_t>(e >> 32) == x) & (s - t < maxOffset)) break;
      if (++s >= n - 3) break;
      x = (x >> 8) | uint32_t{in[s + 3]} << 24;
    }
    if (s >= n - 3) break;

    if (lit < s) d += emitLiteral(dst + d, in + lit, s - lit);
    size_t i = matchEnd(in, s + 4, t + 4, n);
    d += emitCopy(dst + d, i - s, s - t);
    s = lit = i;
  }
  if (lit < n) d += emitLiteral(dst + d, in + lit, n - lit);
  buf.SetSize(d);
  return buf.span();
}

namespace {

// Walks the operations of a block without producing output: the checks that Decode makes depend
// only on counts, so a damaged block that announces a huge length is refused before that much
// memory is taken.
bool wellFormed(std::span<const uint8_t> src, size_t pos, uint64_t dLen) {
  uint64_t d = 0;
  while (pos < src.size()) {
    int64_t n;
    if (!readVarint(src, &pos, &n)) return false;
    if (n >= 0) {
      uint64_t length = static_cast<uint64_t>(n) + 1;
      if (length > src.size() - pos || length > dLen - d) return false;
      pos += length;
      d += length;
      continue;
    }
    uint64_t length = 0 - static_cast<uint64_t>(n);
    uint64_t offset;
    if (!readUvarint(src, &pos, &offset)) return false;
    if (offset == 0 || offset > d || length > dLen - d) return false;
    d += length;
  }
  return d == dLen;
}

// Writes length bytes at dst from offset bytes back. A copy longer than its offset reads bytes it
// has just written, so it goes forward in steps no wider than the offset: one memcpy when the
// source ends before dst, eight bytes at a time from an offset of eight up, else byte by byte.
void copyBack(uint8_t* dst, uint64_t offset, uint64_t length) {
  const uint8_t* from = dst - offset;
  if (offset >= length) {
    std::memcpy(dst, from, length);
    return;
  }
  uint64_t k = 0;
  if (offset >= 8) {
    for (; k + 8 <= length; k += 8) std::memcpy(dst + k, from + k, 8);
  }
  for (; k < length; k++) dst[k] = from[k];
}

}  // namespace

common::Result<std::span<uint8_t>> Decode(common::Buffer& buf, std::span<const uint8_t> src,
                                          size_t limit) {
  size_t pos = 0;
  uint64_t dLen;
  if (!readUvarint(src, &pos, &dLen)) return common::Fail(ErrCorrupt);
  if (dLen > std::min(limit, maxDecodedLen)) return common::Fail(ErrTooLarge);
  if (dLen == 0) {
    if (src.size() != 1) return common::Fail(ErrCorrupt);
    buf.SetSize(0);
    return buf.span();
  }

  if (buf.capacity() < dLen) {
    if (dLen > kCheckFirstLen && !wellFormed(src, pos, dLen)) return common::Fail(ErrCorrupt);
    // A failed allocation is this block's failure, not the process's end.
    try {
      buf = common::TakeBuffer(dLen);
    } catch (const std::bad_alloc&) {
      return common::Fail(ErrNoMemory);
    }
  }
  buf.SetSize(dLen);
  uint8_t* out = buf.data();
  uint64_t d = 0;
  while (pos < src.size()) {
    int64_t n;
    if (!readVarint(src, &pos, &n)) return common::Fail(ErrCorrupt);
    if (n >= 0) {
      uint64_t length = static_cast<uint64_t>(n) + 1;
      if (length > src.size() - pos || length > dLen - d) return common::Fail(ErrCorrupt);
      std::memcpy(out + d, src.data() + pos, length);
      pos += length;
      d += length;
      continue;
    }
    uint64_t length = 0 - static_cast<uint64_t>(n);  // no overflow at INT64_MIN
    uint64_t offset;
    if (!readUvarint(src, &pos, &offset)) return common::Fail(ErrCorrupt);
    if (offset == 0 || offset > d || length > dLen - d) return common::Fail(ErrCorrupt);
    copyBack(out + d, offset, length);
    d += length;
  }
  if (d != dLen) return common::Fail(ErrCorrupt);
  return buf.span();
}

}  // namespace compak
