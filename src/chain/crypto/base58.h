#pragma once
// Base58check text forms: the codec, the table of versions and the versioned hash that a text
// carries (a version byte followed by its payload).
//
// Text grammar:  base58( version || payload || first 4 bytes of DoubleSha256(version || payload) )
// written most significant digit first, with one zero symbol in front per leading zero byte.
//
// Secrets: a text read as a secret seed (the *Secret functions) never appears in an error. A text
// read as anything else is quoted in its errors, except when its decoded version byte shows it to
// be a secret (a seed or a private key), so that a secret pasted in place of an address does not
// reach a log line or a reply.
//
// Thread safety: all functions are pure; Hash is a plain value.

#include <gmpxx.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace chain::crypto {

// Digit order 0 to 57; the first symbol is the zero digit.
inline constexpr std::string_view kTavrinAlphabet =
    "qpshnaf39wBUDNEGHJKLM4PQRST7VWXYZ2bcdeCg65rkm8oFji1tuvAxyz";

// Appends the 4 check bytes and writes the whole in base 58.
std::string Base58Encode(std::span<const uint8_t> bytes, std::string_view alphabet);

// Decodes a base58check text and verifies its check bytes. The result keeps the check bytes.
// Errors: "Base58 string too short: %s", "Bad Base58 string: %s", "Bad Base58 checksum: %s %v
// expected %v", and a text of too few bytes to hold the check bytes.
common::Result<std::vector<uint8_t>> Base58Decode(std::string_view text, std::string_view alphabet);

// The version byte of a versioned hash. Values without a name are valid versions too.
enum HashVersion : uint8_t {
  TAVRIN_ACCOUNT_ID = 0,
  TAVRIN_NODE_PUBLIC = 28,
  TAVRIN_NODE_PRIVATE = 32,
  TAVRIN_FAMILY_SEED = 33,
  TAVRIN_ACCOUNT_PRIVATE = 34,
  TAVRIN_ACCOUNT_PUBLIC = 35,
};

struct VersionInfo {
  std::string_view description;  // empty for a version without a name
  size_t payloadSize;            // 0 for a version without a name
};

// The table entry of a version; versions above 35 read as an unnamed slot.
const VersionInfo& VersionOf(HashVersion version);

// True for the versions whose payload is a secret (seeds and private keys).
bool IsSecretVersion(HashVersion version);

// True when the text holds a word shaped like the text of a secret: a run of letters and digits of
// the length, and with a leading character, that the texts of a secret version have. Such a
// text stays out of messages whether or not it decodes: a seed mistyped by one character fails
// its check bytes but still shows all the others.
bool LooksSecret(std::string_view text);

// The text as a message may quote it: "<secret withheld>" when it LooksSecret or reads as the text
// of a secret version, the text itself otherwise.
std::string ShownText(std::string_view text);

// A versioned hash: the version byte followed by the payload. Never empty.
class Hash {
 public:
  // Requires: !bytes.empty().
  explicit Hash(std::vector<uint8_t> bytes);

  HashVersion Version() const { return static_cast<HashVersion>(bytes_[0]); }
  std::span<const uint8_t> Payload() const { return std::span(bytes_).subspan(1); }
  // The payload without its leading zero bytes; an all-zero payload gives its last byte alone.
  std::span<const uint8_t> PayloadTrimmed() const;
  // The payload as an unsigned big-endian integer.
  mpz_class Value() const;
  // Version byte and payload, base58check-encoded.
  std::string String() const;
  // The bytes of String(); never fails.
  std::string MarshalText() const { return String(); }

  friend bool operator==(const Hash&, const Hash&) = default;

 private:
  std::vector<uint8_t> bytes_;
};

// Reads a base58check text without its check bytes; "0" and "1" stand for the texts of account
// zero and account one. Neither version nor payload length is checked.
common::Result<Hash> NewTavrinHash(std::string_view text);

// As NewTavrinHash, and the version must be `version`:
// "Bad version for: %s expected: %s got: %s " (text, expected and found descriptions).
common::Result<Hash> NewTavrinHashCheck(std::string_view text, HashVersion version);

// As NewTavrinHashCheck for a text that is a secret: every error leaves the text out.
common::Result<Hash> NewTavrinHashCheckSecret(std::string_view text, HashVersion version);

// Versions 0, 28 and 33. A payload longer than the version's size fails with
// "Hash is wrong size, expected: %d got: %d"; a shorter one is kept as it is.
common::Result<Hash> NewAccountId(std::span<const uint8_t> payload);
common::Result<Hash> NewNodePublicKey(std::span<const uint8_t> payload);
common::Result<Hash> NewFamilySeed(std::span<const uint8_t> payload);

}  // namespace chain::crypto
