/*
 * Writes and reads the binary forms of the value types. Each Marshal overload appends to a Writer
 * and has an Unmarshal that consumes the same layout from a Reader, so the two must change
 * together. Compound types build on simpler ones: an amount starts with its value, and a vector is
 * a length followed by hashes. TRY passes the first error up at once, so bytes already written or
 * fields already read stay as they are.
 */
#include "chain/data/marshal.h"

#include "common/format.h"

namespace chain::data {

using common::Fail;
using common::Ok;
using common::Status;

const common::Error kEmptyPathStep =
    common::Error::Named("Path step without account, currency or issuer");

Status Marshal(Writer& w, const Value& v) {
  // The common case fits the 8-byte form as it stands; only a value that may not fit goes through
  // the checked form, for its error.
  bool fits = v.IsNative() ? v.Num() < (uint64_t{1} << 62)
                           : v.IsZero() || (v.Num() < (uint64_t{1} << 54) && v.Offset() >= -97 &&
                                            v.Offset() <= 158);
  if (fits) {
    w.Put(v.Bytes());
    return Ok();
  }
  auto bytes = TRY(v.MarshalBinary());
  w.Put(bytes);
  return Ok();
}

Status Marshal(Writer& w, const Amount& a) {
  TRY(Marshal(w, a.value));
  // A native amount ends after 8 bytes, while an issued one takes 8 + 20 + 20 = 48. No extra
  // marker is written; the reader learns which it is from the value.
  if (a.IsNative()) return Ok();
  w.Put(a.Currency.bytes);
  w.Put(a.Issuer.bytes);
  return Ok();
}

Status Marshal(Writer& w, const Currency& c) {
  w.Put(c.bytes);
  return Ok();
}

Status Marshal(Writer& w, const Hash128& h) {
  w.Put(h.bytes);
  return Ok();
}

Status Marshal(Writer& w, const Hash160& h) {
  w.Put(h.bytes);
  return Ok();
}

Status Marshal(Writer& w, const Hash256& h) {
  w.Put(h.bytes);
  return Ok();
}

Status Marshal(Writer& w, const Vector256& v) {
  // The prefix counts bytes, not hashes: three hashes give 96.
  TRY(writeVariableLength(w, v.hashes.size() * Hash256::kSize));
  for (const Hash256& h : v.hashes) w.Put(h.bytes);
  return Ok();
}

Status Marshal(Writer& w, const VariableLength& v) {
  TRY(writeVariableLength(w, v.bytes.size()));
  w.Put(v.bytes);
  return Ok();
}

Status Marshal(Writer& w, const Account& a) {
  w.Put(static_cast<uint8_t>(Account::kSize));
  w.Put(a.bytes);
  return Ok();
}

Status Marshal(Writer& w, const RegularKey& k) {
  w.Put(static_cast<uint8_t>(RegularKey::kSize));
  w.Put(k.bytes);
  return Ok();
}

Status Marshal(Writer& w, const PublicKey& k) {
  // A zero key is a single length byte of 0. Reading length 0 leaves the target alone, so it comes
  // back as zero only into a key that was zero before.
  if (k.IsZero()) {
    w.Put(0);
    return Ok();
  }
  w.Put(static_cast<uint8_t>(PublicKey::kSize));
  w.Put(k.bytes);
  return Ok();
}

// Two paths, one with an account step and one with a currency step, become 0x01 and 20 bytes,
// 0xFF, 0x10 and 20 bytes, 0x00: 44 bytes in all. An empty set writes nothing, not even PATH_END.
Status Marshal(Writer& w, const PathSet& p) {
  for (size_t i = 0; i < p.size(); ++i) {
    for (const PathElem& e : p[i]) {
      uint8_t type = (e.Account ? PATH_ACCOUNT : 0) | (e.Currency ? PATH_CURRENCY : 0) |
                     (e.Issuer ? PATH_ISSUER : 0);
      // Refused before its type byte is written, though earlier steps are already in the writer.
      if (type == 0) return Fail(kEmptyPathStep);
      w.Put(type);
      if (e.Account) w.Put(e.Account->bytes);
      if (e.Currency) w.Put(e.Currency->bytes);
      if (e.Issuer) w.Put(e.Issuer->bytes);
    }
    w.Put(i + 1 < p.size() ? PATH_BOUNDARY : PATH_END);
  }
  return Ok();
}

Status Marshal(Writer& w, const ExchangeRate& rate) {
  w.PutUint64(rate.rate);
  return Ok();
}

Status Marshal(Writer& w, TransactionResult r) {
  // The form is one byte, so a negative code must fail here; the cast would turn it into a
  // different, valid-looking code.
  if (r < 0 || r > 255)
    return Fail(common::Sprintf("Cannot marshal transaction result: %d", int{r}));
  w.Put(static_cast<uint8_t>(r));
  return Ok();
}

Status Unmarshal(Reader& r, Value& v) {
  uint64_t word = TRY(readUint<uint64_t>(r));
  uint8_t bytes[8];
  // Puts the big-endian word back into byte order: i = 0 takes the top byte (shift 56) and i = 7
  // the lowest (shift 0).
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(word >> (56 - 8 * i));
  return v.UnmarshalBinary(bytes);
}

Status Unmarshal(Reader& r, Amount& a) {
  TRY(Unmarshal(r, a.value));
  // Depends on the value read just above. For a native amount, Currency and Issuer keep whatever
  // they held.
  if (a.IsNative()) return Ok();
  TRY(unmarshalSlice(a.Currency.bytes, r, "Currency"));
  return unmarshalSlice(a.Issuer.bytes, r, "Issuer");
}

Status Unmarshal(Reader& r, Currency& c) {
  return unmarshalSlice(c.bytes, r, "Currency");
}
Status Unmarshal(Reader& r, Hash128& h) {
  return unmarshalSlice(h.bytes, r, "Hash128");
}
Status Unmarshal(Reader& r, Hash160& h) {
  return unmarshalSlice(h.bytes, r, "Hash160");
}
Status Unmarshal(Reader& r, Hash256& h) {
  return unmarshalSlice(h.bytes, r, "Hash256");
}

Status Unmarshal(Reader& r, Vector256& v) {
  uint32_t length = TRY(readVariableLength(r));
  v.hashes.clear();
  v.hashes.reserve(length / Hash256::kSize);
  // Length 70 gives two hashes. Each is added only once read in full, so after a failure the
  // vector holds just the complete ones.
  for (uint32_t i = 0; i < length / Hash256::kSize; ++i) {
    Hash256 h;
    TRY(Unmarshal(r, h));
    v.hashes.push_back(h);
  }
  return Ok();
}

Status Unmarshal(Reader& r, VariableLength& v) {
  uint32_t length = TRY(readVariableLength(r));
  // The buffer takes its final size first, because its size tells the read below how many bytes to
  // take.
  v.bytes.assign(length, 0);
  // An empty value needs no read; a source at its end would report that end even for no bytes.
  if (length == 0) return Ok();
  return unmarshalSlice(v.bytes, r, "VariableLength");
}

Status Unmarshal(Reader& r, Account& a) {
  return readExpectedLength(r, a.bytes, "Account");
}
Status Unmarshal(Reader& r, RegularKey& k) {
  return readExpectedLength(r, k.bytes, "RegularKey");
}
Status Unmarshal(Reader& r, PublicKey& k) {
  return readExpectedLength(r, k.bytes, "PublicKey");
}

Status Unmarshal(Reader& r, PathSet& p) {
  p.clear();
  for (;;) {
    // Each turn starts a new path, so input of a lone PATH_END yields a set with one empty path.
    // The reference stays valid because the set grows only on the next turn.
    Path& path = p.emplace_back();
    uint8_t type = TRY(r.ReadByte());
    // PATH_BOUNDARY has all three part bits set, so it must be recognised before the bits are
    // tested.
    while (type != PATH_BOUNDARY) {
      // PATH_END has no bits set and must be caught before the empty-step check, which would
      // otherwise reject it. A byte such as 0x02 does fail there.
      if (type == PATH_END) return Ok();
      if ((type & (PATH_ACCOUNT | PATH_CURRENCY | PATH_ISSUER)) == 0) return Fail(kEmptyPathStep);
      PathElem& e = path.emplace_back();
      // The parts follow in the writer's order. Type 0x30 means 20 currency bytes and then 20
      // issuer bytes.
      if (type & PATH_ACCOUNT) TRY(unmarshalSlice(e.Account.emplace().bytes, r, "Account"));
      if (type & PATH_CURRENCY) TRY(unmarshalSlice(e.Currency.emplace().bytes, r, "Currency"));
      if (type & PATH_ISSUER) TRY(unmarshalSlice(e.Issuer.emplace().bytes, r, "Issuer"));
      type = TRY(r.ReadByte());
    }
  }
}

Status Unmarshal(Reader& r, ExchangeRate& rate) {
  rate.rate = TRY(readUint<uint64_t>(r));
  return Ok();
}

Status Unmarshal(Reader& r, TransactionResult& res) {
  uint8_t b = TRY(r.ReadByte());
  // Takes every byte value, whether or not a named code exists for it.
  res = static_cast<TransactionResult>(b);
  return Ok();
}

}  // namespace chain::data
