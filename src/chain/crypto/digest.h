#pragma once
// Message digests of the ledger: SHA-256, SHA-512, RIPEMD-160 and the compositions built from them,
// and SHA-512 half fed piece by piece.
//
// Every function is pure and thread-safe; the input span is only read during the call. A
// Sha512HalfHasher belongs to one task at a time.

#include <array>
#include <cstdint>
#include <span>

struct evp_md_ctx_st;

namespace chain::crypto {

using Digest160 = std::array<uint8_t, 20>;
using Digest256 = std::array<uint8_t, 32>;
using Digest512 = std::array<uint8_t, 64>;

Digest256 Sha256(std::span<const uint8_t> bytes);
Digest512 Sha512(std::span<const uint8_t> bytes);
Digest160 RipeMD160(std::span<const uint8_t> bytes);

// The first 32 bytes of SHA-512: the hash of every ledger object and the key-derivation step.
Digest256 Sha512Half(std::span<const uint8_t> bytes);

// SHA-256 of SHA-256: its first 4 bytes are the base58check check bytes.
Digest256 DoubleSha256(std::span<const uint8_t> bytes);

// RIPEMD-160 of SHA-256: the account ID of a 33-byte public key.
Digest160 Sha256RipeMD160(std::span<const uint8_t> bytes);

// Sha512Half over everything passed to Update, in order: the hash of a ledger object whose body
// is written piece by piece.
class Sha512HalfHasher {
 public:
  Sha512HalfHasher();
  ~Sha512HalfHasher();
  Sha512HalfHasher(const Sha512HalfHasher&) = delete;
  Sha512HalfHasher& operator=(const Sha512HalfHasher&) = delete;

  void Update(std::span<const uint8_t> bytes);
  // The first 32 bytes of the digest of everything fed so far. The hasher is spent afterwards.
  Digest256 Sum();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace chain::crypto
