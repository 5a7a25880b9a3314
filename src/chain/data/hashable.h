#pragma once
// The interfaces that hashing and signing take. Hashable is anything with an identifying hash
// over a prefix and a body; Signer is a Hashable that also carries a public key and a signature
// over its signing form. The binary codec computes the bodies and hashes; the records only say
// which prefix, key and signature are theirs.
//
// Thread safety: records are plain values owned by their caller; signing changes a record and must
// not run while another task reads it.

#include <string_view>

#include "chain/data/hash.h"
#include "chain/data/public_key.h"
#include "chain/data/types.h"
#include "chain/data/variable_length.h"

namespace chain::data {

class Hashable {
 public:
  virtual ~Hashable() = default;

  // The object's identifying hash, as last stored in it.
  virtual Hash256& GetHash() = 0;
  virtual const Hash256& GetHash() const = 0;
  // A text naming the object's kind ("Payment", "DirectoryNode", "Validation").
  virtual std::string_view GetType() const = 0;
  // The prefix of its full form.
  virtual HashPrefix Prefix() const = 0;
};

class Signer : public Hashable {
 public:
  // The object's public key and signature; null while the object has none.
  virtual PublicKey* GetPublicKey() = 0;
  virtual const PublicKey* GetPublicKey() const = 0;
  virtual VariableLength* GetSignature() = 0;
  virtual const VariableLength* GetSignature() const = 0;
  // Makes the public key and the signature present (an all-zero key, an empty signature) where
  // the object may lack them, so that signing can fill them in.
  virtual void InitialiseForSigning() = 0;
  // The prefix of its signing form.
  virtual HashPrefix SigningPrefix() const = 0;
};

}  // namespace chain::data
