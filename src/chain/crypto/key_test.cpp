/*
 * Tests the keys, Sign and Verify through their public functions. Seeds given in hex are turned
 * into keys whose private bytes, public bytes and account addresses are compared with fixed
 * expected text; signatures are compared with published vectors, round-tripped through Verify,
 * altered and damaged. The helpers that take apart and rebuild DER signatures on big integers let
 * the tests inspect s and build a second valid signature without the code under test. No test
 * relies on a key made by another, so their order does not matter.
 */
#include "chain/crypto/key.h"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <string>

#include "chain/crypto/base58.h"
#include "common/bytes.h"

namespace chain::crypto {
namespace {

std::vector<uint8_t> fromHex(std::string_view text) {
  return common::HexDecode(text).value();
}

// Gives upper-case digits, as the expected strings below are written.
std::string toHex(std::span<const uint8_t> bytes) {
  return common::HexEncode(bytes);
}

std::string address(const Digest160& id) {
  return NewAccountId(id)->String();
}

// The order n of the secp256k1 group. It is odd, so kOrder / 2 rounds down to (n - 1) / 2, the
// largest s that counts as low.
const mpz_class kOrder("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141", 16);

// The two integers of a DER signature, and back: enough DER for the tests' own signatures.
std::pair<mpz_class, mpz_class> derIntegers(std::span<const uint8_t> der) {
  // On entry at stands on the tag byte of an integer; the next byte is its length, the value
  // follows big-endian, and at moves on to the next tag. A leading 00 does not alter the value
  // read.
  auto readInt = [&](size_t& at) {
    size_t len = der[at + 1];
    mpz_class v;
    mpz_import(v.get_mpz_t(), len, 1, 1, 1, 0, der.data() + at + 2);
    at += 2 + len;
    return v;
  };
  // Skips the sequence tag and its length, a single byte because the body of such a signature is
  // under 128 bytes.
  size_t at = 2;
  mpz_class r = readInt(at);
  mpz_class s = readInt(at);
  return {r, s};
}

std::vector<uint8_t> derOf(const mpz_class& r, const mpz_class& s) {
  auto integer = [](const mpz_class& v) {
    // Whole bytes for the bit length: 256 bits take 32 bytes, 249 also 32, and 248 take 31.
    std::vector<uint8_t> bytes((mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8);
    size_t n = 0;
    mpz_export(bytes.data(), &n, 1, 1, 1, 0, v.get_mpz_t());
    // DER integers are signed, so a set top bit needs a 00 in front to keep the value positive. A
    // 32-byte r starting with 93 becomes 33 bytes, 35 with tag and length.
    if (bytes[0] & 0x80) bytes.insert(bytes.begin(), 0);
    bytes.insert(bytes.begin(), {0x02, uint8_t(bytes.size())});
    return bytes;
  };
  auto body = integer(r);
  auto sBytes = integer(s);
  body.insert(body.end(), sBytes.begin(), sBytes.end());
  // With that r and a 32-byte s starting with 24, the body has 35 + 34 = 69 bytes and the whole
  // signature 71.
  body.insert(body.begin(), {0x30, uint8_t(body.size())});
  return body;
}

// Vectors computed with an independent implementation (arbitrary-precision integers and another
// library's secp256k1 arithmetic).
struct EcdsaCase {
  std::string_view seed;
  // Root values belong to no sequence at all, account0 and account1 to the sequences 0 and 1.
  std::string_view rootPrivate, rootPublic, rootAddress;
  std::string_view account0Private, account0Public, account0Address;
  std::string_view account1Address;
};

const EcdsaCase kEcdsaCases[] = {
    {"0102030405060708090A0B0C0D0E0F10",
     "1A6B48BF0DE7C7E425B61E0444E3921182B6529867685257CEDC3E7EF13F0F18",
     "03B462771E99AAE9C7912AF47D6120C0B0DA972A4043A17F26320A52056DA46EA8",
     "qDhQJ9EZcisoQGyLmWjU25kMB6bGLTzJLf",
     "D78B9735C3F26501C7337B8A5727FD53A6EFDBC6AA55984F098488561F985E23",
     "030D58EB48B4420B1F7B9DF55087E0E29FEF0E8468F9A6825B01CA2C361042D435",
     "qU6K7V3Po4snVhBBaU29sesjs2jTQJWDw1", "qPk5jzsu85d2Ps5SVGjXrMqaph2X5tAcpo"},
    // A leading zero byte of the seed is not hashed.
    {"0002030405060708090A0B0C0D0E0F10",
     "FC4AE2E266B0796684F1244BB076E3D9FEC319BE13FF18CB3A43FB581E850DB2",
     "0237D0A8F70B4282942739B5C4B43F59EEE059652D40581DC04FEB44474F897CF8",
     "qwXJAwjZ5jhGpJZsxQ7pu9VdvMN5FbzPqL",
     "03423704080774CA95371B5C6DF9738F00EE03CE9FCBF82B345E063DD965F582",
     "03053ACC9463539E2D9A2AB2CAB38167A613A52352D343A73C63DBB76F6B0283E2",
     "q4fpnfXPy8jicqh6eoiSSi1W8GCLpURfch", "q3QNce8pPUVWotJQQcaKD5YBQ9eRkRdpEU"},
};

TEST(Key, EcdsaDerivationFromSeed) {
  for (const auto& c : kEcdsaCases) {
    SCOPED_TRACE(c.seed);
    auto key = NewECDSAKey(fromHex(c.seed));
    ASSERT_TRUE(key) << key.error().Message();
    const Key& k = **key;
    EXPECT_EQ(k.Type(), KeyType::ECDSA);
    // std::nullopt and 0 select different keys, so both are checked against values of their own.
    EXPECT_EQ(toHex(*k.Private(std::nullopt)), c.rootPrivate);
    EXPECT_EQ(toHex(*k.Public(std::nullopt)), c.rootPublic);
    EXPECT_EQ(address(*k.Id(std::nullopt)), c.rootAddress);
    EXPECT_EQ(toHex(*k.Private(0)), c.account0Private);
    EXPECT_EQ(toHex(*k.Public(0)), c.account0Public);
    EXPECT_EQ(address(*k.Id(0)), c.account0Address);
    EXPECT_EQ(address(*k.Id(1)), c.account1Address);
    // The same seed gives the same keys again.
    EXPECT_EQ(*(*NewECDSAKey(fromHex(c.seed)))->Public(7), *k.Public(7));
  }
}

TEST(Key, EcdsaRootHashesSeedAndCounterWithoutLeadingZeros) {
  // Seed 00..0199: fourteen zero bytes are dropped, and the scalar is below 2^248.
  auto seed = fromHex("00000000000000000000000000000199");
  auto key = NewECDSAKey(seed);
  ASSERT_TRUE(key);
  auto priv = *(*key)->Private(std::nullopt);
  // The leading 00 must survive: Sign tells key types apart by length and would refuse 31 bytes.
  ASSERT_EQ(priv.size(), 32u);
  EXPECT_EQ(toHex(priv), "00116430494D20C31B592D64A61ED7B12994CCCB35C1B8F000CCE749EABC130F");
  Digest256 expected = Sha512Half(fromHex("019900000000"));  // 0199, then counter 0
  EXPECT_TRUE(std::equal(priv.begin(), priv.end(), expected.begin()));
  Digest256 hash = Sha256(common::AsBytes("short scalar"));
  auto sig = Sign(priv, hash, {});
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_TRUE(*Verify(*(*key)->Public(std::nullopt), hash, {}, *sig));
}

TEST(Key, Ed25519DerivationFromSeed) {
  auto key = NewEd25519Key(fromHex("0102030405060708090A0B0C0D0E0F10"));
  ASSERT_TRUE(key) << key.error().Message();
  const Key& k = **key;
  EXPECT_EQ(k.Type(), KeyType::Ed25519);
  EXPECT_EQ(toHex(*k.Public(std::nullopt)),
            "ED01FA53FA5A7E77798F882ECE20B1ABC00BB358A9E55A202D0D0676BD0CE37A63");
  // 64 bytes: the secret, then the same 32 bytes that follow ED in the public key.
  EXPECT_EQ(toHex(*k.Private(std::nullopt)),
            "B4C4E046826BD26190D09715FC31F4E6A728204EADD112905B08B14B7F15C4F3"
            "01FA53FA5A7E77798F882ECE20B1ABC00BB358A9E55A202D0D0676BD0CE37A63");
  EXPECT_EQ(address(*k.Id(std::nullopt)), "qLUEXYuLiQptky37CjLcm9USQpPiz5qkpD");
}

TEST(Key, Ed25519HasNoAccountFamilies) {
  auto key = *NewEd25519Key(fromHex("0102030405060708090A0B0C0D0E0F10"));
  for (uint32_t seq : {0u, 1u}) {
    // Id has no check of its own; the error comes from Public.
    EXPECT_TRUE(key->Id(seq).error().Is(kNoAccountFamilies));
    EXPECT_TRUE(key->Private(seq).error().Is(kNoAccountFamilies));
    EXPECT_TRUE(key->Public(seq).error().Is(kNoAccountFamilies));
  }
  EXPECT_EQ(key->Public(0).error().Message(), "Ed25519 keys do not support account families");
}

// Compares public keys, so it fails if a factory ignored the random source and used fixed bytes.
// Two equal 16-byte draws by chance are too unlikely to matter.
TEST(Key, RandomKeysDiffer) {
  auto a = NewECDSAKey();
  auto b = NewECDSAKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*(*a)->Public(std::nullopt), *(*b)->Public(std::nullopt));
  auto c = NewEd25519Key();
  auto d = NewEd25519Key();
  ASSERT_TRUE(c && d);
  EXPECT_NE(*(*c)->Public(std::nullopt), *(*d)->Public(std::nullopt));
}

// A key from the random source signs for its own public key.
TEST(Key, RandomKeysSignForTheirPublicKeys) {
  std::string_view text = "random";
  Digest256 hash = Sha256(common::AsBytes(text));
  KeyPtr keys[] = {*NewECDSAKey(), *NewEd25519Key()};
  for (const KeyPtr& key : keys) {
    SCOPED_TRACE(String(key->Type()));
    // Ed25519 refuses a sequence, so only the ECDSA key signs as an account.
    Sequence seq = key->Type() == KeyType::ECDSA ? Sequence(3) : std::nullopt;
    auto sig = Sign(*key->Private(seq), hash, common::AsBytes(text));
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_TRUE(*Verify(*key->Public(seq), hash, common::AsBytes(text), *sig));
  }
}

TEST(Key, KeyTypeText) {
  EXPECT_EQ(String(KeyType::ECDSA), "ECDSA");
  EXPECT_EQ(String(KeyType::Ed25519), "Ed25519");
  // The enum has a fixed underlying type, so a cast to a value without an enumerator is well
  // defined.
  EXPECT_EQ(String(KeyType(2)), "unknown key type");
}

// The widely published secp256k1/SHA-256 deterministic-nonce vectors (private key 1).
TEST(Sign, EcdsaMatchesDeterministicNonceVectors) {
  auto one = fromHex("0000000000000000000000000000000000000000000000000000000000000001");
  struct Case {
    std::string_view message, r, s;
  } cases[] = {
      {"Satoshi Nakamoto", "934B1EA10A4B3C1757E2B0C017D0B6143CE3C9A7E6A4A49860D7A6AB210EE3D8",
       "2442CE9D2B916064108014783E923EC36B49743E2FFA1C4496F01A512AAFD9E5"},
      {"All those moments will be lost in time, like tears in rain. Time to die...",
       "8600DBD41E348FE5C9465AB92D23E3DB8B98B873BEECD930736488696438CB6B",
       "547FE64427496DB33BF66019DACBF0039C04199ABB0122918601DB38A72CFC21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto sig = Sign(one, Sha256(common::AsBytes(c.message)), {});
    ASSERT_TRUE(sig) << sig.error().Message();
    // Equal bytes check the nonce, the low s and the DER encoding at once.
    EXPECT_EQ(*sig, derOf(mpz_class(std::string(c.r), 16), mpz_class(std::string(c.s), 16)));
  }
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Sign, Ed25519MatchesRfc8032) {
  struct Case {
    std::string_view secret, pub, message, signature;
  } cases[] = {
      {"9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60",
       "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A", "",
       "E5564300C360AC729086E2CC806E828A84877F1EB8E5D974D873E06522490155"
       "5FB8821590A33BACC61E39701CF9B46BD25BF5F0595BBE24655141438E7A100B"},
      {"4CCD089B28FF96DA9DB6C346EC114E0F5B8A319F35ABA624DA8CF6ED4FB8A6FB",
       "3D4017C3E843895A92B70AA74D1B7EBC9C982CCF2EC4968CC0CD55F12AF4660C", "72",
       "92A009A9F0D4CAB8720E820B5F642540A2B27B5416503F8FB3762223EBDB69DA"
       "085AC1E43E15996E458F3613D0F11D8C387B2EAEB4302AEEB00D291612BB0C00"},
  };
  // Fills the hash parameter, which Ed25519 leaves unread.
  Digest256 unused{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pub);
    auto priv = fromHex(c.secret);
    auto pub = fromHex(c.pub);
    // Secret and public key joined make the 64 bytes by which Sign recognises Ed25519.
    priv.insert(priv.end(), pub.begin(), pub.end());
    auto msg = fromHex(c.message);
    auto sig = Sign(priv, unused, msg);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_EQ(toHex(*sig), c.signature);
    pub.insert(pub.begin(), 0xED);
    EXPECT_TRUE(*Verify(pub, unused, msg, *sig));
    // One more byte must turn the result to false, not to an error; for the first case it makes an
    // empty message one byte long.
    msg.push_back(0);
    EXPECT_FALSE(*Verify(pub, unused, msg, *sig));
  }
}

TEST(Sign, RoundTripsAreDeterministicAndLowS) {
  auto seed = fromHex("0102030405060708090A0B0C0D0E0F10");
  KeyPtr keys[] = {*NewECDSAKey(seed), *NewEd25519Key(seed)};
  for (const KeyPtr& key : keys) {
    SCOPED_TRACE(String(key->Type()));
    Sequence seq = key->Type() == KeyType::ECDSA ? Sequence(0) : std::nullopt;
    auto priv = *key->Private(seq);
    auto pub = *key->Public(seq);
    for (std::string_view text : {"", "payment", "a longer message to sign"}) {
      Digest256 hash = Sha512Half(common::AsBytes(text));
      auto sig = Sign(priv, hash, common::AsBytes(text));
      ASSERT_TRUE(sig) << sig.error().Message();
      EXPECT_EQ(*Sign(priv, hash, common::AsBytes(text)), *sig);  // same input, same bytes
      EXPECT_TRUE(*Verify(pub, hash, common::AsBytes(text), *sig));
      Digest256 other = hash;
      // Hash and text are both altered because each algorithm reads just one of them: with only
      // the hash changed, the Ed25519 signature would still verify.
      other[0] ^= 1;
      std::string changed = std::string(text) + "!";
      EXPECT_FALSE(*Verify(pub, other, common::AsBytes(changed), *sig));
      if (key->Type() == KeyType::ECDSA) {
        // ECDSA only: an Ed25519 signature is 64 raw bytes, not DER.
        EXPECT_LE(derIntegers(*sig).second, kOrder / 2);
      }
    }
  }
}

TEST(Verify, AcceptsHighS) {
  auto key = *NewECDSAKey(fromHex("0102030405060708090A0B0C0D0E0F10"));
  Digest256 hash = Sha256(common::AsBytes("high"));
  auto sig = *Sign(*key->Private(0), hash, {});
  auto [r, s] = derIntegers(sig);
  // If (r, s) verifies, so does (r, n - s). Signing gave s at most (n - 1) / 2, so the new value
  // lies above it and is high.
  auto high = derOf(r, kOrder - s);
  ASSERT_NE(high, sig);
  EXPECT_TRUE(*Verify(*key->Public(0), hash, {}, high));
  // Accepting the mirrored form must not loosen the check against the key itself, so another
  // account key still fails.
  EXPECT_FALSE(*Verify(*key->Public(1), hash, {}, high));
}

TEST(Verify, Errors) {
  Digest256 hash{};
  auto ecdsaPub = *(*NewECDSAKey(fromHex("0102030405060708090A0B0C0D0E0F10")))->Public(0);
  // Its signature is well formed, so in the cases that use goodDer the key alone is at fault.
  auto signer = *NewECDSAKey(std::vector<uint8_t>(16, 1));
  std::vector<uint8_t> goodDer = *Sign(*signer->Private(0), hash, {});
  // Right length and marker, so the two signature cases below fail on the signature length alone.
  std::vector<uint8_t> ed(33, 0);
  ed[0] = 0xED;
  std::vector<uint8_t> notAPoint(33, 0xFF);  // x at or above the field prime
  notAPoint[0] = 0x02;
  std::vector<uint8_t> trailing = goodDer;
  trailing.push_back(0);
  struct Case {
    std::string_view name;
    std::vector<uint8_t> key, signature;
    std::string message;  // empty: no error, result false
  } cases[] = {
      {"empty key", {}, goodDer, "Unknown public key format"},
      {"uncompressed marker", std::vector<uint8_t>(65, 0x04), goodDer, "Unknown public key format"},
      {"short Ed25519 key", std::vector<uint8_t>(ed.begin(), ed.end() - 1),
       std::vector<uint8_t>(64), "Wrong public key length: 32"},
      {"short Ed25519 signature", ed, std::vector<uint8_t>(63), "Wrong Signature length: 63"},
      {"long Ed25519 signature", ed, std::vector<uint8_t>(65), "Wrong Signature length: 65"},
      {"not DER",
       std::vector<uint8_t>(ecdsaPub.begin(), ecdsaPub.end()),
       {0x30, 0x00, 0x01},
       "Bad DER signature"},
      {"DER with trailing byte", std::vector<uint8_t>(ecdsaPub.begin(), ecdsaPub.end()), trailing,
       "Bad DER signature"},
      {"no signature",
       std::vector<uint8_t>(ecdsaPub.begin(), ecdsaPub.end()),
       {},
       "Bad DER signature"},
      {"key off the curve", notAPoint, goodDer, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Verify(c.key, hash, {}, c.signature);
    // A key that is not a point is a plain false, so the call itself must succeed.
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

TEST(Sign, UnknownPrivateKeyFormat) {
  Digest256 hash{};
  // The neighbours of both accepted lengths, and no key at all.
  for (size_t len : {0, 31, 33, 63, 65}) {
    auto r = Sign(std::vector<uint8_t>(len, 1), hash, {});
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().Message(), "Unknown private key format");
  }
}

}  // namespace
}  // namespace chain::crypto
