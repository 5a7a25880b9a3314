#pragma once
// Value messages: how the database file stores the four column kinds its scalar encoding cannot
// hold (bigint, bigrat, time, duration). Together with blobs, whose bytes are stored as they are,
// these are the blob-like values; the record layer cuts their stored bytes into cells.
//
// The message bytes are part of the database file format. DO NOT CHANGE them. All numbers are
// big-endian.
//
//   u(x)     unsigned: x <= 127 is one byte x; else one byte 256-n, then the n (1..8) bytes of x
//            without leading zero bytes (128 = FF 80, 300 = FE 01 2C)
//   s(x)     signed: u(2x) for x >= 0, u(2(-x)-1) for x < 0 (2 = 04, -1 = 01, 65 = FF 82)
//   message  u(L) body[L]
//   body     s(type) 00 u(P) payload[P]      bigint (type 65), bigrat (67), time (69)
//            s(2) 00 s(nanoseconds)          duration
//   bigint   sign (02 zero or positive, 03 negative), magnitude in the fewest bytes
//   bigrat   sign, numerator length (4 bytes), numerator magnitude, denominator magnitude (none
//            for a denominator of 1); lowest terms, positive denominator
//   time     01, seconds since 0001-01-01 00:00:00 UTC (8 bytes signed), nanoseconds (4 bytes),
//            zone offset in minutes east (2 bytes signed; FF FF for the UTC zone itself)
//
// Thread safety: a blobCoder may be used from any number of threads; each call holds its lock.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/bytes.h"
#include "common/error.h"
#include "zb/value/value.h"

namespace zb::blob {

// The type code of a blob-like value ('B', 'D', 'I', 'R' or 'T'), or (false, -1) for any other
// value and for NULL.
std::pair<bool, int> isBlobType(const value::Value& v);

class blobCoder {
 public:
  // The stored bytes of a blob-like value: a blob's own bytes, the value message of the others.
  // A time whose zone offset is not a whole number of minutes, is exactly -1 minute or lies
  // outside a 16-bit count of minutes cannot be stored. Any other kind is "internal error 002".
  common::Result<common::Bytes> encode(const value::Value& v);
  // The value of stored bytes under a type code. A message that does not read back whole fails;
  // a code other than the five is "internal error 003" (only a damaged file gives one).
  common::Result<value::Value> decode(common::ByteView b, int typeCode);

 private:
  // Encoder and decoder share one scratch buffer, so every call holds mu_ throughout and copies
  // its result out before releasing it.
  std::mutex mu_;
  common::Bytes buf_;
};

std::unique_ptr<blobCoder> newBlobCoder();

// t as decode gives it back from encode's message, without making the message: the same instant
// and nanoseconds (no monotonic reading), in UTC for a time in UTC or without zone; otherwise in
// the local zone when that has the same offset at that instant, else in a nameless fixed zone of
// the offset. Nothing where encode refuses the time or decode its message.
std::optional<value::Time> StoredTime(const value::Time& t);

}  // namespace zb::blob
