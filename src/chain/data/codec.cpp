/*
 * Converts ledger records to bytes, hashes and text, and reads them back. Encode finds the
 * concrete record type and leaves its fields to the codec helpers, while WriteRaw picks the layout
 * for whatever Hashable it is given. Raw and SigningHash both run WriteRaw through a writer tied
 * to a hasher, differing in prefix and in the signing flag; NodeId and SuppressionId keep just the
 * hash. The readers of entries and transactions take the type field first, create the matching
 * record and then read the remaining fields into it.
 */
#include "chain/data/codec.h"

#include "chain/data/codec_detail.h"
#include "chain/data/hashing.h"
#include "chain/data/index.h"
#include "chain/data/inner_node.h"
#include "chain/data/record_format.h"
#include "chain/data/records.h"
#include "common/format.h"

namespace chain::data {

using common::Fail;
using common::Ok;
using common::Result;
using common::Status;

const common::Error kEndOfObject = common::Error::Named("EndOfObject");
const common::Error kEndOfArray = common::Error::Named("EndOfArray");
const common::Error kUnexpectedObject = common::Error::Named("Unexpected object");
const common::Error kRepeatedField = common::Error::Named("Repeated field");
const common::Error kTooDeep = common::Error::Named("Objects nested too deep");
const common::Error kEmptyElement = common::Error::Named("Array element without its object");

namespace {

// Writes the length and body of the transaction, the length and body of the metadata, then the
// transaction's hash. Raw gives the body and the hash in one pass, with a hasher of its own that
// is separate from the one w may feed.
Status writeTransactionWithMetaData(Writer& w, const TransactionWithMetaData& txm) {
  if (!txm.Transaction) return Fail("TransactionWithMetaData: no transaction");
  HashedForm tx = TRY(Raw(*txm.Transaction));
  TRY(writeVariableLength(w, tx.body.size()));
  w.Put(tx.body);
  // Encoded into a buffer of its own because the length has to be written before the bytes.
  Writer meta;
  TRY(Encode(meta, txm.MetaData));
  TRY(writeVariableLength(w, meta.Size()));
  w.Put(meta.Bytes());
  w.Put(tx.hash.bytes);
  return Ok();
}

// The fields have fixed widths and carry no headers or lengths, so their order and sizes alone
// define the layout. Changing either changes the hash of every ledger.
void writeLedgerHeader(Writer& w, const LedgerHeader& h) {
  w.PutUint32(h.LedgerSequence);
  w.PutUint64(h.TotalTVZ);
  w.Put(h.PreviousLedger.bytes);
  w.Put(h.TransactionHash.bytes);
  w.Put(h.StateHash.bytes);
  w.PutUint32(h.ParentCloseTime.T);
  w.PutUint32(h.CloseTime.T);
  w.Put(h.CloseResolution);
  w.Put(h.CloseFlags);
}

// A proposal can be written only for signing, so Raw and NodeId fail for it while SigningHash
// works.
Status writeProposal(Writer& w, const Proposal& p, bool signing) {
  if (!signing) return Fail("Proposal: no full form");
  w.PutUint32(p.Sequence);
  w.PutUint32(p.CloseTime.T);
  w.Put(p.PreviousLedger.bytes);
  w.Put(p.LedgerHash.bytes);
  return Ok();
}

Result<HashedForm> hashed(const Hashable& h, HashPrefix prefix, bool signing) {
  Sha512Hasher hasher;
  // The prefix goes to the hasher and not through the writer, so it counts in the hash but is not
  // in the returned body. It must come before any record bytes, as the digest depends on order.
  hasher.Update(uint32_t{prefix});
  Writer w(&hasher);
  TRY(WriteRaw(w, h, signing));
  // The writer is finished before the digest is taken, so the hash covers the whole body.
  w.Finish();
  return HashedForm{hasher.SumHalf(), w.Take()};
}

// Chooses by the static type, so each instance compiles only the branch whose fields its entry
// has. VisitRecord supplies that type. The fields that go into an index are optional, and an
// absent one is reported by name rather than hashed as some default.
template <class Entry>
Result<Hash256> indexOf(const Entry& e) {
  auto missing = [&](std::string_view field) {
    return Fail(common::Sprintf("LedgerIndex: %s without %s", e.GetType(), field));
  };
  if constexpr (std::is_same_v<Entry, AccountRoot>) {
    if (!e.Account) return missing("Account");
    return GetAccountRootIndex(*e.Account);
  } else if constexpr (std::is_same_v<Entry, Offer>) {
    if (!e.Account) return missing("Account");
    if (!e.Sequence) return missing("Sequence");
    return GetOfferIndex(*e.Account, *e.Sequence);
  } else if constexpr (std::is_same_v<Entry, TavrinState>) {
    if (!e.LowLimit) return missing("LowLimit");
    if (!e.HighLimit) return missing("HighLimit");
    if (!e.Balance) return missing("Balance");
    // The low account goes first and the high one second, and the currency is taken from the
    // balance, not from either limit.
    return GetTavrinStateIndex(e.LowLimit->Issuer, e.HighLimit->Issuer, e.Balance->Currency);
  } else if constexpr (std::is_same_v<Entry, Directory>) {
    if (!e.RootIndex) return missing("RootIndex");
    return GetDirectoryNodeIndex(*e.RootIndex, Next(e.IndexPrevious));
  } else if constexpr (std::is_same_v<Entry, LedgerHashes>) {
    return GetLedgerHashIndex();
  } else if constexpr (std::is_same_v<Entry, FeeSettings>) {
    return GetFeeSettingsIndex();
  } else if constexpr (std::is_same_v<Entry, Amendments>) {
    return GetAmendmentsIndex();
  } else {
    return Fail("Unknown LedgerEntry");
  }
}

// Writes the lines of FieldsString.
struct TextSink {
  std::string& out;

  void line(enc code, std::string_view value) {
    // The newline goes before each line except the first, so the text does not end in one.
    if (!out.empty()) out += '\n';
    out += common::Sprintf("%s:%d:%d:%s", encodings[code], code.typ, code.field, value);
  }
  void Open(enc code) { line(code, "<nil>"); }
  void Close(enc marker) { line(marker, "<nil>"); }
  template <class T>
  Status Field(enc code, const T& v) {
    // An exchange rate is printed through its rate member; other types are printed as they are.
    if constexpr (std::is_same_v<T, ExchangeRate>) {
      line(code, common::Sprint(v.rate));
    } else {
      line(code, common::Sprint(v));
    }
    return Ok();
  }
};

// Runs the same kind of field walk as a codec would, with a sink that makes text instead of bytes.
// Field returns Ok each time, so the sink itself never stops the walk.
template <Described R>
std::string fieldsString(const R& record) {
  std::string out;
  TextSink sink{out};
  (void)codec::walkRecord(sink, record, false, false);
  return out;
}

// The first field of a stream names the kind of record that follows; its header is returned so
// that the record's read refuses it a second time.
Result<enc> expectType(Reader& r, std::string_view expected) {
  enc code = TRY(readEncoding(r));
  std::string_view name = encodings[code];
  if (name != expected) {
    return Fail(common::Sprintf("Unexpected type: %s expected: %s", name, expected));
  }
  return code;
}

}  // namespace

// With signing set, the record is encoded in the form that is signed; SigningHash reaches this
// through WriteRaw.
Status Encode(Writer& w, const Transaction& tx, bool signing) {
  return VisitRecord(
      tx, [&](const auto& record) { return codec::encodeRecord(w, record, signing, false); });
}

Status Encode(Writer& w, const LedgerEntry& entry) {
  return VisitRecord(
      entry, [&](const auto& record) { return codec::encodeRecord(w, record, false, false); });
}

Status Encode(Writer& w, const MetaData& meta) {
  return codec::encodeRecord(w, meta, false, false);
}

Status Encode(Writer& w, const Message& message, bool signing) {
  return codec::encodeRecord(w, message, signing, false);
}

Status Encode(Writer& w, const Validation& validation, bool signing) {
  return codec::encodeRecord(w, validation, signing, false);
}

std::string FieldsString(const Transaction& tx) {
  return VisitRecord(tx, [](const auto& record) { return fieldsString(record); });
}

std::string FieldsString(const LedgerEntry& entry) {
  return VisitRecord(entry, [](const auto& record) { return fieldsString(record); });
}

std::string FieldsString(const MetaData& meta) {
  return fieldsString(meta);
}

// Tries each known kind in turn by its dynamic type. The signing flag matters for transactions,
// messages, validations and proposals; the other kinds have a single form and ignore it. A kind
// that matches none is an error, so a new Hashable needs a branch here before it can be hashed.
Status WriteRaw(Writer& w, const Hashable& h, bool signing) {
  if (auto* tx = dynamic_cast<const Transaction*>(&h)) return Encode(w, *tx, signing);
  if (auto* entry = dynamic_cast<const LedgerEntry*>(&h)) {
    TRY(Encode(w, *entry));
    // The index follows the fields, so an entry that lacks a field its index is built from cannot
    // be hashed either. ReadLedgerEntry expects a hash in this same place.
    Hash256 index = TRY(LedgerIndex(*entry));
    w.Put(index.bytes);
    return Ok();
  }
  if (auto* txm = dynamic_cast<const TransactionWithMetaData*>(&h)) {
    return writeTransactionWithMetaData(w, *txm);
  }
  if (auto* message = dynamic_cast<const Message*>(&h)) return Encode(w, *message, signing);
  if (auto* validation = dynamic_cast<const Validation*>(&h)) {
    return Encode(w, *validation, signing);
  }
  if (auto* proposal = dynamic_cast<const Proposal*>(&h))
    return writeProposal(w, *proposal, signing);
  if (auto* ledger = dynamic_cast<const Ledger*>(&h)) {
    writeLedgerHeader(w, *ledger);
    return Ok();
  }
  if (auto* node = dynamic_cast<const InnerNode*>(&h)) {
    // An inner node is just its children's hashes, one after another in slot order, so a child's
    // position affects the node's hash.
    for (const Hash256& child : node->Children) w.Put(child.bytes);
    return Ok();
  }
  return Fail("Unknown type");
}

Result<HashedForm> Raw(const Hashable& h) {
  return hashed(h, h.Prefix(), false);
}

Result<Hash256> NodeId(const Hashable& h) {
  HashedForm form = TRY(Raw(h));
  return form.hash;
}

Result<HashedForm> SigningHash(const Signer& s) {
  return hashed(s, s.SigningPrefix(), true);
}

Result<Hash256> LedgerIndex(const LedgerEntry& entry) {
  return VisitRecord(entry, [](const auto& record) { return indexOf(record); });
}

Result<Hash256> SuppressionId(const Validation& validation) {
  return NodeId(validation);
}

// Reads the layout that WriteRaw gives an entry: the type field, the other fields, then a hash.
// The node id is not in the bytes, so the caller supplies it.
Result<Poly<LedgerEntry>> ReadLedgerEntry(Reader& r, const Hash256& nodeId) {
  enc typeField = TRY(expectType(r, "LedgerEntryType"));
  // Any 16-bit number can arrive here; the null test on the new entry is what turns an unknown one
  // into an error.
  auto type = static_cast<LedgerEntryType>(TRY(readUint<uint16_t>(r)));
  Poly<LedgerEntry> entry(NewLedgerEntry(type));
  if (!entry) return Fail(common::Sprintf("Unknown LedgerEntryType: %d", uint16_t{type}));
  // Bounds the field reader so that the trailing hash is not taken for more fields; that hash is
  // read from r afterwards.
  LimitByteReader fields(r, r.Len() - Hash256::kSize);
  TRY(VisitRecord(*entry, [&](auto& record) {
    return codec::readObject(fields, record, codec::ReadAs{.alreadyRead = typeField});
  }));
  entry->GetHash() = TRY(readHash(r));
  entry->NodeId() = nodeId;
  return entry;
}

// Differs from reading a ledger entry in that no hash follows: the fields are read from r
// directly, and no hash is set on the result.
Result<Poly<Transaction>> ReadTransaction(Reader& r) {
  enc typeField = TRY(expectType(r, "TransactionType"));
  auto type = static_cast<TransactionType>(TRY(readUint<uint16_t>(r)));
  Poly<Transaction> tx(NewTransaction(type));
  if (!tx) return Fail(common::Sprintf("Unknown TransactionType: %d", uint16_t{type}));
  TRY(VisitRecord(*tx, [&](auto& record) {
    return codec::readObject(r, record, codec::ReadAs{.alreadyRead = typeField});
  }));
  return tx;
}

Status ReadMetaData(Reader& r, MetaData& meta) {
  // Metadata has no leading type field, so nothing is marked as already read.
  return codec::readObject(r, meta, codec::ReadAs{});
}

}  // namespace chain::data
