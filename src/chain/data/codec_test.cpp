/*
 * Checks the canonical binary form of ledger records against byte strings written out by hand, and
 * checks the hashes taken over that form. Helpers build fixed-size values from one repeated byte
 * and join byte runs. The tests encode a record, compare the bytes, and in several cases read them
 * back through a ByteReader into a fresh or deliberately pre-filled value. Most failure cases
 * compare the exact message text, so rewording an error breaks them. The hash tests reuse the
 * encoder's output as input, so they lean on the layouts that the Encode tests spell out.
 */
#include "chain/data/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "chain/crypto/digest.h"
#include "chain/data/codec_detail.h"
#include "chain/data/index.h"
#include "chain/data/inner_node.h"
#include "chain/data/marshal.h"
#include "chain/data/records.h"
#include "common/bytes.h"

namespace chain::data {
namespace {

using common::Bytes;

// T needs a `bytes` array. Giving each field its own fill byte makes two swapped fields show up as
// different output.
template <typename T>
T filled(uint8_t fill) {
  T v;
  v.bytes.fill(fill);
  return v;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives the raw bytes without a length prefix, which is why the expected strings spell out 0x14
// (20) or 0x21 (33) in front of it.
template <typename T>
Bytes bytesOf(const T& fixed) {
  return Bytes(fixed.bytes.begin(), fixed.bytes.end());
}

// The position of `needle` in `hay`, or hay.size().
size_t find(const Bytes& hay, const Bytes& needle) {
  // The match is on plain bytes and ignores field boundaries, so callers search for a header
  // together with its length or content.
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) - hay.begin();
}

Bytes encoded(const Transaction& tx, bool signing = false) {
  Writer w;
  auto st = Encode(w, tx, signing);
  // The message operand is evaluated when the check fails, so error() is not called on a success.
  // EXPECT is used because the ASSERT macros return void and cannot stand in a function that
  // returns a value.
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return w.Take();
}

Bytes encodedEntry(const LedgerEntry& entry) {
  Writer w;
  auto st = Encode(w, entry);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return w.Take();
}

// Takes the eight wire bytes from Value itself, so the expected strings test where a number goes,
// while the Value tests below deal with how the word is read.
Bytes valueBytes(const Value& v) {
  auto b = v.Bytes();
  return Bytes(b.begin(), b.end());
}

// The payment of the field-order example: every field but the optional ones a wallet leaves out.
Payment examplePayment() {
  Payment p;
  p.Flags = TxCanonicalSignature;
  p.Sequence = 7;
  p.Account = filled<Account>(0xA1);
  p.Destination = filled<Account>(0xD1);
  p.Amount = NewAmount(1000).value();
  p.Fee = NewNativeValue(12).value();
  p.SigningPubKey = filled<PublicKey>(0x02);
  // Three arbitrary bytes. On the wire the field is 74 03 30 01 02, and two tests search for and
  // cut exactly those five bytes, so a change here must be made there too.
  p.TxnSignature = VariableLength{{0x30, 0x01, 0x02}};
  return p;
}

// A header byte holds the type code in its high half and the field code in its low half: 0x61 is
// Amount (6, 1). Order follows Priority(): Fee (6, 8) gives 6 * 65536 + 8 = 393224 and
// SigningPubKey (7, 3) gives 458755, so Fee goes first. Keys, signatures and accounts carry a
// length byte after the header; amounts and integers do not.
TEST(Encode, PaymentFieldsGoOutInCodeOrder) {
  Payment p = examplePayment();
  Bytes want = cat({
      {0x12, 0x00, 0x00},              // TransactionType Payment
      {0x22, 0x80, 0x00, 0x00, 0x00},  // Flags
      {0x24, 0x00, 0x00, 0x00, 0x07},  // Sequence
      {0x61},
      valueBytes(p.Amount->value),  // Amount (native: 8 bytes)
      {0x68},
      valueBytes(p.Fee),  // Fee
      {0x73, 0x21},
      bytesOf(*p.SigningPubKey),       // SigningPubKey
      {0x74, 0x03, 0x30, 0x01, 0x02},  // TxnSignature
      {0x81, 0x14},
      bytesOf(p.Account),  // Account
      {0x83, 0x14},
      bytesOf(p.Destination),  // Destination
  });
  EXPECT_EQ(encoded(p), want);
}

TEST(Encode, SigningFormLeavesOutSignaturesOnly) {
  Payment p = examplePayment();
  Bytes full = encoded(p);
  Bytes signing = encoded(p, true);
  Bytes withoutSignature = full;
  // The TxnSignature field sits between SigningPubKey and Account.
  size_t at = find(withoutSignature, {0x74, 0x03, 0x30, 0x01, 0x02});
  // Must stop the test here: if the field were missing, `at` would equal the size and the erase
  // below would run past the end.
  ASSERT_LT(at, withoutSignature.size());
  // Five bytes: one of header, one of length and three of signature.
  withoutSignature.erase(withoutSignature.begin() + at, withoutSignature.begin() + at + 5);
  EXPECT_EQ(signing, withoutSignature);
  EXPECT_LT(find(signing, {0x73, 0x21}), signing.size()) << "the signing form keeps SigningPubKey";
}

TEST(Encode, NewPaymentPreparedForSigning) {
  Payment p;
  EXPECT_EQ(p.TransactionType, PAYMENT);
  EXPECT_FALSE(p.Flags || p.SendMax || p.Paths || p.SigningPubKey || p.TxnSignature);
  p.InitialiseForSigning();
  // A payment that was never given an amount is refused, in both forms.
  for (bool signing : {false, true}) {
    Writer w;
    auto refused = Encode(w, p, signing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "Missing field: Amount &{typ:6 field:1}");
  }
  // Both zeros are issued, yet they differ in length: Amount writes 8 + 20 + 20 bytes, while Fee
  // is a bare Value and writes its 8-byte word without currency or issuer.
  p.Amount = Amount{};
  Bytes got = encoded(p);
  // An all-zero key writes its header and a zero length; the empty signature is not written.
  Bytes want = cat({
      {0x12, 0x00, 0x00},
      {0x24, 0x00, 0x00, 0x00, 0x00},
      {0x61},
      valueBytes(p.Amount->value),
      bytesOf(p.Amount->Currency),
      bytesOf(p.Amount->Issuer),
      {0x68},
      valueBytes(p.Fee),
      {0x73, 0x00},
      {0x81, 0x14},
      bytesOf(Account{}),
      {0x83, 0x14},
      bytesOf(Account{}),
  });
  // A new record's Fee and an amount set to Amount{} are issued zeros; the amount carries its
  // currency and issuer.
  EXPECT_EQ(got, want);
}

// Each line reads name:type code:field code:value. Objects, arrays and their end markers have no
// value of their own and print <nil>, so the nesting shows only through the order of the lines.
TEST(Encode, FieldsStringFollowsTheWritingOrder) {
  Payment p = examplePayment();
  Memo memo;
  memo.Memo.MemoData = VariableLength{{0xAB}};
  p.Memos = {memo};
  std::string text = FieldsString(p);
  std::vector<std::string> lines;
  // Splits on newlines. The last line has no newline, so find gives npos and min brings it back to
  // the text's size; start then becomes size + 1 and the loop ends. Because start may equal the
  // size, a trailing newline would add an empty last line and fail the comparison.
  for (size_t start = 0, end; start <= text.size(); start = end + 1) {
    end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
  }
  std::vector<std::string> want = {
      "TransactionType:1:2:Payment",
      "Flags:2:2:80000000",
      "Sequence:2:4:7",
      "Amount:6:1:" + p.Amount->String(),
      "Fee:6:8:" + p.Fee.String(),
      "SigningPubKey:7:3:" + p.SigningPubKey->String(),
      "TxnSignature:7:4:300102",
      "Account:8:1:" + p.Account.String(),
      "Destination:8:3:" + p.Destination.String(),
      "Memos:15:9:<nil>",
      "Memo:14:10:<nil>",
      "MemoData:7:13:AB",
      "EndOfObject:14:1:<nil>",
      "EndOfArray:15:1:<nil>",
  };
  EXPECT_EQ(lines, want);
}

// Covers several ways of holding nothing: an empty list, a path set that is present but empty, an
// absent optional and a signature of no bytes. The example payment has no memos, paths or SendMax
// to begin with, so the encoding shrinks by the five signature bytes alone.
TEST(Encode, EmptyAndAbsentFieldsWriteNothing) {
  Payment p = examplePayment();
  Bytes base = encoded(p);
  p.Memos.clear();
  p.Paths = PathSet{};
  p.SendMax.reset();
  p.TxnSignature = VariableLength{};
  Bytes got = encoded(p);
  Bytes want = base;
  size_t at = find(want, {0x74, 0x03, 0x30, 0x01, 0x02});
  ASSERT_LT(at, want.size());
  want.erase(want.begin() + at, want.begin() + at + 5);
  EXPECT_EQ(got, want);
}

TEST(Encode, MemoBytes) {
  Payment p = examplePayment();
  Memo first;
  first.Memo.MemoType = VariableLength{{0x01}};
  first.Memo.MemoData = VariableLength{{0x02, 0x03}};
  first.Memo.MemoFormat = VariableLength{{0x04}};
  Memo second;
  second.Memo.MemoData = VariableLength{{0x05}};  // the other parts empty: left out
  p.Memos = {first, second};
  Bytes got = encoded(p);
  // 0xF9 opens the array, 0xEA opens each Memo, 0xE1 closes it and 0xF1 closes the array. 7C, 7D
  // and 7E are MemoType, MemoData and MemoFormat, each followed by a length. The first memo's
  // MemoFormat is split over two rows: 7E ends one and 01 04 starts the next.
  Bytes memos = {0xF9,  // Memos
                 0xEA, 0x7C, 0x01, 0x01, 0x7D, 0x02, 0x02, 0x03, 0x7E,
                 0x01, 0x04, 0xE1, 0xEA, 0x7D, 0x01, 0x05, 0xE1, 0xF1};
  // Memos (15, 9) sort after every other field of this payment.
  ASSERT_GE(got.size(), memos.size());
  EXPECT_EQ(Bytes(got.end() - memos.size(), got.end()), memos);
}

// Calls Marshal directly, so no field header comes first. An element starts with a byte telling
// which parts follow: 0x01 for an account, 0x30 for a currency and then an issuer. 0xFF separates
// two paths and 0x00 ends the set, which is how the reader knows where to stop without a length.
TEST(Encode, PathSetBytes) {
  PathElem byAccount;
  byAccount.Account = filled<Account>(0x11);
  PathElem byCurrency;
  byCurrency.Currency = filled<Currency>(0x22);
  byCurrency.Issuer = filled<Account>(0x33);
  PathSet paths{Path{byAccount}, Path{byCurrency}};
  Writer w;
  ASSERT_TRUE(Marshal(w, paths).has_value());
  Bytes want = cat({{0x01},
                    bytesOf(*byAccount.Account),
                    {0xFF},
                    {0x30},
                    bytesOf(*byCurrency.Currency),
                    bytesOf(*byCurrency.Issuer),
                    {0x00}});
  EXPECT_EQ(w.Bytes(), want);

  ByteReader r(want);
  PathSet back;
  ASSERT_TRUE(Unmarshal(r, back).has_value());
  EXPECT_EQ(back, paths);
  EXPECT_EQ(r.Len(), 0);
}

// The object an element goes out in is the list field's description, not the element's C++ name.
TEST(Encode, SignerEntriesGoInsideTheirObjects) {
  SignerListSet tx;
  VisitFieldNamed(tx, "SignerEntries", [](const auto& desc, const auto&) {
    EXPECT_EQ(desc.element, (enc{14, 13}));
  });
  VisitFieldNamed(tx, "Memos",
                  [](const auto& desc, const auto&) { EXPECT_EQ(desc.element, enc{}); });
  SignerEntry entry;
  entry.Account = filled<Account>(0x44);
  tx.SignerEntries = {entry, entry};
  Bytes got = encoded(tx);
  // 3 + 20 + 1 = 24 bytes for an element, so the whole array takes 1 + 24 + 24 + 1 = 50. The entry
  // parts that were not set are left out.
  Bytes element = cat({{0xED, 0x81, 0x14}, bytesOf(*entry.Account), {0xE1}});
  Bytes tail = cat({{0xFC}, element, element, {0xF1}});
  EXPECT_EQ(Bytes(got.end() - tail.size(), got.end()), tail);

  ByteReader r(got);
  auto back = ReadTransaction(r);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // ReadTransaction hands back a base pointer to the record type chosen from the stream. A wrong
  // type gives null here, so the check below must be fatal before the pointer is used.
  auto* read = dynamic_cast<const SignerListSet*>(back->get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->SignerEntries, tx.SignerEntries);
}

TEST(Marshal, PublicKeyAndAccountLengths) {
  Writer w;
  ASSERT_TRUE(Marshal(w, PublicKey{}).has_value());
  EXPECT_EQ(w.Take(), Bytes{0x00});

  Bytes zeroLength{0x00};
  ByteReader r(zeroLength);
  PublicKey key = filled<PublicKey>(0x07);
  ASSERT_TRUE(Unmarshal(r, key).has_value());
  EXPECT_EQ(key, filled<PublicKey>(0x07)) << "length 0 leaves the key as it was";

  // The source does hold the 19 bytes its prefix (0x13) announces, so the failure comes from the
  // length check and not from a short read.
  Bytes wrong = cat({{0x13}, Bytes(19, 1)});
  ByteReader wr(wrong);
  Account a;
  EXPECT_EQ(Unmarshal(wr, a).error().Message(), "Account: wrong length 19 expected: 20");
}

// The prefix counts bytes, not hashes: two hashes give 2 * 32 = 64, plus one prefix byte makes 65.
TEST(Marshal, Vector256Lengths) {
  Vector256 v{{filled<Hash256>(1), filled<Hash256>(2)}};
  Writer w;
  ASSERT_TRUE(Marshal(w, v).has_value());
  EXPECT_EQ(w.Bytes()[0], 64);
  EXPECT_EQ(w.Size(), 65u);

  // A length of 40 holds one whole hash; the 8 bytes after it stay in the stream.
  Bytes forty = cat({{40}, Bytes(40, 9)});
  ByteReader r(forty);
  Vector256 got;
  ASSERT_TRUE(Unmarshal(r, got).has_value());
  ASSERT_EQ(got.hashes.size(), 1u);
  EXPECT_EQ(got.hashes[0], filled<Hash256>(9));
  EXPECT_EQ(r.Len(), 8);
}

TEST(Marshal, EmptyVariableLengthNeedsNoBytesAfterItsPrefix) {
  // The prefix is the last byte of the source (or of an entry's fields before its hash).
  Bytes entry = cat({{0x00}, Bytes(32, 7)});
  ByteReader source(entry);
  // After the prefix the limit is used up, so reading a body of zero bytes must not be reported as
  // the end of the data.
  LimitByteReader fields(source, 1);
  VariableLength v;
  // Filled beforehand to show that length 0 clears a VariableLength, unlike a PublicKey, which
  // keeps its old bytes.
  v.bytes = {1, 2};
  ASSERT_TRUE(Unmarshal(fields, v).has_value());
  EXPECT_TRUE(v.bytes.empty());
  EXPECT_EQ(source.Len(), 32);
}

// The top bit marks an issued value and the next bit a value that is not negative; a zero is not
// normalised on reading. In an issued word the stored exponent is 97 above the real one, so an
// exponent field of 0 reads as 0 - 97 = -97.
TEST(Marshal, ValueWordsAreReadAsTheyStand) {
  Bytes issuedZero{0x80, 0, 0, 0, 0, 0, 0, 0};
  ByteReader r(issuedZero);
  Value v;
  ASSERT_TRUE(Unmarshal(r, v).has_value());
  EXPECT_FALSE(v.IsNative());
  EXPECT_TRUE(v.IsNegative());
  EXPECT_EQ(v.Num(), 0u);
  EXPECT_EQ(v.Offset(), -97);

  Bytes nativeZero{0x40, 0, 0, 0, 0, 0, 0, 0};
  ByteReader nr(nativeZero);
  ASSERT_TRUE(Unmarshal(nr, v).has_value());
  EXPECT_TRUE(v.IsNative());
  EXPECT_FALSE(v.IsNegative());
  EXPECT_EQ(v.Num(), 0u);

  // An issued amount carries its currency and issuer, a native one does not.
  Bytes cut = cat({{0xD4, 0x83, 0x8D, 0x7E, 0xA4, 0xC6, 0x80, 0x00}, Bytes(20, 1), Bytes(5, 2)});
  ByteReader cr(cut);
  Amount a;
  EXPECT_EQ(Unmarshal(cr, a).error().Message(), "Issuer: short read: 5 expected: 20");
}

// A native number must stay below bit 62, because that bit carries the sign. An issued exponent is
// stored plus 97 in eight bits: 158 + 97 = 255 still fits, 159 + 97 = 256 does not. A refused
// value leaves the writer untouched, as the size of 0 after both failures shows.
TEST(Marshal, ValuesTheFormCannotHoldAreRefused) {
  Writer w;
  auto tooMany = Marshal(w, Value::FromFields(true, false, uint64_t{1} << 62, 0));
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_TRUE(tooMany.error().Message().starts_with("Native amount out of range"));
  auto farOut = Marshal(w, Value::FromFields(false, false, 1'000'000'000'000'000, 159));
  ASSERT_FALSE(farOut.has_value());
  EXPECT_EQ(w.Size(), 0u);
  ASSERT_TRUE(Marshal(w, Value::FromFields(false, false, 1'000'000'000'000'000, 158)).has_value());
  EXPECT_EQ(w.Size(), 8u);
}

TEST(Marshal, TransactionResultMustFitOneByte) {
  Writer w;
  EXPECT_EQ(Marshal(w, telLOCAL_ERROR).error().Message(),
            "Cannot marshal transaction result: -399");
  // 128 is above the signed byte range, so this also shows that the result is written as an
  // unsigned byte.
  ASSERT_TRUE(Marshal(w, tecPATH_DRY).has_value());
  EXPECT_EQ(w.Bytes(), Bytes{128});
}

// ---- reading ledger entries ----

AccountRoot exampleAccountRoot() {
  // Assignment order does not matter to the encoder. Account (8, 1) has the highest code of the
  // fields set here, so its 20 bytes end the encoded body, and the "last field cut short" case
  // below depends on that.
  AccountRoot root;
  root.Flags = LsRequireDestTag;
  root.Account = filled<Account>(0xAA);
  root.Sequence = 5;
  root.Balance = NewNativeValue(1'000'000).value();
  root.OwnerCount = 2;
  root.PreviousTxnID = filled<Hash256>(0x0C);
  root.PreviousTxnLgrSeq = 77;
  return root;
}

TEST(ReadLedgerEntry, ReadsFieldsThenTheTrailingHash) {
  AccountRoot root = exampleAccountRoot();
  Hash256 trailing = filled<Hash256>(0xEE);
  // Nothing marks where the fields end: the reader takes the last 32 bytes of the source as the
  // hash and everything before them as fields. The stream must therefore stop right after the
  // hash.
  Bytes stream = cat({encodedEntry(root), bytesOf(trailing)});
  ByteReader r(stream);
  // The id comes from the caller and not from the stream. Its fill byte differs from the trailing
  // hash's, so mixing up Id and Hash would show.
  Hash256 nodeId = filled<Hash256>(0x1D);
  auto got = ReadLedgerEntry(r, nodeId);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto* read = dynamic_cast<AccountRoot*>(got->get());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Account, root.Account);
  EXPECT_EQ(read->Sequence, root.Sequence);
  EXPECT_EQ(read->Balance->Num(), 1'000'000u);
  EXPECT_EQ(read->PreviousTxnLgrSeq, 77u);
  EXPECT_EQ(read->Hash, trailing);
  EXPECT_FALSE(read->LedgerIndex) << "the trailing bytes are the hash, not the index";
  EXPECT_EQ(read->Id, nodeId);
  EXPECT_EQ(r.Len(), 0);
}

TEST(ReadLedgerEntry, Failures) {
  Bytes body = encodedEntry(exampleAccountRoot());
  Bytes hash(32, 0xEE);
  struct Case {
    const char* what;
    Bytes stream;
    std::string err;
  };
  Bytes wrongFirst = cat({{0x12, 0x00, 0x00}, body, hash});
  // In "last field cut short" the body is followed by 31 bytes, so the 32 bytes taken as the hash
  // include the last byte of Account, leaving 19 of its 20. In "hash cut short" the 3 bytes of the
  // type field leave 31, one too few for a hash. Destination is in the dictionary but not in
  // AccountRoot, so its name is printed; (2, 99) has no name, hence the double space in that
  // message.
  const Case cases[] = {
      {"first header not LedgerEntryType", wrongFirst,
       "Unexpected type: TransactionType expected: LedgerEntryType"},
      {"no entry of that type", cat({{0x11, 0x00, 0x01}, hash}), "Unknown LedgerEntryType: 1"},
      {"end of object at the top", cat({body, {0xE1}, hash}), "EndOfObject"},
      {"end of array at the top", cat({body, {0xF1}, hash}), "EndOfArray"},
      {"a field the entry does not have", cat({body, {0x83, 0x14}, Bytes(20, 3), hash}),
       "Missing field: Destination &{typ:8 field:3}"},
      {"a pair outside the dictionary", cat({body, {0x20, 0x63, 0, 0, 0, 0}, hash}),
       "Missing field:  &{typ:2 field:99}"},
      {"an object the entry does not hold", cat({body, {0xEA, 0xE1}, hash}),
       "Unexpected object: AccountRoot for field: Memo"},
      {"an array the entry does not hold", cat({body, {0xF9, 0xF1}, hash}),
       "Unexpected array: AccountRoot for field: Memos"},
      {"hash cut short", cat({{0x11, 0x00, 0x61}, Bytes(31, 0xEE)}), "Bad hash"},
      {"last field cut short", cat({body, Bytes(31, 0xEE)}),
       "Account: short read: 19 expected: 20"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to failure output. The fatal check below leaves the whole test, so the
    // cases after a failing one do not run.
    SCOPED_TRACE(c.what);
    ByteReader r(c.stream);
    auto got = ReadLedgerEntry(r, Hash256{});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.err);
  }
  // A source with no entry at all gives kEndOfData, checked by kind and not by text.
  ByteReader empty(Bytes{});
  EXPECT_TRUE(ReadLedgerEntry(empty, Hash256{}).error().Is(kEndOfData));
}

TEST(ReadTransaction, ArrayElementsMustBeWrapped) {
  // A Memos element that starts with a plain field instead of its Memo object.
  Bytes stream = cat({encoded(examplePayment()), {0xF9, 0x7D, 0x01, 0x05, 0xE1, 0xF1}});
  ByteReader r(stream);
  auto got = ReadTransaction(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "Unexpected struct: Memo for field: MemoData");
}

// ---- hashes ----

Hash256 sha512Half(const Bytes& bytes) {
  Hash256 h;
  h.bytes = crypto::Sha512Half(bytes);
  return h;
}

// The four prefix bytes go into the hash but not into the returned body. The signing form has a
// prefix of its own, so its hash differs from the transaction's by more than the missing
// signature.
TEST(Raw, TransactionHashCoversPrefixAndFullForm) {
  Payment p = examplePayment();
  auto raw = Raw(p);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->body, encoded(p));
  EXPECT_EQ(raw->hash, sha512Half(cat({{'T', 'X', 'N', 0}, encoded(p)})));
  EXPECT_EQ(NodeId(p).value(), raw->hash);

  auto signing = SigningHash(p);
  ASSERT_TRUE(signing.has_value());
  EXPECT_EQ(signing->body, encoded(p, true));
  EXPECT_EQ(signing->hash, sha512Half(cat({{'S', 'T', 'X', 0}, encoded(p, true)})));
}

TEST(Raw, LedgerEntryHashIncludesItsIndex) {
  AccountRoot root = exampleAccountRoot();
  auto raw = Raw(root);
  ASSERT_TRUE(raw.has_value());
  // The index is worked out from the entry's Account, not read from a stored field, and then forms
  // the last 32 bytes of the hashed body. An entry whose key field is missing gives an error
  // instead of an index, as noAccount shows.
  Hash256 index = LedgerIndex(root).value();
  EXPECT_EQ(index, GetAccountRootIndex(*root.Account));
  Bytes body = cat({encodedEntry(root), bytesOf(index)});
  EXPECT_EQ(raw->body, body);
  EXPECT_EQ(raw->hash, sha512Half(cat({{'M', 'L', 'N', 0}, body})));

  Escrow escrow;
  EXPECT_EQ(Raw(escrow).error().Message(), "Unknown LedgerEntry");
  AccountRoot noAccount;
  EXPECT_FALSE(LedgerIndex(noAccount).has_value());
}

// A page's number is the previous page's number plus one: 0 leads to page 1. The largest NodeIndex
// comes round to page 0, which is the root, so the result is RootIndex, the same as when
// IndexPrevious is not set.
TEST(Raw, DirectoryPageIndex) {
  Directory dir;
  dir.RootIndex = filled<Hash256>(0x42);
  EXPECT_EQ(LedgerIndex(dir).value(), *dir.RootIndex);
  dir.IndexPrevious = 0;
  EXPECT_EQ(LedgerIndex(dir).value(), GetDirectoryNodeIndex(*dir.RootIndex, 1));
  dir.IndexPrevious = std::numeric_limits<NodeIndex>::max();
  EXPECT_EQ(LedgerIndex(dir).value(), *dir.RootIndex);
}

TEST(Raw, TrustLineAndOfferIndexes) {
  TavrinState line;
  // The two limits and the balance use three different currencies, so taking the currency from the
  // wrong amount would change the index.
  line.LowLimit = NewAmount("1/USD/qqqqqqqqqqqqqqqqqqqqBZbvri").value();
  line.HighLimit = NewAmount("2/EUR/qqqqqqqqqqqqqqqqqqqqqhoLvTp").value();
  // The currency is the balance's, whatever the limits carry.
  line.Balance = NewAmount("0/GBP/qqqqqqqqqqqqqqqqqqqqBZbvri").value();
  EXPECT_EQ(
      LedgerIndex(line).value(),
      GetTavrinStateIndex(line.LowLimit->Issuer, line.HighLimit->Issuer, line.Balance->Currency));
  Offer offer;
  offer.Account = filled<Account>(3);
  EXPECT_FALSE(LedgerIndex(offer).has_value()) << "an offer without a sequence has no key";
  offer.Sequence = 9;
  EXPECT_EQ(LedgerIndex(offer).value(), GetOfferIndex(*offer.Account, 9));
}

// The header has no field headers or lengths, just fixed-width big-endian values: 4 + 8 + 3 * 32 +
// 4 + 4 + 1 + 1 = 118 bytes. The bytes within each number differ, so a reversed byte order would
// fail.
TEST(Raw, LedgerHeaderIsFixedFields) {
  Ledger ledger;
  ledger.LedgerSequence = 0x01020304;
  ledger.TotalTVZ = 0x1112131415161718;
  ledger.PreviousLedger = filled<Hash256>(0xA0);
  ledger.TransactionHash = filled<Hash256>(0xB0);
  ledger.StateHash = filled<Hash256>(0xC0);
  ledger.ParentCloseTime.T = 0x21222324;
  ledger.CloseTime.T = 0x31323334;
  ledger.CloseResolution = 10;
  ledger.CloseFlags = 1;
  auto raw = Raw(ledger);
  ASSERT_TRUE(raw.has_value());
  Bytes want = cat({{1, 2, 3, 4},
                    {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18},
                    Bytes(32, 0xA0),
                    Bytes(32, 0xB0),
                    Bytes(32, 0xC0),
                    {0x21, 0x22, 0x23, 0x24},
                    {0x31, 0x32, 0x33, 0x34},
                    {10, 1}});
  ASSERT_EQ(want.size(), 118u);
  EXPECT_EQ(raw->body, want);
  EXPECT_EQ(raw->hash, sha512Half(cat({{'L', 'W', 'R', 0}, want})));
}

TEST(Raw, InnerNodeHashesAllSixteenBranches) {
  InnerNode node;
  node.Children[1] = filled<Hash256>(0x11);
  Bytes want = {'M', 'I', 'N', 0};
  // Empty branches are not skipped: the fifteen unset children go in as 32 zero bytes each, so a
  // child's position affects the hash.
  for (const Hash256& child : node.Children)
    want.insert(want.end(), child.bytes.begin(), child.bytes.end());
  ASSERT_EQ(want.size(), 4u + 512u);
  EXPECT_EQ(NodeId(node).value(), sha512Half(want));
}

TEST(Raw, TransactionWithMetaData) {
  TransactionWithMetaData txm;
  txm.Transaction = examplePayment();
  txm.MetaData.TransactionIndex = 3;
  txm.MetaData.TransactionResult = tesSUCCESS;
  NodeEffect effect;
  AffectedNode& node = effect.ModifiedNode.emplace();
  node.LedgerEntryType = ACCOUNT_ROOT;
  node.LedgerIndex = filled<Hash256>(0x0A);
  AccountRoot final;
  final.Balance = NewNativeValue(5).value();
  node.FinalFields = final;
  txm.MetaData.AffectedNodes = {effect};

  Bytes tx = encoded(*txm.Transaction);
  Writer metaWriter;
  ASSERT_TRUE(Encode(metaWriter, txm.MetaData).has_value());
  Bytes meta = metaWriter.Take();
  // The nested entry does not repeat its type: FinalFields holds the balance alone.
  Bytes wantMeta = cat({{0x20, 0x1C, 0, 0, 0, 3},  // TransactionIndex
                        {0xF8, 0xE5},              // AffectedNodes, ModifiedNode
                        {0x11, 0x00, 0x61},        // LedgerEntryType
                        {0x56},
                        Bytes(32, 0x0A),  // LedgerIndex
                        {0xE7, 0x62},
                        valueBytes(*final.Balance),
                        {0xE1},  // FinalFields
                        {0xE1, 0xF1},
                        {0x03, 0x10, 0x00}});  // TransactionResult
  EXPECT_EQ(meta, wantMeta);

  Hash256 txHash = Raw(*txm.Transaction).value().hash;
  // Both parts are written with a length prefix and followed by the transaction's own hash without
  // one. One byte is enough for each length here: 115 for the payment and 60 for the metadata.
  Bytes body = cat({{static_cast<uint8_t>(tx.size())},
                    tx,
                    {static_cast<uint8_t>(meta.size())},
                    meta,
                    bytesOf(txHash)});
  auto raw = Raw(txm);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->body, body);
  EXPECT_EQ(raw->hash, sha512Half(cat({{'S', 'N', 'D', 0}, body})));
}

TEST(Raw, ProposalHasOnlyASigningForm) {
  Proposal p;
  p.Sequence = 1;
  p.CloseTime.T = 2;
  p.PreviousLedger = filled<Hash256>(3);
  p.LedgerHash = filled<Hash256>(4);
  EXPECT_FALSE(Raw(p).has_value());
  auto signing = SigningHash(p);
  ASSERT_TRUE(signing.has_value());
  // Like the ledger header, this body is fixed-width values without field headers: 4 + 4 + 32 + 32
  // = 72 bytes.
  EXPECT_EQ(signing->body, cat({{0, 0, 0, 1}, {0, 0, 0, 2}, Bytes(32, 3), Bytes(32, 4)}));
  EXPECT_EQ(signing->hash, sha512Half(cat({{'P', 'R', 'P', 0}, signing->body})));
}

TEST(Raw, MessageAndValidation) {
  Message m;
  m.MessageKey = VariableLength{{1, 2, 3}};
  m.SigningPubKey = filled<PublicKey>(0x03);
  m.Signature = VariableLength{{9}};
  auto raw = Raw(m);
  ASSERT_TRUE(raw.has_value());
  // MessageKey (7, 2), SigningPubKey (7, 3), Signature (7, 6).
  Bytes want = cat({{0x72, 3, 1, 2, 3}, {0x73, 0x21}, Bytes(33, 0x03), {0x76, 1, 9}});
  EXPECT_EQ(raw->body, want);
  // The last three bytes, 76 01 09, are the Signature field, which the signing form leaves out;
  // SigningPubKey stays.
  EXPECT_EQ(SigningHash(m).value().body, Bytes(want.begin(), want.end() - 3));

  Validation v;
  v.LedgerSequence = 9;
  EXPECT_EQ(SuppressionId(v).value(), NodeId(v).value());
  EXPECT_EQ(NodeId(v).value(), sha512Half(cat({{'V', 'A', 'L', 0}, Raw(v).value().body})));
}

}  // namespace
}  // namespace chain::data
