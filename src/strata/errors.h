#pragma once
// The error records of the storage engine. Each is a named identity (compare with Is()) whose
// text is built from the record's fields:
//
//   ErrINVAL          invalid argument        "<src>: <val>"       e.g. "Truncate size: -1"
//   ErrPERM           operation not permitted "<src>: Operation not permitted"
//   ErrDecodeScalars  corrupt scalar list     "DecodeScalars: corrupted data @ <i>/<len(b)>"
//
// A refusal by a file layer is an ErrPERM or ErrINVAL whose src begins with the layer's name.
// Platform errors pass through unchanged.
//
// Thread safety: stateless.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "common/format.h"

namespace strata {

extern const common::Error ErrINVAL;
extern const common::Error ErrPERM;
extern const common::Error ErrDecodeScalars;
// A commit failed where it may already have landed: every later operation on that database fails
// with it until the database is closed and opened again, which settles the commit.
extern const common::Error ErrReopen;

// The end-of-file indication: a read that reaches the end of a file returns the bytes before the
// end and this error.
extern const common::Error kEOF;

// src, a colon, a blank, then val in its default printed form with field names (%+v).
template <typename T>
common::Error NewErrINVAL(std::string_view src, const T& val) {
  return ErrINVAL.WithMessage(common::Sprintf("%s: %+v", src, val));
}

common::Error NewErrPERM(std::string_view src);

// b is the whole input that failed to decode and i the position at which it failed.
common::Error NewErrDecodeScalars(std::span<const uint8_t> b, size_t i);

// The end-of-file rule: true when err is the end-of-file indication. (On this platform a read at
// the end of a file reports nothing else.)
bool IsEOF(const common::Error& err);

}  // namespace strata
