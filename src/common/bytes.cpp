/*
 * Converts bytes to hexadecimal text and back, reporting malformed text as an error result.
 */
#include "common/bytes.h"

#include "common/format.h"

namespace common {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(ByteView bytes, bool lowerCase) {
  const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string text(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); i++) {
    // The high four bits come first, so 0x2F becomes '2' then 'F'.
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return text;
}

Result<Bytes> HexDecode(std::string_view text) {
  Bytes bytes(text.size() / 2);
  for (size_t i = 0; i < text.size(); i++) {
    int n = nibble(text[i]);
    if (n < 0) return Fail(Sprintf("invalid byte in hex string: '%s'", text.substr(i, 1)));
    // "2F" gives 0x02, then 0x02 << 4 | 15 = 0x2F; the bound skips an odd text's last digit, which
    // has no byte.
    if (i / 2 < bytes.size()) bytes[i / 2] = uint8_t(bytes[i / 2] << 4 | n);
  }
  // Tested after the loop, so "12G" reports its bad character rather than its length.
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  return bytes;
}

}  // namespace common
