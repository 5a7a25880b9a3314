#include "chainlib/util/keypair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "chain/crypto/base58.h"
#include "chain/data/codec.h"
#include "chain/data/sign.h"
#include "chain/data/wire.h"
#include "common/bytes.h"

namespace chainlib::util {
namespace {

namespace crypto = chain::crypto;
namespace data = chain::data;

// The seed 01 02 ... 10 and the account of its ECDSA key with index 0.
constexpr std::string_view kSecret = "sp5fghtJtpUoqTwvof1NpDXAzNwf5";
constexpr std::string_view kAddress = "qU6K7V3Po4snVhBBaU29sesjs2jTQJWDw1";
constexpr std::string_view kPublic =
    "030D58EB48B4420B1F7B9DF55087E0E29FEF0E8468F9A6825B01CA2C361042D435";

TEST(Keypair, FromSecretGivesTheWalletAccount) {
  auto pair = NewEcdsaFromSecret(kSecret);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->Address, kAddress);
  EXPECT_EQ(pair->KeyType, crypto::KeyType::ECDSA);
  EXPECT_EQ(pair->Sequence(), 0u);
  EXPECT_EQ(pair->Account().String(), kAddress);

  data::PublicKey pub = pair->PublicKey();
  EXPECT_EQ(pub.Bytes().size(), 33u);
  EXPECT_EQ(pub.String(), kPublic);
}

// The pair must agree with the key derivation done directly on the seed bytes.
TEST(Keypair, AgreesWithDirectDerivation) {
  std::array<uint8_t, 16> seed;
  for (size_t i = 0; i < seed.size(); i++) seed[i] = uint8_t(i + 1);
  auto key = crypto::NewECDSAKey(seed);
  ASSERT_TRUE(key);
  auto id = (*key)->Id(0);
  ASSERT_TRUE(id);
  auto address = crypto::NewAccountId(*id);
  ASSERT_TRUE(address);
  auto pub = (*key)->Public(0);
  ASSERT_TRUE(pub);

  auto pair = NewEcdsaFromSecret(kSecret);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->Address, address->String());
  EXPECT_EQ(pair->PublicKey().bytes, *pub);
}

TEST(Keypair, CopiesShareTheKey) {
  auto pair = NewEcdsaFromSecret(kSecret);
  ASSERT_TRUE(pair);
  Keypair copy = *pair;
  EXPECT_EQ(copy.Sequence(), pair->Sequence());
  EXPECT_EQ(copy.PublicKey(), pair->PublicKey());
  EXPECT_EQ(copy.Address, pair->Address);
}

// A text that is not a secret fails with the seed parser's error, which never holds the text.
TEST(Keypair, BadSecretErrorLeavesTheTextOut) {
  std::string typo(kSecret);
  typo[10] = typo[10] == 'q' ? 'p' : 'q';
  const std::string cases[] = {
      typo,                          // checksum fails
      std::string(kAddress),         // an address, not a seed
      std::string(kSecret) + "0",    // not base58
      std::string(kSecret) + "qqq",  // too long
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto pair = NewEcdsaFromSecret(text);
    ASSERT_FALSE(pair);
    const std::string& message = pair.error().Message();
    EXPECT_FALSE(message.empty());
    if (!text.empty()) {
      EXPECT_EQ(message.find(text), std::string::npos) << message;
    }
    EXPECT_EQ(message.find(kSecret.substr(0, 12)), std::string::npos) << message;
  }
}

data::Payment payment(const Keypair& from) {
  data::Payment p;
  p.Flags = data::TxCanonicalSignature;
  p.Sequence = 7;
  p.Account = from.Account();
  p.Destination.bytes.fill(0x0D);
  p.Amount = data::NewAmount("1.5/TVZ").value();
  p.Fee = data::NewNativeValue(12).value();
  return p;
}

// Copies share the key index, so they sign alike, and what they sign verifies under the pair's key.
TEST(Keypair, CopiesSignAlike) {
  auto pair = NewEcdsaFromSecret(kSecret).value();
  Keypair copy = pair;
  data::Payment a = payment(pair), b = payment(pair);
  ASSERT_TRUE(pair.Sign(a).has_value());
  ASSERT_TRUE(copy.Sign(b).has_value());
  EXPECT_EQ(a.TxnSignature->bytes, b.TxnSignature->bytes);
  EXPECT_TRUE(std::ranges::equal(a.SigningPubKey->bytes, pair.PublicKey().Bytes()));
  EXPECT_TRUE(data::CheckSignature(a).value());
}

// The submitted blob reads back, through the binary format, to the same signed payment.
TEST(Keypair, PackageSignGivesHashAndABlobThatReadsBack) {
  auto pair = NewEcdsaFromSecret(kSecret).value();
  data::Payment p = payment(pair);
  auto signedTx = Sign(p, pair);
  ASSERT_TRUE(signedTx) << signedTx.error().Message();

  EXPECT_EQ(signedTx->hash.size(), 64u);
  EXPECT_EQ(signedTx->hash.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(signedTx->hash, p.Hash.String());
  EXPECT_EQ(signedTx->blob.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  std::vector<uint8_t> blob = common::HexDecode(signedTx->blob).value();
  data::ByteReader r(blob);
  auto back = data::ReadTransaction(r);
  ASSERT_TRUE(back) << back.error().Message();
  const auto* read = dynamic_cast<const data::Payment*>(back->get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Sequence, 7u);
  EXPECT_EQ(read->Account, pair.Account());
  EXPECT_EQ(read->TxnSignature->bytes, p.TxnSignature->bytes);
  EXPECT_EQ(common::HexEncode(data::Raw(*read).value().body), signedTx->blob);
  EXPECT_TRUE(data::CheckSignature(*read).value());
}

}  // namespace
}  // namespace chainlib::util
