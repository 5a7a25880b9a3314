// Byte layer of the canonical binary form.
//
// Field header of a field with type code T and field code F:
//
//   T < 16,  F < 16    1 byte   T<<4 | F
//   T < 16,  F >= 16   2 bytes  T<<4, F
//   T >= 16, F < 16    2 bytes  F, T
//   T >= 16, F >= 16   3 bytes  0, T, F
//
// A zero high half of the first byte means T follows; a zero low half means F follows (after T).
//
// Length prefix of a variable-length value of L bytes:
//
//   0 ..      192   1 byte   L
//   193 ..  12480   2 bytes  193 + (L-193)/256, (L-193)%256
//   12481 .. 918744 3 bytes  241 + (L-12481)/65536, ((L-12481)/256)%256, (L-12481)%256
//
// A first byte of 255 has no meaning.

#include "chain/data/wire.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"

namespace chain::data {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;

const Error kEndOfData = Error::Named("EOF");
const Error kUnexpectedEnd = Error::Named("unexpected EOF");

ReadResult ByteReader::Read(std::span<uint8_t> p) {
  if (pos_ >= bytes_.size()) return {0, kEndOfData};
  size_t n = std::min(p.size(), bytes_.size() - pos_);
  std::memcpy(p.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return {n, std::nullopt};
}

Result<uint8_t> ByteReader::ReadByte() {
  if (pos_ >= bytes_.size()) return Fail(kEndOfData);
  return bytes_[pos_++];
}

Status ByteReader::UnreadByte() {
  if (pos_ == 0) return Fail("ByteReader.UnreadByte: at beginning of bytes");
  --pos_;
  return common::Ok();
}

ReadResult LimitByteReader::Read(std::span<uint8_t> p) {
  if (N <= 0) return {0, kEndOfData};
  if (static_cast<int64_t>(p.size()) > N) p = p.first(static_cast<size_t>(N));
  ReadResult res = R.Read(p);
  N -= static_cast<int64_t>(res.n);
  return res;
}

Result<uint8_t> LimitByteReader::ReadByte() {
  if (N <= 0) return Fail(kEndOfData);
  --N;
  return R.ReadByte();
}

Status LimitByteReader::UnreadByte() {
  TRY(R.UnreadByte());
  ++N;
  return common::Ok();
}

void Writer::PutUint16(uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  Put(b);
}

void Writer::PutUint32(uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  Put(b);
}

void Writer::PutUint64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  Put(b);
}

void Writer::Finish() {
  if (hasher_ == nullptr || hashed_ == buf_.size()) return;
  hasher_->Update(std::span<const uint8_t>(buf_).subspan(hashed_));
  hashed_ = buf_.size();
}

std::vector<uint8_t> Writer::Take() {
  Finish();
  hashed_ = 0;
  return std::exchange(buf_, {});
}

void writeEncoding(Writer& w, enc e) {
  const uint8_t typ = e.typ, field = e.field;
  if (typ < 16) {
    if (field < 16) {
      w.Put(static_cast<uint8_t>(typ << 4 | field));
    } else {
      w.Put(static_cast<uint8_t>(typ << 4));
      w.Put(field);
    }
    return;
  }
  if (field < 16) {
    w.Put(field);
    w.Put(typ);
    return;
  }
  w.Put(0);
  w.Put(typ);
  w.Put(field);
}

Result<enc> readEncoding(Reader& r) {
  uint8_t first = TRY(r.ReadByte());
  enc e{static_cast<uint8_t>(first >> 4), static_cast<uint8_t>(first & 0x0F)};
  if (e.typ == 0) e.typ = TRY(r.ReadByte());
  if (e.field == 0) e.field = TRY(r.ReadByte());
  return e;
}

Status writeVariableLength(Writer& w, size_t length) {
  if (length <= 192) {
    w.Put(static_cast<uint8_t>(length));
  } else if (length <= 12480) {
    size_t l = length - 193;
    w.Put(static_cast<uint8_t>(193 + l / 256));
    w.Put(static_cast<uint8_t>(l % 256));
  } else if (length <= kMaxVariableLength) {
    size_t l = length - 12481;
    w.Put(static_cast<uint8_t>(241 + l / 65536));
    w.Put(static_cast<uint8_t>(l / 256 % 256));
    w.Put(static_cast<uint8_t>(l % 256));
  } else {
    return Fail(common::Sprintf("Unsupported Variable Length encoding: %d", length));
  }
  return common::Ok();
}

Result<uint32_t> readVariableLength(Reader& r) {
  uint32_t b1 = TRY(r.ReadByte());
  if (b1 <= 192) return b1;
  if (b1 <= 240) {
    uint32_t b2 = TRY(r.ReadByte());
    return 193 + (b1 - 193) * 256 + b2;
  }
  if (b1 <= 254) {
    uint32_t b2 = TRY(r.ReadByte());
    uint32_t b3 = TRY(r.ReadByte());
    return 12481 + (b1 - 241) * 65536 + b2 * 256 + b3;
  }
  return Fail("Unsupported Variable Length encoding");
}

Status unmarshalSlice(std::span<uint8_t> out, Reader& r, std::string_view name) {
  ReadResult res = r.Read(out);
  if (res.n != out.size()) {
    return Fail(common::Sprintf("%s: short read: %d expected: %d", name, res.n, out.size()));
  }
  if (res.err) return Fail(common::Sprintf("%s: %s", name, res.err->Message()));
  return common::Ok();
}

Status readExpectedLength(Reader& r, std::span<uint8_t> out, std::string_view name) {
  auto length = readVariableLength(r);
  if (!length) return Fail(common::Sprintf("%s: %s", name, length.error().Message()));
  if (*length == 0) return common::Ok();
  if (*length != out.size()) {
    return Fail(common::Sprintf("%s: wrong length %d expected: %d", name, *length, out.size()));
  }
  return unmarshalSlice(out, r, name);
}

Result<Hash256> readHash(Reader& r) {
  Hash256 h;
  ReadResult res = r.Read(h.bytes);
  if (res.err) return Fail(*res.err);
  if (res.n != h.bytes.size()) return Fail("Bad hash");
  return h;
}

// Like a full read of a fixed-size number: nothing at all is the source's end, a part of the
// number is an unexpected end.
template <typename T>
Result<T> readUint(Reader& r) {
  uint8_t b[sizeof(T)];
  size_t filled = 0;
  while (filled < sizeof(T)) {
    ReadResult res = r.Read(std::span<uint8_t>(b).subspan(filled));
    filled += res.n;
    if (filled == sizeof(T)) break;
    if (res.err) {
      if (filled == 0) return Fail(*res.err);
      return Fail(kUnexpectedEnd);
    }
    if (res.n == 0) return Fail(kUnexpectedEnd);
  }
  T v = 0;
  for (uint8_t byte : b) v = static_cast<T>(v << 8 | byte);
  return v;
}

template Result<uint8_t> readUint<uint8_t>(Reader&);
template Result<uint16_t> readUint<uint16_t>(Reader&);
template Result<uint32_t> readUint<uint32_t>(Reader&);
template Result<uint64_t> readUint<uint64_t>(Reader&);

}  // namespace chain::data
