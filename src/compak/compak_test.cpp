#include "compak/compak.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"

#ifdef __SANITIZE_ADDRESS__
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
#endif

namespace compak {
namespace {

using common::Bytes;

Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes Enc(const Bytes& src) {
  common::Buffer buf;
  auto out = Encode(buf, src);
  return Bytes(out.begin(), out.end());
}

common::Result<Bytes> Dec(const Bytes& src) {
  common::Buffer buf;
  auto out = TRY(Decode(buf, src));
  return Bytes(out.begin(), out.end());
}

// Encode, decode, encode: the same content and the same bytes; and no strict prefix decodes.
void ExpectGround(const Bytes& src) {
  Bytes enc = Enc(src);
  ASSERT_LE(enc.size(), MaxEncodedLen(src.size()));
  auto dec = Dec(enc);
  ASSERT_TRUE(dec.has_value()) << dec.error().Message();
  ASSERT_EQ(*dec, src);
  ASSERT_EQ(Enc(*dec), enc);
  // Every prefix of a short block; a sample of those of a long one, which cost quadratic time.
  const size_t step = enc.size() <= 5000 ? 1 : 97;
  for (size_t n = 0; n < enc.size(); n += (enc.size() - n <= 16 ? 1 : step)) {
    auto prefix = Dec(Bytes(enc.begin(), enc.begin() + n));
    ASSERT_FALSE(prefix.has_value()) << "prefix of " << n << " bytes decoded";
    ASSERT_TRUE(prefix.error().Is(ErrCorrupt));
  }
}

TEST(Compak, EncodesTheFormatsExactBytes) {
  struct Case {
    std::string in;
    Bytes out;
  } cases[] = {
      {"", {0x00}},
      {"a", {0x01, 0x00, 0x61}},
      {"abcd", {0x04, 0x06, 0x61, 0x62, 0x63, 0x64}},
      // Short inputs are one literal even when they repeat.
      {"aaaa", {0x04, 0x06, 0x61, 0x61, 0x61, 0x61}},
      // Position 0 is never a match source: the first match is 2 against 1.
      {"aaaaaaaa", {0x08, 0x02, 0x61, 0x61, 0x0B, 0x01}},
      // The probe at 3 finds position 0's slot, which reads as empty.
      {"abcabcabcabcabc", {0x0F, 0x06, 0x61, 0x62, 0x63, 0x61, 0x15, 0x03}},
      // Five distinct bytes: no match, one literal.
      {"abcde", {0x05, 0x08, 0x61, 0x62, 0x63, 0x64, 0x65}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Enc(B(c.in)), c.out) << c.in;
    ExpectGround(B(c.in));
  }
}

TEST(Compak, RoundTripsRandomAndRepetitiveData) {
  const uint64_t seed = 20261214;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (size_t n : {5u, 6u, 17u, 100u, 4096u, 65787u}) {
    Bytes random(n), text(n), runs(n);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    const std::string words[] = {"\"account\":", "\"amount\":", "\"r9cZA1m\"", "{", "}", ",",
                                 "1000"};
    for (size_t i = 0; i < n;) {
      for (char ch : words[rng() % 7]) {
        if (i < n) text[i++] = static_cast<uint8_t>(ch);
      }
    }
    for (size_t i = 0; i < n; i++) runs[i] = static_cast<uint8_t>((i / 37) % 3);
    ExpectGround(random);
    ExpectGround(text);
    ExpectGround(runs);
    EXPECT_LT(Enc(runs).size(), n / 2 + 8) << n;
  }
}

TEST(Compak, CopiesRepeatTheirLastOffsetBytes) {
  // 11 bytes: a literal "x", then a copy of 10 at offset 1.
  EXPECT_EQ(Dec({0x0B, 0x00, 0x78, 0x13, 0x01}), B("xxxxxxxxxxx"));
  // 7 bytes: "ab", then a copy of 5 at offset 2.
  EXPECT_EQ(Dec({0x07, 0x02, 0x61, 0x62, 0x09, 0x02}), B("abababa"));
  // A copy that reaches exactly back to the start.
  EXPECT_EQ(Dec({0x06, 0x04, 0x61, 0x62, 0x63, 0x05, 0x03}), B("abcabc"));
}

TEST(Compak, RejectsMalformedBlocks) {
  struct Case {
    const char* what;
    Bytes in;
  } cases[] = {
      {"empty input", {}},
      {"length without terminating byte", {0x80}},
      {"length of more than 64 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}},
      {"length of 11 varint bytes",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {"length 0 with further bytes", {0x00, 0x00}},
      {"length 0 written in two bytes", {0x80, 0x00}},
      {"no operations", {0x03}},
      {"operation code cut off", {0x03, 0x80}},
      {"literal past the input", {0x03, 0x04, 0x61, 0x62}},
      {"literal past the decoded length", {0x02, 0x04, 0x61, 0x62, 0x63}},
      {"huge literal", {0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"copy offset missing", {0x05, 0x00, 0x61, 0x07}},
      {"copy offset cut off", {0x05, 0x00, 0x61, 0x07, 0x80}},
      {"copy offset 0", {0x05, 0x00, 0x61, 0x07, 0x00}},
      {"copy from before the start", {0x05, 0x00, 0x61, 0x07, 0x02}},
      {"copy as the first operation", {0x04, 0x07, 0x01}},
      {"copy past the decoded length", {0x04, 0x00, 0x61, 0x07, 0x01}},
      {"copy of 2^63 bytes",
       {0x04, 0x00, 0x61, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01}},
      {"one byte short", {0x05, 0x00, 0x61, 0x05, 0x01}},
      {"bytes after the decoded length", {0x01, 0x00, 0x61, 0x00}},
  };
  for (const auto& c : cases) {
    auto r = Dec(c.in);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().Is(ErrCorrupt)) << c.what << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), "compak: corrupt input");
  }
}

TEST(Compak, RefusesDecodedLengthsOf2To31OrMore) {
  for (Bytes in : {Bytes{0x80, 0x80, 0x80, 0x80, 0x08},  // 2^31
                   Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}}) {
    auto r = Dec(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "compak: decoded block is too large");
    EXPECT_FALSE(r.error().Is(ErrCorrupt));
  }
  // One below the limit passes the guard and fails for want of content, without taking 2 GiB
  // first; a well-formed block of several MiB decodes.
  common::Buffer buf;
  auto short2G = Decode(buf, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x61, 0x07, 0x01});
  ASSERT_FALSE(short2G.has_value());
  EXPECT_TRUE(short2G.error().Is(ErrCorrupt));
  EXPECT_EQ(buf.capacity(), 0u);
  Bytes big(3 << 20, 'a');
  big[12345] = 'b';
  Bytes enc = Enc(big);
  EXPECT_LT(enc.size(), 32u);
  EXPECT_EQ(Dec(enc), big);
}

// 13 bytes that announce 2^31 - 1 bytes and decode to them: one literal byte, then one copy.
const Bytes kAmplifier = {0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x61,
                          0xFB, 0xFF, 0xFF, 0xFF, 0x0F, 0x01};

TEST(Compak, CallersLimitRefusesAmplifyingBlocks) {
  common::Buffer buf;
  auto r = Decode(buf, kAmplifier, maxBlockLen);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTooLarge)) << r.error().Message();
  EXPECT_EQ(buf.capacity(), 0u);  // refused before any buffer was taken

  // The limit itself is a length that decodes.
  Bytes most(maxBlockLen, 'x');
  Bytes enc = Enc(most);
  auto ok = Decode(buf, enc, maxBlockLen);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->size(), maxBlockLen);
}

#ifdef __SANITIZE_ADDRESS__
// The allocator fails allocations above 1 GiB here (see __asan_default_options above), as a
// memory limit would: the block's decode fails and the process goes on.
TEST(Compak, AllocationFailureIsAnError) {
  common::Buffer buf;
  auto r = Decode(buf, kAmplifier);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNoMemory)) << r.error().Message();
}
#endif

TEST(Compak, WritesIntoTheCallersBufferWhenItHasRoom) {
  Bytes src = B("abcabcabcabcabc");
  common::Buffer buf = common::TakeBuffer(MaxEncodedLen(src.size()));
  uint8_t* own = buf.data();
  auto enc = Encode(buf, src);
  EXPECT_EQ(enc.data(), own);
  EXPECT_EQ(buf.size(), 8u);
  Bytes encoded(enc.begin(), enc.end());

  common::Buffer small = common::TakeBuffer(4);
  auto dec = Decode(small, encoded);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(small.size(), 15u);
  EXPECT_EQ(Bytes(dec->begin(), dec->end()), src);

  // Decoding into the now larger buffer keeps it.
  uint8_t* kept = small.data();
  ASSERT_TRUE(Decode(small, Bytes{0x00}).has_value());
  EXPECT_EQ(small.size(), 0u);
  ASSERT_TRUE(Decode(small, encoded).has_value());
  EXPECT_EQ(small.data(), kept);
}

TEST(Compak, RandomGarbageNeverCrashesTheDecoder) {
  const uint64_t seed = 7;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; i++) {
    Bytes in(1 + rng() % 24);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    in[0] &= 0x7F;  // a small length so that some inputs get far
    auto r = Dec(in);
    if (r) {
      EXPECT_EQ(r->size(), in[0]);
    } else {
      EXPECT_TRUE(r.error().Is(ErrCorrupt));
    }
  }
}

// The encoder and decoder written plainly, one byte per step: the fast paths must give the same
// bytes on every input.
Bytes PlainEncode(const Bytes& src) {
  Bytes out;
  auto uv = [&](uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v) | 0x80);
    out.push_back(static_cast<uint8_t>(v));
  };
  auto sv = [&](int64_t v) { uv(v < 0 ? ~(static_cast<uint64_t>(v) << 1) : uint64_t(v) << 1); };
  auto literal = [&](size_t from, size_t to) {
    sv(static_cast<int64_t>(to - from) - 1);
    out.insert(out.end(), src.begin() + from, src.begin() + to);
  };
  auto at32 = [&](size_t i) {
    return uint32_t{src[i]} | uint32_t{src[i + 1]} << 8 | uint32_t{src[i + 2]} << 16 |
           uint32_t{src[i + 3]} << 24;
  };
  const size_t n = src.size();
  uv(n);
  if (n < 5) {
    if (n != 0) literal(0, n);
    return out;
  }
  std::vector<uint32_t> table(4096);
  size_t lit = 0;
  for (size_t s = 0; s < n - 3;) {
    uint32_t h = (at32(s) * 0x1E35A7BDu) >> 20;
    size_t t = table[h];
    table[h] = static_cast<uint32_t>(s);
    if (t == 0 || s - t >= (size_t{1} << 20) || at32(t) != at32(s)) {
      s++;
      continue;
    }
    if (lit < s) literal(lit, s);
    size_t i = s + 4;
    while (i < n && src[i] == src[i - (s - t)]) i++;
    sv(-static_cast<int64_t>(i - s));
    uv(s - t);
    s = lit = i;
  }
  if (lit < n) literal(lit, n);
  return out;
}

TEST(Compak, FastPathsGiveThePlainCodersBytes) {
  const uint64_t seed = 20261215;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Periods 1 to 17 give copies whose offset is below, at and above the 8-byte step; matches
  // end at every distance from the end of the input and from a differing byte.
  for (size_t n : {5u, 9u, 12u, 16u, 17u, 23u, 64u, 255u, 1000u, 19471u}) {
    for (size_t period = 1; period <= 17; period++) {
      for (int variant = 0; variant < 3; variant++) {
        Bytes src(n);
        for (size_t i = 0; i < n; i++) {
          src[i] = i < period ? static_cast<uint8_t>(rng()) : src[i - period];
          // Variant 1 breaks matches at random places, variant 2 appends a random tail.
          if (variant == 1 && rng() % 29 == 0) src[i] = static_cast<uint8_t>(rng());
          if (variant == 2 && i + 1 + rng() % 13 > n) src[i] = static_cast<uint8_t>(rng());
        }
        Bytes enc = Enc(src);
        ASSERT_EQ(enc, PlainEncode(src)) << "n " << n << " period " << period;
        auto dec = Dec(enc);
        ASSERT_TRUE(dec.has_value()) << dec.error().Message();
        ASSERT_EQ(*dec, src) << "n " << n << " period " << period;
      }
    }
  }
}

// Inputs where matches start at every distance from the last one's end and 4-byte sequences
// share table slots often: a few symbols, or random bytes with pieces of themselves pasted in.
Bytes MixedInput(std::mt19937_64& rng, size_t n, int kind) {
  Bytes src(n);
  if (kind == 0) {
    const uint64_t symbols = 2 + rng() % 3;
    for (auto& b : src) b = static_cast<uint8_t>('a' + rng() % symbols);
    return src;
  }
  for (size_t i = 0; i < n;) {
    const size_t gap = rng() % (kind == 1 ? 6 : 40);
    for (size_t k = 0; k < gap && i < n; k++) src[i++] = static_cast<uint8_t>(rng());
    if (i == 0) continue;
    const size_t from = rng() % i, len = 4 + rng() % 30;
    for (size_t k = 0; k < len && i < n; k++, i++) src[i] = src[from + k];
  }
  return src;
}

TEST(Compak, EncodesAsThePlainCoderOnMixedInputs) {
  const uint64_t seed = 20261216;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 300; round++) {
    const size_t n = 5 + rng() % (round % 10 == 0 ? 20000 : 700);
    const int kind = round % 3;
    Bytes src = MixedInput(rng, n, kind);
    ASSERT_EQ(Enc(src), PlainEncode(src)) << "round " << round << " n " << n << " kind " << kind;
  }
}

TEST(Compak, EncodesAsThePlainCoderAcrossTheThreadTablesWrap) {
  const uint64_t seed = 20261217;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  Bytes a = MixedInput(rng, 3000, 2), b = MixedInput(rng, 2000, 2);
  // The same content again after the wrap: a slot left from before it must read as empty.
  struct Case {
    uint32_t base;
    std::vector<const Bytes*> inputs;
  } cases[] = {
      {UINT32_MAX - 5000, {&a, &b, &a, &b}},  // fills exactly to 2^32 - 1, then wraps
      {UINT32_MAX - 4000, {&a, &b, &a}},      // the second input does not fit
      {UINT32_MAX - 3000, {&a, &a}},
      {0, {&a, &a, &b}},
  };
  for (const auto& c : cases) {
    detail::SetThreadTableBase(c.base);
    for (size_t i = 0; i < c.inputs.size(); i++) {
      ASSERT_EQ(Enc(*c.inputs[i]), PlainEncode(*c.inputs[i]))
          << "base " << c.base << " input " << i;
    }
  }
}

// Inputs that grow at their end, encoded from the state their last encode kept, give the plain
// coder's bytes: three streams taking turns (each state's table base is another's), other encodes
// in between, changes that are no growth (a byte changed, a cut), states passed as from and keep
// alike or apart, and the thread table's wrap.
TEST(Compak, EncodesFromKeptStatesAsThePlainCoder) {
  const uint64_t seed = 20261219;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (uint32_t base : {0u, UINT32_MAX - 60000}) {
    detail::SetThreadTableBase(base);
    Bytes streams[3];
    EncodeState states[3], spare;
    for (int k = 0; k < 3; k++) streams[k] = MixedInput(rng, 600 + rng() % 5000, k);
    for (int round = 0; round < 600; round++) {
      const size_t k = rng() % 3;
      Bytes& src = streams[k];
      switch (rng() % 8) {
        case 0:  // a change that is no growth
          src[rng() % src.size()] ^= 0x5A;
          break;
        case 1:  // a cut
          src.resize(src.size() - rng() % (std::min<size_t>(src.size() - 600, 40) + 1));
          break;
        case 2: {  // a piece of itself: the last copy may run on
          const size_t from = rng() % src.size(), len = 1 + rng() % 60;
          for (size_t i = 0; i < len; i++) src.push_back(src[from + i % (src.size() - from)]);
          break;
        }
        case 3:  // one to three bytes
          for (uint64_t i = rng() % 3; i < 3; i++) src.push_back(static_cast<uint8_t>(rng() % 3));
          break;
        default: {
          Bytes more = MixedInput(rng, 5 + rng() % 200, static_cast<int>(k));
          src.insert(src.end(), more.begin(), more.end());
        }
      }
      if (src.size() > 30000) src.resize(700);
      common::Buffer buf;
      std::span<uint8_t> out;
      switch (rng() % 4) {
        case 0:  // kept elsewhere, then taken over
          out = EncodeFrom(buf, src, &states[k], &spare);
          std::swap(states[k], spare);
          break;
        case 1:  // nothing kept: the next one starts fresh
          out = EncodeFrom(buf, src, &states[k], nullptr);
          states[k] = EncodeState();
          break;
        default:
          out = EncodeFrom(buf, src, &states[k], &states[k]);
      }
      ASSERT_EQ(Bytes(out.begin(), out.end()), PlainEncode(src))
          << "base " << base << " round " << round << " stream " << k << " n " << src.size();
      if (rng() % 4 == 0) {
        Bytes other = MixedInput(rng, 5 + rng() % 3000, 2);
        ASSERT_EQ(Enc(other), PlainEncode(other)) << "round " << round;
      }
    }
  }
}

TEST(Compak, ResumeScopeServesTheFirstEncodeOfItsInput) {
  std::mt19937_64 rng(20261220);
  Bytes a = MixedInput(rng, 4000, 2);
  Bytes copy = a;  // the same bytes elsewhere
  EncodeState st;
  common::Buffer buf;
  {
    ResumeScope scope(a, nullptr, &st);
    EXPECT_EQ(Enc(copy), PlainEncode(copy));
    EXPECT_FALSE(st.Extends(a)) << "an input at another address used the scope";
    EXPECT_EQ(Enc(a), PlainEncode(a));
    EXPECT_TRUE(st.Extends(a));
  }
  a.insert(a.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EncodeState inner, later;
  {
    ResumeScope outer(a, &st, &later);
    {
      ResumeScope nested(a, &st, &inner);
      EXPECT_EQ(Enc(a), PlainEncode(a));
    }
    EXPECT_TRUE(inner.Extends(a));
    EXPECT_FALSE(later.Extends(a));
    auto out = Encode(buf, a);  // the outer scope's first encode of a
    EXPECT_EQ(Bytes(out.begin(), out.end()), PlainEncode(a));
    EXPECT_TRUE(later.Extends(a));
    later = EncodeState();
    out = Encode(buf, a);  // served once only
    EXPECT_EQ(Bytes(out.begin(), out.end()), PlainEncode(a));
    EXPECT_FALSE(later.Extends(a));
  }
}

TEST(Compak, EncodesAsThePlainCoderBeyondTheWindow) {
  // Over 1 MiB: sources just inside and just outside the window, and matches across its edge.
  const uint64_t seed = 20261218;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  Bytes src = MixedInput(rng, (size_t{1} << 20) + 4000, 2);
  for (size_t i = 0; i < 3000; i++) src[(size_t{1} << 20) - 40 + i] = src[i];
  Bytes enc = Enc(src);
  ASSERT_EQ(enc, PlainEncode(src));
  auto dec = Dec(enc);
  ASSERT_TRUE(dec.has_value()) << dec.error().Message();
  ASSERT_EQ(*dec, src);

  // Four bytes met again exactly 1 MiB later are out of reach: an offset of 1048576 is never
  // written.
  Bytes edge((size_t{1} << 20) + 64, 0);
  for (size_t k = 0; k < 4; k++) edge[1 + k] = edge[1 + (size_t{1} << 20) + k] = "WXYZ"[k];
  enc = Enc(edge);
  ASSERT_EQ(enc, PlainEncode(edge));
  EXPECT_EQ(Dec(enc), edge);
}

// The decoder's rules written plainly: the content, or which error.
struct PlainResult {
  const common::Error* error = nullptr;
  Bytes content;
};

PlainResult PlainDecode(const Bytes& src, size_t limit) {
  size_t pos = 0;
  auto uv = [&](uint64_t* v) {
    uint64_t x = 0;
    for (int i = 0; i < 10; i++) {
      if (pos >= src.size()) return false;
      const uint8_t b = src[pos++];
      if (i == 9 && b > 1) return false;
      x |= uint64_t{b & 0x7Fu} << (7 * i);
      if (b < 0x80) {
        *v = x;
        return true;
      }
    }
    return false;
  };
  PlainResult r;
  uint64_t dLen, u, offset;
  if (!uv(&dLen)) return {&ErrCorrupt, {}};
  if (dLen > limit) return {&ErrTooLarge, {}};
  if (dLen == 0) return src.size() == 1 ? r : PlainResult{&ErrCorrupt, {}};
  Bytes& out = r.content;
  while (pos < src.size()) {
    if (!uv(&u)) return {&ErrCorrupt, {}};
    if ((u & 1) == 0) {
      const uint64_t length = (u >> 1) + 1;
      if (length > src.size() - pos || length > dLen - out.size()) return {&ErrCorrupt, {}};
      out.insert(out.end(), src.begin() + pos, src.begin() + pos + length);
      pos += length;
      continue;
    }
    const uint64_t length = (u >> 1) + 1;
    if (!uv(&offset)) return {&ErrCorrupt, {}};
    if (offset == 0 || offset > out.size() || length > dLen - out.size()) return {&ErrCorrupt, {}};
    for (uint64_t k = 0; k < length; k++) out.push_back(out[out.size() - offset]);
  }
  if (out.size() != dLen) return {&ErrCorrupt, {}};
  return r;
}

// Ledger-like JSON text of about n bytes.
Bytes LedgerJson(std::mt19937_64& rng, size_t n) {
  const char* accounts[] = {"rHb9CJAWyB4rj91VRWn96DkukG4bwdtyTh",
                            "r9cZA1mLK5R5Am25ArfXFmqgNwjZgnfk59",
                            "rPT1Sjq2YGrBMTttX4GZHjKu9dyfzbpAYe"};
  std::string text;
  while (text.size() < n) {
    text += "{\"Account\":\"" + std::string(accounts[rng() % 3]) + "\",\"Amount\":\"" +
            std::to_string(rng() % 100000000) +
            "\",\"Fee\":\"12\",\"Sequence\":" + std::to_string(rng() % 1000000) +
            ",\"TransactionType\":\"Payment\",\"ledger_index\":" +
            std::to_string(80000000 + rng() % 5000) + "},\n";
  }
  text.resize(n);
  return B(text);
}

uint64_t Fnv1a(uint64_t h, const Bytes& b) {
  for (uint8_t x : b) h = (h ^ x) * 0x100000001B3u;
  return h;
}

// 20,000 inputs: every encoding equals the plain coder's and decodes back, all of them together
// hash to the value the encoder gave when this test was written (blocks in files must not
// change), and damaged copies of each block get the plain decoder's verdict.
TEST(Compak, CorpusOf20000InputsKeepsItsBytes) {
  const uint64_t seed = 31;
  std::mt19937_64 rng(seed);
  uint64_t digest = 0xCBF29CE484222325u;
  for (int i = 0; i < 20000; i++) {
    Bytes src;
    switch (i % 4) {
      case 0:
        src = LedgerJson(rng, rng() % 4097);
        break;
      case 1:
        src.resize(rng() % 600);
        for (auto& b : src) b = static_cast<uint8_t>(rng());
        break;
      case 2:
        while (src.size() < 3000 && rng() % 64 != 0)
          src.insert(src.end(), 1 + rng() % 40, rng() % 3);
        break;
      case 3:
        src = i % 8 == 3 ? Bytes{} : MixedInput(rng, rng() % 2000, rng() % 3);
        break;
    }
    const Bytes enc = Enc(src);
    ASSERT_EQ(enc, PlainEncode(src)) << "input " << i;
    digest = Fnv1a(digest, enc);
    auto dec = Dec(enc);
    ASSERT_TRUE(dec.has_value()) << "input " << i << ": " << dec.error().Message();
    ASSERT_EQ(*dec, src) << "input " << i;

    // A flipped byte, a cut, or a few random bytes written over the block.
    Bytes bad = enc;
    switch (rng() % 3) {
      case 0:
        bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      case 1:
        bad.resize(rng() % bad.size());
        break;
      case 2:
        for (int k = 0; k < 3; k++) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
        break;
    }
    common::Buffer buf;
    auto got = Decode(buf, bad, maxBlockLen);
    const PlainResult want = PlainDecode(bad, maxBlockLen);
    if (want.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << "input " << i << ": " << got.error().Message();
      ASSERT_EQ(Bytes(got->begin(), got->end()), want.content) << "input " << i;
    } else {
      ASSERT_FALSE(got.has_value()) << "input " << i;
      ASSERT_TRUE(got.error().Is(*want.error)) << "input " << i << ": " << got.error().Message();
    }
  }
  EXPECT_EQ(digest, 0xA2542D23B19CFDE9u) << std::hex << digest;
}

// Hand-made block pieces: a varint, and a literal of n random bytes with its tag.
void PutUvarint(Bytes& block, uint64_t v) {
  for (; v >= 0x80; v >>= 7) block.push_back(static_cast<uint8_t>(v) | 0x80);
  block.push_back(static_cast<uint8_t>(v));
}

void PutLiteral(Bytes& block, std::mt19937_64& rng, size_t n) {
  PutUvarint(block, 2 * (n - 1));
  for (size_t k = 0; k < n; k++) block.push_back(static_cast<uint8_t>(rng()));
}

// Copies of every short offset and length that end 0 to 20 bytes before the end of a 4096-byte
// block, decoded into a buffer of exactly that capacity: the decoder's fixed-size steps must stay
// inside the block (ASan sees a step past it) and give the plain decoder's content.
TEST(Compak, CopiesNearTheBlocksEndStayInside) {
  constexpr size_t kLen = 4096;
  std::mt19937_64 rng(5);
  for (uint64_t offset = 1; offset <= 20; offset++) {
    for (uint64_t length = 1; length <= 40; length++) {
      for (size_t tail = 0; tail <= 20; tail++) {
        const size_t head = kLen - length - tail;
        Bytes block;
        PutUvarint(block, kLen);
        PutLiteral(block, rng, head);
        PutUvarint(block, 2 * length - 1);
        PutUvarint(block, offset);
        if (tail != 0) PutLiteral(block, rng, tail);
        common::Buffer buf = common::TakeBuffer(kLen);
        ASSERT_EQ(buf.capacity(), kLen);
        auto got = Decode(buf, block);
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        ASSERT_EQ(Bytes(got->begin(), got->end()), PlainDecode(block, maxDecodedLen).content)
            << "offset " << offset << " length " << length << " tail " << tail;
      }
    }
  }
}

// Short literals that end 1 to 16 bytes before the end of a 4096-byte block, followed by one-byte
// copies, decoded into a buffer of exactly that capacity: the literal's fixed-size step must stay
// inside the block although more source follows (ASan sees a step past it).
TEST(Compak, ShortLiteralsNearTheBlocksEndStayInside) {
  constexpr size_t kLen = 4096;
  std::mt19937_64 rng(6);
  for (size_t length = 1; length <= 16; length++) {
    for (size_t copies = 0; copies <= 16; copies++) {
      const size_t head = kLen - length - copies;
      Bytes block;
      PutUvarint(block, kLen);
      PutLiteral(block, rng, head);
      PutLiteral(block, rng, length);
      for (size_t k = 0; k < copies; k++) block.insert(block.end(), {0x01, 0x01});
      common::Buffer buf = common::TakeBuffer(kLen);
      ASSERT_EQ(buf.capacity(), kLen);
      auto got = Decode(buf, block);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      ASSERT_EQ(Bytes(got->begin(), got->end()), PlainDecode(block, maxDecodedLen).content)
          << "length " << length << " copies " << copies;
    }
  }
}

// A data page of the storage engine's B-tree: a 15-byte head, then 38-byte items of a key field
// (a length byte, 16 key bytes, 2 bytes left from older contents) and a value field (a mark byte,
// the value's first 11 bytes, a 7-byte handle of the block holding the rest). Random keys make
// nearly every position a literal probe with a short match per item (the handles' zeros);
// sequential keys add long matches between literals of a byte or two.
Bytes BTreePage(std::mt19937_64& rng, size_t items, bool sequential) {
  Bytes page = {1};
  for (int i = 0; i < 14; i++) page.push_back(i < 3 ? static_cast<uint8_t>(rng()) : 0);
  const uint64_t first = rng() % 100000;
  for (size_t i = 0; i < items; i++) {
    page.push_back(16);
    for (int k = 0; k < 16; k++) {
      const uint64_t key = first + i;
      page.push_back(sequential ? (k < 8 ? 0 : static_cast<uint8_t>(key >> (8 * (15 - k))))
                                : static_cast<uint8_t>(rng()));
    }
    page.push_back(0);
    page.push_back(0);
    page.push_back(255);
    for (int k = 0; k < 11; k++) page.push_back(static_cast<uint8_t>(rng()));
    const uint64_t handle = 1000 + rng() % 200000;
    for (int k = 6; k >= 0; k--) page.push_back(static_cast<uint8_t>(handle >> (8 * k)));
  }
  return page;
}

// The encoder's fixed-size stores and its probes of several positions at once, against the
// plain coder on B-tree pages, random bytes and text, and on inputs where a literal of every
// length from 0 to 70 meets a match and a tail of every length from 0 to 70 (the wide stores'
// limits at 16 and 64 bytes, the input's and the output's end): fresh, and resumed from states
// kept while each input grew to its full length.
TEST(Compak, EncodesPagesAndLiteralEdgesAsThePlainCoder) {
  const uint64_t seed = 20261221;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<Bytes> inputs;
  for (size_t items : {1u, 2u, 7u, 100u, 256u, 512u}) {
    inputs.push_back(BTreePage(rng, items, false));
    inputs.push_back(BTreePage(rng, items, true));
  }
  for (size_t n : {12u, 13u, 19u, 20u, 4096u, 19471u}) {
    Bytes random(n);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    inputs.push_back(random);
    inputs.push_back(LedgerJson(rng, n));
  }
  for (size_t litLen = 0; litLen <= 70; litLen++) {
    for (size_t tail = 0; tail <= 70; tail += (litLen % 7 == 0 ? 1 : 23)) {
      // A seed of 8 bytes, the literal, the seed again (a match), the tail.
      Bytes seed8(8);
      for (auto& b : seed8) b = static_cast<uint8_t>(rng());
      Bytes src = seed8;
      for (size_t k = 0; k < litLen; k++) src.push_back(static_cast<uint8_t>(rng()));
      // From a copy: a range of the vector itself may not be inserted into it.
      src.insert(src.end(), seed8.begin(), seed8.end());
      for (size_t k = 0; k < tail; k++) src.push_back(static_cast<uint8_t>(rng()));
      inputs.push_back(src);
    }
  }
  for (size_t i = 0; i < inputs.size(); i++) {
    const Bytes& src = inputs[i];
    const Bytes want = PlainEncode(src);
    // The output buffer exactly as large as the bound, so that a store past it meets ASan.
    common::Buffer exact = common::TakeBuffer(MaxEncodedLen(src.size()));
    auto out = Encode(exact, src);
    ASSERT_EQ(Bytes(out.begin(), out.end()), want) << "input " << i << " n " << src.size();

    // Grown to its full length in steps of 38 bytes and then the rest, each step resumed from
    // the state the last one kept.
    EncodeState st;
    for (size_t len = std::min<size_t>(src.size(), 600);; len = std::min(src.size(), len + 38)) {
      const Bytes part(src.begin(), src.begin() + static_cast<ptrdiff_t>(len));
      common::Buffer buf;
      auto got = EncodeFrom(buf, part, &st, &st);
      ASSERT_EQ(Bytes(got.begin(), got.end()), PlainEncode(part))
          << "input " << i << " grown to " << len;
      if (len == src.size()) break;
    }
  }
}

}  // namespace
}  // namespace compak
