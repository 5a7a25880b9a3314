#include "chain/data/account.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/format.h"

namespace chain::data {
namespace {

template <typename T>
std::string addressText(const T& value) {
  auto hash = value.Hash();
  if (!hash) return "Bad Address: " + common::HexEncode(value.bytes);
  return hash->String();
}

template <typename T>
T fromPayload(const crypto::Hash& hash) {
  T value;
  auto payload = hash.Payload();
  std::copy_n(payload.begin(), std::min(payload.size(), T::kSize), value.bytes.begin());
  return value;
}

}  // namespace

common::Result<crypto::Hash> Account::Hash() const {
  return crypto::NewAccountId(bytes);
}

std::string Account::String() const {
  return addressText(*this);
}

::chain::data::Hash256 Account::Hash256() const {
  ::chain::data::Hash256 out;
  std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  return out;
}

common::Result<crypto::Hash> RegularKey::Hash() const {
  return crypto::NewAccountId(bytes);
}

std::string RegularKey::String() const {
  return addressText(*this);
}

common::Result<crypto::Hash> Seed::Hash() const {
  return crypto::NewFamilySeed(bytes);
}

std::string Seed::String() const {
  return addressText(*this);
}

common::Result<crypto::KeyPtr> Seed::Key(crypto::KeyType type) const {
  switch (type) {
    case crypto::KeyType::ECDSA:
      return TRY_WRAP(crypto::NewECDSAKey(bytes), "bad seed");
    case crypto::KeyType::Ed25519:
      return TRY_WRAP(crypto::NewEd25519Key(bytes), "bad seed");
  }
  return common::Fail(std::string(crypto::String(type)));
}

common::Result<Account> Seed::AccountId(crypto::KeyType type, crypto::Sequence sequence) const {
  crypto::KeyPtr key = TRY(Key(type));
  crypto::Digest160 id = TRY(key->Id(sequence));
  return Account::FromArray(id);
}

common::Result<Account> NewAccountFromAddress(std::string_view text) {
  auto hash = TRY(crypto::NewTavrinHashCheck(text, crypto::TAVRIN_ACCOUNT_ID));
  return fromPayload<Account>(hash);
}

common::Result<RegularKey> NewRegularKeyFromAddress(std::string_view text) {
  auto hash = TRY(crypto::NewTavrinHashCheck(text, crypto::TAVRIN_ACCOUNT_ID));
  return fromPayload<RegularKey>(hash);
}

common::Result<Seed> NewSeedFromAddress(std::string_view text) {
  auto hash = TRY(crypto::NewTavrinHashCheckSecret(text, crypto::TAVRIN_FAMILY_SEED));
  // A seed text carries exactly the 16 seed bytes. Padding a shorter payload with zeros or
  // cutting a longer one would sign with a key nobody generated (a bare version byte would give
  // the all-zero seed, whose key anyone can derive), so such a text is refused, not read.
  if (hash.Payload().size() != Seed::kSize) {
    return common::Fail(common::Sprintf("Hash is wrong size, expected: %d got: %d", Seed::kSize,
                                        hash.Payload().size()));
  }
  return fromPayload<Seed>(hash);
}

}  // namespace chain::data
