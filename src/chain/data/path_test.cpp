#include "chain/data/path.h"

#include <gtest/gtest.h>

#include <boost/crc.hpp>

namespace chain::data {
namespace {

TEST(Path, TextJoinsThePresentParts) {
  Account one;
  one.bytes.back() = 1;
  Currency usd = NewCurrency("USD").value();
  PathElem currencyOnly;
  currencyOnly.Currency = usd;
  PathElem accountAndCurrency;
  accountAndCurrency.Account = one;
  accountAndCurrency.Currency = usd;
  EXPECT_EQ(currencyOnly.String(), "USD");
  EXPECT_EQ(accountAndCurrency.String(), one.String() + "/USD");
  EXPECT_EQ((Path{currencyOnly, accountAndCurrency}).String(), "USD => " + one.String() + "/USD");
  EXPECT_EQ(Path{}.String(), "");
}

TEST(Path, SignatureIsTheCrcOfThePresentBytesInOrder) {
  EXPECT_EQ(Path{}.Signature().value(), 0u);

  PathElem a, b;
  a.Account.emplace();
  a.Account->bytes.fill(0xAA);
  b.Currency = NewCurrency("USD").value();
  b.Issuer.emplace();
  b.Issuer->bytes.fill(0x11);
  std::vector<uint8_t> bytes(a.Account->bytes.begin(), a.Account->bytes.end());
  bytes.insert(bytes.end(), b.Currency->bytes.begin(), b.Currency->bytes.end());
  bytes.insert(bytes.end(), b.Issuer->bytes.begin(), b.Issuer->bytes.end());
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  EXPECT_EQ(Path({a, b}).Signature().value(), crc.checksum());
  EXPECT_NE(Path({b, a}).Signature().value(), crc.checksum());
  // The IEEE check value.
  boost::crc_32_type check;
  check.process_bytes("123456789", 9);
  EXPECT_EQ(check.checksum(), 0xCBF43926u);
}

}  // namespace
}  // namespace chain::data
