/*
 * Checks the digest functions against fixed reference values and against each other. One table
 * drives the three basic digests and the halved SHA-512 over the same inputs, the compositions are
 * compared with the same steps done by hand, and the incremental hasher is compared with known
 * digests of whole inputs. No state passes from one test to the next.
 */
#include "chain/crypto/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/bytes.h"

namespace chain::crypto {
namespace {

// Lower case matters, since the expected digests are compared as text.
std::string hex(std::span<const uint8_t> bytes) {
  return common::HexEncode(bytes, /*lowerCase=*/true);
}

// Reference digests from FIPS 180-4 (SHA-2) and the RIPEMD-160 authors' published test set.
TEST(Digest, MatchesPublishedVectors) {
  struct Case {
    std::string_view input, sha256, sha512, ripemd160;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2"
       "877eec2f63b931bd47417a81a538327af927da3e",
       "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
       "a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea"
       "57789ca031ad85c7a71dd70354ec631238ca3445",
       "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(hex(Sha256(common::AsBytes(c.input))), c.sha256);
    EXPECT_EQ(hex(Sha512(common::AsBytes(c.input))), c.sha512);
    EXPECT_EQ(hex(RipeMD160(common::AsBytes(c.input))), c.ripemd160);
    // Half of the 64-byte digest is 32 bytes, so the first 64 of its 128 hex digits are expected.
    EXPECT_EQ(hex(Sha512Half(common::AsBytes(c.input))), c.sha512.substr(0, 64));
  }
}

TEST(Digest, CompositionsApplyInnerDigestFirst) {
  auto inner = Sha256(common::AsBytes("abc"));
  EXPECT_EQ(DoubleSha256(common::AsBytes("abc")), Sha256(inner));
  EXPECT_EQ(Sha256RipeMD160(common::AsBytes("abc")), RipeMD160(inner));
  // A fixed value also catches an error shared by both sides of the comparisons above, which use
  // the functions under test themselves.
  EXPECT_EQ(hex(DoubleSha256(common::AsBytes("abc"))),
            "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
}

// Fed in pieces, an empty one among them, the hasher gives the digest of the whole; fed nothing,
// the digest of the empty input.
TEST(Digest, HasherOverPiecesMatchesTheWhole) {
  std::string_view text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha512HalfHasher pieces;
  // The 56 bytes arrive as pieces of 5, 0 and 51.
  pieces.Update(common::AsBytes(text.substr(0, 5)));
  pieces.Update({});
  pieces.Update(common::AsBytes(text.substr(5)));
  // The first 64 hex digits of the SHA-512 listed for this text in the table above.
  EXPECT_EQ(hex(pieces.Sum()), "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335");
  Sha512HalfHasher nothing;
  EXPECT_EQ(hex(nothing.Sum()), "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce");
}

}  // namespace
}  // namespace chain::crypto
