#include "chain/crypto/base58.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "chain/crypto/digest.h"
#include "common/format.h"

namespace chain::crypto {
namespace {

constexpr size_t kCheckBytes = 4;
constexpr size_t kShortestText = 5;

// GMP's digit symbols for base 58, values 0 to 57.
constexpr std::string_view kGmpDigits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv";

int gmpDigitValue(char d) {
  if (d <= '9') return d - '0';
  if (d <= 'Z') return d - 'A' + 10;
  return d - 'a' + 36;
}

constexpr std::string_view kAccountZeroText = "qqqqqqqqqqqqqqqqqqqqqhoLvTp";
constexpr std::string_view kAccountOneText = "qqqqqqqqqqqqqqqqqqqqBZbvri";

const std::array<VersionInfo, 36>& versionTable() {
  static const std::array<VersionInfo, 36> table = [] {
    std::array<VersionInfo, 36> t{};
    t[TAVRIN_ACCOUNT_ID] = {"Short name for sending funds to an account.", 20};
    t[TAVRIN_NODE_PUBLIC] = {"Validation public key for node.", 33};
    t[TAVRIN_NODE_PRIVATE] = {"Validation private key for node.", 32};
    t[TAVRIN_FAMILY_SEED] = {"Family seed.", 16};
    t[TAVRIN_ACCOUNT_PRIVATE] = {"Account private key.", 32};
    t[TAVRIN_ACCOUNT_PUBLIC] = {"Account public key.", 33};
    return t;
  }();
  return table;
}

// Whether an error may quote the text being read.
enum class Quote { kText, kNever };

// "prefix: text", or the prefix alone when the text must stay out.
std::string withText(std::string_view prefix, std::string_view text, Quote quote) {
  if (quote == Quote::kNever) return std::string(prefix);
  return common::Sprintf("%s: %s", prefix, text);
}

common::Result<std::vector<uint8_t>> decode(std::string_view text, std::string_view alphabet,
                                            Quote quote) {
  // A mistyped secret fails to decode; its text must stay out all the same.
  if (LooksSecret(text)) quote = Quote::kNever;
  if (text.size() < kShortestText) {
    return common::Fail(withText("Base58 string too short", text, quote));
  }
  std::array<int8_t, 256> digitOf;
  digitOf.fill(-1);
  for (size_t i = 0; i < alphabet.size(); i++) {
    digitOf[static_cast<uint8_t>(alphabet[i])] = int8_t(i);
  }

  // GMP converts between bases in less than quadratic time, so a long text from outside costs
  // little; its base-58 digits are 0-9, A-Z, a-v.
  std::string gmpDigits(text.size(), '0');
  for (size_t i = 0; i < text.size(); i++) {
    int digit = digitOf[static_cast<uint8_t>(text[i])];
    if (digit < 0) return common::Fail(withText("Bad Base58 string", text, quote));
    gmpDigits[i] = kGmpDigits[digit];
  }
  mpz_class number(gmpDigits, 58);
  std::vector<uint8_t> magnitude((mpz_sizeinbase(number.get_mpz_t(), 2) + 7) / 8);
  size_t written = 0;
  mpz_export(magnitude.data(), &written, 1, 1, 1, 0, number.get_mpz_t());
  magnitude.resize(written);  // zero writes nothing
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == alphabet[0]) zeros++;

  std::vector<uint8_t> bytes(zeros, 0);
  bytes.insert(bytes.end(), magnitude.begin(), magnitude.end());
  if (bytes.size() < kCheckBytes) {
    return common::Fail(withText("Base58 string too short for its check bytes", text, quote));
  }

  auto body = std::span(bytes).first(bytes.size() - kCheckBytes);
  auto check = std::span(bytes).last(kCheckBytes);
  Digest256 digest = DoubleSha256(body);
  if (!std::equal(check.begin(), check.end(), digest.begin())) {
    if (!body.empty() && IsSecretVersion(HashVersion(body[0]))) quote = Quote::kNever;
    std::string subject = quote == Quote::kText ? common::Sprintf("%s ", text) : std::string();
    return common::Fail(
        common::Sprintf("Bad Base58 checksum: %s%v expected %v", subject, digest, check));
  }
  return bytes;
}

common::Result<Hash> newTavrinHash(std::string_view text, Quote quote) {
  if (text == "0") text = kAccountZeroText;
  if (text == "1") text = kAccountOneText;
  std::vector<uint8_t> bytes = TRY(decode(text, kTavrinAlphabet, quote));
  if (bytes.size() == kCheckBytes) {
    return common::Fail(withText("Base58 string has no version byte", text, quote));
  }
  bytes.resize(bytes.size() - kCheckBytes);
  return Hash(std::move(bytes));
}

common::Result<Hash> newTavrinHashCheck(std::string_view text, HashVersion version, Quote quote) {
  Hash hash = TRY(newTavrinHash(text, quote));
  if (hash.Version() == version) return hash;
  if (IsSecretVersion(hash.Version())) quote = Quote::kNever;
  std::string subject = quote == Quote::kText ? common::Sprintf(" %s", text) : std::string();
  return common::Fail(common::Sprintf("Bad version for:%s expected: %s got: %s ", subject,
                                      VersionOf(version).description,
                                      VersionOf(hash.Version()).description));
}

common::Result<Hash> newVersioned(HashVersion version, std::span<const uint8_t> payload) {
  size_t size = VersionOf(version).payloadSize;
  if (payload.size() > size) {
    return common::Fail(
        common::Sprintf("Hash is wrong size, expected: %d got: %d", size, payload.size()));
  }
  std::vector<uint8_t> bytes{uint8_t(version)};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return Hash(std::move(bytes));
}

}  // namespace

std::string Base58Encode(std::span<const uint8_t> bytes, std::string_view alphabet) {
  std::vector<uint8_t> whole(bytes.begin(), bytes.end());
  Digest256 digest = DoubleSha256(bytes);
  whole.insert(whole.end(), digest.begin(), digest.begin() + kCheckBytes);

  mpz_class number;
  mpz_import(number.get_mpz_t(), whole.size(), 1, 1, 1, 0, whole.data());
  std::string digits = number == 0 ? std::string() : number.get_str(58);
  size_t zeros = 0;
  while (zeros < whole.size() && whole[zeros] == 0) zeros++;

  std::string text(zeros, alphabet[0]);
  for (char d : digits) text.push_back(alphabet[gmpDigitValue(d)]);
  return text;
}

common::Result<std::vector<uint8_t>> Base58Decode(std::string_view text,
                                                  std::string_view alphabet) {
  return decode(text, alphabet, Quote::kText);
}

const VersionInfo& VersionOf(HashVersion version) {
  static const VersionInfo unnamed{};
  const auto& table = versionTable();
  return version < table.size() ? table[version] : unnamed;
}

bool IsSecretVersion(HashVersion version) {
  return version == TAVRIN_NODE_PRIVATE || version == TAVRIN_FAMILY_SEED ||
         version == TAVRIN_ACCOUNT_PRIVATE;
}

namespace {

// The lengths and leading digits that the texts of one secret version can have.
struct SecretShape {
  size_t length;
  int firstDigitLow;
  int firstDigitHigh;
};

std::string base58Raw(const std::vector<uint8_t>& whole) {
  mpz_class number;
  mpz_import(number.get_mpz_t(), whole.size(), 1, 1, 1, 0, whole.data());
  return number.get_str(58);
}

// Every number a version's text can stand for lies between the version byte followed by zero
// bytes and the version byte followed by 0xff bytes (payload and check bytes alike).
const std::vector<SecretShape>& secretShapes() {
  static const std::vector<SecretShape> shapes = [] {
    std::vector<SecretShape> out;
    for (HashVersion v : {TAVRIN_NODE_PRIVATE, TAVRIN_FAMILY_SEED, TAVRIN_ACCOUNT_PRIVATE}) {
      size_t n = VersionOf(v).payloadSize + kCheckBytes;
      std::vector<uint8_t> low(n + 1, 0x00), high(n + 1, 0xff);
      low[0] = high[0] = uint8_t(v);
      std::string lo = base58Raw(low), hi = base58Raw(high);
      for (size_t len = lo.size(); len <= hi.size(); len++) {
        int first = len == lo.size() ? gmpDigitValue(lo[0]) : 1;
        int last = len == hi.size() ? gmpDigitValue(hi[0]) : 57;
        out.push_back({len, first, last});
      }
    }
    return out;
  }();
  return shapes;
}

// A secret's text cut short, or with a symbol dropped or added, still gives most of it away: with
// the check bytes to test guesses against, the rest can be searched for. So a word starting as a
// secret does counts from this many symbols up to a few more than the secret has; shorter
// fragments leave too many symbols to guess.
constexpr size_t kSecretFragment = 16;
constexpr size_t kSecretSlack = 4;

bool secretShaped(std::string_view word) {
  size_t at = kTavrinAlphabet.find(word[0]);
  if (at == std::string_view::npos || word.size() < kSecretFragment) return false;
  int first = int(at);
  for (const auto& s : secretShapes()) {
    if (word.size() <= s.length + kSecretSlack && first >= s.firstDigitLow &&
        first <= s.firstDigitHigh) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool LooksSecret(std::string_view text) {
  // Words are runs of letters and digits, so a symbol outside the alphabet (a mistyped 0 or l)
  // does not split a seed into harmless pieces.
  auto wordChar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  size_t i = 0;
  while (i < text.size()) {
    if (!wordChar(text[i])) {
      i++;
      continue;
    }
    size_t start = i;
    while (i < text.size() && wordChar(text[i])) i++;
    if (secretShaped(text.substr(start, i - start))) return true;
  }
  return false;
}

std::string ShownText(std::string_view text) {
  if (LooksSecret(text)) return "<secret withheld>";
  auto hash = newTavrinHash(text, Quote::kNever);
  if (hash && IsSecretVersion(hash->Version())) return "<secret withheld>";
  return std::string(text);
}

Hash::Hash(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
  assert(!bytes_.empty());
}

std::span<const uint8_t> Hash::PayloadTrimmed() const {
  auto payload = Payload();
  if (payload.empty()) return payload;
  size_t zeros = 0;
  while (zeros + 1 < payload.size() && payload[zeros] == 0) zeros++;
  return payload.subspan(zeros);
}

mpz_class Hash::Value() const {
  mpz_class value;
  auto payload = Payload();
  mpz_import(value.get_mpz_t(), payload.size(), 1, 1, 1, 0, payload.data());
  return value;
}

std::string Hash::String() const {
  return Base58Encode(bytes_, kTavrinAlphabet);
}

common::Result<Hash> NewTavrinHash(std::string_view text) {
  return newTavrinHash(text, Quote::kText);
}

common::Result<Hash> NewTavrinHashCheck(std::string_view text, HashVersion version) {
  return newTavrinHashCheck(text, version, Quote::kText);
}

common::Result<Hash> NewTavrinHashCheckSecret(std::string_view text, HashVersion version) {
  return newTavrinHashCheck(text, version, Quote::kNever);
}

common::Result<Hash> NewAccountId(std::span<const uint8_t> payload) {
  return newVersioned(TAVRIN_ACCOUNT_ID, payload);
}

common::Result<Hash> NewNodePublicKey(std::span<const uint8_t> payload) {
  return newVersioned(TAVRIN_NODE_PUBLIC, payload);
}

common::Result<Hash> NewFamilySeed(std::span<const uint8_t> payload) {
  return newVersioned(TAVRIN_FAMILY_SEED, payload);
}

}  // namespace chain::crypto
