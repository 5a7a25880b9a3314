/*
 * Converts between bytes and hexadecimal text, high digit first. The decoder visits every
 * character before it judges the length, so a bad character is reported ahead of an odd length.
 */
#include "chain/data/hex.h"

#include <fmt/format.h>

namespace chain::data {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // No digit has a negative value, so -1 can mark a bad character.
  return -1;
}

}  // namespace

std::string b2h(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); i++) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

common::Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < text.size(); i++) {
    int n = nibble(text[i]);
    if (n < 0) {
      return common::Fail(fmt::format("invalid byte in hex string: '{}'", text.substr(i, 1)));
    }
    // "AB" builds 0x0A, then 0xAB. In "ABC" the third digit has no byte to go to and is skipped.
    if (i / 2 < bytes.size()) bytes[i / 2] = uint8_t(bytes[i / 2] << 4 | n);
  }
  if (text.size() % 2 != 0) return common::Fail("odd length hex string");
  return bytes;
}

}  // namespace chain::data
