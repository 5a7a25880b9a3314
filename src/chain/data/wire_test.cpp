/*
 * Checks the byte layer in both directions: field headers and length prefixes are compared with
 * fixed bytes and read back, and damaged input must give a particular error. Much of it turns on
 * which error comes out, since callers tell a clean end of data from a value cut short. The
 * remaining tests cover state that must stay in step: a limit with the reader it wraps, and a
 * writer's buffer with the part already hashed.
 */
#include "chain/data/wire.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/bytes.h"

namespace chain::data {
namespace {

using common::Bytes;

// Runs `fill` on a fresh writer with no hasher and takes the bytes out, so one expression can be
// compared with a case's expected bytes.
Bytes written(auto&& fill) {
  Writer w;
  fill(w);
  return w.Take();
}

TEST(FieldHeader, WritesAndReadsEveryWidth) {
  struct Case {
    uint8_t typ, field;
    Bytes bytes;
  };
  // The rows sit on both sides of 16, where a code stops fitting in half a byte. With type 16 and
  // field 3 the field comes first, giving 03 10; with both at 16 or more, a zero byte leads and
  // the type precedes the field.
  const Case cases[] = {
      {1, 1, {0x11}},
      {1, 2, {0x12}},
      {8, 1, {0x81}},
      {15, 9, {0xF9}},
      {14, 10, {0xEA}},
      {14, 1, {0xE1}},
      {2, 27, {0x20, 0x1B}},
      {6, 18, {0x60, 0x12}},
      {16, 3, {0x03, 0x10}},
      {17, 1, {0x01, 0x11}},
      {18, 1, {0x01, 0x12}},
      {16, 16, {0x00, 0x10, 0x10}},
      {16, 19, {0x00, 0x10, 0x13}},
      {19, 16, {0x00, 0x13, 0x10}},
      {255, 255, {0x00, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.typ) << "," << int(c.field));
    EXPECT_EQ(written([&](Writer& w) { writeEncoding(w, enc{c.typ, c.field}); }), c.bytes);
    ByteReader r(c.bytes);
    auto got = readEncoding(r);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (enc{c.typ, c.field}));
    EXPECT_EQ(r.Len(), 0);
  }
}

TEST(FieldHeader, TruncatedHeaderReportsTheEnd) {
  // Each input stops at a different read: the first byte, the type after 01, the field after 00
  // 10, and the field after 20. The source's end must come through unchanged each time.
  for (Bytes bytes : {Bytes{}, Bytes{0x01}, Bytes{0x00, 0x10}, Bytes{0x20}}) {
    ByteReader r(bytes);
    auto got = readEncoding(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kEndOfData));
  }
}

TEST(LengthPrefix, BoundariesHaveTheirBytes) {
  struct Case {
    size_t length;
    Bytes bytes;
  };
  // Each pair straddles a change of prefix width. For 918744 the remainder after 12481 is 906263,
  // which is 13*65536 + 212*256 + 23, so the bytes are 241+13 = FE, then D4 and 17.
  const Case cases[] = {
      {0, {0x00}},
      {192, {0xC0}},
      {193, {0xC1, 0x00}},
      {12480, {0xF0, 0xFF}},
      {12481, {0xF1, 0x00, 0x00}},
      {918744, {0xFE, 0xD4, 0x17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Writer w;
    ASSERT_TRUE(writeVariableLength(w, c.length).has_value());
    EXPECT_EQ(w.Bytes(), c.bytes);
    ByteReader r(c.bytes);
    EXPECT_EQ(readVariableLength(r).value(), c.length);
  }
}

TEST(LengthPrefix, EveryLengthReadsBack) {
  for (size_t length = 0; length <= kMaxVariableLength; ++length) {
    Writer w;
    ASSERT_TRUE(writeVariableLength(w, length).has_value());
    ByteReader r(w.Bytes());
    auto got = readVariableLength(r);
    ASSERT_TRUE(got.has_value()) << length;
    ASSERT_EQ(*got, length);
    // Nothing may be left over, or the value's own bytes would be read from the wrong place.
    ASSERT_EQ(r.Len(), 0) << length;
  }
}

TEST(LengthPrefix, RejectsWhatItCannotCarry) {
  Writer w;
  auto tooLong = writeVariableLength(w, 918745);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Message(), "Unsupported Variable Length encoding: 918745");
  // The length is rejected before any byte is put, so a failed call leaves no partial prefix in
  // the output.
  EXPECT_EQ(w.Size(), 0u);

  Bytes ff{0xFF, 0x00, 0x00};
  ByteReader r(ff);
  auto bad = readVariableLength(r);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Unsupported Variable Length encoding");

  for (Bytes cut : {Bytes{}, Bytes{0xC1}, Bytes{0xF1}, Bytes{0xF1, 0x00}}) {
    ByteReader cr(cut);
    auto got = readVariableLength(cr);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kEndOfData));
  }
}

TEST(LimitByteReader, StopsAtItsLimit) {
  Bytes bytes{1, 2, 3, 4, 5};
  ByteReader inner(bytes);
  LimitByteReader limited(inner, 3);
  uint8_t buf[5] = {};
  ReadResult res = limited.Read(buf);
  EXPECT_EQ(res.n, 3u);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(limited.Len(), 0);
  EXPECT_EQ(inner.Len(), 2);

  // Spent: nothing more, and the wrapped reader is left alone.
  res = limited.Read(buf);
  EXPECT_EQ(res.n, 0u);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err->Is(kEndOfData));
  auto b = limited.ReadByte();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Is(kEndOfData));
  EXPECT_EQ(inner.Len(), 2);

  // Stepping back gives the byte back to the limit too.
  ASSERT_TRUE(limited.UnreadByte().has_value());
  EXPECT_EQ(limited.Len(), 1);
  EXPECT_EQ(limited.ReadByte().value(), 3);
}

TEST(LimitByteReader, FailedUnreadKeepsTheLimit) {
  Bytes bytes{1};
  ByteReader inner(bytes);
  LimitByteReader limited(inner, 1);
  // Nothing has been read, so the wrapped reader refuses to step back. Raising the limit anyway
  // would let one byte too many through later.
  EXPECT_FALSE(limited.UnreadByte().has_value());
  EXPECT_EQ(limited.Len(), 1);
}

TEST(FixedReads, ErrorsNameTheValue) {
  Bytes three{1, 2, 3};
  {
    ByteReader r(three);
    uint8_t out[20];
    auto st = unmarshalSlice(out, r, "Currency");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "Currency: short read: 3 expected: 20");
  }
  {
    ByteReader r(Bytes{});
    uint8_t out[16];
    // The byte count is checked before the source's error, so an empty source counts as a short
    // read of 0 rather than EOF.
    auto st = unmarshalSlice(out, r, "Hash128");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "Hash128: short read: 0 expected: 16");
  }
  struct Case {
    Bytes bytes;
    const char* err;  // nullptr: success
  };
  const Case cases[] = {
      {{0x02, 0xAA, 0xBB}, nullptr},
      {{0x00}, nullptr},
      {{0x03, 1, 2, 3}, "Account: wrong length 3 expected: 2"},
      {{0xF1}, "Account: EOF"},
      {{0xFF}, "Account: Unsupported Variable Length encoding"},
      {{0x02, 0xAA}, "Account: short read: 1 expected: 2"},
  };
  for (const Case& c : cases) {
    ByteReader r(c.bytes);
    // Filled with 7 so that an untouched buffer can be told from one that was written.
    uint8_t out[2] = {7, 7};
    auto st = readExpectedLength(r, out, "Account");
    if (c.err == nullptr) {
      EXPECT_TRUE(st.has_value());
      if (c.bytes[0] == 0) {
        EXPECT_EQ(out[0], 7) << "length 0 must leave the value as it was";
      } else {
        EXPECT_EQ(out[1], 0xBB);
      }
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
}

TEST(FixedReads, TrailingHash) {
  Bytes full(33, 0x5A);
  ByteReader r(full);
  auto h = readHash(r);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->bytes[31], 0x5A);
  EXPECT_EQ(r.Len(), 1);

  Bytes shortHash(31, 1);
  ByteReader sr(shortHash);
  // 31 bytes arrive without an error from the source, so the count alone exposes the short hash.
  // With no bytes at all the source's own end is passed on instead.
  EXPECT_EQ(readHash(sr).error().Message(), "Bad hash");
  ByteReader er(Bytes{});
  EXPECT_TRUE(readHash(er).error().Is(kEndOfData));
}

TEST(FixedReads, BigEndianNumbers) {
  Bytes bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  ByteReader r(bytes);
  EXPECT_EQ(readUint<uint16_t>(r).value(), 0x0102);
  EXPECT_EQ(readUint<uint32_t>(r).value(), 0x03040506u);
  // Two bytes remain of the four needed, so this is an unexpected end. Both are consumed by the
  // failed read, which is why the next one finds a clean end.
  auto partial = readUint<uint32_t>(r);
  EXPECT_TRUE(partial.error().Is(kUnexpectedEnd));
  auto none = readUint<uint8_t>(r);
  EXPECT_TRUE(none.error().Is(kEndOfData));

  Writer w;
  w.PutUint16(0x0102);
  w.PutUint32(0x03040506);
  w.PutUint64(0x0708090A0B0C0D0E);
  EXPECT_EQ(w.Bytes(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

// Records what it is fed, to show the writer hands the hasher exactly the body, in order.
struct RecordingSink : HashSink {
  Bytes fed;
  int calls = 0;
  void Update(std::span<const uint8_t> bytes) override {
    fed.insert(fed.end(), bytes.begin(), bytes.end());
    ++calls;
  }
};

TEST(Writer, FeedsTheHasherTheSameBytesInOnePass) {
  RecordingSink sink;
  Writer w(&sink);
  // With pieces of 1024 bytes the sink is fed at 1024 and 2048, leaving 952 bytes that only Finish
  // hands over.
  for (int i = 0; i < 3000; ++i) w.Put(static_cast<uint8_t>(i * 7));
  EXPECT_GT(sink.calls, 0) << "large bodies are hashed while being written";
  EXPECT_LT(sink.fed.size(), w.Size());
  w.Finish();
  EXPECT_EQ(sink.fed, w.Bytes());
  w.Finish();
  EXPECT_EQ(sink.fed.size(), w.Size()) << "Finish twice feeds nothing twice";
}

}  // namespace
}  // namespace chain::data
