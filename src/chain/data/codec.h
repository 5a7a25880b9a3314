#pragma once
// The canonical binary form of ledger objects and the hashes over it.
//
// A hash is SHA-512 half over a 4-byte prefix (the object's HashPrefix, big-endian) followed by the
// object's full form, or by its signing form for a signing hash. The full form by kind:
//
//   transaction, message, validation   the record's encoding (codec_detail.h)
//   ledger entry                       its encoding, then its 32-byte ledger index
//   transaction with metadata          the transaction's body with a length prefix, the
//                                      metadata's encoding with a length prefix, then the
//                                      transaction's 32-byte identifying hash
//   ledger                             the 118 header bytes, fixed fields without headers:
//                                      sequence 4, total coins 8, parent hash 32, transaction
//                                      tree 32, state tree 32, parent close time 4, close time 4,
//                                      close resolution 1, close flags 1
//   inner node                         the 16 child hashes, 512 bytes
//   proposal                           signing form only: sequence 4, close time 4, previous
//                                      ledger 32, ledger hash 32
//
// The signing form of an encoded record leaves out every field whose name contains "Signature".
//
// Thread safety: pure functions over the caller's objects; an object must not change while it is
// being written.

#include <cstdint>
#include <string>
#include <vector>

#include "chain/data/hash.h"
#include "chain/data/hashable.h"
#include "chain/data/ledger.h"
#include "chain/data/ledger_entry.h"
#include "chain/data/metadata.h"
#include "chain/data/poly.h"
#include "chain/data/signed.h"
#include "chain/data/transaction.h"
#include "chain/data/wire.h"
#include "common/error.h"

namespace chain::data {

// Met inside the decoder when the header of an end marker was read; at the top level of a read
// they are its error.
extern const common::Error kEndOfObject;  // "EndOfObject"
extern const common::Error kEndOfArray;   // "EndOfArray"

// Refusals of a stream that no writer makes: an object header the record has no object field for
// ("Unexpected object: %s for field: %s"; the object a list wraps its elements in is taken only as
// an element's first header), a field met twice in one object ("Repeated field: %s in %s", the
// second would replace the first, a record's type among them), objects nested deeper than any
// record is, and an array element closed by its end marker before its object opened. A stream that
// ends inside a nested object or array, or inside a header, is kUnexpectedEnd.
extern const common::Error kUnexpectedObject;  // "Unexpected object"
extern const common::Error kRepeatedField;     // "Repeated field"
extern const common::Error kTooDeep;           // "Objects nested too deep"
extern const common::Error kEmptyElement;      // "Array element without its object"

// The encoding of a record. `signing` leaves out the signature fields.
common::Status Encode(Writer& w, const Transaction& tx, bool signing = false);
common::Status Encode(Writer& w, const LedgerEntry& entry);
common::Status Encode(Writer& w, const MetaData& meta);
common::Status Encode(Writer& w, const Message& message, bool signing = false);
common::Status Encode(Writer& w, const Validation& validation, bool signing = false);

// A diagnostic text of a record's binary fields in writing order, depth first, one line per field:
// "%s:%d:%d:%v" (name, type code, field code, value), lines joined by a line break. Containers
// and end markers have the value <nil>.
std::string FieldsString(const Transaction& tx);
std::string FieldsString(const LedgerEntry& entry);
std::string FieldsString(const MetaData& meta);

// The full (or signing) form of any hashable kind above; "Unknown type" for any other.
common::Status WriteRaw(Writer& w, const Hashable& h, bool signing);

struct HashedForm {
  Hash256 hash;
  std::vector<uint8_t> body;  // the form without the prefix
};

// The hash over h.Prefix() and the full form, and the form. A transaction's body is its signed
// blob.
common::Result<HashedForm> Raw(const Hashable& h);
// The hash of Raw alone.
common::Result<Hash256> NodeId(const Hashable& h);
// The hash over s.SigningPrefix() and the signing form, and the form.
common::Result<HashedForm> SigningHash(const Signer& s);

// The state-tree key of an entry (index.h): account roots, offers, trust lines, directory pages,
// ledger hashes, fee settings and amendments. Other kinds fail with "Unknown LedgerEntry"; an
// entry that lacks a field its key needs fails naming it.
common::Result<Hash256> LedgerIndex(const LedgerEntry& entry);

// A validation is known by its node id.
common::Result<Hash256> SuppressionId(const Validation& validation);

// Reads one ledger entry whose last 32 bytes in `r` are its hash; the entry's node id is set to
// `nodeId`. The entry's type comes from its first field, which must be LedgerEntryType:
// "Unexpected type: %s expected: %s" otherwise.
common::Result<Poly<LedgerEntry>> ReadLedgerEntry(Reader& r, const Hash256& nodeId);
// Reads one transaction filling `r`; its first field must be TransactionType.
common::Result<Poly<Transaction>> ReadTransaction(Reader& r);
// Reads the fields of a metadata record filling `r`.
common::Status ReadMetaData(Reader& r, MetaData& meta);

}  // namespace chain::data
