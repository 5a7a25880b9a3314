#pragma once
// Keypair: the signing key of one account, made from its secret seed text.
//
// The pair is always an ECDSA key over secp256k1 with the account-family key index 0, the key
// the wallets use. The secret seed text itself is not kept: the key holds the secret material,
// and neither the text nor the key ever reaches a log line, the standard output or an error text
// (a seed that does not parse gives the seed parser's error, which leaves the text out).
//
// Thread safety: read-only after construction; copies share the key, and any number of tasks may
// use one pair at once.

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/crypto/key.h"
#include "chain/data/account.h"
#include "chain/data/hashable.h"
#include "chain/data/public_key.h"
#include "chain/data/transaction.h"
#include "common/error.h"

namespace chainlib::util {

class Keypair {
 public:
  // The account's address text.
  std::string Address;
  chain::crypto::KeyType KeyType = chain::crypto::KeyType::ECDSA;

  // The 33-byte public key of the pair's key index. A key that cannot give exactly 33 bytes is a
  // broken invariant: the program stops with "keypair.PublicKey got %d, expected %d (%d)".
  chain::data::PublicKey PublicKey() const;

  // Signs a transaction, proposal, validation or any other signed object in place with the pair's
  // key and key index. A signing failure is returned unchanged.
  common::Status Sign(chain::data::Signer& s) const;

  // The account whose address is Address.
  const chain::data::Account& Account() const { return account_; }
  uint32_t Sequence() const { return sequence_; }

 private:
  friend common::Result<Keypair> NewEcdsaFromSecret(std::string_view secret);

  chain::crypto::KeyPtr key_;
  chain::data::Account account_;
  uint32_t sequence_ = 0;  // the key index within the seed's account family
};

// The ECDSA pair of a secret seed text with key index 0. Errors are the seed parser's.
common::Result<Keypair> NewEcdsaFromSecret(std::string_view secret);

// A signed transaction as it is submitted: its identifying hash (64 upper-case hexadecimal
// digits) and its canonical binary form in upper-case hexadecimal.
struct SignedTransaction {
  std::string hash;
  std::string blob;
};

// Signs tx with the pair, then gives its hash and signed blob.
common::Result<SignedTransaction> Sign(chain::data::Transaction& tx, const Keypair& pair);

}  // namespace chainlib::util
