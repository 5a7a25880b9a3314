#pragma once
// SHA-512 half, fed incrementally: the hash of every ledger object is the first 32 bytes of the
// SHA-512 digest of a 4-byte prefix and the object's body. The body's writer feeds the hasher as it
// writes (wire.h), and the state-tree keys are built from values written one after another. The
// digest itself is chain/crypto's; this adds the ledger's value types.
//
// Thread safety: a hasher belongs to one task at a time.

#include <concepts>
#include <cstdint>
#include <span>

#include "chain/crypto/digest.h"
#include "chain/data/fixed_bytes.h"
#include "chain/data/hash.h"
#include "chain/data/wire.h"

namespace chain::data {

class Sha512Hasher final : public HashSink {
 public:
  void Update(std::span<const uint8_t> bytes) override { digest_.Update(bytes); }
  // Big-endian numbers at their own width.
  void Update(std::unsigned_integral auto v) {
    uint8_t b[sizeof(v)];
    for (size_t i = 0; i < sizeof(v); ++i)
      b[i] = static_cast<uint8_t>(v >> (8 * (sizeof(v) - 1 - i)));
    Update(std::span<const uint8_t>(b));
  }
  template <typename Self, size_t N>
  void Update(const FixedBytes<Self, N>& bytes) {
    Update(std::span<const uint8_t>(bytes.bytes));
  }

  // The first 32 bytes of the digest of everything fed so far. The hasher is spent afterwards.
  Hash256 SumHalf() {
    Hash256 h;
    h.bytes = digest_.Sum();
    return h;
  }

 private:
  crypto::Sha512HalfHasher digest_;
};

// SHA-512 half over the values written one after another, each big-endian at its own width (an
// unsigned number), or as it is (a byte type or a byte span).
template <typename... Values>
Hash256 hashValues(const Values&... values) {
  Sha512Hasher h;
  (h.Update(values), ...);
  return h.SumHalf();
}

}  // namespace chain::data
