#pragma once
// Payment paths: a PathSet is a list of paths, a Path a list of steps (PathElem), each step naming
// an account, a currency and/or an issuer to ripple through. The binary form of a path set belongs
// to the codec; its JSON form to the JSON codec.
//
// Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chain/data/account.h"
#include "chain/data/currency.h"
#include "common/error.h"

namespace chain::data {

struct PathElem {
  std::optional<data::Account> Account;
  std::optional<data::Currency> Currency;
  std::optional<data::Account> Issuer;

  // The texts of the present parts (account, currency, issuer) joined by "/".
  std::string String() const;
  // The OR of the markers of the present parts: 0x01 account, 0x10 currency, 0x20 issuer.
  uint8_t Type() const;
  // {"account","currency","issuer" (each left out when absent),"type","type_hex"}: the account and
  // issuer as addresses, the currency as its machine text, the type as a number and as
  // 16 upper-case hexadecimal digits.
  std::string MarshalJSON() const;
  friend bool operator==(const PathElem&, const PathElem&) = default;
};

struct Path : std::vector<PathElem> {
  using vector::vector;

  // CRC-32 (IEEE) of the present account, currency and issuer bytes of every step, in order; 0
  // for an empty path.
  common::Result<uint32_t> Signature() const;
  // The steps' texts joined by " => ".
  std::string String() const;
};

struct PathSet : std::vector<Path> {
  using vector::vector;
};

}  // namespace chain::data
