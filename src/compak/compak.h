#pragma once
// compak: the block codec of the database file. A dictionary-less sliding-window compressor with a
// 1 MiB window, a 4096-entry hash table over 4-byte sequences and variable-length integer
// operation codes. Its output is stored in the database file, so the encoder's choices are part
// of the format: the same input must always give the same bytes.
//
// Thread safety: every function may be called from any thread. A ResumeScope acts on its own
// thread's encodes only; an EncodeState is used by one call at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/buffer_pool.h"
#include "common/bytes.h"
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

// What an encode leaves for the encode of an input that extends its input (the same bytes, then
// more): the input, the operations written before the parse stopped probing and the parser's
// state there, so that only the new end is parsed. About the input's size twice plus 32 KiB.
class EncodeState {
 public:
  // Whether src begins with this state's whole input.
  bool Extends(std::span<const uint8_t> src) const;

 private:
  friend std::span<uint8_t> EncodeFrom(common::Buffer&, std::span<const uint8_t>,
                                       const EncodeState*, EncodeState*);
  using Table = std::array<uint64_t, 4096>;
  bool valid_ = false;
  common::Bytes input_, ops_;
  size_t s_ = 0, lit_ = 0;
  uint32_t base_ = 0;             // the parse's table base
  std::unique_ptr<Table> slots_;  // the table at the stop
};

// Encode(buf, src), the same bytes whatever the states hold; faster when from (may be null) was
// kept by an encode of an input that src extends. With keep (may be null, may be from), the
// state this encode leaves is stored there (made empty for inputs too short or too long to gain).
// Requires: src does not lie inside buf.
std::span<uint8_t> EncodeFrom(common::Buffer& buf, std::span<const uint8_t> src,
                              const EncodeState* from, EncodeState* keep);

// While it lives, the first Encode on this thread of exactly src (the same bytes at the same
// address) runs as EncodeFrom(buf, src, from, keep). Lets the owner of a content that is rewritten
// through a layer that encodes it (the block allocator) keep a state for the next rewrite without
// that layer's help. src and from must stay valid while the scope lives; scopes nest, the
// innermost is consulted.
class ResumeScope {
 public:
  ResumeScope(std::span<const uint8_t> src, const EncodeState* from, EncodeState* keep);
  ~ResumeScope();
  ResumeScope(const ResumeScope&) = delete;
  ResumeScope& operator=(const ResumeScope&) = delete;

 private:
  friend std::span<uint8_t> Encode(common::Buffer& buf, std::span<const uint8_t> src);
  std::span<const uint8_t> src_;
  const EncodeState* from_;
  EncodeState* keep_;
  ResumeScope* prior_;
  bool used_ = false;
};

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
