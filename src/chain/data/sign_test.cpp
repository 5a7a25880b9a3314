/*
 * Exercises signing and checking end to end with real keys of both schemes. Most tests build the
 * same payment, sign it with each key from keys(), and then change a field, sign again or compare
 * results. The later ones feed CheckSignature objects it cannot judge and expect an error with a
 * given text or kind, where a mere mismatch would give false. Verify is checked beside it, as it
 * turns both outcomes into false.
 */
#include "chain/data/sign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/crypto/key.h"
#include "chain/data/codec.h"
#include "chain/data/signed.h"
#include "common/bytes.h"
#include "common/plainlog.h"

namespace chain::data {
namespace {

// One way of signing. The sequence belongs with the key: the same ECDSA seed appears once with
// sequence 0 and once with none, and the public key is looked up with that same value.
struct KeyCase {
  const char* name;
  crypto::KeyPtr key;
  crypto::Sequence sequence;
};

std::vector<KeyCase> keys() {
  const uint8_t seed[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return {
      {"ECDSA account key", crypto::NewECDSAKey(seed).value(), 0},
      {"ECDSA root key", crypto::NewECDSAKey(seed).value(), std::nullopt},
      {"Ed25519", crypto::NewEd25519Key(seed).value(), std::nullopt},
  };
}

// A fresh, unsigned payment with fixed field values, so two calls give equal objects and any
// difference after signing comes from the signing itself.
Payment payment() {
  Payment p;
  p.Flags = TxCanonicalSignature;
  p.Sequence = 12;
  p.Account.bytes.fill(0x0A);
  p.Destination.bytes.fill(0x0D);
  p.Amount = NewAmount("25/USD/qqqqqqqqqqqqqqqqqqqqBZbvri").value();
  p.Fee = NewNativeValue(10).value();
  return p;
}

TEST(Sign, SignedPaymentVerifiesUntilAFieldChanges) {
  for (const KeyCase& k : keys()) {
    SCOPED_TRACE(k.name);
    Payment p = payment();
    ASSERT_TRUE(Sign(p, *k.key, k.sequence).has_value());
    ASSERT_TRUE(p.SigningPubKey.has_value());
    EXPECT_EQ(p.SigningPubKey->bytes, k.key->Public(k.sequence).value());
    ASSERT_TRUE(p.TxnSignature.has_value());
    EXPECT_FALSE(p.TxnSignature->bytes.empty());
    // Raw is computed again here, with the signature in place, so a hash taken before the
    // signature was stored would not match.
    EXPECT_EQ(p.Hash, Raw(p).value().hash) << "the record holds its identifying hash";
    EXPECT_TRUE(CheckSignature(p).value());
    EXPECT_TRUE(Verify(p));

    // The copy keeps the old key and signature, so only the signing form differs from what was
    // signed.
    Payment changed = p;
    changed.Amount = NewAmount("26/USD/qqqqqqqqqqqqqqqqqqqqBZbvri").value();
    // value_or(false) accepts either a plain mismatch or an error from the crypto layer; the test
    // asks only that the change is not taken as valid.
    EXPECT_FALSE(CheckSignature(changed).value_or(false));
    EXPECT_FALSE(Verify(changed));

    Payment otherFee = p;
    otherFee.Fee = NewNativeValue(11).value();
    EXPECT_FALSE(CheckSignature(otherFee).value_or(false));
  }
}

TEST(Sign, Ed25519SignsThePrefixThenTheSigningForm) {
  const uint8_t seed[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  crypto::KeyPtr key = crypto::NewEd25519Key(seed).value();
  Payment p = payment();
  ASSERT_TRUE(Sign(p, *key, std::nullopt).has_value());
  HashedForm signing = SigningHash(p).value();
  // The four prefix bytes are written out instead of taken from SigningPrefix(), so a change of
  // the prefix constant fails here even though Sign and CheckSignature would still agree with each
  // other.
  std::vector<uint8_t> msg = {0x53, 0x54, 0x58, 0x00};  // STX
  msg.insert(msg.end(), signing.body.begin(), signing.body.end());
  EXPECT_TRUE(crypto::Verify(p.SigningPubKey->bytes, signing.hash.bytes, msg, p.TxnSignature->bytes)
                  .value());
  // The same signature over the form without its prefix must give false, which shows that the
  // prefix is really part of the signed message.
  EXPECT_FALSE(crypto::Verify(p.SigningPubKey->bytes, signing.hash.bytes, signing.body,
                              p.TxnSignature->bytes)
                   .value());
}

TEST(Sign, PaymentWithoutAmountIsRefused) {
  for (const KeyCase& k : keys()) {
    SCOPED_TRACE(k.name);
    Payment p = payment();
    p.Amount.reset();
    auto st = Sign(p, *k.key, k.sequence);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "Missing field: Amount &{typ:6 field:1}");
    // By the time the signing form fails, Sign has already made the signature field present, so a
    // present but empty field is allowed here.
    EXPECT_FALSE(p.TxnSignature && !p.TxnSignature->bytes.empty()) << "nothing was signed";
  }
}

TEST(Sign, IsDeterministic) {
  for (const KeyCase& k : keys()) {
    SCOPED_TRACE(k.name);
    Payment a = payment();
    Payment b = payment();
    ASSERT_TRUE(Sign(a, *k.key, k.sequence).has_value());
    ASSERT_TRUE(Sign(b, *k.key, k.sequence).has_value());
    // Comparing signatures works only because neither scheme draws a random nonce; a and b are
    // separate objects with equal fields.
    EXPECT_EQ(a.TxnSignature, b.TxnSignature);
    EXPECT_EQ(a.Hash, b.Hash);
    // Signing again over an old signature signs the same form: signatures are not part of it.
    ASSERT_TRUE(Sign(a, *k.key, k.sequence).has_value());
    EXPECT_EQ(a.Hash, b.Hash);
  }
}

TEST(Sign, MessagesSignAndCheckToo) {
  for (const KeyCase& k : keys()) {
    SCOPED_TRACE(k.name);
    Message m;
    m.SetMessage(std::vector<uint8_t>{'h', 'i'});
    ASSERT_TRUE(Sign(m, *k.key, k.sequence).has_value());
    EXPECT_TRUE(CheckSignature(m).value());
    // The new text has the same length as the old one, so only the content can make the check
    // fail.
    m.SetMessage(std::vector<uint8_t>{'h', 'o'});
    EXPECT_FALSE(CheckSignature(m).value_or(false));
  }
}

TEST(CheckSignature, ReportsWhatItCannotCheck) {
  Payment unsigned_ = payment();
  auto noKey = CheckSignature(unsigned_);
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().Message(), "CheckSignature: Payment has no public key");
  std::vector<std::string> logged;
  common::SetPlainLogOutput([&](std::string_view line) { logged.emplace_back(line); });
  EXPECT_FALSE(Verify(unsigned_));
  // The lambda holds `logged` by reference, so it must be replaced before that vector goes out of
  // scope.
  common::SetPlainLogOutput(nullptr);
  EXPECT_EQ(logged, std::vector<std::string>{"error: CheckSignature: Payment has no public key\n"});

  Payment zeroKey = payment();
  // This makes the key field present without filling it in, so the check gets past the missing-key
  // test and fails on the key's format instead.
  zeroKey.InitialiseForSigning();
  auto unknown = CheckSignature(zeroKey);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "Unknown public key format");

  const uint8_t seed[16] = {9};
  Payment ed = payment();
  ASSERT_TRUE(Sign(ed, *crypto::NewEd25519Key(seed).value(), std::nullopt).has_value());
  // An Ed25519 signature has 64 bytes; dropping one leaves the 63 named in the message, and a
  // wrong length is an error, not a false result.
  ed.TxnSignature->bytes.pop_back();
  EXPECT_EQ(CheckSignature(ed).error().Message(), "Wrong Signature length: 63");
}

// A transaction read from outside with a secp256k1 key and no signature field: the empty
// signature is refused before it reaches the curve library, which takes no null pointer. (The
// Payment carries its Amount, so that its signing form can be written and the check goes on to
// the signature.)
TEST(CheckSignature, EcdsaKeyWithoutSignature) {
  auto bytes = common::HexDecode(
      "1200006140000000000F4240"
      "7321020102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20");
  ASSERT_TRUE(bytes.has_value());
  ByteReader r(*bytes);
  auto tx = ReadTransaction(r);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  auto valid = CheckSignature(**tx);
  ASSERT_FALSE(valid.has_value());
  EXPECT_TRUE(valid.error().Is(crypto::kBadDerSignature)) << valid.error().Message();
  // The reader hands back a general transaction while Verify takes a Payment, hence the downcast;
  // a null result would mean that the bytes were read as another type.
  auto* payment = dynamic_cast<const Payment*>(tx->get());
  ASSERT_NE(payment, nullptr);
  EXPECT_FALSE(Verify(*payment));
}

}  // namespace
}  // namespace chain::data
