// Feeds stored cell bytes to the value-message decoder under each type code (the input's first
// byte picks the code). Properties: a decoded value encodes again, and those bytes decode to the
// same value (the stored form of a decoded value is stable); an unknown code is always refused.
#include <string>

#include "fuzz/fuzz.h"
#include "zb/blob/blob.h"

namespace {

namespace vl = ::zb::value;

constexpr int kCodes[] = {vl::qBlob, vl::qDuration, vl::qBigInt, vl::qBigRat, vl::qTime, 'X'};

std::vector<common::Bytes> Seeds() {
  auto coder = zb::blob::newBlobCoder();
  vl::Time t;
  t.sec = 946684800;
  t.nsec = 5;
  t.zone = vl::FixedZone("", 3600);
  const vl::Value values[] = {
      vl::Value::BigInt(mpz_class("-18446744073709551616")),
      vl::Value::BigRat(mpq_class(355, 113)),
      vl::Value::Duration(-1),
      vl::Value::TimeOf(t),
      vl::Value::Blob({1, 2, 3}),
  };
  std::vector<common::Bytes> out;
  for (const auto& v : values) {
    auto enc = coder->encode(v);
    if (!enc) continue;
    common::Bytes in{uint8_t(zb::blob::isBlobType(v).second)};
    in.insert(in.end(), enc->begin(), enc->end());
    out.push_back(std::move(in));
  }
  return out;
}

// Kind and fields that identify a value; a time by instant and offset, not by its text.
std::string identity(const vl::Value& v) {
  if (v.kind() == vl::Kind::Time) {
    const auto& t = v.AsTime();
    return common::Sprintf("time %d %d %d", t.sec, t.nsec, t.ZoneAt().offset);
  }
  return std::string(v.TypeName()) + " " + v.String();
}

void Run(fuzz::Input in) {
  if (in.empty()) return;
  int code = kCodes[in[0] % std::size(kCodes)];
  auto coder = zb::blob::newBlobCoder();
  auto dec = coder->decode(in.subspan(1), code);
  if (code == 'X') {
    FUZZ_CHECK(!dec, "unknown type code decoded");
    return;
  }
  if (!dec) return;
  auto enc = coder->encode(*dec);
  FUZZ_CHECK(enc.has_value(), "decoded value does not encode: %s", enc.error().Message().c_str());
  auto again = coder->decode(*enc, code);
  FUZZ_CHECK(again.has_value(), "re-encoded bytes do not decode: %s",
             again.error().Message().c_str());
  FUZZ_CHECK(identity(*again) == identity(*dec), "round trip changed %s into %s",
             identity(*dec).c_str(), identity(*again).c_str());
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 256);
