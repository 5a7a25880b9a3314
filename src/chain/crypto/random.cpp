/*
 * Draws random bytes from OpenSSL and reports a failure with the reason OpenSSL queued for it.
 */
#include "chain/crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

namespace chain::crypto {

common::Status RandomBytes(std::span<uint8_t> out) {
  // RAND_bytes takes its count as an int, so larger sizes stop before the cast.
  if (out.size() > INT_MAX) return common::Fail("random source: request too large");
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return common::Fail(std::string("random source: ") + reason);
  }
  return common::Ok();
}

}  // namespace chain::crypto
