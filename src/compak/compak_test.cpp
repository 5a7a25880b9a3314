#include "compak/compak.h"

#include <gtest/gtest.h>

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
  EXPECT_TRUE(Dec({0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x61, 0x07, 0x01}).error().Is(ErrCorrupt));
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

}  // namespace
}  // namespace compak
