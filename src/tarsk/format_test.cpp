/*
 * Checks the record layouts, the page checks and the key order against bytes and hashes worked out
 * by hand. Two builders supply the inputs: one makes a meta that validates, the other a small leaf
 * image, and the table-driven tests damage a fresh copy for each case so that one case cannot
 * affect the next. Key comparison is tested twice, on a few telling pairs and then in bulk against
 * a plain byte-by-byte ordering.
 */
#include "tarsk/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tarsk {
namespace {

// The meta of a four-page file: root page 3, free list 2, high-water mark 4. The checksum is taken
// last because it covers all the other fields; changing one afterwards makes it stale, which the
// tests below rely on.
Meta goodMeta(txid tx) {
  Meta m;
  m.magic = kMagic;
  m.version = kVersion;
  m.pageSize = 4096;
  m.root = {3, 0};
  m.freelist = 2;
  m.pgid = 4;
  m.txid = tx;
  m.checksum = m.Sum64();
  return m;
}

// Bits are tested in a fixed order, so 0x03 reads as branch and 0x14 as meta. 0x100 shows that the
// two hex digits are a minimum width and nothing is cut off.
TEST(Format, PageKindTextNamesTheFirstBitSet) {
  struct {
    uint16_t flags;
    const char* text;
  } cases[] = {
      {0x01, "branch"},      {0x02, "leaf"},        {0x04, "meta"},
      {0x10, "freelist"},    {0x03, "branch"},      {0x14, "meta"},
      {0x00, "unknown<00>"}, {0x20, "unknown<20>"}, {0x100, "unknown<100>"},
  };
  for (const auto& c : cases) EXPECT_EQ(PageKindText(c.flags), c.text) << c.flags;
}

TEST(Format, Sum64IsFnv1aOverTheFirst56Bytes) {
  Meta m;  // all zero: the hash of 56 zero bytes
  uint64_t h = 14695981039346656037ull;
  // XOR with a zero byte changes nothing, so 56 zero bytes reduce to 56 multiplications by the
  // prime.
  for (int i = 0; i < 56; i++) h *= 1099511628211ull;
  EXPECT_EQ(m.Sum64(), h);
  Meta n = m;
  n.checksum = 12345;  // outside the summed bytes
  EXPECT_EQ(n.Sum64(), h);
}

// Validation checks magic, then version, then checksum.
TEST(Format, MetaValidationOrder) {
  // Cases with several faults show which one is reported first. A null want means that validation
  // must succeed.
  struct {
    const char* name;
    void (*damage)(Meta&);
    const common::Error* want;
  } cases[] = {
      {"sound", [](Meta&) {}, nullptr},
      {"bad magic and version", [](Meta& m) { m.magic = 1, m.version = 9, m.checksum = 7; },
       &ErrInvalid},
      {"bad version and checksum", [](Meta& m) { m.version = 1, m.checksum = 7; },
       &ErrVersionMismatch},
      {"bad checksum", [](Meta& m) { m.txid++; }, &ErrChecksum},
      {"zero checksum is not checked", [](Meta& m) { m.txid = 99, m.pgid = 1, m.checksum = 0; },
       nullptr},
  };
  for (const auto& c : cases) {
    Meta m = goodMeta(5);
    c.damage(m);
    auto st = m.Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name;
      EXPECT_EQ(st.error().Message(), c.want->Message()) << c.name;
    }
  }
}

TEST(Format, MetaRoundTripsAndWritesItsPage) {
  Meta m = goodMeta(7);
  std::vector<uint8_t> page(4096);
  ASSERT_TRUE(m.Write(page.data()));
  PageHeader h = PageHeader::Decode(page.data());
  EXPECT_EQ(h.id, 1u);  // txid % 2
  EXPECT_EQ(h.flags, kMetaPageFlag);
  EXPECT_EQ(h.count, 0);
  EXPECT_EQ(h.overflow, 0u);
  Meta back = Meta::Decode(page.data() + kPageHeaderSize);
  EXPECT_TRUE(back.Validate());
  EXPECT_EQ(back.txid, 7u);
  // Comparing encodings covers every field at once, the checksum included: Write stores the fresh
  // checksum in m itself as well as in the page.
  uint8_t a[64], b[64];
  m.Encode(a);
  back.Encode(b);
  EXPECT_EQ(0, std::memcmp(a, b, 64));
  // The record ends at byte 80; Write must leave the rest of the zeroed page alone.
  for (size_t i = kPageHeaderSize + kMetaSize; i < page.size(); i++) ASSERT_EQ(page[i], 0);
}

TEST(Format, MetaWriteRefusesPagesAboveTheHighWaterMark) {
  std::vector<uint8_t> page(4096);
  Meta m = goodMeta(1);
  // With a mark of 4 the highest allocated page is 3, so an id equal to the mark is already
  // refused.
  m.root.root = 4;
  EXPECT_EQ(m.Write(page.data()).error().Message(),
            "root bucket pgid (4) above high water mark (4)");
  m = goodMeta(1);
  m.freelist = 9;
  EXPECT_EQ(m.Write(page.data()).error().Message(), "freelist pgid (9) above high water mark (4)");
}

// A leaf image: two elements, one with an empty value.
std::vector<uint8_t> leafImage() {
  // Built in a roomy buffer, then cut to exactly 54 bytes: 16 of header, 32 of elements and 6 of
  // keys and values. With no slack at the end, any element that grows is caught.
  std::vector<uint8_t> p(128);
  PageHeader{0, kLeafPageFlag, 2, 0}.Encode(p.data());
  uint8_t* e0 = p.data() + 16;
  uint8_t* e1 = p.data() + 32;
  // Positions count from the element, not the page: element 0 starts at 16, and 16 + 32 = 48 is
  // where "ab" lies.
  Store<uint32_t>(e0, 0), Store<uint32_t>(e0 + 4, 32), Store<uint32_t>(e0 + 8, 2),
      Store<uint32_t>(e0 + 12, 3);
  // Element 1 starts at 32, and 32 + 21 = 53 is the "c" after the five bytes of "abxyz". Its empty
  // value begins at 54, the very end of the image, which Check accepts.
  Store<uint32_t>(e1, kBucketLeafFlag), Store<uint32_t>(e1 + 4, 16 + 5), Store<uint32_t>(e1 + 8, 1),
      Store<uint32_t>(e1 + 12, 0);
  std::memcpy(p.data() + 48, "abxyzc", 6);
  p.resize(54);
  return p;
}

TEST(Format, LeafElementsReadKeyAndValue) {
  auto img = leafImage();
  PageView v{img.data(), img.size()};
  ASSERT_EQ(v.Check(), "");
  auto e0 = v.Leaf(0);
  EXPECT_EQ(AsText(e0.key), "ab");
  EXPECT_EQ(AsText(e0.value), "xyz");
  auto e1 = v.Leaf(1);
  EXPECT_EQ(e1.flags, kBucketLeafFlag);
  EXPECT_EQ(AsText(e1.key), "c");
  EXPECT_TRUE(e1.value.empty());
}

TEST(Format, PageCheckRejectsElementsOutsideThePage) {
  // Offsets hit single fields: 28 is element 0's vsize (48 + 2 + 9 = 59, past 54), 40 is element
  // 1's ksize, 10 is the page's count (16 + 3 * 16 = 64) and 20 is element 0's pos. The huge pos
  // would wrap in 32-bit arithmetic and seem to fit; the check adds in 64 bits.
  struct {
    const char* name;
    void (*damage)(std::vector<uint8_t>&);
    const char* want;
  } cases[] = {
      {"value past the end", [](std::vector<uint8_t>& p) { Store<uint32_t>(p.data() + 28, 9); },
       "element 0 overruns the page"},
      {"empty key", [](std::vector<uint8_t>& p) { Store<uint32_t>(p.data() + 40, 0); },
       "element 1 has an empty key"},
      {"count too big", [](std::vector<uint8_t>& p) { Store<uint16_t>(p.data() + 10, 3); },
       "3 elements overrun the page"},
      {"huge count", [](std::vector<uint8_t>& p) { Store<uint16_t>(p.data() + 10, 60000); },
       "60000 elements overrun the page"},
      {"huge pos", [](std::vector<uint8_t>& p) { Store<uint32_t>(p.data() + 20, 0xFFFFFFFF); },
       "element 0 overruns the page"},
  };
  for (const auto& c : cases) {
    auto img = leafImage();
    c.damage(img);
    EXPECT_EQ((PageView{img.data(), img.size()}.Check()), c.want) << c.name;
  }
}

TEST(Format, KeysCompareAsUnsignedBytesPrefixFirst) {
  EXPECT_LT(CompareKeys(AsBytes("a"), AsBytes("ab")), 0);
  // Fails if bytes are compared as signed chars, where 0xff is -1 and sorts before "a".
  EXPECT_GT(CompareKeys(AsBytes("\xff"), AsBytes("a")), 0);
  EXPECT_EQ(CompareKeys(AsBytes("abc"), AsBytes("abc")), 0);
  EXPECT_LT(CompareKeys(AsBytes(""), AsBytes("a")), 0);
}

// Keys compare in 8-byte words: every place of the first difference (inside a word, at a word's
// edge, in the tail), high and low bytes, and every pair of lengths up to three words must order
// as a byte-by-byte comparison does.
TEST(Format, KeysCompareByWordsAsByteByByte) {
  auto reference = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a == b) return 0;
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()) ? -1 : 1;
  };
  // Only the sign of a comparison has meaning, so both sides are reduced to it.
  auto sign = [](int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); };
  const uint8_t bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
  int compared = 0;
  for (size_t la = 0; la <= 24; la++) {
    for (size_t lb = 0; lb <= 24; lb++) {
      std::vector<uint8_t> a(la), b(lb);
      // Both keys hold the same rising bytes, so they differ only in length until one byte is
      // changed. The bytes run from 0x41 to 0x58, none of which is in the table above, so each
      // substitution is a real difference.
      for (size_t i = 0; i < la; i++) a[i] = uint8_t(0x41 + i);
      for (size_t i = 0; i < lb; i++) b[i] = uint8_t(0x41 + i);
      ASSERT_EQ(sign(CompareKeys(a, b)), reference(a, b)) << la << " " << lb;
      // One byte of b changed at each place both keys share.
      for (size_t at = 0; at < std::min(la, lb); at++) {
        for (uint8_t x : bytes) {
          auto c = b;
          c[at] = x;
          ASSERT_EQ(sign(CompareKeys(a, c)), reference(a, c)) << la << " " << lb << " @" << at;
          ASSERT_EQ(sign(CompareKeys(c, a)), reference(c, a)) << la << " " << lb << " @" << at;
          compared += 2;
        }
      }
    }
  }
  // Guards against loops that silently run empty: the shared lengths sum to 4900, times 6 bytes
  // and 2 directions gives 58800 comparisons.
  EXPECT_GT(compared, 10000);
}

}  // namespace
}  // namespace tarsk
