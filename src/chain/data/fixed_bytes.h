#pragma once
// The common shape of the ledger's fixed-width byte types (hashes, accounts, keys, seeds): a plain
// array copied by value, ordered by unsigned byte-wise comparison.
//
// Thread safety: plain values.

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace chain::data {

// Self is the derived type, so that two different types of one width never compare equal.
template <typename Self, size_t N>
struct FixedBytes {
  static constexpr size_t kSize = N;

  std::array<uint8_t, N> bytes{};

  static Self FromArray(std::span<const uint8_t, N> from) {
    Self self;
    std::copy(from.begin(), from.end(), self.bytes.begin());
    return self;
  }

  std::span<const uint8_t, N> Bytes() const { return bytes; }
  bool IsZero() const {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
  }
  // -1, 0 or +1 by unsigned byte-wise order.
  int Compare(const Self& other) const {
    auto order = bytes <=> other.bytes;
    return order < 0 ? -1 : order > 0 ? 1 : 0;
  }

  friend bool operator==(const Self& a, const Self& b) { return a.bytes == b.bytes; }
  friend std::strong_ordering operator<=>(const Self& a, const Self& b) {
    return a.bytes <=> b.bytes;
  }
};

// A hasher for unordered containers keyed by a byte type.
struct FixedBytesHasher {
  template <typename Self, size_t N>
  size_t operator()(const FixedBytes<Self, N>& value) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(value.bytes.data()), N));
  }
};

}  // namespace chain::data
