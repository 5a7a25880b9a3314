#pragma once
// Message digests of the ledger: SHA-256, SHA-512, RIPEMD-160 and the compositions built from them.
//
// Every function is pure and thread-safe; the input span is only read during the call.

#include <array>
#include <cstdint>
#include <span>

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

}  // namespace chain::crypto
