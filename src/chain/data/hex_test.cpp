/*
 * Pins the digit case, the empty input and the decoder's error texts, including which error is
 * reported when two apply.
 */
#include "chain/data/hex.h"

#include <gtest/gtest.h>

namespace chain::data {
namespace {

TEST(Hex, WritesUpperCaseReadsEitherCase) {
  // These bytes have zeros in high, low and both halves, so a lost leading zero or swapped digits
  // would show.
  std::vector<uint8_t> bytes{0x00, 0xAB, 0x0F, 0xF0};
  EXPECT_EQ(b2h(bytes), "00AB0FF0");
  EXPECT_EQ(b2h({}), "");
  EXPECT_EQ(*HexDecode("00ab0Ff0"), bytes);
  EXPECT_EQ(*HexDecode(""), std::vector<uint8_t>());
}

TEST(Hex, DecodeErrors) {
  struct Case {
    std::string_view text, message;
  } cases[] = {
      {"ABC", "odd length hex string"},
      {"AG", "invalid byte in hex string: 'G'"},
      {"A G", "invalid byte in hex string: ' '"},  // the first bad character wins over oddness
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace chain::data
