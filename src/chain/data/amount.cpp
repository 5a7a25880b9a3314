/*
 * Turns amount texts, drop counts and wire bytes into amounts and back, and does arithmetic on
 * them. Arithmetic hands the numbers to Value and puts the result into a copy of the receiver,
 * whose currency and issuer it keeps; an error from Value is passed on. Multiplying and dividing
 * have two layers: the capitalised pair applies interest to both operands and then calls the
 * lower-case pair, which works on the values as they stand. Interest depends on the clock, so
 * String, Multiply and Divide can change with time for a demurrage amount, while Machine and Bytes
 * give the stored value.
 */
#include "chain/data/amount.h"

#include <algorithm>

#include "chain/crypto/base58.h"
#include "chain/data/ledger_time.h"
#include "chain/data/wire.h"
#include "common/format.h"
#include "common/strings.h"

namespace chain::data {
namespace {

// The white space a trimmed amount text loses at either end: ASCII blanks and controls, and the
// Unicode spaces.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                               "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view w : kWide) {
    // substr stops at the end of the text, so a wide space cut short there does not match.
    if (s.substr(i, w.size()) == w) return w.size();
  }
  return 0;
}

// Finds a blank that ends exactly at end by trying starts 1, 2 and 3 bytes back, 3 being the
// longest listed space in UTF-8. For U+3000 (E3 80 80) the starts on an 80 byte match nothing, and
// n = 3 does. The test n <= end keeps the start inside the text.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (spaceAt(s, end - n) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

// value/currency, then /issuer unless the issuer is account zero; a native value is in TVZ.
std::string amountText(const Value& v, const std::string& currency, const Account& issuer) {
  std::string s = v.String();
  s.append("/").append(v.IsNative() ? std::string("TVZ") : currency);
  if (!v.IsNative() && !issuer.IsZero()) s.append("/").append(issuer.String());
  return s;
}

Amount withValue(const Amount& a, Value v) {
  Amount out = a;
  out.value = v;
  return out;
}

}  // namespace

common::Result<Amount> NewAmount(int64_t drops) {
  uint64_t magnitude = static_cast<uint64_t>(drops);
  // Negating as unsigned also works for INT64_MIN, whose magnitude 2^63 fits uint64_t but not
  // int64_t.
  if (drops < 0) magnitude = 0 - magnitude;
  return Amount{Value::FromFields(true, drops < 0, magnitude, 0), {}, {}};
}

common::Result<Amount> NewAmount(std::string_view text) {
  auto parts = common::Split(trimSpace(text), '/');
  std::string number(parts[0]);
  bool native = true;
  if (parts.size() > 1) {
    native = parts[1] == "TVZ";
    // Against TVZ a number counts whole units, as a point makes it do.
    if (native && number.find('.') == std::string::npos) number += ".";
  }
  Amount a;
  // The number is read before the currency, so when both are wrong the number's error is the one
  // returned.
  a.value = TRY(NewValue(number, native));
  if (parts.size() > 1) a.Currency = TRY(NewCurrency(parts[1]));
  // Only "TVZ" names the native currency: a code whose bytes come out all zero ("\0\0\0", 40
  // zero digits) would make an issued amount that no form tells from a native one.
  if (!native && a.Currency.IsNative()) {
    return common::Fail(common::Sprintf("Bad Currency: %s", crypto::ShownText(parts[1])));
  }
  if (parts.size() > 2) {
    // An issuer is an account: a text of any other version (a seed pasted by mistake) is refused
    // without being quoted.
    crypto::Hash issuer = TRY(crypto::NewTavrinHashCheck(parts[2], crypto::TAVRIN_ACCOUNT_ID));
    auto payload = issuer.Payload();
    // Capped at the 20 bytes an issuer holds, so a longer payload cannot write past them.
    std::copy_n(payload.begin(), std::min(payload.size(), Account::kSize), a.Issuer.bytes.begin());
  }
  return a;
}

common::Result<Amount> Amount::Add(const Amount& b) const {
  return withValue(*this, TRY(value.Add(b.value)));
}

common::Result<Amount> Amount::Subtract(const Amount& b) const {
  return Add(b.Negate());
}

common::Result<Amount> Amount::multiply(const Amount& b) const {
  return withValue(*this, TRY(value.Multiply(b.value)));
}

common::Result<Amount> Amount::divide(const Amount& b) const {
  return withValue(*this, TRY(value.Divide(b.value)));
}

common::Result<Amount> Amount::Multiply(const Amount& b) const {
  Amount x = TRY(ApplyInterest());
  Amount y = TRY(b.ApplyInterest());
  return x.multiply(y);
}

common::Result<Amount> Amount::Divide(const Amount& b) const {
  Amount x = TRY(ApplyInterest());
  Amount y = TRY(b.ApplyInterest());
  return x.divide(y);
}

Value Amount::Ratio(const Amount& b) const {
  auto r = value.Ratio(b.value);
  return r ? *r : value.ZeroClone();
}

common::Result<Amount> Amount::ApplyInterest() const {
  return ApplyInterestAt(TavrinTime::Now().T);
}

common::Result<Amount> Amount::ApplyInterestAt(uint32_t now) const {
  if (Currency.Type() != CT_DEMURRAGE) return *this;
  // The rate goes through its six-decimal text, so the factor is the rate so rounded.
  double rate = Currency.Rate(static_cast<double>(now));
  // The factor names the currency so that it parses as an issued value; a bare number would come
  // out native. Machine gives a form that NewCurrency reads back, rate included. For a rate of one
  // half the text starts with 0.500000.
  std::string text = common::Sprintf("%f/%s/%s", rate, Currency.Machine(), Issuer.String());
  Amount factor = TRY(NewAmount(text));
  // This must stay the lower-case multiply: Multiply would apply interest again to this same
  // demurrage amount and recurse without end.
  return multiply(factor);
}

bool Amount::Equals(const Amount& b) const {
  return value.Equals(b.value) && Currency == b.Currency && Issuer == b.Issuer;
}

Amount Amount::ZeroClone() const {
  return withValue(*this, value.ZeroClone());
}

Amount Amount::Negate() const {
  return withValue(*this, value.Negate());
}

Amount Amount::Abs() const {
  return withValue(*this, value.Abs());
}

std::string Amount::String() const {
  auto a = ApplyInterest();
  if (!a) return a.error().Message();
  return amountText(a->value, a->Currency.String(), a->Issuer);
}

std::string Amount::Machine() const {
  return amountText(value, Currency.Machine(), Issuer);
}

Asset Amount::Asset() const {
  if (value.IsNative()) return {"TVZ", ""};
  return {Currency.String(), Issuer.String()};
}

std::vector<uint8_t> Amount::Bytes() const {
  auto word = value.Bytes();
  std::vector<uint8_t> out(value.IsNative() ? word.size() : word.size() + 2 * Account::kSize);
  auto at = std::copy(word.begin(), word.end(), out.begin());
  if (!value.IsNative()) {
    at = std::copy(Currency.bytes.begin(), Currency.bytes.end(), at);
    std::copy(Issuer.bytes.begin(), Issuer.bytes.end(), at);
  }
  return out;
}

common::Result<std::vector<uint8_t>> Amount::MarshalBinary() const {
  // Called for its check alone: the result is dropped, and Bytes itself reports no errors.
  TRY(value.MarshalBinary());
  return Bytes();
}

common::Status Amount::UnmarshalBinary(std::span<const uint8_t> bytes) {
  // The value is read into a copy, so one that fails to read leaves the amount as it was.
  Value v = value;
  TRY(v.UnmarshalBinary(bytes));
  bytes = bytes.subspan(8);
  value = v;
  if (v.IsNative()) return common::Ok();
  // Nothing left is the end of the data, while part of a field is an unexpected end: an issued
  // form cut at 8 bytes gives the first, one cut at 20 bytes, with 12 of the currency, the second.
  if (bytes.size() < Currency.kSize)
    return common::Fail(bytes.empty() ? kEndOfData : kUnexpectedEnd);
  std::copy_n(bytes.begin(), Currency.kSize, Currency.bytes.begin());
  bytes = bytes.subspan(Currency.kSize);
  if (bytes.size() < Issuer.kSize) return common::Fail(bytes.empty() ? kEndOfData : kUnexpectedEnd);
  std::copy_n(bytes.begin(), Issuer.kSize, Issuer.bytes.begin());
  return common::Ok();
}

std::array<uint8_t, 8> ExchangeRate::Bytes() const {
  std::array<uint8_t, 8> out;
  uint64_t r = rate;
  // Fills from the last byte, taking the low 8 bits each time. The index is signed because an
  // unsigned one would never drop below 0.
  for (int i = 7; i >= 0; --i, r >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(r);
  return out;
}

}  // namespace chain::data
