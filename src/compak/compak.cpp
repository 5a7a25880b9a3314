#include "compak/compak.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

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

namespace {

constexpr size_t kTableSize = size_t{1} << kTableBits;

// The format's hash of 4 bytes x, here taken as x << 32: the top half of the 64-bit product is
// the 32-bit product x * kHashMul.
uint32_t hashOf(uint64_t xs) {
  return static_cast<uint32_t>((xs * kHashMul) >> (64 - kTableBits));
}

// A table slot holds a stored position in its low half and the 4 bytes found there in its high
// half, so a probe compares without a dependent load from the input.
using Slots = std::array<uint64_t, kTableSize>;

// Inputs of up to maxOffset bytes (every block of the database file) share a table per thread
// instead of clearing 32 KiB per call: their positions are stored as base + position, and base
// moves past every position stored before, so an older call's slot reads as empty. A slot of
// base + 0, position 0, is empty too, as the format wants. Near the end of the 32-bit range the
// table is cleared and base starts over.
struct SharedTable {
  Slots slots{};
  uint32_t base = 0;
};

SharedTable& threadTable() {
  thread_local SharedTable table;
  return table;
}

// The format's candidate test, two ways: near inputs (n <= maxOffset) store base + position and
// every offset is within the window; far ones store the position itself, cut to 32 bits. xs is
// the probed position's 4 bytes in the high half.
template <bool kFar>
struct Candidate {
  uint32_t base;
  uint32_t n;
  uint64_t base1 = uint64_t{base} + 1;

  // Whether slot e, probed at position s, names a match source.
  bool hit(uint64_t e, uint64_t xs, size_t s) const {
    if constexpr (kFar) {
      const uint32_t t = static_cast<uint32_t>(e);
      return (t != 0) & ((e ^ xs) >> 32 == 0) & (s - t < maxOffset);
    } else {
      // One comparison: the high half of e ^ xs is 0 when the bytes agree, and subtracting
      // base + 1 leaves a low half below n only for a position of this call other than 0 (older
      // calls stored less than base); otherwise the result is at least 2^32 or the low half is
      // too large.
      return (e ^ xs) - base1 < n;
    }
  }
  size_t source(uint64_t e) const { return static_cast<uint32_t>(static_cast<uint32_t>(e) - base); }
  uint64_t pos(size_t s) const { return static_cast<uint32_t>(base + s); }
  // The slot for position s + k, p = pos(s). Near inputs keep base + s + k below 2^32 (s + k is
  // a position of the input, and base + n fits), so the sum does not carry into the high half;
  // far positions are cut to 32 bits.
  uint64_t slot(uint64_t xs, uint64_t p, unsigned k) const {
    if constexpr (kFar) {
      return xs | static_cast<uint32_t>(p + k);
    } else {
      return xs + p + k;
    }
  }
};

// Most matches start within a few positions of the last one's end (records that repeat), and
// there a step of several positions would mostly be undone: those positions are probed one at a
// time.
constexpr size_t kSingleProbes = 4;

// Where a parse stopped probing: the state an input that extends this one continues from. At s
// (the next position to probe) with the literal pending from lit and d bytes of operations
// written; when the last copy ran to the input's end, the state before it (which a longer input
// may extend), whose table differs from the final one in slot `slot`, which held `held`.
struct parseEnd {
  size_t s = 0, lit = 0, d = 0;
  bool beforeCopy = false;
  uint32_t slot = 0;
  uint64_t held = 0;
};

// A match the probes found: at s from t; with the table slot its probe changed and what the slot
// held before, for a kept state.
template <bool kResumable>
struct probeHit {
  size_t s = 0, t = 0;
};
template <>
struct probeHit<true> {
  size_t s = 0, t = 0;
  uint64_t held = 0;
  uint32_t slot = 0;
};

// Probes the positions from s (the literal pending from lit) until one finds a match, which it
// returns; none: the first position not probed (past n - 4), where a longer input goes on.
template <bool kFar, bool kResumable>
[[gnu::always_inline]] inline probeHit<kResumable> probe(const uint8_t* in, size_t n, size_t s,
                                                         size_t lit, Slots& table,
                                                         Candidate<kFar> c) {
  const size_t last = n - 4;  // the last position with 4 bytes to probe
  const auto found = [&c](size_t at, uint64_t held, uint32_t slot) {
    if constexpr (kResumable) {
      return probeHit<true>{at, c.source(held), held, slot};
    } else {
      return probeHit<false>{at, c.source(held)};
    }
  };
  // Positions s + k and s + k + 1, whose 4 bytes are the high halves of xa and xb: their slots
  // are read and written in position order, and when the first finds a match the second's write
  // is undone. Each pair's test decides before the next pair is probed, which keeps few values
  // alive across the tests (with more, the compiler kept them on the stack).
  probeHit<kResumable> hit;
  const auto pair = [&](uint64_t xa, uint64_t xb, uint64_t p, size_t k) {
    const uint32_t ha = hashOf(xa), hb = hashOf(xb);
    const uint64_t ea = table[ha];
    table[ha] = c.slot(xa, p, static_cast<unsigned>(k));
    const uint64_t eb = table[hb];
    table[hb] = c.slot(xb, p, static_cast<unsigned>(k + 1));
    const bool ma = c.hit(ea, xa, s + k), mb = c.hit(eb, xb, s + k + 1);
    if (!(ma | mb)) [[likely]] {
      return false;
    }
    if (ma) {
      table[hb] = eb;
      hit = found(s + k, ea, ha);
    } else {
      hit = found(s + k + 1, eb, hb);
    }
    return true;
  };
  // The positions just after a match, one at a time from one 8-byte load.
  if (s < lit + kSingleProbes && s + 8 <= n) {
    const uint64_t v = load64(in + s);
    const uint64_t p = c.pos(s);
    const size_t m = lit + kSingleProbes - s;
#pragma GCC unroll 4
    for (size_t k = 0; k < kSingleProbes; k++) {
      if (k == m) break;
      const uint64_t xs = v >> (8 * k) << 32;
      const uint32_t h = hashOf(xs);
      const uint64_t e = table[h];
      table[h] = c.slot(xs, p, static_cast<unsigned>(k));
      if (c.hit(e, xs, s + k)) return found(s + k, e, h);
    }
    s += m;
  }
  for (;;) {
    if (s + 12 <= n && s >= lit + kSingleProbes) {
      // Eight positions from two 8-byte loads.
      const uint64_t v = load64(in + s), w = load64(in + s + 4);
      const uint64_t p = c.pos(s);
      if (pair(v << 32, v >> 8 << 32, p, 0) || pair(v >> 16 << 32, v >> 24 << 32, p, 2) ||
          pair(w << 32, w >> 8 << 32, p, 4) || pair(w >> 16 << 32, w >> 24 << 32, p, 6)) {
        return hit;
      }
      s += 8;
      continue;
    }
    if (s > last) return probeHit<kResumable>{s};
    const uint32_t x = load32(in + s);
    const uint32_t h = hashOf(uint64_t{x} << 32);
    const uint64_t e = table[h];
    table[h] = c.slot(uint64_t{x} << 32, c.pos(s), 0);
    if (c.hit(e, uint64_t{x} << 32, s)) {
      return found(s, e, h);
    }
    s++;
  }
}

// Encodes in[0..n) from the parser's state at position s: the literal pending from lit, d bytes of
// operations already in dst, the table as the positions before s left it (a fresh encode: 0, 0,
// 0). With end, also reports where the parse stopped probing.
// A fresh encode (kResumable false) is compiled without the state's bookkeeping, which costs the
// hot loop registers.
template <bool kFar, bool kResumable = false>
size_t encodeOps(uint8_t* dst, const uint8_t* dstEnd, const uint8_t* in, size_t n, Slots& table,
                 Candidate<kFar> c, size_t s0 = 0, size_t lit0 = 0, size_t d0 = 0,
                 parseEnd* end = nullptr) {
  size_t s = kResumable ? s0 : 0;
  size_t lit = kResumable ? lit0 : 0;
  size_t d = kResumable ? d0 : 0;
  const size_t last = n - 4;  // the last position with 4 bytes to probe
  // Literals of up to 64 bytes (a 1-byte code) and copies of up to 64 bytes from less than
  // 16 KiB back (1-byte code, offset in 2 bytes at most) are written with fixed-size stores while
  // the input has 64 bytes from the literal's start and the output room for both.
  const size_t litEnd = n >= 64 ? n - 63 : 0;  // a literal starting before it has 64 bytes
  const size_t room = static_cast<size_t>(dstEnd - dst);
  const size_t opEnd = room >= 68 ? room - 67 : 0;  // before it, 68 bytes of output are free
  for (;;) {
    const probeHit<kResumable> hit = probe<kFar, kResumable>(in, n, s, lit, table, c);
    s = hit.s;
    const size_t t = hit.t;
    if (s > last) break;

    const size_t i = matchEnd(in, s + 4, t + 4, n);
    if constexpr (kResumable) {
      if (end != nullptr && i == n) *end = parseEnd{s, lit, d, true, hit.slot, hit.held};
    }
    const size_t litLen = s - lit;
    if ((litLen <= 64) & (lit < litEnd) & (d < opEnd)) {
      // Written even when empty (then overwritten): whether a literal precedes a copy is as
      // unpredictable as where matches start, and so is its length.
      dst[d] = static_cast<uint8_t>((litLen - 1) << 1);
      std::memcpy(dst + d + 1, in + lit, 64);
      d += litLen + (litLen != 0);
    } else if (litLen != 0) {
      d += emitLiteral(dst + d, in + lit, litLen);
    }
    const size_t len = i - s, off = s - t;
    if ((len <= 64) & (off < (1u << 14)) & (d < opEnd)) {
      const size_t wide = off >> 7 != 0;
      dst[d] = static_cast<uint8_t>(2 * len - 1);
      dst[d + 1] = static_cast<uint8_t>(off | wide << 7);
      dst[d + 2] = static_cast<uint8_t>(off >> 7);
      d += 2 + wide;
    } else {
      d += emitCopy(dst + d, len, off);
    }
    s = lit = i;
  }
  if constexpr (kResumable) {
    if (end != nullptr && !end->beforeCopy) *end = parseEnd{s, lit, d};
  }
  if (lit < n) d += emitLiteral(dst + d, in + lit, n - lit);
  return d;
}

}  // namespace

namespace {

// The innermost ResumeScope of this thread.
thread_local ResumeScope* tlsScope = nullptr;

std::span<uint8_t> encodeFresh(common::Buffer& buf, std::span<const uint8_t> src);

// Below this length keeping a state costs more than a fresh encode.
constexpr size_t kKeepMin = 512;

}  // namespace

bool EncodeState::Extends(std::span<const uint8_t> src) const {
  return valid_ && src.size() >= input_.size() &&
         (input_.empty() || std::memcmp(src.data(), input_.data(), input_.size()) == 0);
}

std::span<uint8_t> EncodeFrom(common::Buffer& buf, std::span<const uint8_t> src,
                              const EncodeState* from, EncodeState* keep) {
  const size_t n = src.size();
  const bool resume =
      from != nullptr && from->Extends(src) && n <= maxOffset && from->base_ <= UINT32_MAX - n;
  if (keep != nullptr && keep != from) keep->valid_ = false;
  if (n > maxOffset || (!resume && (keep == nullptr || n < kKeepMin))) {
    if (keep != nullptr) keep->valid_ = false;
    return encodeFresh(buf, src);
  }
  const size_t bound = MaxEncodedLen(n);
  if (buf.capacity() < bound) buf = common::TakeBuffer(bound);
  SharedTable& shared = threadTable();
  size_t s0 = 0, lit0 = 0, d0 = 0;
  uint8_t* dst = buf.data();
  const size_t h = putUvarint(dst, n);
  // A state that is resumed and kept again (a page that keeps growing) is parsed on in its own
  // table: it holds the positions of its parse under its base and nothing above them, as the
  // table of a call under that base must. The thread's table is then left alone, and the state's
  // table is neither copied in nor out (twice 32 KiB, a large part of a short resume).
  static_assert(std::is_same_v<Slots, EncodeState::Table>);
  const bool inPlace = resume && keep == from;
  Slots* table = inPlace ? keep->slots_.get() : &shared.slots;
  if (resume) {
    // The table as the earlier parse left it at its stop, under that parse's base: its positions
    // are this call's, and whatever it holds from before that parse reads as empty. Past this
    // call the table holds nothing above base + n, which the next call starts from.
    if (!inPlace) {
      std::memcpy(shared.slots.data(), from->slots_->data(), sizeof(Slots));
      shared.base = from->base_;
    }
    d0 = from->ops_.size();
    if (d0 != 0) std::memcpy(dst + h, from->ops_.data(), d0);
    s0 = from->s_;
    lit0 = from->lit_;
  } else if (shared.base > UINT32_MAX - n) {
    shared.slots.fill(0);
    shared.base = 0;
  }
  const uint32_t base = inPlace ? from->base_ : shared.base;
  const Candidate<false> c{base, static_cast<uint32_t>(n)};
  parseEnd end;
  const bool capture = keep != nullptr && n >= kKeepMin;
  const size_t d = encodeOps<false, true>(dst + h, dst + bound, src.data(), n, *table, c, s0, lit0,
                                          d0, capture ? &end : nullptr);
  if (capture) {
    if (inPlace) {
      // Only what this call added: the input's new end and the operations after the resumed ones.
      keep->input_.insert(keep->input_.end(),
                          src.begin() + static_cast<ptrdiff_t>(keep->input_.size()), src.end());
      keep->ops_.resize(d0);
      keep->ops_.insert(keep->ops_.end(), dst + h + d0, dst + h + end.d);
    } else {
      keep->input_.assign(src.begin(), src.end());
      keep->ops_.assign(dst + h, dst + h + end.d);
      if (!keep->slots_) keep->slots_ = std::make_unique<Slots>();
      std::memcpy(keep->slots_->data(), shared.slots.data(), sizeof(Slots));
    }
    keep->s_ = end.s;
    keep->lit_ = end.lit;
    keep->base_ = base;
    if (end.beforeCopy) (*keep->slots_)[end.slot] = end.held;
    keep->valid_ = true;
  } else if (keep != nullptr) {
    keep->valid_ = false;
  }
  if (!inPlace) shared.base = base + static_cast<uint32_t>(n);
  buf.SetSize(h + d);
  return buf.span();
}

ResumeScope::ResumeScope(std::span<const uint8_t> src, const EncodeState* from, EncodeState* keep)
    : src_(src), from_(from), keep_(keep), prior_(tlsScope) {
  tlsScope = this;
}

ResumeScope::~ResumeScope() {
  tlsScope = prior_;
}

std::span<uint8_t> Encode(common::Buffer& buf, std::span<const uint8_t> src) {
  ResumeScope* scope = tlsScope;
  if (scope == nullptr || scope->used_ || scope->src_.data() != src.data() ||
      scope->src_.size() != src.size()) {
    return encodeFresh(buf, src);
  }
  scope->used_ = true;
  return EncodeFrom(buf, src, scope->from_, scope->keep_);
}

namespace {

std::span<uint8_t> encodeFresh(common::Buffer& buf, std::span<const uint8_t> src) {
  const size_t n = src.size();
  const size_t bound = MaxEncodedLen(n);
  if (buf.capacity() < bound) buf = common::TakeBuffer(bound);
  uint8_t* dst = buf.data();
  const uint8_t* in = src.data();

  size_t d = putUvarint(dst, n);
  if (n < 5) {
    if (n != 0) d += emitLiteral(dst + d, in, n);
  } else if (n <= maxOffset) {
    SharedTable& shared = threadTable();
    if (shared.base > UINT32_MAX - n) {
      shared.slots.fill(0);
      shared.base = 0;
    }
    d += encodeOps(dst + d, dst + bound, in, n, shared.slots,
                   Candidate<false>{shared.base, static_cast<uint32_t>(n)});
    shared.base += static_cast<uint32_t>(n);
  } else {
    Slots table{};
    d += encodeOps(dst + d, dst + bound, in, n, table, Candidate<true>{0, 0});
  }
  buf.SetSize(d);
  return buf.span();
}

}  // namespace

namespace detail {
void SetThreadTableBase(uint32_t base) {
  threadTable().slots.fill(0);
  threadTable().base = base;
}
}  // namespace detail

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

// Copies 16 bytes; the source is read whole before the destination is written.
void copy16(uint8_t* dst, const uint8_t* from) {
  uint8_t t[16];
  std::memcpy(t, from, 16);
  std::memcpy(dst, t, 16);
}

// Writes length bytes at dst from offset bytes back. A copy longer than its offset reads bytes it
// has just written, so it goes forward in steps no wider than the offset. With slack (bytes of
// the block after the copy that later operations write) of 15 or more, the steps are fixed-size
// stores that may run up to 15 bytes past the copy: 16 bytes from an offset of 16, one 16-byte
// step for a short copy that does not overlap, 8 bytes from 8, and for the shorter offsets an
// 8-byte pattern (1, 2, 4) or the first period written byte by byte and then repeated. Near the
// block's end: one memcpy when the source ends before dst, eight bytes at a time from an offset
// of eight up, else byte by byte.
void copyBack(uint8_t* dst, uint64_t offset, uint64_t length, uint64_t slack) {
  const uint8_t* from = dst - offset;
  if (slack >= 15) {
    if (offset >= 16 && length <= 64) {
      for (uint64_t k = 0; k < length; k += 16) copy16(dst + k, from + k);
      return;
    }
    if (offset >= length) {
      if (length <= 16) {
        copy16(dst, from);
      } else {
        std::memcpy(dst, from, length);
      }
      return;
    }
    if (offset >= 8) {
      for (uint64_t k = 0; k < length; k += 8) std::memcpy(dst + k, from + k, 8);
      return;
    }
    uint64_t pattern;
    switch (offset) {
      case 1:
        pattern = from[0] * 0x0101010101010101u;
        break;
      case 2: {
        uint16_t v;
        std::memcpy(&v, from, 2);
        pattern = v * 0x0001000100010001u;
        break;
      }
      case 4: {
        uint32_t v;
        std::memcpy(&v, from, 4);
        pattern = v * 0x0000000100000001u;
        break;
      }
      default: {
        // The smallest multiple of the offset from 8 up: from there back the bytes repeat.
        const uint64_t period = offset == 3 ? 9 : 2 * offset;
        uint64_t k = 0;
        for (; k < period && k < length; k++) dst[k] = from[k];
        for (; k < length; k += 8) std::memcpy(dst + k, dst + k - period, 8);
        return;
      }
    }
    for (uint64_t k = 0; k < length; k += 8) std::memcpy(dst + k, &pattern, 8);
    return;
  }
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
    // Operation codes and offsets of one byte are read in place.
    uint64_t code = src[pos];
    if (code < 0x80) {
      pos++;
    } else if (!readUvarint(src, &pos, &code)) {
      return common::Fail(ErrCorrupt);
    }
    const uint64_t length = (code >> 1) + 1;  // literal: n + 1 for n >= 0; copy: -n for n < 0
    if ((code & 1) == 0) {
      if (length > src.size() - pos || length > dLen - d) return common::Fail(ErrCorrupt);
      if (length <= 16 && src.size() - pos >= 16 && dLen - d >= 16) {
        std::memcpy(out + d, src.data() + pos, 16);
      } else {
        std::memcpy(out + d, src.data() + pos, length);
      }
      pos += length;
      d += length;
      continue;
    }
    uint64_t offset = pos < src.size() ? src[pos] : 0x80;
    if (offset < 0x80) {
      pos++;
    } else if (!readUvarint(src, &pos, &offset)) {
      return common::Fail(ErrCorrupt);
    }
    if (offset == 0 || offset > d || length > dLen - d) return common::Fail(ErrCorrupt);
    copyBack(out + d, offset, length, dLen - d - length);
    d += length;
  }
  if (d != dLen) return common::Fail(ErrCorrupt);
  return buf.span();
}

}  // namespace compak
