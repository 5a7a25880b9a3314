#pragma once
// The field dictionary: every field name of the ledger's records tied to its pair of codes in the
// canonical binary form. Record field descriptions (record.h) name their fields by these names, and
// the codecs find a field by the name the dictionary gives for a code, and a code by the name.
//
// The tables are constant expressions: they exist before anything runs and are never changed, so
// any thread may read them at any time.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace chain::data {

// Type codes of fields. Codes 9 to 13 are not used. DO NOT CHANGE: they are written into every
// field header of the binary form.
enum FieldType : uint8_t {
  ST_UINT16 = 1,
  ST_UINT32 = 2,
  ST_UINT64 = 3,
  ST_HASH128 = 4,
  ST_HASH256 = 5,
  ST_AMOUNT = 6,
  ST_VL = 7,
  ST_ACCOUNT = 8,
  ST_OBJECT = 14,
  ST_ARRAY = 15,
  ST_UINT8 = 16,
  ST_HASH160 = 17,
  ST_PATHSET = 18,
  ST_VECTOR256 = 19,
};

// A field's identity: its type code and its field code. The pair (0, 0) names no field.
struct enc {
  uint8_t typ = 0;
  uint8_t field = 0;

  // Fields of one object are written in ascending priority.
  constexpr uint32_t Priority() const { return uint32_t{typ} * 65536 + field; }
  // True for the fields left out of the signing form (their names contain "Signature").
  constexpr bool SigningField() const;

  friend constexpr bool operator==(enc, enc) = default;
};

struct Encoding {
  enc code;
  std::string_view name;
};

namespace detail {

// The 137 entries, by type code then field code. DO NOT CHANGE: codes are wire format.
inline constexpr std::array<Encoding, 137> kEncodings{{
    {{ST_UINT16, 1}, "LedgerEntryType"},
    {{ST_UINT16, 2}, "TransactionType"},
    {{ST_UINT16, 3}, "MasterWeight"},
    {{ST_UINT16, 4}, "Weight"},

    {{ST_UINT32, 2}, "Flags"},
    {{ST_UINT32, 3}, "SourceTag"},
    {{ST_UINT32, 4}, "Sequence"},
    {{ST_UINT32, 5}, "PreviousTxnLgrSeq"},
    {{ST_UINT32, 6}, "LedgerSequence"},
    {{ST_UINT32, 7}, "CloseTime"},
    {{ST_UINT32, 8}, "ParentCloseTime"},
    {{ST_UINT32, 9}, "SigningTime"},
    {{ST_UINT32, 10}, "Expiration"},
    {{ST_UINT32, 11}, "TransferRate"},
    {{ST_UINT32, 12}, "WalletSize"},
    {{ST_UINT32, 13}, "OwnerCount"},
    {{ST_UINT32, 14}, "DestinationTag"},
    {{ST_UINT32, 15}, "Timestamp"},
    {{ST_UINT32, 16}, "HighQualityIn"},
    {{ST_UINT32, 17}, "HighQualityOut"},
    {{ST_UINT32, 18}, "LowQualityIn"},
    {{ST_UINT32, 19}, "LowQualityOut"},
    {{ST_UINT32, 20}, "QualityIn"},
    {{ST_UINT32, 21}, "QualityOut"},
    {{ST_UINT32, 22}, "StampEscrow"},
    {{ST_UINT32, 23}, "BondAmount"},
    {{ST_UINT32, 24}, "LoadFee"},
    {{ST_UINT32, 25}, "OfferSequence"},
    {{ST_UINT32, 26}, "FirstLedgerSequence"},
    {{ST_UINT32, 27}, "LastLedgerSequence"},
    {{ST_UINT32, 28}, "TransactionIndex"},
    {{ST_UINT32, 29}, "OperationLimit"},
    {{ST_UINT32, 30}, "ReferenceFeeUnits"},
    {{ST_UINT32, 31}, "ReserveBase"},
    {{ST_UINT32, 32}, "ReserveIncrement"},
    {{ST_UINT32, 33}, "SetFlag"},
    {{ST_UINT32, 34}, "ClearFlag"},
    {{ST_UINT32, 35}, "RelationType"},
    {{ST_UINT32, 36}, "Quorum"},
    {{ST_UINT32, 37}, "QuorumHigh"},

    {{ST_UINT64, 1}, "IndexNext"},
    {{ST_UINT64, 2}, "IndexPrevious"},
    {{ST_UINT64, 3}, "BookNode"},
    {{ST_UINT64, 4}, "OwnerNode"},
    {{ST_UINT64, 5}, "BaseFee"},
    {{ST_UINT64, 6}, "ExchangeRate"},
    {{ST_UINT64, 7}, "LowNode"},
    {{ST_UINT64, 8}, "HighNode"},

    {{ST_HASH128, 1}, "EmailHash"},

    {{ST_HASH256, 1}, "LedgerHash"},
    {{ST_HASH256, 2}, "ParentHash"},
    {{ST_HASH256, 3}, "TransactionHash"},
    {{ST_HASH256, 4}, "AccountHash"},
    {{ST_HASH256, 5}, "PreviousTxnID"},
    {{ST_HASH256, 6}, "LedgerIndex"},
    {{ST_HASH256, 7}, "WalletLocator"},
    {{ST_HASH256, 8}, "RootIndex"},
    {{ST_HASH256, 9}, "AccountTxnID"},
    {{ST_HASH256, 10}, "MessageHash"},
    {{ST_HASH256, 16}, "BookDirectory"},
    {{ST_HASH256, 17}, "InvoiceID"},
    {{ST_HASH256, 19}, "Amendment"},
    {{ST_HASH256, 20}, "TicketID"},

    {{ST_AMOUNT, 1}, "Amount"},
    {{ST_AMOUNT, 2}, "Balance"},
    {{ST_AMOUNT, 3}, "LimitAmount"},
    {{ST_AMOUNT, 4}, "TakerPays"},
    {{ST_AMOUNT, 5}, "TakerGets"},
    {{ST_AMOUNT, 6}, "LowLimit"},
    {{ST_AMOUNT, 7}, "HighLimit"},
    {{ST_AMOUNT, 8}, "Fee"},
    {{ST_AMOUNT, 9}, "SendMax"},
    {{ST_AMOUNT, 16}, "MinimumOffer"},
    {{ST_AMOUNT, 17}, "TavrinEscrow"},
    {{ST_AMOUNT, 18}, "DeliveredAmount"},

    {{ST_VL, 1}, "PublicKey"},
    {{ST_VL, 2}, "MessageKey"},
    {{ST_VL, 3}, "SigningPubKey"},
    {{ST_VL, 4}, "TxnSignature"},
    {{ST_VL, 5}, "SigningKey"},
    {{ST_VL, 6}, "Signature"},
    {{ST_VL, 7}, "Domain"},
    {{ST_VL, 8}, "FundCode"},
    {{ST_VL, 9}, "RemoveCode"},
    {{ST_VL, 10}, "ExpireCode"},
    {{ST_VL, 11}, "CreateCode"},
    {{ST_VL, 12}, "MemoType"},
    {{ST_VL, 13}, "MemoData"},
    {{ST_VL, 14}, "MemoFormat"},
    {{ST_VL, 15}, "Nickname"},

    {{ST_ACCOUNT, 1}, "Account"},
    {{ST_ACCOUNT, 2}, "Owner"},
    {{ST_ACCOUNT, 3}, "Destination"},
    {{ST_ACCOUNT, 4}, "Issuer"},
    {{ST_ACCOUNT, 7}, "Target"},
    {{ST_ACCOUNT, 8}, "RegularKey"},
    {{ST_ACCOUNT, 9}, "FeeAccountID"},
    {{ST_ACCOUNT, 10}, "BlackListAccountID"},
    {{ST_ACCOUNT, 11}, "IssuerAccountID"},

    {{ST_OBJECT, 1}, "EndOfObject"},
    {{ST_OBJECT, 2}, "TransactionMetaData"},
    {{ST_OBJECT, 3}, "CreatedNode"},
    {{ST_OBJECT, 4}, "DeletedNode"},
    {{ST_OBJECT, 5}, "ModifiedNode"},
    {{ST_OBJECT, 6}, "PreviousFields"},
    {{ST_OBJECT, 7}, "FinalFields"},
    {{ST_OBJECT, 8}, "NewFields"},
    {{ST_OBJECT, 9}, "TemplateEntry"},
    {{ST_OBJECT, 10}, "Memo"},
    {{ST_OBJECT, 11}, "Operation"},
    {{ST_OBJECT, 12}, "Sign"},
    {{ST_OBJECT, 13}, "SignerEntry"},
    {{ST_OBJECT, 14}, "CurrencyRate"},

    {{ST_ARRAY, 1}, "EndOfArray"},
    {{ST_ARRAY, 2}, "SigningAccounts"},
    {{ST_ARRAY, 3}, "TxnSignatures"},
    {{ST_ARRAY, 4}, "Signatures"},
    {{ST_ARRAY, 5}, "Template"},
    {{ST_ARRAY, 6}, "Necessary"},
    {{ST_ARRAY, 7}, "Sufficient"},
    {{ST_ARRAY, 8}, "AffectedNodes"},
    {{ST_ARRAY, 9}, "Memos"},
    {{ST_ARRAY, 10}, "Operations"},
    {{ST_ARRAY, 11}, "Signs"},
    {{ST_ARRAY, 12}, "SignerEntries"},
    {{ST_ARRAY, 13}, "CurrencyRates"},

    {{ST_UINT8, 1}, "CloseResolution"},
    {{ST_UINT8, 2}, "TemplateEntryType"},
    {{ST_UINT8, 3}, "TransactionResult"},

    {{ST_HASH160, 1}, "TakerPaysCurrency"},
    {{ST_HASH160, 2}, "TakerPaysIssuer"},
    {{ST_HASH160, 3}, "TakerGetsCurrency"},
    {{ST_HASH160, 4}, "TakerGetsIssuer"},

    {{ST_PATHSET, 1}, "Paths"},

    {{ST_VECTOR256, 1}, "Indexes"},
    {{ST_VECTOR256, 2}, "Hashes"},
    {{ST_VECTOR256, 3}, "Amendments"},
}};

// The dictionary sorted by name, for the reverse look-up.
inline constexpr std::array<Encoding, 137> kEncodingsByName = [] {
  auto sorted = kEncodings;
  std::sort(sorted.begin(), sorted.end(),
            [](const Encoding& a, const Encoding& b) { return a.name < b.name; });
  return sorted;
}();

static_assert(std::adjacent_find(kEncodings.begin(), kEncodings.end(),
                                 [](const Encoding& a, const Encoding& b) {
                                   return a.code.Priority() >= b.code.Priority();
                                 }) == kEncodings.end(),
              "the dictionary is kept in strictly ascending code order for its look-up");
static_assert(std::adjacent_find(kEncodingsByName.begin(), kEncodingsByName.end(),
                                 [](const Encoding& a, const Encoding& b) {
                                   return a.name == b.name;
                                 }) == kEncodingsByName.end(),
              "dictionary names are unique, so the dictionary reads backwards");

constexpr bool ContainsSignature(std::string_view name) {
  return name.find("Signature") != std::string_view::npos;
}

}  // namespace detail

// `encodings`: name of a field by its codes; the empty text for a pair not in the dictionary.
struct EncodingTable {
  constexpr std::string_view operator[](enc code) const {
    auto it =
        std::lower_bound(detail::kEncodings.begin(), detail::kEncodings.end(), code,
                         [](const Encoding& e, enc c) { return e.code.Priority() < c.Priority(); });
    return it != detail::kEncodings.end() && it->code == code ? it->name : std::string_view{};
  }
  static constexpr size_t size() { return detail::kEncodings.size(); }
  constexpr auto begin() const { return detail::kEncodings.begin(); }
  constexpr auto end() const { return detail::kEncodings.end(); }
};
inline constexpr EncodingTable encodings;

// `reverseEncodings`: codes of a field by its name; the pair (0, 0) for a name not in the
// dictionary.
struct ReverseEncodingTable {
  constexpr enc operator[](std::string_view name) const {
    auto it =
        std::lower_bound(detail::kEncodingsByName.begin(), detail::kEncodingsByName.end(), name,
                         [](const Encoding& e, std::string_view n) { return e.name < n; });
    return it != detail::kEncodingsByName.end() && it->name == name ? it->code : enc{};
  }
};
inline constexpr ReverseEncodingTable reverseEncodings;

// `signingFields` is every pair whose name contains "Signature": TxnSignature (7, 4), Signature
// (7, 6), TxnSignatures (15, 3) and Signatures (15, 4). SigningPubKey is not among them.
constexpr bool enc::SigningField() const {
  return detail::ContainsSignature(encodings[*this]);
}

}  // namespace chain::data
