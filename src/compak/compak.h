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

// The longest content of a block of the database file (the block allocator's longest request):
// a block read from that file that announces more is damaged.
inline constexpr size_t maxBlockLen = 65787;

// The largest decoded length Decode accepts unless told less.
inline constexpr size_t maxDecodedLen = (size_t{1} << 31) - 1;

// Every malformed input; compared by identity.
extern const common::Error ErrCorrupt;
// "compak: decoded block is too large": the announced length is above the limit.
extern const common::Error ErrTooLarge;
// "compak: no memory for the decoded block": the output buffer could not be had.
extern const common::Error ErrNoMemory;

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
// buffer from the pool. Fails with ErrCorrupt for malformed input, with ErrTooLarge when the
// announced length is above `limit` (2^31 - 1 at most), and with ErrNoMemory when the output
// buffer cannot be allocated; after a failure buf's content is not meaningful. A few bytes can
// announce a length up to the limit that decodes correctly, so a caller that knows how large its
// blocks can be (the database file: maxBlockLen) passes that.
// Requires: src does not lie inside buf.
common::Result<std::span<uint8_t>> Decode(common::Buffer& buf, std::span<const uint8_t> src,
                                          size_t limit = maxDecodedLen);

namespace detail {
// Clears the calling thread's encoder table and moves it to base, as if that many bytes had been
// encoded on it since: lets a test reach the 32-bit wrap of stored positions.
void SetThreadTableBase(uint32_t base);
}  // namespace detail

}  // namespace compak
