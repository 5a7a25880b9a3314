#pragma once
// The signed objects that are not transactions: a signed message (arbitrary bytes signed with an
// account key), a consensus proposal and a ledger validation. Each is a Signer and describes its
// fields (record.h); the codec computes their forms and hashes.
//
// Thread safety: records are plain values owned by their caller.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "chain/data/hash.h"
#include "chain/data/hashable.h"
#include "chain/data/ledger_time.h"
#include "chain/data/public_key.h"
#include "chain/data/record.h"
#include "chain/data/variable_length.h"

namespace chain::data {

// A signed message. Its encoded form is MessageKey, SigningPubKey, Signature (in code order); its
// signing form leaves Signature out.
class Message final : public Signer {
 public:
  Hash256 Hash;
  std::optional<data::PublicKey> SigningPubKey;
  std::optional<VariableLength> Signature;
  VariableLength MessageKey;  // the signed bytes

  static constexpr auto Fields() {
    return std::tuple{
        Uncoded("Hash", &Message::Hash, kNotBinary),
        Field("SigningPubKey", &Message::SigningPubKey),
        Field("Signature", &Message::Signature),
        Field("MessageKey", &Message::MessageKey),
    };
  }

  data::Hash256& GetHash() override { return Hash; }
  const data::Hash256& GetHash() const override { return Hash; }
  std::string_view GetType() const override { return "Message"; }
  HashPrefix Prefix() const override { return HP_MESSAGE; }
  HashPrefix SigningPrefix() const override { return HP_MESSAGE; }
  data::PublicKey* GetPublicKey() override { return SigningPubKey ? &*SigningPubKey : nullptr; }
  const data::PublicKey* GetPublicKey() const override {
    return SigningPubKey ? &*SigningPubKey : nullptr;
  }
  VariableLength* GetSignature() override { return Signature ? &*Signature : nullptr; }
  const VariableLength* GetSignature() const override { return Signature ? &*Signature : nullptr; }
  void InitialiseForSigning() override;

  VariableLength& GetMessage() { return MessageKey; }
  const VariableLength& GetMessage() const { return MessageKey; }
  void SetMessage(std::span<const uint8_t> bytes);
};

// A consensus proposal. Its signing form is SigningValues() written one after another; it has no
// full form.
class Proposal final : public Signer {
 public:
  Hash256 Hash;
  Hash256 LedgerHash;
  Hash256 PreviousLedger;
  uint32_t Sequence = 0;
  TavrinTime CloseTime;
  data::PublicKey PublicKey;
  VariableLength Signature;

  static constexpr auto Fields() {
    return std::tuple{
        Uncoded("Hash", &Proposal::Hash, kNotBinary),
        Field("LedgerHash", &Proposal::LedgerHash),
        Uncoded("PreviousLedger", &Proposal::PreviousLedger),
        Field("Sequence", &Proposal::Sequence),
        Field("CloseTime", &Proposal::CloseTime),
        Field("PublicKey", &Proposal::PublicKey),
        Field("Signature", &Proposal::Signature),
    };
  }

  data::Hash256& GetHash() override { return Hash; }
  const data::Hash256& GetHash() const override { return Hash; }
  std::string_view GetType() const override { return "Proposal"; }
  HashPrefix Prefix() const override { return HP_PROPOSAL; }
  HashPrefix SigningPrefix() const override { return HP_PROPOSAL; }
  data::PublicKey* GetPublicKey() override { return &PublicKey; }
  const data::PublicKey* GetPublicKey() const override { return &PublicKey; }
  VariableLength* GetSignature() override { return &Signature; }
  const VariableLength* GetSignature() const override { return &Signature; }
  // A proposal always carries its key and signature.
  void InitialiseForSigning() override {}

  // Sequence, CloseTime's second count, PreviousLedger, LedgerHash: the signing form, in order.
  std::tuple<uint32_t, uint32_t, Hash256, Hash256> SigningValues() const;
  // SHA-512 half over LedgerHash, PreviousLedger, Sequence and CloseTime (4 bytes big-endian
  // each), the 33 key bytes and the signature bytes, with no prefix and no length prefixes.
  common::Result<Hash256> SuppressionId() const;
};

// A ledger validation. Its suppression id is its node id (the codec's hash of its full form).
class Validation final : public Signer {
 public:
  Hash256 Hash;
  uint32_t Flags = 0;
  Hash256 LedgerHash;
  uint32_t LedgerSequence = 0;
  Vector256 Amendments;
  TavrinTime SigningTime;
  data::PublicKey SigningPubKey;
  VariableLength Signature;
  std::optional<uint32_t> CloseTime;
  std::optional<uint32_t> LoadFee;
  std::optional<uint64_t> BaseFee;
  std::optional<uint32_t> ReserveBase;
  std::optional<uint32_t> ReserveIncrement;

  static constexpr auto Fields() {
    return std::tuple{
        Uncoded("Hash", &Validation::Hash, kNotBinary),
        Field("Flags", &Validation::Flags),
        Field("LedgerHash", &Validation::LedgerHash),
        Field("LedgerSequence", &Validation::LedgerSequence),
        Field("Amendments", &Validation::Amendments),
        Field("SigningTime", &Validation::SigningTime),
        Field("SigningPubKey", &Validation::SigningPubKey),
        Field("Signature", &Validation::Signature),
        Field("CloseTime", &Validation::CloseTime),
        Field("LoadFee", &Validation::LoadFee),
        Field("BaseFee", &Validation::BaseFee),
        Field("ReserveBase", &Validation::ReserveBase),
        Field("ReserveIncrement", &Validation::ReserveIncrement),
    };
  }

  data::Hash256& GetHash() override { return Hash; }
  const data::Hash256& GetHash() const override { return Hash; }
  std::string_view GetType() const override { return "Validation"; }
  HashPrefix Prefix() const override { return HP_VALIDATION; }
  HashPrefix SigningPrefix() const override { return HP_VALIDATION; }
  data::PublicKey* GetPublicKey() override { return &SigningPubKey; }
  const data::PublicKey* GetPublicKey() const override { return &SigningPubKey; }
  VariableLength* GetSignature() override { return &Signature; }
  const VariableLength* GetSignature() const override { return &Signature; }
  // A validation always carries its key and signature.
  void InitialiseForSigning() override {}
};

}  // namespace chain::data
