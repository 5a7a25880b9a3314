#pragma once
// The chain server's JSON forms of ledger objects: transactions with their metadata, ledger
// entries, affected nodes, ledgers and amounts, read and written through the records' field
// descriptions (record.h).
//
// Writing a record gives an object whose members follow its fields in declared order, under each
// field's JSON key (the dictionary name unless the description renames it), embedded bases in
// place. Absent optional fields are left out, and so are the lists marked kJsonOmitEmpty when
// empty and the numbers marked kJsonOmitZero when zero; every other field is written (an empty
// list as []). A transaction's required amount (a payment's Amount) that was never given fails
// the write with "Value has a nil Value". Value forms:
//
//   numbers, flag words, TavrinTime     JSON numbers (kJsonDecimalText: "123" in a string;
//                                       kJsonHex64: 16 upper-case hex digits in a string)
//   booleans                            true / false
//   TransactionType, LedgerEntryType    the type's name; a code without a name gives ""
//   TransactionResult                   the result's token; an unknown code gives ""
//   Hash128/160/256                     32/40/64 upper-case hex digits
//   PublicKey                           66 upper-case hex digits; "" for the all-zero key
//   VariableLength                      upper-case hex digits ("" for no bytes)
//   Account, RegularKey                 the base58check address
//   Value                               native: signed drop count; issued: the value text
//   Amount                              native: "<drops>"; issued: {"value","currency","issuer"}
//   Currency                            its machine text
//   ExchangeRate, node indexes          16 upper-case hex digits
//   Vector256                           an array of hash texts
//   PathSet                             an array of paths, each an array of path elements
//   a nested record / list of records   an object / an array of objects
//
// Reading matches each member to a field by key, an exact match first, else ignoring letter case;
// unknown members are ignored; a field without a member keeps what it had; null leaves a field as
// it was, except that it empties an optional one. A hash or public key text of even length
// shorter than the full width fills only the leading bytes. Texts are read only from JSON strings,
// numbers only from JSON numbers (integers in range). Every reader returns the first error it
// meets; the target may then be partly filled.
//
// The special forms (see each function): a transaction with metadata in its {"tx","meta"} and its
// flat form, lists of transactions and of ledger entries, affected nodes and ledgers.
//
// Thread safety: stateless; the pattern and name tables are built once and only read.

#include <string>
#include <string_view>
#include <vector>

#include "chain/data/account_rows.h"
#include "chain/data/amount.h"
#include "chain/data/ledger.h"
#include "chain/data/ledger_entry.h"
#include "chain/data/metadata.h"
#include "chain/data/poly.h"
#include "chain/data/transaction.h"
#include "common/error.h"

namespace chain::data {

// ---- writing ----

common::Result<std::string> MarshalJSON(const Transaction& tx);
common::Result<std::string> MarshalJSON(const LedgerEntry& entry);
common::Result<std::string> MarshalJSON(const MetaData& meta);
// A native amount as "<drops>", an issued one as {"value","currency","issuer"}.
common::Result<std::string> MarshalJSON(const Amount& amount);
// The node's members in the order FinalFields, LedgerEntryType, LedgerIndex, PreviousFields,
// NewFields, PreviousTxnID, PreviousTxnLgrSeq; each field set without its own LedgerEntryType
// member (a set whose only member it is keeps it).
common::Result<std::string> MarshalJSON(const AffectedNode& node);
// The transaction's record with "hash", "inLedger", "ledger_index" and "meta" appended:
// {...record...,"hash":"<hash>","inLedger":<seq>,"ledger_index":<seq>,"meta":{...}}. The record
// already holds "hash", so it appears twice. "date" is not written.
common::Result<std::string> MarshalJSON(const TransactionWithMetaData& txm);
// An array of {...record...,"hash":"<hash>","metaData":{...}}.
common::Result<std::string> MarshalJSON(const TransactionSlice& txs);
// An array of the entries' records.
common::Result<std::string> MarshalJSON(const LedgerEntrySlice& entries);
// The header members, "hash", "closed", "accepted", "transactions" (as the list above, left out
// when empty), "accountState" (left out when empty), then "close_time_human" (the close time's
// text), "ledger_hash", "totalCoins" and "seqNum" (decimal numbers in strings).
common::Result<std::string> MarshalJSON(const Ledger& ledger);
// {"currency","issuer"}, "issuer" left out when empty.
common::Result<std::string> MarshalJSON(const Asset& asset);
// The reply rows of "account_offers" and "account_lines" and their lists; an offer row's absent
// "expiration" is written as null.
common::Result<std::string> MarshalJSON(const AccountOffer& offer);
common::Result<std::string> MarshalJSON(const AccountLine& line);
common::Result<std::string> MarshalJSON(const AccountOfferSlice& offers);
common::Result<std::string> MarshalJSON(const AccountLineSlice& lines);
// The Offer entry's members followed by "owner_funds", "quality", "taker_gets_funded" and
// "taker_pays_funded" (the funded amounts null when absent), in one object.
common::Result<std::string> MarshalJSON(const OrderBookOffer& offer);
common::Result<std::string> MarshalJSON(const std::vector<OrderBookOffer>& offers);

// ---- reading ----

// A transaction with metadata. When the text holds the characters "tx": anywhere, its members
// "tx" and "meta" are read: "tx" by the flat procedure below, "meta" into MetaData. Otherwise the
// flat procedure: the first "TransactionType": "<name>" in the text picks the record
// ("Not a valid transaction with metadata: Missing TransactionType" without one; an unknown name
// fails with "Unknown TransactionType: <name>"), the whole object is read into it, then the
// members "meta" and "metaData" (both into MetaData), "date" and "ledger_index" are read. When the
// text holds "metaData":, the first "DeliveredAmount": in it is read as "delivered_amount"
// first; under "meta" a DeliveredAmount member is not read.
common::Status UnmarshalJSON(std::string_view text, TransactionWithMetaData& txm);
// Each element of an array by the reader above, appended.
common::Status UnmarshalJSON(std::string_view text, TransactionSlice& txs);
// Each element of an array must hold "LedgerEntryType": "<name>" ("Bad LedgerEntryType") and
// "index": "<hash>" ("Missing LedgerEntry index"); an unknown name fails with
// "Unknown LedgerEntryType: <name>". Entries are appended.
common::Status UnmarshalJSON(std::string_view text, LedgerEntrySlice& entries);
// Replaces the node. Its field sets are entries of its LedgerEntryType ("Bad LedgerEntryType"
// when it has sets but no type).
common::Status UnmarshalJSON(std::string_view text, AffectedNode& node);
// The ledger's own members; "close_time_human", "ledger_hash", "totalCoins" and "seqNum" are
// checked and dropped.
common::Status UnmarshalJSON(std::string_view text, Ledger& ledger);
// An object is an issued amount ("Value has a nil Value" without "value"); anything else must be
// a string holding a native value text (a point counts whole TVZ).
common::Status UnmarshalJSON(std::string_view text, Amount& amount);
common::Status UnmarshalJSON(std::string_view text, MetaData& meta);
common::Status UnmarshalJSON(std::string_view text, Asset& asset);
// An array of paths, each an array of path elements; replaces the set.
common::Status UnmarshalJSON(std::string_view text, PathSet& paths);
// The rows; the lists are replaced by the array's elements.
common::Status UnmarshalJSON(std::string_view text, AccountOffer& offer);
common::Status UnmarshalJSON(std::string_view text, AccountLine& line);
common::Status UnmarshalJSON(std::string_view text, AccountOfferSlice& offers);
common::Status UnmarshalJSON(std::string_view text, AccountLineSlice& lines);
// One object read both into the offer entry and into the book's own members.
common::Status UnmarshalJSON(std::string_view text, OrderBookOffer& offer);
common::Status UnmarshalJSON(std::string_view text, std::vector<OrderBookOffer>& offers);
// Into a record of a known type; the members update its fields.
common::Status UnmarshalJSON(std::string_view text, Transaction& tx);
common::Status UnmarshalJSON(std::string_view text, LedgerEntry& entry);

// A transaction of the type its "TransactionType" member names, read from its JSON object.
common::Result<Poly<Transaction>> ReadTransactionJSON(std::string_view text);
// A ledger entry of the type its "LedgerEntryType" member names ("Bad LedgerEntryType" without
// one), read from its JSON object.
common::Result<Poly<LedgerEntry>> ReadLedgerEntryJSON(std::string_view text);

}  // namespace chain::data
