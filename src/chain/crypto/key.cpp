/*
 * Turns seeds or random bytes into key objects, and signs and verifies with raw key bytes. The
 * factory functions compute the secret and its public key once and store both in an immutable
 * object, which then answers from that storage or, for a secp256k1 account, derives the scalar
 * anew. Sign and Verify take no key object: the length of the private key or the first byte of the
 * public key picks the algorithm, so the byte layouts made here must stay in step with those two
 * switches. The secp256k1 calls share one context, created at first use.
 */
#include "chain/crypto/key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <secp256k1.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "chain/crypto/random.h"

namespace chain::crypto {

const common::Error kBadDerSignature = common::Error::Named("Bad DER signature");
const common::Error kNoAccountFamilies =
    common::Error::Named("Ed25519 keys do not support account families");

namespace {

// Differs from 0x02 and 0x03, the first bytes of compressed secp256k1 points, so the first byte
// alone tells the algorithm in Verify.
constexpr uint8_t kEd25519Marker = 0xED;
// Length of a randomly drawn ECDSA seed only; a seed passed in by the caller may have another
// length.
constexpr size_t kSeedBytes = 16;

// One context for the process, randomised once against side channels; libsecp256k1 allows
// concurrent use of a context through its const operations.
const secp256k1_context* secp() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<uint8_t, 32> blind;
    if (RandomBytes(blind) && !secp256k1_context_randomize(c, blind.data())) std::abort();
    OPENSSL_cleanse(blind.data(), blind.size());
    return c;
  }();
  return ctx;
}

using Scalar = std::array<uint8_t, 32>;

// Sha512Half of `prefix` followed by a 4-byte big-endian counter, read as an integer in its
// shortest big-endian form; the counter counts up until the digest is a valid scalar (0 < d < n).
common::Result<Scalar> deriveScalar(std::span<const uint8_t> prefix) {
  std::vector<uint8_t> input(prefix.begin(), prefix.end());
  input.resize(prefix.size() + 4);
  uint32_t counter = 0;
  do {
    for (int i = 0; i < 4; i++) input[prefix.size() + i] = uint8_t(counter >> (24 - 8 * i));
    // Leading zeros are dropped from prefix and counter taken together: a prefix of 00 01 99 with
    // counter 0 is hashed as 01 99 00 00 00 00. The search runs again in each round because the
    // counter bytes change and may themselves hold the first non-zero one.
    auto first = std::find_if(input.begin(), input.end(), [](uint8_t b) { return b != 0; });
    Scalar d = Sha512Half(std::span(first, input.end()));
    if (secp256k1_ec_seckey_verify(secp(), d.data())) {
      OPENSSL_cleanse(input.data(), input.size());
      return d;
    }
  } while (++counter != 0);
  // Reached when the 32-bit counter has wrapped to 0, after 2^32 rejected digests.
  OPENSSL_cleanse(input.data(), input.size());
  return common::Fail("no valid secp256k1 scalar for any counter");
}

common::Result<PublicKeyBytes> publicOf(const Scalar& d) {
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_create(secp(), &point, d.data())) {
    return common::Fail("invalid secp256k1 private key");
  }
  PublicKeyBytes out;
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(secp(), out.data(), &len, &point, SECP256K1_EC_COMPRESSED);
  return out;
}

// Keeps the root scalar and its public key; the constructor does not check that they belong
// together, so the caller must pass publicOf(root). Account keys are not cached.
class ecdsaKey final : public Key {
 public:
  ecdsaKey(const Scalar& root, const PublicKeyBytes& rootPublic)
      : root_(root), rootPublic_(rootPublic) {}
  ~ecdsaKey() override { OPENSSL_cleanse(root_.data(), root_.size()); }

  KeyType Type() const override { return KeyType::ECDSA; }

  common::Result<std::vector<uint8_t>> Private(Sequence sequence) const override {
    Scalar d = TRY(scalarFor(sequence));
    // The returned vector is a separate copy of the secret that the caller owns; only the local
    // one is wiped here.
    std::vector<uint8_t> out(d.begin(), d.end());
    OPENSSL_cleanse(d.data(), d.size());
    return out;
  }

  common::Result<PublicKeyBytes> Public(Sequence sequence) const override {
    // Tests whether a sequence is present, not its value: Public(0) is account 0, not the root.
    if (!sequence) return rootPublic_;
    Scalar d = TRY(scalarFor(sequence));
    auto out = publicOf(d);
    OPENSSL_cleanse(d.data(), d.size());
    return out;
  }

 private:
  // The account key of family sequence s is (k + d) mod n, k derived from the root public key
  // followed by s.
  common::Result<Scalar> scalarFor(Sequence sequence) const {
    if (!sequence) return root_;
    // 33 bytes of public key and 4 of sequence, the latter big-endian: sequence 1 ends in 00 00 00
    // 01. The prefix starts with 0x02 or 0x03, so deriveScalar finds no leading zero to drop and
    // hashes 41 bytes.
    std::array<uint8_t, 37> prefix;
    std::copy(rootPublic_.begin(), rootPublic_.end(), prefix.begin());
    for (int i = 0; i < 4; i++) prefix[33 + i] = uint8_t(*sequence >> (24 - 8 * i));
    Scalar k = TRY(deriveScalar(prefix));
    // Adds the root scalar to k in place, modulo the group order. It fails when the sum is zero,
    // which is no valid private key.
    if (!secp256k1_ec_seckey_tweak_add(secp(), k.data(), root_.data())) {
      OPENSSL_cleanse(k.data(), k.size());
      return common::Fail("account key of the family is zero");
    }
    return k;
  }

  // Immutable after construction.
  Scalar root_;
  PublicKeyBytes rootPublic_;
};

struct EvpKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

class ed25519key final : public Key {
 public:
  explicit ed25519key(const std::array<uint8_t, 64>& pair) : pair_(pair) {}
  ~ed25519key() override { OPENSSL_cleanse(pair_.data(), pair_.size()); }

  KeyType Type() const override { return KeyType::Ed25519; }

  common::Result<std::vector<uint8_t>> Private(Sequence sequence) const override {
    if (sequence) return common::Fail(kNoAccountFamilies);
    return std::vector<uint8_t>(pair_.begin(), pair_.end());
  }

  common::Result<PublicKeyBytes> Public(Sequence sequence) const override {
    if (sequence) return common::Fail(kNoAccountFamilies);
    PublicKeyBytes out;
    out[0] = kEd25519Marker;
    std::copy(pair_.begin() + 32, pair_.end(), out.begin() + 1);
    return out;
  }

 private:
  std::array<uint8_t, 64> pair_;  // secret, then public key; immutable after construction
};

common::Result<KeyPtr> ecdsaFromSeed(std::span<const uint8_t> seed) {
  Scalar root = TRY(deriveScalar(seed));
  auto rootPublic = publicOf(root);
  if (!rootPublic) return common::Fail(rootPublic.error());
  auto key = std::make_shared<const ecdsaKey>(root, *rootPublic);
  OPENSSL_cleanse(root.data(), root.size());
  return key;
}

common::Result<KeyPtr> ed25519FromSecret(std::span<const uint8_t, 32> secret) {
  EvpKey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), 32));
  // The public half is written first, straight into bytes 32 to 63; the secret fills the lower
  // half once that has worked.
  std::array<uint8_t, 64> pair;
  size_t len = 32;
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pair.data() + 32, &len) != 1 || len != 32) {
    return common::Fail("Ed25519 key derivation failed");
  }
  std::copy(secret.begin(), secret.end(), pair.begin());
  auto key = std::make_shared<const ed25519key>(pair);
  OPENSSL_cleanse(pair.data(), pair.size());
  return key;
}

common::Result<std::vector<uint8_t>> signEcdsa(std::span<const uint8_t, 32> privateKey,
                                               std::span<const uint8_t, 32> hash) {
  secp256k1_ecdsa_signature sig;
  // The default nonce function is RFC 6979 with HMAC-SHA256; the library always yields low S.
  if (!secp256k1_ecdsa_sign(secp(), &sig, hash.data(), privateKey.data(), nullptr, nullptr)) {
    return common::Fail("invalid secp256k1 private key");
  }
  // 72 bytes hold the longest DER form, 6 bytes of framing and two 33-byte integers. len then
  // receives the actual size and the vector is cut to it.
  std::vector<uint8_t> der(72);
  size_t len = der.size();
  secp256k1_ecdsa_signature_serialize_der(secp(), der.data(), &len, &sig);
  der.resize(len);
  return der;
}

common::Result<std::vector<uint8_t>> signEd25519(std::span<const uint8_t> privateKey,
                                                 std::span<const uint8_t> msg) {
  // Only the 32-byte secret is read; OpenSSL derives the public key from it, so the stored public
  // half plays no part in signing.
  EvpKey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(), 32));
  EvpMdCtx ctx(EVP_MD_CTX_new());
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  // The digest argument is null because Ed25519 does its own hashing, and the message goes in by
  // one call since OpenSSL has no piecewise mode for it.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1 || len != 64) {
    return common::Fail("Ed25519 signing failed");
  }
  return sig;
}

common::Result<bool> verifyEcdsa(std::span<const uint8_t> publicKey,
                                 std::span<const uint8_t, 32> hash,
                                 std::span<const uint8_t> signature) {
  // The library takes no null pointer, and an empty span may have one.
  if (signature.empty()) return common::Fail(kBadDerSignature);
  secp256k1_ecdsa_signature sig;
  // Parsed before the key, so a malformed signature is an error even when the key is no curve
  // point either.
  if (!secp256k1_ecdsa_signature_parse_der(secp(), &sig, signature.data(), signature.size())) {
    return common::Fail(kBadDerSignature);
  }
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_parse(secp(), &point, publicKey.data(), publicKey.size())) return false;
  // The library verifies low-S signatures only; a high S is the same signature mirrored.
  secp256k1_ecdsa_signature_normalize(secp(), &sig, &sig);
  return secp256k1_ecdsa_verify(secp(), &sig, hash.data(), &point) == 1;
}

common::Result<bool> verifyEd25519(std::span<const uint8_t> publicKey, std::span<const uint8_t> msg,
                                   std::span<const uint8_t> signature) {
  if (publicKey.size() != 33) {
    return common::Fail("Wrong public key length: " + std::to_string(publicKey.size()));
  }
  if (publicKey[0] != kEd25519Marker) return common::Fail("Wrong public format:");
  if (signature.size() != 64) {
    return common::Fail("Wrong Signature length: " + std::to_string(signature.size()));
  }
  EvpKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data() + 1, 32));
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), msg.data(), msg.size()) ==
         1;
}

}  // namespace

std::string_view String(KeyType type) {
  switch (type) {
    case KeyType::ECDSA:
      return "ECDSA";
    case KeyType::Ed25519:
      return "Ed25519";
  }
  return "unknown key type";
}

// Public is virtual, so each key type supplies its own bytes here, and an Ed25519 key given a
// sequence passes its error through.
common::Result<Digest160> Key::Id(Sequence sequence) const {
  PublicKeyBytes pub = TRY(Public(sequence));
  return Sha256RipeMD160(pub);
}

common::Result<KeyPtr> NewECDSAKey(std::span<const uint8_t> seed) {
  return ecdsaFromSeed(seed);
}

common::Result<KeyPtr> NewECDSAKey() {
  std::array<uint8_t, kSeedBytes> seed;
  TRY(RandomBytes(seed));
  auto key = ecdsaFromSeed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

common::Result<KeyPtr> NewEd25519Key(std::span<const uint8_t> seed) {
  Digest256 secret = Sha512Half(seed);
  auto key = ed25519FromSecret(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

common::Result<KeyPtr> NewEd25519Key() {
  // Random bytes serve as the secret directly, without the hash that is applied to a seed.
  std::array<uint8_t, 32> secret;
  TRY(RandomBytes(secret));
  auto key = ed25519FromSecret(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

common::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> privateKey,
                                          std::span<const uint8_t, 32> hash,
                                          std::span<const uint8_t> msg) {
  // The length stands for the key type: Private returns 32 bytes for ECDSA and 64 for Ed25519.
  // ECDSA leaves msg unread and Ed25519 leaves hash unread.
  switch (privateKey.size()) {
    case 32:
      return signEcdsa(privateKey.first<32>(), hash);
    case 64:
      return signEd25519(privateKey.first(32), msg);
    default:
      return common::Fail("Unknown private key format");
  }
}

common::Result<bool> Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t, 32> hash,
                            std::span<const uint8_t> msg, std::span<const uint8_t> signature) {
  if (publicKey.empty()) return common::Fail("Unknown public key format");
  switch (publicKey[0]) {
    case 0x02:
    case 0x03:
      // Only the first byte has been checked here. With a well-formed signature, a key of the
      // wrong length fails in the parser and gives false, where the Ed25519 branch reports an
      // error.
      return verifyEcdsa(publicKey, hash, signature);
    case kEd25519Marker:
      return verifyEd25519(publicKey, msg, signature);
    default:
      return common::Fail("Unknown public key format");
  }
}

}  // namespace chain::crypto
