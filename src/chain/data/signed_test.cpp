/*
 * Exercises the three signed record kinds, Message, Proposal and Validation, through the accessors
 * they share: type name, hash prefixes, key, signature and hash. A Message starts without key and
 * signature and creates them on request, while the other two hold them as plain members. The
 * proposal test also fixes the byte layout behind its suppression id.
 */
#include "chain/data/signed.h"

#include <gtest/gtest.h>

#include "chain/crypto/digest.h"

namespace chain::data {
namespace {

TEST(Signed, KindsAndPrefixes) {
  Message m;
  Proposal p;
  Validation v;
  EXPECT_EQ(m.GetType(), "Message");
  EXPECT_EQ(p.GetType(), "Proposal");
  EXPECT_EQ(v.GetType(), "Validation");
  EXPECT_EQ(m.Prefix(), HP_MESSAGE);
  EXPECT_EQ(m.SigningPrefix(), HP_MESSAGE);
  EXPECT_EQ(p.Prefix(), HP_PROPOSAL);
  EXPECT_EQ(p.SigningPrefix(), HP_PROPOSAL);
  EXPECT_EQ(v.Prefix(), HP_VALIDATION);
  EXPECT_EQ(v.SigningPrefix(), HP_VALIDATION);
}

TEST(Signed, MessageInitialisesAbsentKeyAndSignatureOnly) {
  Message m;
  EXPECT_EQ(m.GetPublicKey(), nullptr);
  EXPECT_EQ(m.GetSignature(), nullptr);
  m.InitialiseForSigning();
  ASSERT_NE(m.GetPublicKey(), nullptr);
  EXPECT_TRUE(m.GetPublicKey()->IsZero());
  ASSERT_NE(m.GetSignature(), nullptr);
  EXPECT_TRUE(m.GetSignature()->bytes.empty());

  // A second call must leave a signature that is already present alone, so these two bytes have to
  // survive it.
  m.Signature->bytes = {1, 2};
  m.InitialiseForSigning();
  EXPECT_EQ(m.Signature->bytes, (std::vector<uint8_t>{1, 2}));

  const uint8_t text[] = {'h', 'i'};
  m.SetMessage(text);
  EXPECT_EQ(m.GetMessage().bytes, (std::vector<uint8_t>{'h', 'i'}));
}

TEST(Signed, ProposalSigningValuesAndSuppressionId) {
  Proposal p;
  p.Sequence = 0x01020304;
  p.CloseTime = TavrinTime{0x0A0B0C0D};
  p.LedgerHash.bytes.fill(0x11);
  p.PreviousLedger.bytes.fill(0x22);
  p.PublicKey.bytes.fill(0x33);
  p.Signature.bytes = {0x44, 0x55};
  // The previous ledger comes before the ledger here, the reverse of the order in the suppression
  // body below.
  auto [seq, close, previous, ledger] = p.SigningValues();
  EXPECT_EQ(seq, 0x01020304u);
  EXPECT_EQ(close, 0x0A0B0C0Du);
  EXPECT_EQ(previous, p.PreviousLedger);
  EXPECT_EQ(ledger, p.LedgerHash);

  // The hashed body is 32 + 32 + 4 + 4 + 33 + 2 = 107 bytes: both integers big-endian, the
  // signature raw with no length in front.
  std::vector<uint8_t> body(32, 0x11);
  body.insert(body.end(), 32, 0x22);
  body.insert(body.end(), {0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D});
  body.insert(body.end(), 33, 0x33);
  body.insert(body.end(), {0x44, 0x55});
  auto id = p.SuppressionId();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->bytes, crypto::Sha512Half(body));
}

TEST(Signed, ProposalAndValidationAlwaysCarryKeyAndSignature) {
  Proposal p;
  Validation v;
  // Comparing addresses proves that the accessor exposes the member itself, not a copy.
  EXPECT_EQ(p.GetPublicKey(), &p.PublicKey);
  EXPECT_EQ(p.GetSignature(), &p.Signature);
  EXPECT_EQ(v.GetPublicKey(), &v.SigningPubKey);
  EXPECT_EQ(v.GetSignature(), &v.Signature);
  EXPECT_EQ(&v.GetHash(), &v.Hash);
}

}  // namespace
}  // namespace chain::data
