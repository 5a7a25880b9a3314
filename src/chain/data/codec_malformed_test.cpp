// Transactions, entries and metadata from outside that must be refused: each case is a stream
// that once decoded to something other than what its bytes say (or never finished decoding), with
// the named error it now gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "chain/data/codec.h"
#include "chain/data/codec_detail.h"
#include "chain/data/marshal.h"
#include "chain/data/records.h"
#include "common/bytes.h"

namespace chain::data {
namespace {

using common::Bytes;

common::Result<Poly<Transaction>> readTx(std::string_view hex) {
  auto bytes = common::HexDecode(hex);
  EXPECT_TRUE(bytes.has_value());
  ByteReader r(*bytes);
  return ReadTransaction(r);
}

// A step with none of the account, currency and issuer bits once read as an empty step, which
// writes back as the end of the path set: the bytes after it (here a second Amount and a
// SourceTag) would then be read as fields, and the hashes cover other bytes than were signed.
TEST(Malformed, PathStepWithoutParts) {
  for (std::string_view hex :
       {"1200006140000000000000010112020106400000003B9ACA00230000000723000000070000",
        "12000001120200"}) {
    SCOPED_TRACE(hex);
    auto tx = readTx(hex);
    ASSERT_FALSE(tx.has_value());
    EXPECT_TRUE(tx.error().Is(kEmptyPathStep)) << tx.error().Message();
  }
  Payment p;
  p.Amount = *NewAmount(1000);
  p.Paths = PathSet{Path{PathElem{}}};
  Writer w;
  auto st = Encode(w, p);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kEmptyPathStep)) << st.error().Message();
}

// ---- nesting, repeated fields, truncation ----

Bytes encodedTx(const Transaction& tx) {
  Writer w;
  EXPECT_TRUE(Encode(w, tx).has_value());
  return w.Take();
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A signer list whose element wrapper is followed by thousands more: each once opened the element
// again, one stack frame per header, until the stack ran out. The wrapper is taken only as the
// element's first header.
TEST(Malformed, ElementWrapperInsideItself) {
  Bytes stream = {0x12, 0x00, 0x0C, 0xFC};
  stream.insert(stream.end(), 14000, 0xED);
  ByteReader r(stream);
  auto tx = ReadTransaction(r);
  ASSERT_FALSE(tx.has_value());
  EXPECT_TRUE(tx.error().Is(kUnexpectedObject)) << tx.error().Message();

  // The same through a ledger entry: a signer list's SignerEntries.
  Bytes entry = {0x11, 0x00, 0x53, 0xFC};
  entry.insert(entry.end(), 14000, 0xED);
  entry.insert(entry.end(), Hash256::kSize, 0);
  ByteReader er(entry);
  auto read = ReadLedgerEntry(er, Hash256{});
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(kUnexpectedObject)) << read.error().Message();
}

// No record nests deeper than a few objects; a read handed a depth past the bound stops at once.
TEST(Malformed, NestingBound) {
  Bytes stream = {0xE1};
  ByteReader r(stream);
  SignerEntry entry;
  auto st = codec::readObject(r, entry, codec::ReadAs{.depth = codec::kMaxNesting + 1});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kTooDeep)) << st.error().Message();
}

// A second header of one field replaced the first: a Payment that called itself
// PaymentChannelFund, an affected node whose kind changed after its fields were read.
TEST(Malformed, RepeatedFields) {
  MetaData meta;
  AffectedNode& node = meta.AffectedNodes.emplace_back().ModifiedNode.emplace();
  node.LedgerEntryType = ACCOUNT_ROOT;
  node.FinalFields = Poly<LedgerEntry>(NewLedgerEntry(ACCOUNT_ROOT));
  Writer w;
  ASSERT_TRUE(Encode(w, meta).has_value());
  Bytes metaBytes = w.Take();
  // Before the node's own end marker, which the array's end marker follows.
  const Bytes nodeEnd = {0xE1, 0xF1};
  auto at = std::search(metaBytes.begin(), metaBytes.end(), nodeEnd.begin(), nodeEnd.end());
  ASSERT_NE(at, metaBytes.end());
  const Bytes secondKind = {0x11, 0x00, 0x64};
  metaBytes.insert(at, secondKind.begin(), secondKind.end());
  ByteReader mr(metaBytes);
  MetaData back;
  auto st = ReadMetaData(mr, back);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kRepeatedField)) << st.error().Message();

  for (std::string_view hex : {"12000012000E", "12000024000000012400000002"}) {
    SCOPED_TRACE(hex);
    auto tx = readTx(hex);
    ASSERT_FALSE(tx.has_value()) << (*tx)->GetType();
    EXPECT_TRUE(tx.error().Is(kRepeatedField)) << tx.error().Message();
  }
}

// A stream that ends inside an array, an element or a header was read as complete; an element
// closed by its end marker at once became an empty one.
TEST(Malformed, TruncationInsideContainers) {
  Payment p;
  p.Sequence = 3;
  p.Amount = *NewAmount(1000);
  p.Fee = *NewNativeValue(10);
  // The Memos array is written last (arrays have the highest type code): every cut after its
  // header and before its end marker ends inside it.
  const size_t from = encodedTx(p).size() + 1;
  MemoItem item;
  item.MemoData = VariableLength{{1, 2, 3}};
  p.Memos.push_back(Memo{item});
  p.Memos.push_back(Memo{item});
  Bytes whole = encodedTx(p);
  ASSERT_EQ(whole[from - 1], 0xF9);
  for (size_t cut = from; cut < whole.size(); cut++) {
    Bytes prefix(whole.begin(), whole.begin() + ptrdiff_t(cut));
    ByteReader r(prefix);
    auto tx = ReadTransaction(r);
    ASSERT_FALSE(tx.has_value()) << "cut at " << cut << " of " << whole.size();
  }
  {
    Bytes cut(whole.begin(), whole.end() - 1);  // without the array's end marker
    ByteReader r(cut);
    auto tx = ReadTransaction(r);
    ASSERT_FALSE(tx.has_value());
    EXPECT_TRUE(tx.error().Is(kUnexpectedEnd)) << tx.error().Message();
  }
  ByteReader r(whole);
  ASSERT_TRUE(ReadTransaction(r).has_value());

  p.Memos.clear();
  Bytes empty = concat(encodedTx(p), {0xF9, 0xE1, 0xF1});
  ByteReader er(empty);
  auto tx = ReadTransaction(er);
  ASSERT_FALSE(tx.has_value());
  EXPECT_TRUE(tx.error().Is(kEmptyElement)) << tx.error().Message();
}

}  // namespace
}  // namespace chain::data
