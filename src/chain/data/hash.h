#pragma once
// The ledger's hash types: Hash128, Hash160 and Hash256 (upper-case hexadecimal text), and
// Vector256, a list of Hash256.
//
// Thread safety: plain values.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/data/fixed_bytes.h"
#include "common/error.h"

namespace chain::data {

struct Account;
struct Currency;

struct Hash128 : FixedBytes<Hash128, 16> {
  std::string String() const;  // 32 upper-case hexadecimal digits
};

struct Hash160 : FixedBytes<Hash160, 20> {
  std::string String() const;  // 40 upper-case hexadecimal digits
  // The same 20 bytes as an account or as a currency.
  ::chain::data::Account Account() const;
  ::chain::data::Currency Currency() const;
};

struct Hash256 : FixedBytes<Hash256, 32> {
  std::string String() const;  // 64 upper-case hexadecimal digits
  // Byte-wise exclusive or.
  Hash256 Xor(const Hash256& other) const;
  // The first n bytes as 2n upper-case hexadecimal digits. Requires: n <= 32.
  std::string TruncatedString(size_t n) const;
};

// Exactly 32 bytes are copied; any other length fails with "NewHash256: Wrong length %X".
common::Result<Hash256> NewHash256(std::span<const uint8_t> bytes);
// Hexadecimal digits of either case that give exactly 32 bytes; a decoding error is the hex
// decoder's, another length fails with "NewHash256: Wrong length %s".
common::Result<Hash256> NewHash256(std::string_view text);

struct Vector256 {
  std::vector<Hash256> hashes;

  // "[%s]" around the hashes' texts joined by ",".
  std::string String() const;
  friend bool operator==(const Vector256&, const Vector256&) = default;
};

}  // namespace chain::data
