#pragma once
// Helpers shared by the storage engine's tests (not part of the library's contract).

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace strata::testing {

// The seed of a random test: STRATA_SEED when set, otherwise a fresh one. The test prints it so
// that a failure can be replayed.
inline uint64_t Seed() {
  if (const char* s = std::getenv("STRATA_SEED"); s != nullptr && *s != 0) {
    return std::strtoull(s, nullptr, 0);
  }
  return std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
}

inline std::string SeedTrace(uint64_t seed) {
  return "replay with STRATA_SEED=" + std::to_string(seed);
}

}  // namespace strata::testing
