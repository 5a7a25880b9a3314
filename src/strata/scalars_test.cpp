/*
 * Pins the exact bytes of scalar lists and checks that decoding undoes encoding. Tables of literal
 * bytes come first and cover the sizes where an item changes form, the long forms that are
 * accepted but not written, refused lengths and the positions in error messages. The random tests
 * then draw lists from RandomScalar, compare them with SameBits, and feed cut or altered encodings
 * to the decoder. Their generator is seeded from testing::Seed, and the seed goes into the failure
 * trace so that a run can be repeated.
 */
#include "strata/scalars.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "strata/errors.h"
#include "strata/testing.h"

namespace strata {
namespace {

// The default filler is the same 'x' that ItemCases puts in its texts, so one helper builds the
// expected payload of both texts and byte strings.
Bytes Repeat(size_t n, uint8_t b = 'x') {
  return Bytes(n, b);
}

// Takes head by value, so a braced tag and length can be passed, extended and returned.
Bytes Concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// One item, its exact bytes, and (when the decoder widens it) what comes back.
struct ItemCase {
  const char* what;
  Scalar in;
  Bytes out;
};

// A float drops its low zero bytes and writes the rest low byte first, under tag 03 plus their
// count: 1.0 is 3FF0000000000000, so F0 3F under 05, while 0.1 needs eight bytes under 0B. A
// complex number is two such halves with tags counted from 0C, so 1+0i is 0E F0 3F and then a bare
// 0C.
std::vector<ItemCase> ItemCases() {
  const auto s = [](size_t n) { return std::string(n, 'x'); };
  // Signed integers 0 to 170 live in the tag, hex 55 plus the value, which ends at FF; 171 takes
  // tag 4D and a byte. Wider ones go high byte first. A negative one keeps the low bytes of its
  // two's complement, the missing high ones being FF, so -256 is the single byte 00 and -257 needs
  // FE FF. With two length bytes a byte string stores its length minus one (256 as 00 FF), a text
  // the length itself (256 as 01 00).
  return {
      {"null", nullptr, {0x00}},
      {"false", false, {0x01}},
      {"true", true, {0x02}},
      {"+0.0", 0.0, {0x03}},
      {"-0.0", -0.0, {0x04, 0x80}},
      {"1.0", 1.0, {0x05, 0xF0, 0x3F}},
      {"2.0", 2.0, {0x04, 0x40}},
      {"-1.0", -1.0, {0x05, 0xF0, 0xBF}},
      {"0.1", 0.1, {0x0B, 0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}},
      {"1+0i", std::complex<double>(1, 0), {0x0E, 0xF0, 0x3F, 0x0C}},
      {"0-2i", std::complex<double>(0, -2), {0x0C, 0x0D, 0xC0}},
      {"int 0", int64_t{0}, {0x55}},
      {"int 170", int64_t{170}, {0xFF}},
      {"int 171", int64_t{171}, {0x4D, 0xAB}},
      {"int 256", int64_t{256}, {0x4E, 0x01, 0x00}},
      {"int 2^56-1", int64_t{(1LL << 56) - 1}, {0x53, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"int 2^63-1",
       std::numeric_limits<int64_t>::max(),
       {0x54, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"int -1", int64_t{-1}, {0x4C, 0xFF}},
      {"int -256", int64_t{-256}, {0x4C, 0x00}},
      {"int -257", int64_t{-257}, {0x4B, 0xFE, 0xFF}},
      {"int -65536", int64_t{-65536}, {0x4B, 0x00, 0x00}},
      {"int -2^56", int64_t{-(1LL << 56)}, {0x46, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"int -2^63",
       std::numeric_limits<int64_t>::min(),
       {0x45, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"uint 0", uint64_t{0}, {0x3D, 0x00}},
      {"uint 255", uint64_t{255}, {0x3D, 0xFF}},
      {"uint 256", uint64_t{256}, {0x3E, 0x01, 0x00}},
      {"uint max",
       std::numeric_limits<uint64_t>::max(),
       {0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"empty bytes", Bytes{}, {0x15}},
      {"bytes 17", Repeat(17), Concat({0x26}, Repeat(17))},
      {"bytes 18", Repeat(18), Concat({0x27, 0x12}, Repeat(18))},
      {"bytes 255", Repeat(255), Concat({0x27, 0xFF}, Repeat(255))},
      {"bytes 256", Repeat(256), Concat({0x28, 0x00, 0xFF}, Repeat(256))},
      {"bytes 65536", Repeat(65536), Concat({0x28, 0xFF, 0xFF}, Repeat(65536))},
      {"empty text", std::string(), {0x29}},
      {"text abc", std::string("abc"), {0x2C, 0x61, 0x62, 0x63}},
      {"text 18", s(18), Concat({0x3B, 0x12}, Repeat(18))},
      {"text 256", s(256), Concat({0x3C, 0x01, 0x00}, Repeat(256))},
      {"text 65535", s(65535), Concat({0x3C, 0xFF, 0xFF}, Repeat(65535))},
  };
}

TEST(Scalars, EachItemHasItsExactBytesAndReadsBack) {
  for (const auto& c : ItemCases()) {
    SCOPED_TRACE(c.what);
    auto enc = EncodeScalars(c.in);
    ASSERT_TRUE(enc.has_value()) << enc.error().Message();
    EXPECT_EQ(*enc, c.out);
    EXPECT_EQ(EncodedSize(c.in), c.out.size());
    // Decodes the table's bytes rather than the encoder's output, so the decoder is held to the
    // format on its own.
    auto dec = DecodeScalars(c.out);
    ASSERT_TRUE(dec.has_value()) << dec.error().Message();
    ASSERT_EQ(dec->size(), 1u);
    EXPECT_EQ((*dec)[0], c.in);
    // Equality above takes 0.0 and -0.0 as the same value; encoding the decoded item again tells
    // them apart, 03 against 04 80.
    EXPECT_EQ(EncodeScalars(*dec).value(), c.out);
    // No strict prefix of one item decodes (the empty one is the empty list).
    for (size_t n = 1; n<c.out.size(); n += c.out.size()> 300 ? 97 : 1) {
      // Outputs over 300 bytes are cut at every 97th length, which keeps the largest case of 65539
      // bytes to 676 decodes instead of 65538.
      auto cut = DecodeScalars(std::span(c.out).first(n));
      ASSERT_FALSE(cut.has_value()) << n;
      EXPECT_TRUE(cut.error().Is(ErrDecodeScalars));
    }
  }
}

// Uses signbit because 0.0 == -0.0 holds, so a lost sign would pass a plain comparison.
TEST(Scalars, ZerosKeepTheirSign) {
  auto dec = DecodeScalars(EncodeScalars(0.0, -0.0, std::complex<double>(-0.0, 0.0)).value());
  ASSERT_TRUE(dec.has_value());
  EXPECT_FALSE(std::signbit(std::get<double>((*dec)[0])));
  EXPECT_TRUE(std::signbit(std::get<double>((*dec)[1])));
  EXPECT_TRUE(std::signbit(std::get<std::complex<double>>((*dec)[2]).real()));
}

TEST(Scalars, NarrowKindsWidenToTheDecodedKinds) {
  // The width of the argument leaves no trace: ToScalar makes an int64_t of both, and 5 becomes
  // the single tag 55 + 5 = 5A.
  EXPECT_EQ(EncodeScalars(int8_t{5}).value(), Bytes{0x5A});
  EXPECT_EQ(EncodeScalars(int64_t{5}).value(), Bytes{0x5A});
  // Unsigned values have no form that fits in the tag, so even zero takes a byte after 3D. This
  // also keeps it distinct from a signed zero, which is 55.
  EXPECT_EQ(EncodeScalars(uint8_t{0}).value(), (Bytes{0x3D, 0x00}));
  EXPECT_EQ(EncodeScalars(1.0f).value(), (Bytes{0x05, 0xF0, 0x3F}));
  EXPECT_EQ(EncodeScalars(std::complex<float>(1, 0)).value(), (Bytes{0x0E, 0xF0, 0x3F, 0x0C}));
  // What comes back is the 64-bit kind, not the one passed in. Scalar equality also compares the
  // kind, so uint64_t{7} would not match int64_t{7}.
  auto dec = DecodeScalars(EncodeScalars(int16_t{-300}, uint32_t{7}, "hi").value()).value();
  EXPECT_EQ(dec, (std::vector<Scalar>{int64_t{-300}, uint64_t{7}, std::string("hi")}));
}

TEST(Scalars, ListsAreTheirItemsBackToBack) {
  // With no arguments the template still builds an array of one spare NULL, since an array cannot
  // have length zero, and passes on a span of length 0.
  EXPECT_EQ(EncodeScalars().value(), Bytes{});
  EXPECT_EQ(DecodeScalars(Bytes{}).value(), std::vector<Scalar>{});
  EXPECT_EQ(EncodeScalars(0, 0, "").value(), (Bytes{0x55, 0x55, 0x29}));
  EXPECT_EQ(EncodeScalars(nullptr, false, true).value(), (Bytes{0x00, 0x01, 0x02}));
  std::vector<Scalar> packet = {int64_t{1}, Repeat(4096, 7), int64_t{4096}};
  Bytes enc = EncodeScalars(packet).value();
  // 4096 bytes are stored as length 4095, hence 0F FF after tag 28, while the integer 4096 at the
  // end is written as it is, 10 00.
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 4), (Bytes{0x56, 0x28, 0x0F, 0xFF}));
  EXPECT_EQ(Bytes(enc.end() - 3, enc.end()), (Bytes{0x4E, 0x10, 0x00}));
  EXPECT_EQ(DecodeScalars(enc).value(), packet);
}

// ReadScalar steps through a list item by item, its texts and byte strings pointing into the list,
// and stays where it was on an item that does not fit.
TEST(Scalars, ReadScalarStepsThroughTheListInPlace) {
  const Bytes blob = Repeat(300, 9);
  Bytes enc = EncodeScalars(int64_t{-2}, "ab", blob, nullptr, 1.5, uint64_t{7}).value();
  // Must come before the first read: growing the vector may move its bytes and leave the views
  // taken from it dangling.
  enc.push_back(0x3B);  // a text whose length byte is missing
  size_t pos = 0;
  std::vector<ScalarView> items;
  for (int i = 0; i < 6; ++i) {
    auto v = ReadScalar(enc, &pos);
    ASSERT_TRUE(v) << i << ": " << v.error().Message();
    items.push_back(*v);
  }
  EXPECT_EQ(std::get<int64_t>(items[0]), -2);
  const auto text = std::get<std::string_view>(items[1]);
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(text.data()), enc.data() + 3);  // after -2 (2 bytes) and the text's tag
  const auto bytes = std::get<std::span<const uint8_t>>(items[2]);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), blob.begin(), blob.end()));
  // Offset 8 is 2 bytes for -2, 3 for "ab" with its tag, and 3 for the blob's own header, 28 01
  // 2B.
  EXPECT_EQ(bytes.data(), enc.data() + 8);  // after the tag and two length bytes
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(items[3]));
  EXPECT_EQ(std::get<double>(items[4]), 1.5);
  EXPECT_EQ(std::get<uint64_t>(items[5]), 7u);
  // Six reads end exactly on the lone 3B, so the next call starts on a tag whose length is
  // missing.
  ASSERT_EQ(pos, enc.size() - 1);
  auto cut = ReadScalar(enc, &pos);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrDecodeScalars));
  EXPECT_EQ(pos, enc.size() - 1);
}

// Decoding is more lenient than encoding, so these inputs do not come back byte for byte: 4D 05
// reads as 5, which would be written as 5A. The length rules still apply to short items: after 28
// the bytes 00 04 mean five bytes, after 3C a text of five needs 00 05.
TEST(Scalars, DecodesTheLongFormsTheEncoderNeverWrites) {
  struct Case {
    Bytes in;
    Scalar out;
  } cases[] = {
      {{0x27, 0x03, 0x61, 0x62, 0x63}, Bytes{0x61, 0x62, 0x63}},
      {{0x28, 0x00, 0x04, 1, 2, 3, 4, 5}, Bytes{1, 2, 3, 4, 5}},
      {{0x3C, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}, std::string("hello")},
      {{0x3B, 0x00}, std::string()},
      {{0x4D, 0x05}, int64_t{5}},
      {{0x4C, 0xFF}, int64_t{-1}},
      {{0x44, 0, 0, 0, 0, 0, 0, 0, 9}, uint64_t{9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeScalars(c.in).value(), std::vector<Scalar>{c.out});
  }
}

TEST(Scalars, RefusesOversizedTextsAndByteStrings) {
  // The valid integer in front shows that one refused item fails the whole list. 65537 is the
  // first refused length, since length minus one no longer fits in two bytes.
  auto bytes = EncodeScalars(int64_t{1}, Repeat(65537));
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Message(),
            "EncodeScalars: cannot encode []byte of length 65537 (limit 65536)");
  // One byte shorter than the byte string above and still refused: a text stores its length
  // unreduced, so two bytes reach 65535.
  auto text = EncodeScalars(std::string(65536, 'x'));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(),
            "EncodeScalars: cannot encode string of length 65536 (limit 65536)");
}

// Messages end in offset/size, counted from 0. The offset depends on the kind: a cut float, a
// short text or byte string, or a missing length points at the tag; a cut integer points just past
// its tag; cut data of a long form points at the first data byte, as in 27 05 61 at 2. In a
// complex number a bad second half is reported where that half begins, which is 3/3 when nothing
// follows the first.
TEST(Scalars, ReportsWhereACutItemStarts) {
  struct Case {
    const char* what;
    Bytes in;
    const char* message;
  } cases[] = {
      {"float cut", {0x05, 0xF0}, "DecodeScalars: corrupted data @ 0/2"},
      {"uint cut", {0x3E, 0x01}, "DecodeScalars: corrupted data @ 1/2"},
      {"negative int cut", {0x4B, 0xFE}, "DecodeScalars: corrupted data @ 1/2"},
      {"positive int cut", {0x55, 0x54, 0x01}, "DecodeScalars: corrupted data @ 2/3"},
      {"short bytes cut", {0x17, 0x61}, "DecodeScalars: corrupted data @ 0/2"},
      {"short text cut", {0x55, 0x2B, 0x61}, "DecodeScalars: corrupted data @ 1/3"},
      {"bytes1 length missing", {0x27}, "DecodeScalars: corrupted data @ 0/1"},
      {"bytes1 data cut", {0x27, 0x05, 0x61}, "DecodeScalars: corrupted data @ 2/3"},
      {"bytes2 length cut", {0x28, 0x00}, "DecodeScalars: corrupted data @ 0/2"},
      {"bytes2 data cut", {0x28, 0x00, 0x01, 0x61}, "DecodeScalars: corrupted data @ 3/4"},
      {"string1 data cut", {0x3B, 0x02, 0x61}, "DecodeScalars: corrupted data @ 2/3"},
      {"string2 data cut", {0x3C, 0x00, 0x02, 0x61}, "DecodeScalars: corrupted data @ 3/4"},
      {"complex real cut", {0x0E, 0xF0}, "DecodeScalars: corrupted data @ 0/2"},
      {"complex imaginary missing", {0x0E, 0xF0, 0x3F}, "DecodeScalars: corrupted data @ 3/3"},
      {"complex imaginary not a half", {0x0C, 0x55}, "DecodeScalars: corrupted data @ 1/2"},
      {"complex imaginary cut", {0x0C, 0x0E, 0xF0}, "DecodeScalars: corrupted data @ 1/3"},
  };
  for (const auto& c : cases) {
    auto r = DecodeScalars(c.in);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().Is(ErrDecodeScalars)) << c.what;
    EXPECT_EQ(r.error().Message(), c.message) << c.what;
  }
}

TEST(Scalars, PrintInPlainAndSourceForms) {
  std::vector<Scalar> items = {nullptr,
                               true,
                               int64_t{-3},
                               uint64_t{255},
                               1.5,
                               std::complex<double>(1, -2),
                               Bytes{0x61, 0x62},
                               std::string("a\"b")};
  // The text keeps its bare quote here, while %#v below quotes and escapes the same item.
  EXPECT_EQ(common::Sprintf("%v", items), "[<nil> true -3 255 1.5 (1-2i) [97 98] a\"b]");
  EXPECT_EQ(common::Sprintf("%#v", items[4]), "1.5");
  EXPECT_EQ(common::Sprintf("%#v", items[3]), "0xff");
  EXPECT_EQ(common::Sprintf("%#v", items[6]), "[]byte{0x61, 0x62}");
  EXPECT_EQ(common::Sprintf("%#v", items[7]), "\"a\\\"b\"");
  EXPECT_EQ(common::Sprintf("%T %T", items[2], items[6]), "int64 []uint8");
}

// A random item of each kind, drawn near the boundaries where the encoder changes form.
Scalar RandomScalar(std::mt19937_64& rng) {
  static const int64_t kEdges[] = {0,           170,
                                   171,         255,
                                   256,         65535,
                                   65536,       (1LL << 24) - 1,
                                   1LL << 24,   (1LL << 32) - 1,
                                   1LL << 32,   (1LL << 40),
                                   (1LL << 48), (1LL << 56),
                                   INT64_MAX};
  static const size_t kLens[] = {0, 1, 17, 18, 255, 256, 65535, 65536};
  auto edge = [&] {
    int64_t e = kEdges[rng() % std::size(kEdges)];
    int64_t d = static_cast<int64_t>(rng() % 3) - 1;
    // Adding 1 to INT64_MAX would overflow, so that edge stays put. Other edges move by -1, 0 or
    // 1: 256 gives 255, 256 or 257, on both sides of the step from one byte to two.
    int64_t v = e == INT64_MAX && d > 0 ? e : e + d;
    return rng() % 2 ? v : (v == INT64_MIN ? v : -v - (rng() % 2));
  };
  auto len = [&](size_t max) {
    // Two draws in three are below 40, which straddles the change at 17 and 18 bytes cheaply; the
    // rest pick a listed length. The cap turns 65536 into 65535 for texts, which the encoder would
    // otherwise refuse.
    size_t n = rng() % 3 ? rng() % 40 : kLens[rng() % std::size(kLens)];
    return std::min(n, max);
  };
  switch (rng() % 9) {
    case 0:
      return rng() % 3 == 0 ? Scalar(nullptr) : Scalar(rng() % 2 == 0);
    case 1:
      return edge();
    case 2:
      return static_cast<int64_t>(rng());
    case 3:
      return rng() % 2 ? uint64_t(rng()) : static_cast<uint64_t>(edge());
    case 4:
      // Half of the masks clear the low 40 bits, five whole bytes, so the value takes at most
      // three bytes after its tag. Unmasked random bits nearly always need eight. Any bit pattern
      // may come up, NaNs included.
      return std::bit_cast<double>(rng() & (rng() % 2 ? ~uint64_t{0} : ~uint64_t{0} << 40));
    case 5:
      // The left shift empties low bytes of the real half and so shortens it: a shift by 56 leaves
      // one byte at most. The right shift clears high bits of the imaginary half instead, which
      // gives very small values.
      return std::complex<double>(std::bit_cast<double>(rng() << (rng() % 64)),
                                  std::bit_cast<double>(rng() >> (rng() % 64)));
    case 6: {
      Bytes b(len(65536));
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      return b;
    }
    // Takes both 7 and 8, so texts are drawn twice as often as any other case. Their bytes are
    // arbitrary, not valid UTF-8, and must survive unchanged.
    default: {
      std::string t(len(65535), 'a');
      for (auto& x : t) x = static_cast<char>(rng());
      return t;
    }
  }
}

// NaN payloads compare unequal as doubles; the bit patterns must survive.
bool SameBits(const Scalar& a, const Scalar& b) {
  // Has to come first: std::get on b below throws if b holds another kind.
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<double>(&a)) {
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(std::get<double>(b));
  }
  if (auto* x = std::get_if<std::complex<double>>(&a)) {
    auto y = std::get<std::complex<double>>(b);
    return std::bit_cast<uint64_t>(x->real()) == std::bit_cast<uint64_t>(y.real()) &&
           std::bit_cast<uint64_t>(x->imag()) == std::bit_cast<uint64_t>(y.imag());
  }
  // The remaining kinds have no distinct values that compare equal and none that differs from
  // itself, so plain equality is exact for them.
  return a == b;
}

TEST(Scalars, RandomListsRoundTrip) {
  const uint64_t seed = testing::Seed();
  SCOPED_TRACE(testing::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 2000; i++) {
    std::vector<Scalar> list(rng() % 8);
    for (auto& s : list) s = RandomScalar(rng);
    auto enc = EncodeScalars(list);
    ASSERT_TRUE(enc.has_value()) << enc.error().Message();
    size_t size = 0;
    // The sizes must add up with nothing left over, since a list has no header or separators.
    for (const auto& s : list) size += EncodedSize(s);
    ASSERT_EQ(size, enc->size()) << i;
    auto dec = DecodeScalars(*enc);
    ASSERT_TRUE(dec.has_value()) << dec.error().Message();
    ASSERT_EQ(dec->size(), list.size());
    for (size_t k = 0; k < list.size(); k++) ASSERT_TRUE(SameBits((*dec)[k], list[k])) << i;
    ASSERT_EQ(EncodeScalars(*dec).value(), *enc);
  }
}

// Damaged input never crashes the decoder: each input decodes or fails at a position inside it.
TEST(Scalars, DamagedInputDecodesOrFailsInsideIt) {
  const uint64_t seed = testing::Seed();
  SCOPED_TRACE(testing::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  // One generator runs through the whole loop, so repeating a failure at a given i means starting
  // again from the seed.
  for (int i = 0; i < 100000; i++) {
    Bytes in;
    // Three inputs in turn: up to 63 random bytes, a valid encoding cut short, and a valid
    // encoding with flipped bits.
    switch (i % 3) {
      case 0:
        in.resize(rng() % 64);
        for (auto& x : in) x = static_cast<uint8_t>(rng());
        break;
      default: {
        std::vector<Scalar> list(1 + rng() % 4);
        for (auto& s : list) s = rng() % 8 ? RandomScalar(rng) : Scalar(int64_t(rng()));
        in = EncodeScalars(list).value();
        if (i % 3 == 1) {
          // The + 1 lets the cut keep the whole list as well as nothing; both ends must decode.
          in.resize(rng() % (in.size() + 1));
        } else if (!in.empty()) {
          // Flips one to three bits. The same bit may be hit twice, which restores it.
          for (int k = 1 + rng() % 3; k > 0; k--) in[rng() % in.size()] ^= 1 << (rng() % 8);
        }
      }
    }
    auto dec = DecodeScalars(in);
    // Success is a legal outcome: a cut between two items leaves a shorter valid list, and a
    // flipped payload bit merely gives another value.
    if (dec.has_value()) continue;
    ASSERT_TRUE(dec.error().Is(ErrDecodeScalars)) << dec.error().Message();
    const std::string tail = common::Sprintf("/%d", in.size());
    const std::string& msg = dec.error().Message();
    ASSERT_TRUE(msg.ends_with(tail)) << msg;
    const size_t at = msg.rfind('@');
    // Skips the '@' and the space after it; stoul then stops at the slash, so "@ 12/40" gives 12.
    const size_t pos = std::stoul(msg.substr(at + 2));
    // Equality is allowed, because an item can break off exactly at the end, as a complex number
    // without its second half does.
    ASSERT_LE(pos, in.size()) << msg;
  }
}

}  // namespace
}  // namespace strata
