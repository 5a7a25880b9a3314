/*
 * Renders a public key as hexadecimal text, empty for the all-zero key, or as node text, whose
 * encoding can fail.
 */
#include "chain/data/public_key.h"

#include "chain/crypto/base58.h"
#include "common/bytes.h"

namespace chain::data {

std::string PublicKey::String() const {
  return IsZero() ? std::string() : common::HexEncode(bytes);
}

common::Result<std::string> PublicKey::NodePublicKey() const {
  auto hash = crypto::NewNodePublicKey(bytes);
  if (!hash) return common::Fail("Bad node public key");
  return hash->String();
}

}  // namespace chain::data
