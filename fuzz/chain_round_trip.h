#pragma once
// What the drivers of the ledger objects' JSON forms share: seed bytes from a text, and the stable
// round trip of the written form.

#include <string>
#include <string_view>
#include <type_traits>

#include "chain/data/json.h"
#include "common/bytes.h"
#include "fuzz/fuzz.h"

namespace fuzz::chain_json {

inline common::Bytes BytesOf(const std::string& text) {
  return common::Bytes(text.begin(), text.end());
}

// Whether a written form can be read again. An affected node read from an object without
// "LedgerEntryType" has no type, and the type's text is then empty, which no reader takes; such a
// node came from no ledger, so the round trip of whatever holds it (the node itself, a
// transaction's metadata, a list of transactions, a ledger) is not checked. Written texts escape
// the quotes inside strings, so only a member matches.
inline bool HasTypeNames(std::string_view written) {
  return written.find(R"("LedgerEntryType":"")") == std::string_view::npos;
}

// Whether every ledger entry of a list has its index. A list element is taken when "index" appears
// anywhere in its text, a nested object's member included, while the entry's own index is read
// only from its own member; an entry without one is written without "index", which the list's
// reader refuses. Such an entry came from no ledger, so its round trip is not checked.
inline bool HasIndices(const ::chain::data::LedgerEntrySlice& entries) {
  for (const auto& e : entries) {
    if (e && !e->GetLedgerIndex()) return false;
  }
  return true;
}

template <class T>
bool HasIndices(const T& v) {
  if constexpr (std::is_same_v<T, ::chain::data::Ledger>) {
    return HasIndices(v.AccountState);
  } else {
    return true;
  }
}

// A written form with every drop count "-0" made "0". Reading a native value truncates a count
// past its last digit to zero and keeps its sign, so "-1.5e-7" is written "-0"; the text "-0"
// itself reads as the plain zero, written "0". That is the only change a second round may make.
inline std::string WithUnsignedZeros(std::string written) {
  constexpr std::string_view kSigned = R"("-0")";
  for (size_t at = written.find(kSigned); at != std::string::npos;
       at = written.find(kSigned, at)) {
    written.erase(at + 1, 1);
  }
  return written;
}

// Reads `text` into a new T; when that works, writes it, reads the written text into a new T and
// checks that writing that gives the same text, but for the zeros' signs.
template <class T>
void RoundTrip(std::string_view text, const char* what) {
  using ::chain::data::MarshalJSON;
  using ::chain::data::UnmarshalJSON;
  T first{};
  if (!UnmarshalJSON(text, first) || !HasIndices(first)) return;
  auto written = MarshalJSON(first);
  if (!written || !HasTypeNames(*written)) return;
  T second{};
  auto again = UnmarshalJSON(*written, second);
  FUZZ_CHECK(again.has_value(), "%s: written text does not read: %s: %s", what,
             again ? "" : again.error().Message().c_str(), written->c_str());
  auto rewritten = MarshalJSON(second);
  FUZZ_CHECK(rewritten.has_value() && *rewritten == WithUnsignedZeros(*written),
             "%s: written form not stable: %s", what, written->c_str());
}

}  // namespace fuzz::chain_json
