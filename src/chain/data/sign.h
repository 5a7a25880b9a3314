#pragma once
// Signing and checking the signature of any signed object (transactions, messages, proposals,
// validations).
//
// The signature covers the signing form: a secp256k1 key signs its hash (SHA-512 half over the
// signing prefix and the form), an Ed25519 key signs the message itself (the 4 prefix bytes
// followed by the form). Both schemes are deterministic, so signing the same fields with the same
// key twice gives the same signature and the same identifying hash.
//
// Thread safety: Sign changes the object and must not run while another task reads it.

#include "chain/crypto/key.h"
#include "chain/data/hashable.h"
#include "chain/data/transaction.h"
#include "common/error.h"

namespace chain::data {

// Makes the key and signature fields present, sets the public key of `key` for `sequence`, signs
// the signing form, stores the signature and then the identifying hash of the full form. On a
// failure the object keeps what was set before the failing step.
common::Status Sign(Signer& s, const crypto::Key& key, crypto::Sequence sequence);

// True when the object's signature is valid for its public key and its signing form. An object
// without a public key, or whose key or signature cannot be used, fails with an error.
common::Result<bool> CheckSignature(const Signer& s);

// CheckSignature of a payment; an error is written to the plain log (standard error) as "error: "
// and its text, and counts as not valid.
bool Verify(const Payment& payment);

}  // namespace chain::data
