/*
 * Converts handles to and from seven big-endian bytes; the highest byte is dropped, so 2^56 + 5
 * reads back as 5.
 */
#include "strata/filer.h"

namespace strata {

std::span<uint8_t> HandleToBytes(std::span<uint8_t> b, int64_t h) {
  auto u = static_cast<uint64_t>(h);
  for (int i = 6; i >= 0; i--, u >>= 8) b[i] = static_cast<uint8_t>(u);
  return b;
}

int64_t BytesToHandle(std::span<const uint8_t> b) {
  uint64_t u = 0;
  for (int i = 0; i < 7; i++) u = u << 8 | b[i];
  return static_cast<int64_t>(u);
}

}  // namespace strata
