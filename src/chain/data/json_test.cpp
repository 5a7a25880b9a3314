#include "chain/data/json.h"

#include <gtest/gtest.h>

#include <string>

#include "chain/data/codec.h"
#include "chain/data/record_filler.h"
#include "common/format.h"

namespace chain::data {
namespace {

using common::Sprintf;
using testing::Filler;
using testing::SameRecord;

Account accountOf(uint8_t fill) {
  Account a;
  a.bytes.fill(fill);
  return a;
}

std::string hex64(char digit) {
  return std::string(64, digit);
}

// A payment of 1 TVZ from A to B with the metadata of its two account roots.
struct Fixture {
  std::string a = accountOf(0x11).String();
  std::string b = accountOf(0x22).String();
  std::string tx = Sprintf(
      R"({"Account":"%s","Amount":"1000000","Destination":"%s","Fee":"10","Flags":2147483648,)"
      R"("Sequence":5,"SigningPubKey":"02%s","TransactionType":"Payment","TxnSignature":"3045AB",)"
      R"("hash":"%s")",
      a, b, std::string(64, 'C'), hex64('D'));
  std::string meta = Sprintf(
      R"({"AffectedNodes":[{"ModifiedNode":{"FinalFields":{"Account":"%s","Balance":"998990",)"
      R"("Flags":0,"OwnerCount":0,"Sequence":6},"LedgerEntryType":"AccountRoot","LedgerIndex":"%s",)"
      R"("PreviousFields":{"Balance":"2000000","Sequence":5},"PreviousTxnID":"%s",)"
      R"("PreviousTxnLgrSeq":7}},{"CreatedNode":{"LedgerEntryType":"AccountRoot","LedgerIndex":"%s",)"
      R"("NewFields":{"Account":"%s","Balance":"1000000","Sequence":1}}}],"TransactionIndex":3,)"
      R"("TransactionResult":"tesSUCCESS"})",
      a, hex64('1'), hex64('2'), hex64('3'), b);

  // The flat form: the record's members, then `extra` (each starting with a comma).
  std::string flat(std::string_view extra) const { return tx + std::string(extra) + "}"; }
};

std::string textOf(const common::Result<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? *r : std::string();
}

// Both forms of a transaction with metadata give the same record, metadata and ledger sequence.
TEST(JsonTxm, NestedAndFlatFormsReadAlike) {
  Fixture f;
  TransactionWithMetaData nested, flat;
  std::string nestedText =
      Sprintf(R"({"tx":%s,"date":1,"ledger_index":9},"meta":%s,"validated":true})", f.tx, f.meta);
  auto st = UnmarshalJSON(nestedText, nested);
  ASSERT_TRUE(st) << st.error().Message();
  st = UnmarshalJSON(f.flat(Sprintf(R"(,"date":1,"ledger_index":9,"meta":%s)", f.meta)), flat);
  ASSERT_TRUE(st) << st.error().Message();

  for (const TransactionWithMetaData* txm : {&nested, &flat}) {
    const auto* payment = dynamic_cast<const Payment*>(txm->Transaction.get());
    ASSERT_NE(payment, nullptr);
    EXPECT_EQ(payment->Amount->value.MarshalText(), "1000000");
    EXPECT_EQ(payment->Destination, accountOf(0x22));
    EXPECT_EQ(payment->Hash.String(), hex64('D'));
    EXPECT_EQ(txm->LedgerSequence, 9u);
    EXPECT_EQ(txm->Date.T, 1u);
    ASSERT_EQ(txm->MetaData.AffectedNodes.size(), 2u);
    EXPECT_EQ(txm->MetaData.TransactionIndex, 3u);
    const AffectedNode& modified = *txm->MetaData.AffectedNodes[0].ModifiedNode;
    const auto* root = dynamic_cast<const AccountRoot*>(modified.FinalFields.get());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Balance->MarshalText(), "998990");
    EXPECT_EQ(modified.PreviousTxnLgrSeq, 7u);
  }
  EXPECT_TRUE(SameRecord(static_cast<const Payment&>(*nested.Transaction),
                         static_cast<const Payment&>(*flat.Transaction)));
  EXPECT_TRUE(SameRecord(nested.MetaData, flat.MetaData));
}

// "metaData" reads its "DeliveredAmount" member as the delivered amount; "meta" reads only
// "delivered_amount", in either amount form.
TEST(JsonTxm, DeliveredAmountRules) {
  Fixture f;
  std::string withDelivered = f.meta;
  withDelivered.insert(1, R"("DeliveredAmount":"5000",)");
  struct Row {
    std::string text;
    std::string want;  // the delivered amount's JSON, or "" for none
  };
  const Row rows[] = {
      {f.flat(",\"metaData\":" + withDelivered), "\"5000\""},
      {f.flat(",\"meta\":" + withDelivered), ""},
      {f.flat(Sprintf(
           R"(,"meta":{"delivered_amount":{"value":"1.5","currency":"USD","issuer":"%s"}})", f.a)),
       Sprintf(R"({"value":"1.5","currency":"USD","issuer":"%s"})", f.a)},
  };
  for (const Row& r : rows) {
    TransactionWithMetaData txm;
    auto st = UnmarshalJSON(r.text, txm);
    ASSERT_TRUE(st) << st.error().Message();
    if (r.want.empty()) {
      EXPECT_FALSE(txm.MetaData.DeliveredAmount) << r.text;
    } else {
      ASSERT_TRUE(txm.MetaData.DeliveredAmount) << r.text;
      EXPECT_EQ(textOf(MarshalJSON(*txm.MetaData.DeliveredAmount)), r.want);
    }
  }
}

// With white space between "tx" and its colon the object is read flat: the type is found inside
// "tx", but the record gets only the top-level members, while "meta" fills the metadata.
TEST(JsonTxm, SpaceBeforeTheColonReadsFlat) {
  Fixture f;
  TransactionWithMetaData txm;
  auto st = UnmarshalJSON(Sprintf(R"({"tx" : %s},"meta":%s})", f.tx, f.meta), txm);
  ASSERT_TRUE(st) << st.error().Message();
  const auto* payment = dynamic_cast<const Payment*>(txm.Transaction.get());
  ASSERT_NE(payment, nullptr);
  EXPECT_TRUE(payment->Account.IsZero());
  EXPECT_EQ(payment->Sequence, 0u);
  EXPECT_EQ(txm.MetaData.AffectedNodes.size(), 2u);
}

TEST(JsonTxm, ErrorTexts) {
  Fixture f;
  struct Row {
    std::string text;
    std::string_view want;
  };
  std::string unknown = f.tx;
  unknown.replace(unknown.find("\"Payment\""), 9, "\"Paymint\"");
  const Row rows[] = {
      {R"({"Account":"x"})", "Not a valid transaction with metadata: Missing TransactionType"},
      // "tx": names the nested form, whose type is looked for in the "tx" member alone.
      {R"({"TransactionType":"Payment","Memos":[{"tx":1}],"meta":{}})",
       "Not a valid transaction with metadata: Missing TransactionType"},
      {unknown + "}", "Unknown TransactionType: Paymint"},
      {R"({"tx":{"TransactionType":"Payment","Fee":5},"meta":{}})",
       "json: cannot unmarshal number into value"},
      {R"({"TransactionType":"Payment","meta":{"TransactionResult":"tesNOPE"}})",
       "Unknown TransactionResult: tesNOPE"},
      {R"({"TransactionType":"Payment",)", "json: incomplete JSON"},
  };
  for (const Row& r : rows) {
    TransactionWithMetaData txm;
    auto st = UnmarshalJSON(r.text, txm);
    ASSERT_FALSE(st) << r.text;
    EXPECT_EQ(st.error().Message(), r.want) << r.text;
  }
}

// The written object holds "hash" twice with the same text, and "inLedger" equals
// "ledger_index"; it reads back to the same record.
TEST(JsonTxm, WrittenFormAndItsListForm) {
  Fixture f;
  TransactionWithMetaData txm;
  ASSERT_TRUE(UnmarshalJSON(f.flat(Sprintf(R"(,"ledger_index":9,"meta":%s)", f.meta)), txm));
  std::string text = textOf(MarshalJSON(txm));
  std::string hash = Sprintf("\"hash\":\"%s\"", hex64('D'));
  size_t first = text.find(hash);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(hash, first + 1), std::string::npos) << text;
  EXPECT_NE(text.find(R"("inLedger":9,"ledger_index":9,"meta":{"AffectedNodes":)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\"date\""), std::string::npos);

  TransactionWithMetaData back;
  ASSERT_TRUE(UnmarshalJSON(text, back));
  EXPECT_EQ(textOf(MarshalJSON(back)), text);

  TransactionSlice list{txm, txm};
  std::string listText = textOf(MarshalJSON(list));
  EXPECT_EQ(listText.front(), '[');
  EXPECT_NE(listText.find(R"(,"metaData":{"AffectedNodes":)"), std::string::npos);
  TransactionSlice listBack;
  ASSERT_TRUE(UnmarshalJSON(listText, listBack));
  ASSERT_EQ(listBack.size(), 2u);
  EXPECT_TRUE(SameRecord(listBack[1].MetaData, txm.MetaData));
}

// An affected node's field sets are written without their own "LedgerEntryType" member, except
// a set whose only member it is.
TEST(JsonAffectedNode, FieldSetsDropTheirType) {
  AffectedNode node;
  node.LedgerEntryType = ACCOUNT_ROOT;
  AccountRoot final;
  final.Sequence = 6;
  node.FinalFields = final;
  node.PreviousFields = AccountRoot();
  std::string text = textOf(MarshalJSON(node));
  EXPECT_EQ(text, R"({"FinalFields":{"Sequence":6},"LedgerEntryType":"AccountRoot",)"
                  R"("PreviousFields":{"LedgerEntryType":"AccountRoot"}})");
  AffectedNode back;
  ASSERT_TRUE(UnmarshalJSON(text, back));
  const auto* root = dynamic_cast<const AccountRoot*>(back.FinalFields.get());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Sequence, 6u);
  ASSERT_TRUE(back.PreviousFields);
  EXPECT_EQ(back.PreviousFields->GetLedgerEntryType(), ACCOUNT_ROOT);

  auto st = UnmarshalJSON(R"({"FinalFields":{"Sequence":1}})", back);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Bad LedgerEntryType");
}

// The text forms of the value types.
TEST(JsonValues, TextForms) {
  EXPECT_EQ(textOf(MarshalJSON(Amount{NewNativeValue(5)->Negate(), Currency{}, Account{}})),
            "\"-5\"");
  Amount read;
  ASSERT_TRUE(UnmarshalJSON("\"1.5\"", read));
  EXPECT_EQ(read.value.MarshalText(), "1500000");
  auto st = UnmarshalJSON(R"({"currency":"USD"})", read);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Value has a nil Value");

  // An issued amount carries its currency's machine text: a demurrage code is its 40 hex digits.
  Currency gold;
  gold.bytes[0] = 1;
  gold.bytes[1] = 'X', gold.bytes[2] = 'A', gold.bytes[3] = 'U';
  EXPECT_EQ(textOf(MarshalJSON(Amount{*NewNonNativeValue(1, 0), gold, accountOf(1)})),
            Sprintf(R"({"value":"1","currency":"0158415500000000000000000000000000000000",)"
                    R"("issuer":"%s"})",
                    accountOf(1).String()));

  // A signer list's quorum is left out when zero.
  SignerListSet signers;
  EXPECT_EQ(textOf(MarshalJSON(signers)).find("SignerQuorum"), std::string::npos);
  signers.SignerQuorum = 2;
  EXPECT_NE(textOf(MarshalJSON(signers)).find(R"("SignerQuorum":2)"), std::string::npos);

  // Only the lists marked so are left out when empty: metadata always shows its affected nodes.
  EXPECT_NE(textOf(MarshalJSON(MetaData{})).find(R"("AffectedNodes":[])"), std::string::npos)
      << textOf(MarshalJSON(MetaData{}));

  // A zero public key is the empty text; a NodeIndex is 16 hex digits.
  Offer offer;
  offer.BookNode = 1;
  offer.Sequence = 4;
  EXPECT_EQ(textOf(MarshalJSON(offer)),
            R"({"LedgerEntryType":"Offer","sequence":4,"BookNode":"0000000000000001"})");
  Payment payment;
  payment.Amount = Amount{*NewNativeValue(1), Currency{}, Account{}};
  payment.SigningPubKey = PublicKey{};
  std::string paymentText = textOf(MarshalJSON(payment));
  EXPECT_NE(paymentText.find(R"("SigningPubKey":"")"), std::string::npos) << paymentText;

  // A short even-length hash text fills the leading bytes; a text longer than the hash fails.
  Payment p;
  ASSERT_TRUE(UnmarshalJSON(R"({"InvoiceID":"abCD"})", p));
  Hash256 want;
  want.bytes[0] = 0xAB;
  want.bytes[1] = 0xCD;
  EXPECT_EQ(p.InvoiceID, want);
  struct Row {
    std::string text;
    std::string_view error;
  };
  const Row bad[] = {
      {Sprintf(R"({"InvoiceID":"%s"})", std::string(66, 'A')),
       "hex text too long: 66 digits for 32 bytes"},
      {R"({"InvoiceID":"ABC"})", "odd length hex string"},
      {R"({"InvoiceID":"ZZ"})", "invalid byte in hex string: 'Z'"},
      {R"({"InvoiceID":12})", "json: cannot unmarshal number into hex text"},
      {R"({"Sequence":"5"})", "json: cannot unmarshal string into number"},
      {R"({"Sequence":4294967296})",
       "json: cannot unmarshal 4294967296 into an integer of its width"},
      {R"({"Sequence":1.5})", "json: cannot unmarshal 1.5 into an integer of its width"},
      {R"({"Destination":"nope"})", ""},
  };
  for (const Row& r : bad) {
    Payment target;
    auto result = UnmarshalJSON(r.text, target);
    ASSERT_FALSE(result) << r.text;
    if (!r.error.empty()) {
      EXPECT_EQ(result.error().Message(), r.error) << r.text;
    }
  }

  // Keys match exactly first, else without regard to case; unknown keys are ignored.
  Payment keys;
  ASSERT_TRUE(UnmarshalJSON(R"({"sequence":7,"SEQUENCE":8,"nonsense":[1,{}]})", keys));
  EXPECT_EQ(keys.Sequence, 8u);
}

// Page numbers, exchange rates and the base fee are 64-bit numbers written as 16 upper-case hex
// digits; they read back from a non-empty run of hex digits of either case that fits in 64 bits.
TEST(JsonValues, SixteenDigitHexNumbers) {
  Directory dir;
  dir.ExchangeRate = ExchangeRate{0x0123456789ABCDEF};
  dir.IndexNext = 1;
  dir.IndexPrevious = 0xFFFFFFFFFFFFFFFF;
  EXPECT_EQ(textOf(MarshalJSON(dir)),
            R"({"LedgerEntryType":"DirectoryNode","ExchangeRate":"0123456789ABCDEF",)"
            R"("IndexNext":"0000000000000001","IndexPrevious":"FFFFFFFFFFFFFFFF"})");
  FeeSettings fee;
  fee.BaseFee = 10;
  EXPECT_EQ(textOf(MarshalJSON(fee)),
            R"({"LedgerEntryType":"FeeSettings","BaseFee":"000000000000000A"})");

  struct Row {
    std::string_view text;         // the member's JSON value
    std::optional<uint64_t> want;  // nothing: refused
  };
  const Row rows[] = {
      {R"("abcDEF")", 0xABCDEF},
      {R"("0")", 0},
      {R"("00000000000000001")", 1},  // leading zeros do not count against the width
      {R"("FFFFFFFFFFFFFFFF")", 0xFFFFFFFFFFFFFFFF},
      {R"("10000000000000000")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("0x1")", std::nullopt},
      {R"("-1")", std::nullopt},
      {R"("+1")", std::nullopt},
      {R"(" 1")", std::nullopt},
      {R"("G")", std::nullopt},
      {"1", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text));
    Directory d;
    FeeSettings f;
    auto rate = UnmarshalJSON(Sprintf(R"({"ExchangeRate":%s})", r.text), d);
    auto page = UnmarshalJSON(Sprintf(R"({"IndexNext":%s})", r.text), d);
    auto base = UnmarshalJSON(Sprintf(R"({"BaseFee":%s})", r.text), f);
    if (!r.want) {
      EXPECT_FALSE(rate);
      EXPECT_FALSE(page);
      EXPECT_FALSE(base);
      continue;
    }
    ASSERT_TRUE(rate && page && base);
    EXPECT_EQ(d.ExchangeRate->rate, *r.want);
    EXPECT_EQ(d.IndexNext, r.want);
    EXPECT_EQ(f.BaseFee, r.want);
  }
}

// A transaction's amounts that every record of its kind holds are never left out: while one was
// never given, the record is not written, alone or with its metadata.
TEST(JsonValues, RequiredAmountsMustBeGiven) {
  Payment payment;
  OfferCreate offer;
  offer.TakerPays = Amount{*NewNativeValue(1), Currency{}, Account{}};
  TrustSet trust;
  const Transaction* records[] = {&payment, &offer, &trust};
  for (const Transaction* tx : records) {
    auto written = MarshalJSON(*tx);
    ASSERT_FALSE(written) << *written;
    EXPECT_EQ(written.error().Message(), "Value has a nil Value") << tx->GetType();
  }
  TransactionWithMetaData txm;
  txm.Transaction = Poly<Transaction>(payment.Clone());
  auto written = MarshalJSON(txm);
  ASSERT_FALSE(written) << *written;
  EXPECT_EQ(written.error().Message(), "Value has a nil Value");

  payment.Amount = Amount{*NewNativeValue(1), Currency{}, Account{}};
  ASSERT_TRUE(MarshalJSON(payment));
}

// A path step's currency is shown by its machine text, which for a printable three-letter code
// may hold a quote or a backslash; the written set must still read back as the same steps.
TEST(JsonValues, PathCurrencyCodesReadBack) {
  for (std::string_view code : {"USD", "a\"b", "\\x\\", "\"\"\"", "\u00e9!"}) {
    Currency currency = NewCurrency(code).value();
    PathElem step;
    step.Currency = currency;
    step.Issuer = accountOf(0x33);
    PathSet paths{Path{step}, Path{PathElem{accountOf(0x44), std::nullopt, std::nullopt}}};
    Payment payment;
    payment.Amount = NewAmount(int64_t{5}).value();
    payment.Paths = paths;
    std::string text = textOf(MarshalJSON(payment));
    auto back = ReadTransactionJSON(text);
    ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << text;
    const auto* read = dynamic_cast<const Payment*>(back->get());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Paths, paths) << text;
  }
}

// Ledger-entry lists need a type name and an index in each element.
TEST(JsonEntries, ListReaderErrorsAndAppend) {
  std::string good =
      Sprintf(R"({"LedgerEntryType":"Offer","index":"%s","sequence":3})", hex64('A'));
  LedgerEntrySlice entries;
  ASSERT_TRUE(UnmarshalJSON("[" + good + "]", entries));
  ASSERT_TRUE(UnmarshalJSON("[" + good + "," + good + "]", entries));
  ASSERT_EQ(entries.size(), 3u);
  const auto* offer = dynamic_cast<const Offer*>(entries[0].get());
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(offer->Sequence, 3u);
  EXPECT_EQ(offer->LedgerIndex->String(), hex64('A'));

  struct Row {
    std::string text;
    std::string_view error;
  };
  const Row bad[] = {
      {R"([{"index":"AB"}])", "Bad LedgerEntryType"},
      {R"([{"LedgerEntryType":"Offer"}])", "Missing LedgerEntry index"},
      {R"([{"LedgerEntryType":"Offerr","index":"AB"}])", "Unknown LedgerEntryType: Offerr"},
  };
  for (const Row& r : bad) {
    LedgerEntrySlice target;
    auto st = UnmarshalJSON(r.text, target);
    ASSERT_FALSE(st) << r.text;
    EXPECT_EQ(st.error().Message(), r.error);
  }
}

// A ledger reads back from its own written form; the extra members are checked and dropped.
TEST(JsonLedger, RoundTripAndExtraMembers) {
  Fixture f;
  Ledger ledger;
  ledger.LedgerSequence = 9;
  ledger.TotalTVZ = 99'999'999'999'000'000;
  ledger.PreviousLedger.bytes.fill(0x01);
  ledger.TransactionHash.bytes.fill(0x02);
  ledger.StateHash.bytes.fill(0x03);
  ledger.ParentCloseTime.T = 700'000'000;
  ledger.CloseTime.T = 700'000'010;
  ledger.CloseResolution = 10;
  ledger.Hash.bytes.fill(0x04);
  ledger.Closed = true;
  // A ledger's transactions carry neither their ledger sequence nor their date.
  TransactionWithMetaData txm;
  ASSERT_TRUE(UnmarshalJSON(f.flat(Sprintf(R"(,"meta":%s)", f.meta)), txm));
  ledger.Transactions.push_back(txm);
  Offer offer;
  offer.LedgerIndex.emplace().bytes.fill(0x05);
  ledger.AccountState.push_back(offer);

  std::string text = textOf(MarshalJSON(ledger));
  EXPECT_EQ(text.rfind(R"({"ledger_index":"9","total_coins":"99999999999000000",)", 0), 0u) << text;
  EXPECT_NE(text.find(Sprintf(R"(,"close_time_human":"%s","ledger_hash":"%s",)"
                              R"("totalCoins":"99999999999000000","seqNum":"9"})",
                              ledger.CloseTime.String(), ledger.Hash.String())),
            std::string::npos)
      << text;
  Ledger back;
  auto st = UnmarshalJSON(text, back);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(SameRecord(back, ledger));
  EXPECT_EQ(textOf(MarshalJSON(back)), text);

  const std::string_view badExtras[] = {
      R"({"seqNum":9})",
      R"({"ledger_index":9})",
      R"({"close_time_human":"yesterday"})",
      R"({"ledger_hash":"XY"})",
  };
  for (std::string_view bad : badExtras) {
    Ledger target;
    EXPECT_FALSE(UnmarshalJSON(bad, target)) << bad;
  }
}

// Every record type, with random fields: read(write(x)) equals x, and the binary form of what was
// read equals that of x. JSON_SEED=<n> replays a run.
template <class... Rs>
void roundTripTransactions(Filler& fill, TypeList<Rs...>) {
  (
      [&] {
        Rs tx;
        fill.Record(tx);
        SCOPED_TRACE(std::string(tx.GetType()));
        std::string text = textOf(MarshalJSON(tx));
        auto back = ReadTransactionJSON(text);
        ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << text;
        const auto* read = dynamic_cast<const Rs*>(back->get());
        ASSERT_NE(read, nullptr);
        EXPECT_TRUE(SameRecord(*read, tx)) << text;
        Writer a, b;
        ASSERT_TRUE(Encode(a, tx)) << text;
        ASSERT_TRUE(Encode(b, *read)) << text;
        EXPECT_EQ(a.Bytes(), b.Bytes());
      }(),
      ...);
}

template <class... Rs>
void roundTripEntries(Filler& fill, TypeList<Rs...>) {
  (
      [&] {
        Rs entry;
        fill.Record(entry);
        SCOPED_TRACE(std::string(entry.GetType()));
        std::string text = textOf(MarshalJSON(entry));
        auto back = ReadLedgerEntryJSON(text);
        ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << text;
        const auto* read = dynamic_cast<const Rs*>(back->get());
        ASSERT_NE(read, nullptr);
        EXPECT_TRUE(SameRecord(*read, entry)) << text;
        Writer a, b;
        ASSERT_TRUE(Encode(a, entry)) << text;
        ASSERT_TRUE(Encode(b, *read)) << text;
        EXPECT_EQ(a.Bytes(), b.Bytes());
      }(),
      ...);
}

TEST(JsonRoundTrip, EveryRecordType) {
  uint64_t seed = testing::SeedFromEnv("JSON_SEED");
  SCOPED_TRACE("JSON_SEED=" + std::to_string(seed));
  Filler fill(seed, Filler::kJson);
  for (int round = 0; round < 30; ++round) {
    roundTripTransactions(fill, TransactionRecords{});
    roundTripEntries(fill, LedgerEntryRecords{});
  }
}

TEST(JsonRoundTrip, MetaDataWithAffectedNodes) {
  uint64_t seed = testing::SeedFromEnv("JSON_SEED");
  SCOPED_TRACE("JSON_SEED=" + std::to_string(seed));
  Filler fill(seed, Filler::kJson);
  for (int round = 0; round < 30; ++round) {
    MetaData meta;
    fill.Record(meta);
    fill.WellFormedEffects(meta);
    std::string text = textOf(MarshalJSON(meta));
    MetaData back;
    auto st = UnmarshalJSON(text, back);
    ASSERT_TRUE(st) << st.error().Message() << "\n" << text;
    EXPECT_TRUE(SameRecord(back, meta)) << text;
    Writer a, b;
    ASSERT_TRUE(Encode(a, meta)) << text;
    ASSERT_TRUE(Encode(b, back)) << text;
    EXPECT_EQ(a.Bytes(), b.Bytes());
  }
}

}  // namespace
}  // namespace chain::data
