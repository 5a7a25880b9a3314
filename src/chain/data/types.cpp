/*
 * Answers lookups over the constant tables: code to name, name to code, type to flag list, and
 * flag word to flag names. Codes index the name tables after a bounds check, while names are
 * searched for in the shorter pair lists. Explain fetches a type's flag list through the flag-name
 * tables and keeps the entries that share a bit with the word. Nothing here changes after
 * initialisation, and an unknown code or name yields an empty result.
 */
#include "chain/data/types.h"

#include <algorithm>

#include "common/format.h"

namespace chain::data {
namespace {

// The order of entries is the order Explain reports. Values are distinct only within one list:
// 0x00010000 is NoDirectTavrin here, RequireDestTag for AccountSet, Passive for OfferCreate and
// SetAuth for TrustSet.
constexpr std::array<FlagName, 4> kPaymentFlags{{
    {TxNoDirectTavrin, "NoDirectTavrin"},
    {TxPartialPayment, "PartialPayment"},
    {TxLimitQuality, "LimitQuality"},
    {TxCircle, "Circle"},
}};

// The small numbers overlap bitwise, so one value can match several entries: 0x00000004 yields
// SetDisableMaster, NoFreeze (6) and GlobalFreeze (7).
constexpr std::array<FlagName, 11> kAccountSetFlags{{
    {TxSetRequireDest, "SetRequireDest"},
    {TxSetRequireAuth, "SetRequireAuth"},
    {TxSetDisallowTVZ, "SetDisallowTVZ"},
    {TxSetDisableMaster, "SetDisableMaster"},
    {TxNoFreeze, "NoFreeze"},
    {TxGlobalFreeze, "GlobalFreeze"},
    {TxRequireDestTag, "RequireDestTag"},
    {TxOptionalDestTag, "OptionalDestTag"},
    {TxRequireAuth, "RequireAuth"},
    {TxDisallowTVZ, "DisallowTVZ"},
    {TxAllowTVZ, "AllowTVZ"},
}};

constexpr std::array<FlagName, 4> kOfferCreateFlags{{
    {TxPassive, "Passive"},
    {TxImmediateOrCancel, "ImmediateOrCancel"},
    {TxFillOrKill, "FillOrKill"},
    {TxSell, "Sell"},
}};

constexpr std::array<FlagName, 5> kTrustSetFlags{{
    {TxSetAuth, "SetAuth"},
    {TxSetNoTavrin, "SetNoTavrin"},
    {TxClearNoTavrin, "ClearNoTavrin"},
    {TxSetFreeze, "SetFreeze"},
    {TxClearFreeze, "ClearFreeze"},
}};

// Entry flags are numbered apart from transaction flags of the same name: RequireDestTag is
// 0x00020000 here but 0x00010000 in an AccountSet.
constexpr std::array<FlagName, 6> kAccountRootFlags{{
    {LsPasswordSpent, "PasswordSpent"},
    {LsRequireDestTag, "RequireDestTag"},
    {LsRequireAuth, "RequireAuth"},
    {LsDisallowTVZ, "DisallowTVZ"},
    {LsDisableMaster, "DisableMaster"},
    {LsNoFreeze, "NoFreeze"},
}};

constexpr std::array<FlagName, 2> kOfferFlags{{
    {LsPassive, "Passive"},
    {LsSell, "Sell"},
}};

constexpr std::array<FlagName, 8> kTavrinStateFlags{{
    {LsLowReserve, "LowReserve"},
    {LsHighReserve, "HighReserve"},
    {LsLowAuth, "LowAuth"},
    {LsHighAuth, "HighAuth"},
    {LsLowNoTavrin, "LowNoTavrin"},
    {LsHighNoTavrin, "HighNoTavrin"},
    {LsLowFreeze, "LowFreeze"},
    {LsHighFreeze, "HighFreeze"},
}};

// The size must equal 1 + 18 + 1 + 12 = 32. A type added to either pair list needs a larger array
// here and in the header, or the last write lands past the end.
constexpr std::array<std::string_view, 32> MakeHashableTypes() {
  std::array<std::string_view, 32> out{};
  size_t n = 0;
  out[n++] = nodeTypes[NT_TRANSACTION_NODE];
  // Walking the table by code gives ascending code order, and skipping the gaps packs the names
  // together: code 12, SignerListSet, lands at index 9.
  for (auto name : txNames)
    if (!name.empty()) out[n++] = name;
  out[n++] = nodeTypes[NT_ACCOUNT_NODE];
  for (auto name : ledgerEntryNames)
    if (!name.empty()) out[n++] = name;
  return out;
}

// Matches the whole name, case included. Searching the pairs rather than the name tables means an
// empty name finds nothing instead of hitting a gap.
template <size_t N>
std::optional<uint16_t> CodeOf(const std::array<detail::TypeName, N>& types,
                               std::string_view name) {
  auto it = std::find_if(types.begin(), types.end(),
                         [&](const detail::TypeName& t) { return t.name == name; });
  if (it == types.end()) return std::nullopt;
  return it->code;
}

// One shared bit is enough for a match; the flag's other bits need not be set. Names are appended,
// so what the caller already put in `out` stays in front.
void AddMatching(std::vector<std::string_view>& out, std::span<const FlagName> names,
                 uint32_t flags) {
  for (const auto& f : names)
    if ((f.value & flags) != 0) out.push_back(f.name);
}

}  // namespace

const std::array<std::string_view, 32> HashableTypes = MakeHashableTypes();

std::optional<TransactionType> TxTypeTable::operator[](std::string_view name) const {
  auto code = CodeOf(detail::kTransactionTypes, name);
  // Absence is carried by the optional and not by the number, because code 0 is a real type,
  // PAYMENT.
  if (!code) return std::nullopt;
  return TransactionType(*code);
}

std::optional<LedgerEntryType> LedgerEntryTypeTable::operator[](std::string_view name) const {
  auto code = CodeOf(detail::kLedgerEntryTypes, name);
  if (!code) return std::nullopt;
  return LedgerEntryType(*code);
}

// The spans point into the constant arrays above, so they stay valid for the whole run.
std::span<const FlagName> TxFlagNameTable::operator[](TransactionType type) const {
  switch (type) {
    case PAYMENT:
      return kPaymentFlags;
    case ACCOUNT_SET:
      return kAccountSetFlags;
    case OFFER_CREATE:
      return kOfferCreateFlags;
    case TRUST_SET:
      return kTrustSetFlags;
    default:
      return {};
  }
}

std::span<const FlagName> LeFlagNameTable::operator[](LedgerEntryType type) const {
  switch (type) {
    case ACCOUNT_ROOT:
      return kAccountRootFlags;
    case OFFER:
      return kOfferFlags;
    case TAVRIN_STATE:
      return kTavrinStateFlags;
    default:
      return {};
  }
}

std::string_view String(TransactionType type) {
  // The enum can hold any 16-bit number, so the bound is checked before indexing. Code 102 fails
  // the check, while code 6 passes it and finds an empty slot.
  return type < txNames.size() ? txNames[type] : std::string_view{};
}

std::string_view String(LedgerEntryType type) {
  return type < ledgerEntryNames.size() ? ledgerEntryNames[type] : std::string_view{};
}

std::string_view String(NodeType type) {
  return type < nodeTypes.size() ? nodeTypes[type] : std::string_view{};
}

std::string String(TransactionFlag flags) {
  return common::Sprintf("%08X", uint32_t{flags});
}

std::string String(LedgerEntryFlag flags) {
  return common::Sprintf("%08X", uint32_t{flags});
}

std::array<uint8_t, 4> Bytes(HashPrefix prefix) {
  uint32_t p = prefix;
  // Shifting fixes the byte order whatever the host's own: 0x54584E00 gives 54 58 4E 00.
  return {uint8_t(p >> 24), uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
}

std::string String(HashPrefix prefix) {
  auto b = Bytes(prefix);
  // Built from a range so that the final zero byte is kept and the text is four characters long.
  return std::string(b.begin(), b.end());
}

std::vector<std::string_view> Explain(TransactionFlag flags, TransactionType type) {
  std::vector<std::string_view> out;
  // The top bit is in no type's list, so it is tested separately and is named even for types that
  // have no list.
  if (flags & TxCanonicalSignature) out.push_back("CanonicalSignature");
  AddMatching(out, txFlagNames[type], flags);
  return out;
}

std::vector<std::string_view> Explain(LedgerEntryFlag flags, LedgerEntryType type) {
  std::vector<std::string_view> out;
  AddMatching(out, leFlagNames[type], flags);
  return out;
}

}  // namespace chain::data
