/*
 * Defines the engine's error identities and the helpers that give them a specific message while
 * keeping the identity, so Is() still matches.
 */
#include "strata/errors.h"

namespace strata {

const common::Error ErrINVAL = common::Error::Named("invalid argument");
const common::Error ErrPERM = common::Error::Named("operation not permitted");
const common::Error ErrDecodeScalars = common::Error::Named("DecodeScalars: corrupted data");
const common::Error ErrReopen = common::Error::Named("reopen the database");
const common::Error kEOF = common::Error::Named("EOF");

common::Error NewErrPERM(std::string_view src) {
  return ErrPERM.WithMessage(common::Sprintf("%s: Operation not permitted", src));
}

common::Error NewErrDecodeScalars(std::span<const uint8_t> b, size_t i) {
  return ErrDecodeScalars.WithMessage(
      common::Sprintf("DecodeScalars: corrupted data @ %d/%d", i, b.size()));
}

// Compares identity, not text: a wrapped kEOF counts, another error that merely reads "EOF" does
// not.
bool IsEOF(const common::Error& err) {
  return err.Is(kEOF);
}

}  // namespace strata
