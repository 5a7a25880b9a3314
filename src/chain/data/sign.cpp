/*
 * Signs and checks objects through the Signer interface, so payments and messages take the same
 * path. Both directions build the same two inputs, the hash of the signing form and the prefixed
 * message, and hand both to the crypto layer. Signing depends on its order: public key, signing
 * form, signature, full form, identifying hash.
 */
#include "chain/data/sign.h"

#include <algorithm>
#include <vector>

#include "chain/data/codec.h"
#include "common/plainlog.h"

namespace chain::data {

using common::Fail;
using common::Ok;
using common::Result;
using common::Status;

namespace {

// What the signature covers for an Ed25519 key: the prefix bytes, then the signing form.
std::vector<uint8_t> signedMessage(HashPrefix prefix, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> msg;
  msg.reserve(4 + body.size());
  auto p = Bytes(prefix);
  msg.insert(msg.end(), p.begin(), p.end());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

}  // namespace

Status Sign(Signer& s, const crypto::Key& key, crypto::Sequence sequence) {
  s.InitialiseForSigning();
  crypto::PublicKeyBytes pub = TRY(key.Public(sequence));
  PublicKey* target = s.GetPublicKey();
  if (target == nullptr) return Fail("Sign: " + std::string(s.GetType()) + " has no public key");
  // The key goes in before SigningHash runs because a signing form can contain it, as a message's
  // does; set later, it would leave the signature covering different bytes.
  std::copy(pub.begin(), pub.end(), target->bytes.begin());

  HashedForm signing = TRY(SigningHash(s));
  std::vector<uint8_t> priv = TRY(key.Private(sequence));
  auto signature =
      crypto::Sign(priv, signing.hash.bytes, signedMessage(s.SigningPrefix(), signing.body));
  std::fill(priv.begin(), priv.end(), 0);
  if (!signature) return Fail(signature.error());
  VariableLength* sig = s.GetSignature();
  if (sig == nullptr) return Fail("Sign: " + std::string(s.GetType()) + " has no signature");
  sig->bytes = std::move(*signature);

  // The full form can include the signature, so it is hashed only after the signature is stored.
  HashedForm full = TRY(Raw(s));
  s.GetHash() = full.hash;
  return Ok();
}

Result<bool> CheckSignature(const Signer& s) {
  HashedForm signing = TRY(SigningHash(s));
  const PublicKey* key = s.GetPublicKey();
  if (key == nullptr) {
    return Fail("CheckSignature: " + std::string(s.GetType()) + " has no public key");
  }
  const VariableLength* sig = s.GetSignature();
  // A missing signature stays an empty span and is left for crypto::Verify to refuse, unlike a
  // missing key, which ends the check above.
  std::span<const uint8_t> signature;
  if (sig != nullptr) signature = sig->bytes;
  return crypto::Verify(key->bytes, signing.hash.bytes,
                        signedMessage(s.SigningPrefix(), signing.body), signature);
}

bool Verify(const Payment& payment) {
  auto valid = CheckSignature(payment);
  if (!valid) {
    common::PlainLogf("error: %s", valid.error().Message());
    return false;
  }
  return *valid;
}

}  // namespace chain::data
