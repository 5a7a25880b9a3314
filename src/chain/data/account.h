#pragma once
// The base58check byte types: Account (an account ID), RegularKey (an account ID named as a
// regular key) and Seed (a secret seed). Their text is the versioned base58check text: version 0
// for accounts and regular keys ("q..." addresses), version 33 for seeds ("s...").
//
// A Seed is a secret: its text is written only to configuration and key files, never to a log, a
// reply or an error. NewSeedFromAddress never quotes its input in an error.
//
// Thread safety: plain values.

#include <string>
#include <string_view>

#include "chain/crypto/base58.h"
#include "chain/crypto/key.h"
#include "chain/data/fixed_bytes.h"
#include "chain/data/hash.h"
#include "common/error.h"

namespace chain::data {

struct Account : FixedBytes<Account, 20> {
  common::Result<crypto::Hash> Hash() const;  // version 0
  // The address text, or "Bad Address: %X" if the hash cannot be made (it cannot for 20 bytes).
  std::string String() const;
  bool Less(const Account& other) const { return Compare(other) < 0; }
  bool Equals(const Account& other) const { return *this == other; }
  // The 20 account bytes followed by 12 zero bytes.
  ::chain::data::Hash256 Hash256() const;
};

struct RegularKey : FixedBytes<RegularKey, 20> {
  common::Result<crypto::Hash> Hash() const;  // version 0
  std::string String() const;
};

struct Seed : FixedBytes<Seed, 16> {
  common::Result<crypto::Hash> Hash() const;  // version 33
  std::string String() const;                 // the secret text
  // The seed's key of the given type; any other type gives the error "unknown key type".
  common::Result<crypto::KeyPtr> Key(crypto::KeyType type) const;
  // The account of Key(type) for the family sequence. Ed25519 keys have no families: with a
  // sequence they fail with crypto::kNoAccountFamilies. The wallets use ECDSA with sequence 0.
  common::Result<::chain::data::Account> AccountId(crypto::KeyType type,
                                                   crypto::Sequence sequence) const;
};

// The account of a version-0 text; the first 20 payload bytes (a shorter payload leaves the rest
// zero). Errors are those of NewTavrinHashCheck.
common::Result<Account> NewAccountFromAddress(std::string_view text);
common::Result<RegularKey> NewRegularKeyFromAddress(std::string_view text);
// The seed of a version-33 text whose payload is exactly the 16 seed bytes (any other length
// fails with "Hash is wrong size, expected: 16 got: N"); errors leave the text out.
common::Result<Seed> NewSeedFromAddress(std::string_view text);

}  // namespace chain::data
