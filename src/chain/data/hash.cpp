/*
 * Implements the hash types' text forms, their conversions and the two length-checked ways to
 * build a Hash256. Both NewHash256 overloads end in FromArray, which takes exactly 32 bytes, so
 * the length is tested first.
 */
#include "chain/data/hash.h"

#include <cassert>

#include "chain/data/account.h"
#include "chain/data/currency.h"
#include "common/bytes.h"
#include "common/format.h"

namespace chain::data {

std::string Hash128::String() const {
  return common::HexEncode(bytes);
}

std::string Hash160::String() const {
  return common::HexEncode(bytes);
}

::chain::data::Account Hash160::Account() const {
  return Account::FromArray(bytes);
}

::chain::data::Currency Hash160::Currency() const {
  return Currency::FromArray(bytes);
}

std::string Hash256::String() const {
  return common::HexEncode(bytes);
}

Hash256 Hash256::Xor(const Hash256& other) const {
  Hash256 out;
  // Each output byte depends on one position only, so a hash combined with itself gives zero.
  for (size_t i = 0; i < kSize; i++) out.bytes[i] = bytes[i] ^ other.bytes[i];
  return out;
}

std::string Hash256::TruncatedString(size_t n) const {
  assert(n <= kSize);
  // Where assertions are compiled out, the cap still holds: an n of 40 gives all 64 digits and
  // doesn't read past the array.
  return common::HexEncode(std::span(bytes).first(std::min(n, kSize)));
}

common::Result<Hash256> NewHash256(std::span<const uint8_t> bytes) {
  if (bytes.size() != Hash256::kSize) {
    return common::Fail("NewHash256: Wrong length " + common::HexEncode(bytes));
  }
  // The fixed-size first() requires enough bytes to be there, which the check above ensures.
  return Hash256::FromArray(bytes.first<Hash256::kSize>());
}

common::Result<Hash256> NewHash256(std::string_view text) {
  std::vector<uint8_t> bytes = TRY(common::HexDecode(text));
  if (bytes.size() != Hash256::kSize) {
    // The message repeats the text as it was given, not the decoded bytes.
    return common::Fail(common::Sprintf("NewHash256: Wrong length %s", text));
  }
  return Hash256::FromArray(std::span(bytes).first<Hash256::kSize>());
}

std::string Vector256::String() const {
  std::string text = "[";
  for (size_t i = 0; i < hashes.size(); i++) {
    if (i > 0) text += ",";
    text += hashes[i].String();
  }
  return text + "]";
}

}  // namespace chain::data
