#pragma once
// compak: the block codec of the database file. A dictionary-less sliding-window compressor with a
// 1 MiB window, a 4096-entry hash table over 4-byte sequences and variable-length integer
// operation codes. Its output is stored in the database file, so the encoder's choices are part
// of the format: the same input must always give the same bytes.
//
// Thread safety: stateless; every function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/buffer_pool.h"
#include "common/error.h"

namespace compak {

// The window: the encoder never emits an offset of maxOffset or more.
inline constexpr size_t maxOffset = size_t{1} << 20;

// Every malformed input; compared by identity.
extern const common::Error ErrCorrupt;

// The largest compressed form of an input of srcLen bytes.
constexpr size_t MaxEncodedLen(size_t srcLen) {
  return srcLen + (srcLen + 1) / 2 + 10;
}

// Compresses src into buf and returns the compressed bytes, a prefix of buf (buf.size() is set to
// their length). When buf's capacity is below MaxEncodedLen(src.size()), buf is first replaced by
// a fresh buffer from the pool. Never fails. Inputs of 2^31 bytes or more encode, but Decode
// refuses them.
// Requires: src does not lie inside buf.
std::span<uint8_t> Encode(common::Buffer& buf, std::span<const uint8_t> src);

// Decompresses src into buf and returns the content, a prefix of buf (buf.size() is set to its
// length). When buf's capacity is below the decoded length, buf is first replaced by a fresh
// buffer from the pool. Fails with ErrCorrupt for malformed input and with "compak: decoded block
// is too large" when the announced length is 2^31 or more; after a failure buf's content is not
// meaningful.
// Requires: src does not lie inside buf.
common::Result<std::span<uint8_t>> Decode(common::Buffer& buf, std::span<const uint8_t> src);

}  // namespace compak
