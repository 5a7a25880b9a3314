/*
 * Derives an account's key pair from a seed text and signs with it; the account, the public key
 * and the signatures share one key index, so they belong together.
 */
#include "chainlib/util/keypair.h"

#include "chain/data/codec.h"
#include "chain/data/sign.h"
#include "common/bytes.h"
#include "kronel/kronel.h"

namespace chainlib::util {

namespace data = chain::data;
namespace crypto = chain::crypto;

// TRY returns at the first failure, so a half-filled pair never gets out.
common::Result<Keypair> NewEcdsaFromSecret(std::string_view secret) {
  data::Seed seed = TRY(data::NewSeedFromAddress(secret));
  Keypair pair;
  pair.KeyType = crypto::KeyType::ECDSA;
  pair.key_ = TRY(seed.Key(crypto::KeyType::ECDSA));
  pair.account_ = TRY(seed.AccountId(crypto::KeyType::ECDSA, pair.sequence_));
  pair.Address = pair.account_.String();
  return pair;
}

data::PublicKey Keypair::PublicKey() const {
  constexpr size_t kWant = data::PublicKey::kSize;
  auto bytes = key_ ? key_->Public(sequence_) : common::Fail("no key");
  // A derivation failure leaves nothing to copy: it reads as an empty public form.
  size_t got = bytes ? bytes->size() : 0;
  // A pair without a key ends here too, with got 0 against 33.
  if (got != kWant) kronel::Fatalf("keypair.PublicKey got %d, expected %d (%d)", got, kWant, got);
  return data::PublicKey::FromArray(*bytes);
}

common::Status Keypair::Sign(data::Signer& s) const {
  if (!key_) return common::Fail("no key");
  return data::Sign(s, *key_, sequence_);
}

common::Result<SignedTransaction> Sign(data::Transaction& tx, const Keypair& pair) {
  // Signing writes the signature into tx, so it must precede taking the hash and body.
  TRY(pair.Sign(tx));
  data::HashedForm form = TRY(data::Raw(tx));
  return SignedTransaction{form.hash.String(), common::HexEncode(form.body)};
}

}  // namespace chainlib::util
