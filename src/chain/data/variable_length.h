#pragma once
// VariableLength: a blob of any length (signatures, memo data, domains), shown as upper-case
// hexadecimal digits. An absent blob is the record's business (an empty optional), and shows as
// the empty text like an empty one.
//
// Thread safety: plain value.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace chain::data {

struct VariableLength {
  std::vector<uint8_t> bytes;

  std::span<const uint8_t> Bytes() const { return bytes; }
  std::string String() const;
  friend bool operator==(const VariableLength&, const VariableLength&) = default;
};

}  // namespace chain::data
