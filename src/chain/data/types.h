#pragma once
// Codes of the ledger's vocabulary: transaction and ledger-entry types with their names, node
// types, hash prefixes and the flag names of each type. The factories that turn a type code into an
// empty record live with the records (factory.h).
//
// Every table is a constant expression, complete before anything runs and never changed, so any
// thread may read it at any time. A code without a name (inside or beyond a table) gives the empty
// text; nothing here faults on an unknown code.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chain::data {

// Transaction type codes. DO NOT CHANGE: they are written into every transaction.
enum TransactionType : uint16_t {
  PAYMENT = 0,
  ESCROW_CREATE = 1,
  ESCROW_FINISH = 2,
  ACCOUNT_SET = 3,
  ESCROW_CANCEL = 4,
  SET_REGULAR_KEY = 5,
  OFFER_CREATE = 7,
  OFFER_CANCEL = 8,
  SIGNER_LIST_SET = 12,
  PAYCHAN_CREATE = 13,
  PAYCHAN_FUND = 14,
  PAYCHAN_CLAIM = 15,
  CHECK_CREATE = 16,
  CHECK_CASH = 17,
  CHECK_CANCEL = 18,
  TRUST_SET = 20,
  AMENDMENT = 100,
  SET_FEE = 101,
};

// Ledger-entry type codes, each the character code of one letter. DO NOT CHANGE.
enum LedgerEntryType : uint16_t {
  SIGNER_LIST = 'S',
  TICKET = 'T',
  ACCOUNT_ROOT = 'a',
  CHECK = 'c',
  DIRECTORY = 'd',
  AMENDMENTS = 'f',
  LEDGER_HASHES = 'h',
  OFFER = 'o',
  TAVRIN_STATE = 'r',
  FEE_SETTINGS = 's',
  ESCROW = 'u',
  PAY_CHANNEL = 'x',
};

enum NodeType : uint8_t {
  NT_UNKNOWN = 0,
  NT_LEDGER = 1,
  NT_TRANSACTION = 2,
  NT_ACCOUNT_NODE = 3,
  NT_TRANSACTION_NODE = 4,
};

// Written in front of a body before hashing: three capital letters and a zero byte, big-endian.
enum HashPrefix : uint32_t {
  HP_TRANSACTION_ID = 0x54584E00,    // TXN: a transaction's identifying hash
  HP_TRANSACTION_NODE = 0x534E4400,  // SND: a transaction with its metadata
  HP_LEAF_NODE = 0x4D4C4E00,         // MLN: a ledger entry as a state-tree leaf
  HP_INNER_NODE = 0x4D494E00,        // MIN: an inner node of either tree
  HP_LEDGER_MASTER = 0x4C575200,     // LWR: a ledger header
  HP_TRANSACTION_SIGN = 0x53545800,  // STX: the signing form of a transaction
  HP_VALIDATION = 0x56414C00,        // VAL: a validation, signed and hashed
  HP_PROPOSAL = 0x50525000,          // PRP: a proposal, signed and hashed
  HP_MESSAGE = 0x53534D00,           // SSM: a signed message, signed and hashed
};

// Flag words. The names of the per-type flags are the constants without their Tx or Ls prefix.
enum TransactionFlag : uint32_t {
  // Payment
  TxNoDirectTavrin = 0x00010000,
  TxPartialPayment = 0x00020000,
  TxLimitQuality = 0x00040000,
  TxCircle = 0x00080000,
  // AccountSet. The first six are small numbers, not single bits, yet are explained by the same
  // bitwise rule as every other flag.
  TxSetRequireDest = 0x00000001,
  TxSetRequireAuth = 0x00000002,
  TxSetDisallowTVZ = 0x00000003,
  TxSetDisableMaster = 0x00000004,
  TxNoFreeze = 0x00000006,
  TxGlobalFreeze = 0x00000007,
  TxRequireDestTag = 0x00010000,
  TxOptionalDestTag = 0x00020000,
  TxRequireAuth = 0x00040000,
  TxDisallowTVZ = 0x00100000,
  TxAllowTVZ = 0x00200000,
  // OfferCreate
  TxPassive = 0x00010000,
  TxImmediateOrCancel = 0x00020000,
  TxFillOrKill = 0x00040000,
  TxSell = 0x00080000,
  // TrustSet
  TxSetAuth = 0x00010000,
  TxSetNoTavrin = 0x00020000,
  TxClearNoTavrin = 0x00040000,
  TxSetFreeze = 0x00100000,
  TxClearFreeze = 0x00200000,
  // Every transaction type; named "CanonicalSignature".
  TxCanonicalSignature = 0x80000000,
};

enum LedgerEntryFlag : uint32_t {
  // AccountRoot
  LsPasswordSpent = 0x00010000,
  LsRequireDestTag = 0x00020000,
  LsRequireAuth = 0x00040000,
  LsDisallowTVZ = 0x00080000,
  LsDisableMaster = 0x00100000,
  LsNoFreeze = 0x00200000,
  // Offer
  LsPassive = 0x00010000,
  LsSell = 0x00020000,
  // TavrinState
  LsLowReserve = 0x00010000,
  LsHighReserve = 0x00020000,
  LsLowAuth = 0x00040000,
  LsHighAuth = 0x00080000,
  LsLowNoTavrin = 0x00100000,
  LsHighNoTavrin = 0x00200000,
  LsLowFreeze = 0x00400000,
  LsHighFreeze = 0x00800000,
};

constexpr TransactionFlag operator|(TransactionFlag a, TransactionFlag b) {
  return TransactionFlag(uint32_t{a} | uint32_t{b});
}
constexpr LedgerEntryFlag operator|(LedgerEntryFlag a, LedgerEntryFlag b) {
  return LedgerEntryFlag(uint32_t{a} | uint32_t{b});
}

struct FlagName {
  uint32_t value;
  std::string_view name;
};

namespace detail {

struct TypeName {
  uint16_t code;
  std::string_view name;
};

inline constexpr std::array<TypeName, 18> kTransactionTypes{{
    {PAYMENT, "Payment"},
    {ESCROW_CREATE, "EscrowCreate"},
    {ESCROW_FINISH, "EscrowFinish"},
    {ACCOUNT_SET, "AccountSet"},
    {ESCROW_CANCEL, "EscrowCancel"},
    {SET_REGULAR_KEY, "SetRegularKey"},
    {OFFER_CREATE, "OfferCreate"},
    {OFFER_CANCEL, "OfferCancel"},
    {SIGNER_LIST_SET, "SignerListSet"},
    {PAYCHAN_CREATE, "PaymentChannelCreate"},
    {PAYCHAN_FUND, "PaymentChannelFund"},
    {PAYCHAN_CLAIM, "PaymentChannelClaim"},
    {CHECK_CREATE, "CheckCreate"},
    {CHECK_CASH, "CheckCash"},
    {CHECK_CANCEL, "CheckCancel"},
    {TRUST_SET, "TrustSet"},
    {AMENDMENT, "EnableAmendment"},
    {SET_FEE, "SetFee"},
}};

inline constexpr std::array<TypeName, 12> kLedgerEntryTypes{{
    {SIGNER_LIST, "SignerList"},
    {TICKET, "Ticket"},
    {ACCOUNT_ROOT, "AccountRoot"},
    {CHECK, "Check"},
    {DIRECTORY, "DirectoryNode"},
    {AMENDMENTS, "Amendments"},
    {LEDGER_HASHES, "LedgerHashes"},
    {OFFER, "Offer"},
    {TAVRIN_STATE, "TavrinState"},
    {FEE_SETTINGS, "FeeSettings"},
    {ESCROW, "Escrow"},
    {PAY_CHANNEL, "PayChannel"},
}};

template <size_t N, size_t M>
constexpr std::array<std::string_view, N> NameTable(const std::array<TypeName, M>& types) {
  std::array<std::string_view, N> names{};
  for (const auto& t : types) names[t.code] = t.name;
  return names;
}

}  // namespace detail

// `txNames`: 102 texts indexed by transaction type code, empty where a code has no name.
inline constexpr std::array<std::string_view, 102> txNames =
    detail::NameTable<102>(detail::kTransactionTypes);
// `ledgerEntryNames`: 121 texts indexed by ledger-entry type code.
inline constexpr std::array<std::string_view, 121> ledgerEntryNames =
    detail::NameTable<121>(detail::kLedgerEntryTypes);
// `nodeTypes`: the texts of the five node types.
inline constexpr std::array<std::string_view, 5> nodeTypes{"Unknown", "Ledger", "Transaction",
                                                           "Account Node", "Transaction Node"};

// `txTypes` and `ledgerEntryTypes`: the code of a type name; nothing for an unknown name.
struct TxTypeTable {
  std::optional<TransactionType> operator[](std::string_view name) const;
};
inline constexpr TxTypeTable txTypes;
struct LedgerEntryTypeTable {
  std::optional<LedgerEntryType> operator[](std::string_view name) const;
};
inline constexpr LedgerEntryTypeTable ledgerEntryTypes;

// `txFlagNames` and `leFlagNames`: the (value, name) pairs of a type, in table order; empty for a
// type without flags.
struct TxFlagNameTable {
  std::span<const FlagName> operator[](TransactionType type) const;
};
inline constexpr TxFlagNameTable txFlagNames;
struct LeFlagNameTable {
  std::span<const FlagName> operator[](LedgerEntryType type) const;
};
inline constexpr LeFlagNameTable leFlagNames;

// `HashableTypes`: "Transaction Node", the transaction type names by code, "Account Node", the
// ledger-entry type names by code (32 texts).
extern const std::array<std::string_view, 32> HashableTypes;

// The name of a code; the empty text for a code without one, also beyond the tables.
std::string_view String(TransactionType type);
std::string_view String(LedgerEntryType type);
std::string_view String(NodeType type);

// Eight upper-case hexadecimal digits ("%08X").
std::string String(TransactionFlag flags);
std::string String(LedgerEntryFlag flags);

// The four prefix bytes as text, most significant first; the fourth is the zero character.
std::string String(HashPrefix prefix);
std::array<uint8_t, 4> Bytes(HashPrefix prefix);

// The names of the flags set in `flags` for a transaction of `type`: "CanonicalSignature" first
// when the top bit is set, then every flag of the type's list, in table order, that shares a bit
// with `flags`. The records' Explain (transaction.h, ledger_entry.h) pass their own type.
std::vector<std::string_view> Explain(TransactionFlag flags, TransactionType type);
// The same for a ledger entry, without the "CanonicalSignature" step.
std::vector<std::string_view> Explain(LedgerEntryFlag flags, LedgerEntryType type);

}  // namespace chain::data
