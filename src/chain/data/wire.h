#pragma once
// The byte layer of the canonical binary form: the byte source every reader takes (`Reader`), the
// sink every writer fills (`Writer`), field headers, length prefixes and the checked fixed-size
// reads that the value types share.
//
// Thread safety: readers and writers are plain objects owned by one task at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/data/fields.h"
#include "chain/data/hash.h"
#include "common/error.h"

namespace chain::data {

// The end of a byte source. Readers pass it on unchanged so callers can tell a clean end from
// damage.
extern const common::Error kEndOfData;
// A source that ends inside a fixed-size number.
extern const common::Error kUnexpectedEnd;

// The largest length a length prefix can carry.
inline constexpr uint32_t kMaxVariableLength = 918744;

// What one Read call produced: the count of bytes filled and, independently, an error. A source
// may fill some bytes and report an error in the same call.
struct ReadResult {
  size_t n = 0;
  std::optional<common::Error> err;
};

// A byte source. Every binary reader takes one.
class Reader {
 public:
  virtual ~Reader() = default;
  // The number of unread bytes.
  virtual int64_t Len() const = 0;
  // Fills up to p.size() bytes.
  virtual ReadResult Read(std::span<uint8_t> p) = 0;
  virtual common::Result<uint8_t> ReadByte() = 0;
  // Steps back over the last byte read.
  virtual common::Status UnreadByte() = 0;
};

// A Reader over borrowed bytes; the bytes must outlive it. Like any in-memory source it reports
// kEndOfData only when nothing at all could be read.
class ByteReader final : public Reader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  int64_t Len() const override { return static_cast<int64_t>(bytes_.size() - pos_); }
  ReadResult Read(std::span<uint8_t> p) override;
  common::Result<uint8_t> ReadByte() override;
  common::Status UnreadByte() override;

  // The unread bytes.
  std::span<const uint8_t> Rest() const { return bytes_.subspan(pos_); }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Lets at most N bytes of R be read; a ledger entry's fields are read through one so that the
// entry's trailing hash is never taken for a field.
class LimitByteReader final : public Reader {
 public:
  LimitByteReader(Reader& r, int64_t n) : R(r), N(n) {}

  int64_t Len() const override { return N; }
  ReadResult Read(std::span<uint8_t> p) override;
  common::Result<uint8_t> ReadByte() override;
  common::Status UnreadByte() override;

  Reader& R;
  int64_t N;  // bytes still allowed
};

// A hash function fed incrementally; Writer feeds it the bytes it collects.
class HashSink {
 public:
  virtual ~HashSink() = default;
  virtual void Update(std::span<const uint8_t> bytes) = 0;
};

// Collects the bytes of a canonical form. Given a HashSink it feeds that sink every byte in the
// same pass, in block-sized pieces while they are still in cache, so a body is never walked twice;
// call Finish before reading the sink's digest.
class Writer {
 public:
  Writer() = default;
  explicit Writer(HashSink* hasher) : hasher_(hasher) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Put(uint8_t b) {
    buf_.push_back(b);
    maybeFeed();
  }
  void Put(std::span<const uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    maybeFeed();
  }
  // Big-endian unsigned numbers of the given width.
  void PutUint16(uint16_t v);
  void PutUint32(uint32_t v);
  void PutUint64(uint64_t v);

  // Hands the bytes not yet hashed to the sink.
  void Finish();

  size_t Size() const { return buf_.size(); }
  const std::vector<uint8_t>& Bytes() const { return buf_; }
  // Takes the collected bytes; the writer is empty afterwards.
  std::vector<uint8_t> Take();

 private:
  static constexpr size_t kFeedChunk = 1024;
  void maybeFeed() {
    if (hasher_ != nullptr && buf_.size() - hashed_ >= kFeedChunk) Finish();
  }

  std::vector<uint8_t> buf_;
  HashSink* hasher_ = nullptr;
  size_t hashed_ = 0;
};

// Field header of a (type code, field code) pair: one to three bytes.
void writeEncoding(Writer& w, enc e);
common::Result<enc> readEncoding(Reader& r);

// Length prefix: one to three bytes for 0..kMaxVariableLength.
common::Status writeVariableLength(Writer& w, size_t length);
common::Result<uint32_t> readVariableLength(Reader& r);

// One Read that must fill `out`; errors name the value being read.
common::Status unmarshalSlice(std::span<uint8_t> out, Reader& r, std::string_view name);

// A length prefix followed by exactly out.size() bytes; length 0 leaves `out` as it is.
common::Status readExpectedLength(Reader& r, std::span<uint8_t> out, std::string_view name);

// The 32 bytes that close a ledger entry's stream.
common::Result<Hash256> readHash(Reader& r);

// Big-endian fixed-width numbers.
template <typename T>
common::Result<T> readUint(Reader& r);

}  // namespace chain::data
