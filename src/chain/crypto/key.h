#pragma once
// Key pairs derived from a secret seed, and the signing and verification of the ledger.
//
// Two algorithms:
//  - ECDSA over secp256k1: a root key from the seed, and a family of account keys numbered by a
//    32-bit sequence, each derived anew from the root public key at every call;
//  - Ed25519: one key whose 32-byte secret is Sha512Half(seed); it has no account family.
//
// Public keys are 33 bytes: a compressed secp256k1 point (0x02 or 0x03 first), or 0xED followed by
// the 32-byte Ed25519 key.
//
// Secrets: private key bytes are returned to the caller for signing only; they are wiped from the
// key's own storage when the key is destroyed, and no error text holds them.
//
// Thread safety: keys are immutable after construction; any number of tasks may use one key.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chain/crypto/digest.h"
#include "common/error.h"

namespace chain::crypto {

enum class KeyType : int32_t { ECDSA = 0, Ed25519 = 1 };

// "ECDSA", "Ed25519", or "unknown key type" for any other value.
std::string_view String(KeyType type);

// An account family sequence; none selects the root key.
using Sequence = std::optional<uint32_t>;
using PublicKeyBytes = std::array<uint8_t, 33>;

// An Ed25519 key given a family sequence.
extern const common::Error kNoAccountFamilies;  // "Ed25519 keys do not support account families"
// A secp256k1 signature that is not strict DER, the empty signature included.
extern const common::Error kBadDerSignature;  // "Bad DER signature"

class Key {
 public:
  virtual ~Key() = default;

  virtual KeyType Type() const = 0;
  // The 20-byte account ID: Sha256RipeMD160 of Public(sequence).
  common::Result<Digest160> Id(Sequence sequence) const;
  // ECDSA: the 32-byte scalar, big-endian, zero-padded. Ed25519: the secret and the public key
  // (64 bytes).
  virtual common::Result<std::vector<uint8_t>> Private(Sequence sequence) const = 0;
  virtual common::Result<PublicKeyBytes> Public(Sequence sequence) const = 0;
};

using KeyPtr = std::shared_ptr<const Key>;

// The ECDSA root key of a seed, or of 16 bytes from the secure random source.
common::Result<KeyPtr> NewECDSAKey(std::span<const uint8_t> seed);
common::Result<KeyPtr> NewECDSAKey();

// The Ed25519 key whose secret is Sha512Half(seed), or whose secret is 32 random bytes.
common::Result<KeyPtr> NewEd25519Key(std::span<const uint8_t> seed);
common::Result<KeyPtr> NewEd25519Key();

// A 32-byte private key signs `hash` with ECDSA (RFC 6979 nonce, low S, DER); a 64-byte one signs
// `msg` with Ed25519. Any other length: "Unknown private key format".
common::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> privateKey,
                                          std::span<const uint8_t, 32> hash,
                                          std::span<const uint8_t> msg);

// Dispatches on the key's first byte. secp256k1: the signature must be strict DER, a high S is
// accepted, and a key that is not a curve point verifies as false. Ed25519: "Wrong public key
// length: %d", "Wrong Signature length: %d". Other keys: "Unknown public key format".
common::Result<bool> Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t, 32> hash,
                            std::span<const uint8_t> msg, std::span<const uint8_t> signature);

}  // namespace chain::crypto
