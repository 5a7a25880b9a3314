#pragma once
// Binary forms of the value types that have their own (the `Wire` types). Every other field value
// (integers, ledger times, node indexes) is a big-endian number of its width.
//
//   Value           8 bytes (value.h)
//   Amount          8 value bytes; an issued amount adds 20 currency and 20 issuer bytes
//   Currency        20 bytes
//   Hash128/160/256 16/20/32 bytes
//   VariableLength  length prefix, then the bytes
//   Account         length prefix 20, then the bytes; RegularKey alike
//   PublicKey       length prefix 33 and the bytes, or length 0 alone for the all-zero key
//   Vector256       length prefix 32 x n, then the n hashes
//   PathSet         path elements, 0xFF between two paths, 0x00 after the last:
//                   an element is a type byte (0x01 account | 0x10 currency | 0x20 issuer) and
//                   the present parts, 20 bytes each, in that order
//   ExchangeRate    8 bytes
//   TransactionResult  one byte
//
// Readers change their target only as far as they got before a failure.
//
// Thread safety: pure functions over the caller's values.

#include <cstdint>

#include "chain/data/account.h"
#include "chain/data/amount.h"
#include "chain/data/currency.h"
#include "chain/data/hash.h"
#include "chain/data/path.h"
#include "chain/data/public_key.h"
#include "chain/data/result.h"
#include "chain/data/value.h"
#include "chain/data/variable_length.h"
#include "chain/data/wire.h"
#include "common/error.h"

namespace chain::data {

// Path element type bits and path separators.
enum PathEntry : uint8_t {
  PATH_END = 0x00,
  PATH_ACCOUNT = 0x01,
  PATH_CURRENCY = 0x10,
  PATH_ISSUER = 0x20,
  PATH_BOUNDARY = 0xFF,
};

// A path step whose type byte has none of the account, currency and issuer bits. Such a step
// would be written as PATH_END, so a set holding one means other bytes once re-encoded; it is
// refused both ways.
extern const common::Error kEmptyPathStep;  // "Path step without account, currency or issuer"

common::Status Marshal(Writer& w, const Value& v);
common::Status Marshal(Writer& w, const Amount& a);
common::Status Marshal(Writer& w, const Currency& c);
common::Status Marshal(Writer& w, const Hash128& h);
common::Status Marshal(Writer& w, const Hash160& h);
common::Status Marshal(Writer& w, const Hash256& h);
common::Status Marshal(Writer& w, const Vector256& v);
common::Status Marshal(Writer& w, const VariableLength& v);
common::Status Marshal(Writer& w, const Account& a);
common::Status Marshal(Writer& w, const RegularKey& k);
common::Status Marshal(Writer& w, const PublicKey& k);
common::Status Marshal(Writer& w, const PathSet& p);
common::Status Marshal(Writer& w, const ExchangeRate& rate);
// "Cannot marshal transaction result: %d" for a code outside 0..255.
common::Status Marshal(Writer& w, TransactionResult r);

common::Status Unmarshal(Reader& r, Value& v);
common::Status Unmarshal(Reader& r, Amount& a);
common::Status Unmarshal(Reader& r, Currency& c);
common::Status Unmarshal(Reader& r, Hash128& h);
common::Status Unmarshal(Reader& r, Hash160& h);
common::Status Unmarshal(Reader& r, Hash256& h);
// Reads length / 32 whole hashes; bytes past the last whole hash are left unread.
common::Status Unmarshal(Reader& r, Vector256& v);
common::Status Unmarshal(Reader& r, VariableLength& v);
// Length 0 leaves the value as it was.
common::Status Unmarshal(Reader& r, Account& a);
common::Status Unmarshal(Reader& r, RegularKey& k);
common::Status Unmarshal(Reader& r, PublicKey& k);
common::Status Unmarshal(Reader& r, PathSet& p);
common::Status Unmarshal(Reader& r, ExchangeRate& rate);
common::Status Unmarshal(Reader& r, TransactionResult& res);

}  // namespace chain::data
