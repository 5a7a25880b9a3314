#pragma once
// Currency: the 20-byte code of a currency. Its kind follows from the bytes:
//
//   kind           rule
//   CT_TVZ         all 20 bytes zero: the native currency
//   CT_STANDARD    byte 0 is 0 (not all zero); the three-letter code in bytes 12..14
//   CT_DEMURRAGE   byte 0 is 1; the code in bytes 1..3, the rate parameter in bytes 8..15 as a
//                  big-endian IEEE-754 double
//   CT_HEX         byte 0 is 0x80 or more
//   CT_UNKNOWN     byte 0 is 2..0x7F
//
// Thread safety: plain values.

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/data/fixed_bytes.h"
#include "common/error.h"

namespace chain::data {

enum CurrencyType : uint8_t {
  CT_TVZ = 0,
  CT_STANDARD = 1,
  CT_DEMURRAGE = 2,
  CT_HEX = 3,
  CT_UNKNOWN = 4,
};

// A year of 365 days, the period of the rate shown in a demurrage currency's text.
inline constexpr int64_t secondsInYear = 31'536'000;

struct Currency : FixedBytes<Currency, 20> {
  CurrencyType Type() const;
  bool IsNative() const { return IsZero(); }
  bool Less(const Currency& other) const { return Compare(other) < 0; }
  bool Equals(const Currency& other) const { return *this == other; }
  Currency Clone() const { return *this; }

  // "TVZ", the three-letter code when every character is printable, else 40 upper-case
  // hexadecimal digits.
  std::string Machine() const;
  // Machine(), except a demurrage currency reads "USD (50.00%pa)".
  std::string String() const;
  // For a demurrage currency 1 - e^(seconds / r), r the rate parameter; 1 for every other kind.
  double Rate(double seconds) const;

  // The JSON text: written as Machine(), read as NewCurrency.
  std::string MarshalText() const { return Machine(); }
  common::Status UnmarshalText(std::string_view text);
};

// "TVZ" is the native currency; any other 3-byte text fills bytes 12..14 unchecked (usd and USD
// differ); 40 hexadecimal digits give the bytes. Anything else: "Bad Currency: %s".
common::Result<Currency> NewCurrency(std::string_view text);

}  // namespace chain::data
