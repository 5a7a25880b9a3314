#include "chain/data/path.h"

#include <boost/crc.hpp>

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
  for (const PathElem& elem : *this) {
    if (!out.empty()) out += " => ";
    out += elem.String();
  }
  return out;
}

}  // namespace chain::data
