/*
 * Holds the out-of-line parts of the message and proposal records: preparing a message for
 * signing, and laying out a proposal's values for its signing form and its suppression id.
 */
#include "chain/data/signed.h"

#include <vector>

#include "chain/crypto/digest.h"

namespace chain::data {
namespace {

// Appends the most significant byte first, whatever the host's byte order: 0x01020304 becomes 01,
// 02, 03, 04.
void appendUint32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

}  // namespace

void Message::InitialiseForSigning() {
  // Fields already present keep their contents, so a message signed again holds its old signature
  // until the new one is stored.
  if (!SigningPubKey) SigningPubKey.emplace();
  if (!Signature) Signature.emplace();
}

void Message::SetMessage(std::span<const uint8_t> bytes) {
  MessageKey.bytes.assign(bytes.begin(), bytes.end());
}

std::tuple<uint32_t, uint32_t, Hash256, Hash256> Proposal::SigningValues() const {
  return {Sequence, CloseTime.Uint32(), PreviousLedger, LedgerHash};
}

common::Result<Hash256> Proposal::SuppressionId() const {
  std::vector<uint8_t> body;
  // The order differs from SigningValues(), which starts with Sequence; changing it here would
  // change every id.
  body.insert(body.end(), LedgerHash.bytes.begin(), LedgerHash.bytes.end());
  body.insert(body.end(), PreviousLedger.bytes.begin(), PreviousLedger.bytes.end());
  appendUint32(body, Sequence);
  appendUint32(body, CloseTime.Uint32());
  body.insert(body.end(), PublicKey.bytes.begin(), PublicKey.bytes.end());
  body.insert(body.end(), Signature.bytes.begin(), Signature.bytes.end());
  return Hash256::FromArray(crypto::Sha512Half(body));
}

}  // namespace chain::data
