/*
 * Exercises the payment builder from its single options up to a signed transaction. Two accounts
 * derived from fixed seed bytes supply the addresses, issuers and secrets. Some tests apply an
 * option directly, to see its own error without the sequence check; others go through Prepare or
 * NewPayment, to see order, early stop and defaults. The last test joins the builder to
 * configuration loading, signing and the binary codec.
 */
#include "chainlib/tx/payment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "chain/data/codec.h"
#include "chain/data/sign.h"
#include "chainlib/cfg/config.h"
#include "chainlib/cfg/ini.h"
#include "chainlib/util/keypair.h"
#include "common/bytes.h"

namespace chainlib::tx {
namespace {

namespace data = chain::data;

// A seed of fixed bytes and the address of its wallet key.
struct TestAccount {
  data::Seed seed;
  data::Account account;
};

// Seed bytes count up from first: makeAccount(1) starts 1, 2, 3 and makeAccount(40) starts 40, 41,
// 42, so the two seeds differ and are the same on each run.
TestAccount makeAccount(uint8_t first) {
  TestAccount a;
  for (size_t i = 0; i < a.seed.bytes.size(); i++) a.seed.bytes[i] = uint8_t(first + i);
  a.account = *a.seed.AccountId(chain::crypto::KeyType::ECDSA, 0);
  return a;
}

const TestAccount kAlice = makeAccount(1);
const TestAccount kBob = makeAccount(40);

TEST(PaymentBuilder, EachFailureGivesItsMessage) {
  const std::string bob = kBob.account.String();
  data::EscrowCreate escrow;
  data::OfferCancel cancel;
  struct Case {
    std::string name;
    data::Transaction* tx;  // null: NewPayment
    std::vector<Option> options;
    // Empty when the message includes a cause from the data library; the loop then requires only a
    // failure, and the wording is compared after it.
    std::string error;
  };
  // Both rows using cancel expect a refusal, so sharing the one object between them carries
  // nothing from one row to the next.
  std::vector<Case> cases = {
      {"no options", nullptr, {}, "Transaction requires an account sequence number."},
      {"sequence 0", nullptr, {SetSequence(0)}, "Transaction requires an account sequence number."},
      {"bad address", nullptr, {SetAddress("tNotAnAddress")}, ""},
      {"address kind", nullptr, {SetAddress(42)}, "Unexpected address type int in SetOwner()"},
      {"fee range", nullptr, {SetFee(-1)}, ""},
      {"destination type",
       &cancel,
       {SetDestination(kBob.account)},
       "Unexpected transaction type OfferCancel in SetDestination()"},
      {"amount text", nullptr, {SetAmount("ten/CNY")}, ""},
      {"amount kind", nullptr, {SetAmount(1.5)}, "SetAmount: unexpected amount type float64"},
      {"non-native escrow",
       &escrow,
       {SetAmount("10/CNY/" + bob)},
       "Invalid amount (non-TVZ): 10/CNY/" + bob},
      {"amount type",
       &cancel,
       {SetAmount("1/TVZ")},
       "Unexpected transaction type OfferCancel in SetAmount()"},
  };
  for (auto& c : cases) {
    data::Payment payment;
    data::Transaction& tx = c.tx != nullptr ? *c.tx : payment;
    // Starts as success. With no options the loop leaves it so, and the sequence check then
    // supplies the expected error; SetSequence(0) gets there the same way, because the option
    // itself succeeds.
    common::Status s;
    // Prepare takes an initializer_list, which cannot be made from this vector, so the loop
    // repeats its rule of stopping at the first failure.
    for (const auto& option : c.options) {
      s = option(tx);
      if (!s) break;
    }
    // Only NewPayment's path ends with the sequence check.
    if (s && c.tx == nullptr) s = Prepare(tx, {});
    ASSERT_FALSE(s) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().Message(), c.error) << c.name;
    }
  }
  // Wrapped texts name what was given, then the cause.
  auto [p1, bad] = NewPayment({SetAddress("tNotAnAddress"), SetSequence(1)});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("Bad address tNotAnAddress: "))
      << bad.error().Message();
  auto [p2, fee] = NewPayment({SetFee(-1), SetSequence(1)});
  ASSERT_FALSE(fee);
  // The cause is taken from the same library call the option makes, so a change in its wording
  // does not break this test.
  EXPECT_EQ(fee.error().Message(), "Bad fee -1: " + data::NewNativeValue(-1).error().Message());
  auto [p3, amount] = NewPayment({SetAmount("ten/CNY"), SetSequence(1)});
  ASSERT_FALSE(amount);
  EXPECT_EQ(amount.error().Message(),
            "Invalid amount: ten/CNY: " + data::NewAmount("ten/CNY").error().Message());
}

TEST(PaymentBuilder, SecretTextsStayOutOfMessages) {
  // A seed pasted where an address or an issuer belongs: the message names neither. Parts after
  // the issuer are not read, so a seed pasted after it makes a valid amount text, which an escrow
  // then refuses as issued: that message must not quote it either.
  const std::string secret = kAlice.seed.String();
  std::string mistyped = secret;
  // Swapping in y when the character is already x guarantees that the text really changes.
  mistyped[10] = mistyped[10] == 'x' ? 'y' : 'x';
  // The trailing slash makes whatever is appended the part after the issuer.
  const std::string issued = "1/USD/" + kBob.account.String() + "/";
  const struct {
    Option option;
    bool escrow;
  } cases[] = {{SetAddress(secret), false},           {SetAddress(mistyped), false},
               {SetAmount("1/USD/" + secret), false}, {SetAmount("1/USD/" + mistyped), false},
               {SetAmount(issued + secret), true},    {SetAmount(issued + mistyped), true}};
  for (const auto& [option, escrow] : cases) {
    data::Payment payment;
    data::EscrowCreate escrowCreate;
    // Applied without Prepare, so a failure can only come from the option and not from the missing
    // Sequence.
    auto s = escrow ? option(escrowCreate) : option(payment);
    ASSERT_FALSE(s);
    for (const std::string& text : {secret, mistyped}) {
      // Searches for 20 characters starting at index 1, so a quote that lost its first character
      // is still caught. Index 10, where the two texts differ, lies inside that stretch, so each
      // text is looked for in its own right.
      EXPECT_EQ(s.error().Message().find(text.substr(1, 20)), std::string::npos)
          << s.error().Message();
    }
  }
}

TEST(PaymentBuilder, OptionsApplyInOrderAndStopAtTheFirstFailure) {
  // The failing amount stands between two good options: Sequence 3 shows that the one before it
  // was applied, and the empty Destination that the one after it was not.
  auto [p, s] = NewPayment({SetSequence(3), SetAmount("bad"), SetDestination(kBob.account)});
  ASSERT_FALSE(s);
  EXPECT_EQ(p.Sequence, 3u);
  EXPECT_EQ(p.Destination, data::Account{});
  EXPECT_FALSE(p.Amount);

  // A Sequence alone is enough to succeed. Amount and Flags are then absent, not zero, while
  // Account and Fee hold zero values.
  auto [bare, ok] = NewPayment({SetSequence(5)});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(bare.Sequence, 5u);
  EXPECT_EQ(bare.Account, data::Account{});
  EXPECT_TRUE(bare.Fee.IsZero());
  EXPECT_FALSE(bare.Amount);
  EXPECT_FALSE(bare.Flags);
}

TEST(PaymentBuilder, CanonicalSignatureFlagIsCreatedSetAndCleared) {
  struct Case {
    std::optional<data::TransactionFlag> before;
    bool value;
    uint32_t after;
  };
  const Case cases[] = {
      {std::nullopt, true, 0x80000000},
      {std::nullopt, false, 0},
      {data::TxPartialPayment, true, 0x80020000},
      {data::TxPartialPayment | data::TxCanonicalSignature, false, 0x00020000},
  };
  for (const auto& c : cases) {
    data::Payment p;
    p.Flags = c.before;
    ASSERT_TRUE(Prepare(p, {SetSequence(1), SetCanonicalSig(c.value)}));
    // Flags must be present in every row, including the second, where a bit is cleared from absent
    // flags and the result is 0.
    ASSERT_TRUE(p.Flags);
    EXPECT_EQ(uint32_t{*p.Flags}, c.after);
  }
}

TEST(PaymentBuilder, AmountsByKindAndByTransactionType) {
  data::EscrowCreate escrow;
  ASSERT_TRUE(
      Prepare(escrow, {SetSequence(1), SetAmount("1.5/TVZ"), SetDestination(kBob.account)}));
  ASSERT_TRUE(escrow.Amount);
  EXPECT_TRUE(escrow.Amount->IsNative());
  // One TVZ is 1,000,000 drops, so 1.5 becomes 1,500,000.
  EXPECT_EQ(escrow.Amount->value.Num(), 1500000u);  // drops
  EXPECT_EQ(escrow.Destination, kBob.account);

  auto issued = *data::NewAmount("10/CNY/" + kBob.account.String());
  data::CheckCash cash;
  // Covers the pointer form of SetAmount; the option copies the amount it points to.
  ASSERT_TRUE(Prepare(cash, {SetSequence(1), SetAmount(&issued)}));
  EXPECT_TRUE(cash.Amount->Equals(issued));
  data::PaymentChannelCreate channel;
  // The same issued amount that CheckCash took is refused here, so the transaction type decides
  // and not the amount.
  auto refused = Prepare(channel, {SetSequence(1), SetAmount(issued)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Invalid amount (non-TVZ): " + issued.String());

  // Every kind with a destination takes one.
  data::CheckCreate check;
  ASSERT_TRUE(Prepare(check, {SetSequence(1), SetDestination(kBob.account)}));
  EXPECT_EQ(check.Destination, kBob.account);
  // Reuses the channel whose amount was refused: setting a destination does not depend on an
  // amount being there.
  ASSERT_TRUE(Prepare(channel, {SetSequence(1), SetDestination(kBob.account)}));
  EXPECT_EQ(channel.Destination, kBob.account);
}

// The six options the program uses, with the amount from a configured nickname; the signed
// payment reads back from its binary form with the same fields and a valid signature.
TEST(PaymentBuilder, BuiltAndSignedPaymentReadsBackAndVerifies) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The test name and process id keep concurrent runs apart; the removal below clears what an
  // earlier run with the same id may have left.
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("tx_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  cfg::File f;
  cfg::Section& section = f.NewSection(kAlice.account.String());
  section.Set("address", kAlice.account.String());
  section.Set("secret", kAlice.seed.String());
  section.Set("nickname", "alice");
  std::string file = (dir / "a.cfg").string();
  std::ofstream(file) << *f.Encode();
  const std::string sources[] = {file};
  auto config = cfg::LooseLoad(sources);
  ASSERT_TRUE(config) << config.error().Message();
  // The issuer is given by nickname. It must resolve to the address in the section above, which
  // the String() comparison at the end confirms.
  auto amount = config->AmountFromArg("10/CNY/alice");
  ASSERT_TRUE(amount) << amount.error().Message();
  auto pair = config->GetAccountKeypair(kAlice.account);
  ASSERT_TRUE(pair) << pair.error().Message();
  // The amount and key pair are already in hand and config is not used again, so the file can go
  // before signing.
  std::filesystem::remove_all(dir);

  auto [p, s] =
      NewPayment({SetAddress(kAlice.account.String()), SetSequence(7), SetFee(12),
                  SetCanonicalSig(true), SetDestination(kBob.account), SetAmount(*amount)});
  ASSERT_TRUE(s) << s.error().Message();
  auto signedTx = util::Sign(p, *pair);
  ASSERT_TRUE(signedTx) << signedTx.error().Message();

  auto blob = common::HexDecode(signedTx->blob);
  ASSERT_TRUE(blob);
  data::ByteReader r(*blob);
  auto back = data::ReadTransaction(r);
  ASSERT_TRUE(back) << back.error().Message();
  // The reader returns a general transaction, so the cast also proves that the type survived
  // encoding. The pointer is borrowed from back, which must stay alive while read is used.
  const auto* read = dynamic_cast<const data::Payment*>(back->get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Account, kAlice.account);
  EXPECT_EQ(read->Destination, kBob.account);
  EXPECT_EQ(read->Sequence, 7u);
  EXPECT_EQ(read->Fee.Num(), 12u);
  // Equality, not a bit test: the canonical bit must be there and no other flag may have been
  // added on the way.
  EXPECT_EQ(uint32_t{*read->Flags}, 0x80000000u);
  ASSERT_TRUE(read->Amount);
  EXPECT_TRUE(read->Amount->Equals(*amount));
  EXPECT_EQ(read->Amount->String(), "10/CNY/" + kAlice.account.String());
  // Checked on the decoded copy, so the signature must match the fields as they were read back,
  // not just those in p.
  EXPECT_TRUE(data::CheckSignature(*read).value());
}

}  // namespace
}  // namespace chainlib::tx
