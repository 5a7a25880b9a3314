#pragma once
// The cryptographically secure random source (the operating system's, through OpenSSL).
//
// Thread-safe.

#include <cstdint>
#include <span>

#include "common/error.h"

namespace chain::crypto {

// Fills `out` with secure random bytes, or fails when the source cannot deliver them.
common::Status RandomBytes(std::span<uint8_t> out);

}  // namespace chain::crypto
