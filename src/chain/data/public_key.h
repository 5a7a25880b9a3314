#pragma once
// PublicKey: the 33 bytes of a compressed secp256k1 point (first byte 0x02 or 0x03) or of an
// Ed25519 key (0xED followed by the 32-byte key). All zero means "no key".
//
// Thread safety: plain value.

#include <string>

#include "chain/data/fixed_bytes.h"
#include "common/error.h"

namespace chain::data {

struct PublicKey : FixedBytes<PublicKey, 33> {
  // 66 upper-case hexadecimal digits; the empty text for the all-zero key.
  std::string String() const;
  // The base58check text with the node-public version; fails with "Bad node public key".
  common::Result<std::string> NodePublicKey() const;
};

}  // namespace chain::data
