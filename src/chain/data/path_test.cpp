/*
 * Checks the text, JSON and signature derived from payment paths. Expected texts are built from
 * the parts' own String() and Machine() results, so these tests pin the layout around the parts
 * and not how an address is encoded.
 */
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
  // A step without parts has the empty text, and every step keeps its place.
  EXPECT_EQ((Path{PathElem{}, currencyOnly}).String(), " => USD");
  // The empty middle step adds nothing between its two arrows, which leaves two spaces in a row.
  EXPECT_EQ((Path{currencyOnly, PathElem{}, currencyOnly}).String(), "USD =>  => USD");
}

TEST(Path, ElementJsonNamesThePresentPartsAndTheirMarkers) {
  Account one;
  one.bytes.back() = 1;
  Currency usd = NewCurrency("USD").value();
  PathElem e;
  e.Currency = usd;
  e.Issuer = one;
  // Currency 0x10 and issuer 0x20 combine to 0x30, which the JSON below shows as 48 and as sixteen
  // hexadecimal digits.
  EXPECT_EQ(e.Type(), 0x30);
  EXPECT_EQ(e.MarshalJSON(), "{\"currency\":\"" + usd.Machine() + "\",\"issuer\":\"" +
                                 one.String() +
                                 "\",\"type\":48,\"type_hex\":\"0000000000000030\"}");
  PathElem account;
  account.Account = one;
  EXPECT_EQ(account.MarshalJSON(),
            "{\"account\":\"" + one.String() + "\",\"type\":1,\"type_hex\":\"0000000000000001\"}");
  EXPECT_EQ(PathElem().MarshalJSON(), "{\"type\":0,\"type_hex\":\"0000000000000000\"}");
}

TEST(Path, SignatureIsTheCrcOfThePresentBytesInOrder) {
  EXPECT_EQ(Path{}.Signature().value(), 0u);

  PathElem a, b;
  // The optional must hold an account before its bytes can be filled.
  a.Account.emplace();
  a.Account->bytes.fill(0xAA);
  b.Currency = NewCurrency("USD").value();
  b.Issuer.emplace();
  b.Issuer->bytes.fill(0x11);
  // Joins account, currency and issuer bytes in step order. One CRC pass over the joined buffer
  // equals feeding the pieces one after another, as Signature() does; swapping the steps changes
  // the result.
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
