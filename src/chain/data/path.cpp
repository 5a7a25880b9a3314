#include "chain/data/path.h"

#include <boost/crc.hpp>

#include "common/format.h"
#include "common/json/json.h"

namespace chain::data {

std::string PathElem::String() const {
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += '/';
    out += part;
  };
  if (Account) add(Account->String());
  if (Currency) add(Currency->String());
  if (Issuer) add(Issuer->String());
  return out;
}

uint8_t PathElem::Type() const {
  return (Account ? 0x01 : 0) | (Currency ? 0x10 : 0) | (Issuer ? 0x20 : 0);
}

std::string PathElem::MarshalJSON() const {
  // Addresses need no escaping, but a currency's machine text may be a printable code such as
  // a"b or a\b, which must be escaped to keep the object readable.
  std::string out = "{";
  if (Account) out += common::Sprintf("\"account\":\"%s\",", Account->String());
  if (Currency) {
    out += "\"currency\":";
    common::json::AppendQuoted(out, Currency->Machine());
    out += ',';
  }
  if (Issuer) out += common::Sprintf("\"issuer\":\"%s\",", Issuer->String());
  out += common::Sprintf("\"type\":%d,\"type_hex\":\"%016X\"}", Type(), Type());
  return out;
}

common::Result<uint32_t> Path::Signature() const {
  boost::crc_32_type crc;
  for (const PathElem& elem : *this) {
    if (elem.Account) crc.process_bytes(elem.Account->bytes.data(), elem.Account->bytes.size());
    if (elem.Currency) crc.process_bytes(elem.Currency->bytes.data(), elem.Currency->bytes.size());
    if (elem.Issuer) crc.process_bytes(elem.Issuer->bytes.data(), elem.Issuer->bytes.size());
  }
  return crc.checksum();
}

std::string Path::String() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    // A step without parts (one read from JSON) still takes its place between the arrows.
    if (i > 0) out += " => ";
    out += (*this)[i].String();
  }
  return out;
}

}  // namespace chain::data
