#include "chain/crypto/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace chain::crypto {
namespace {

// EVP_Digest fails only when the provider lacks the algorithm or memory runs out; neither leaves a
// usable process, and a digest has no error path the ledger could report.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::span<const uint8_t> bytes) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    std::abort();
  }
  return out;
}

}  // namespace

Digest256 Sha256(std::span<const uint8_t> bytes) {
  return digest<32>(EVP_sha256(), bytes);
}

Digest512 Sha512(std::span<const uint8_t> bytes) {
  return digest<64>(EVP_sha512(), bytes);
}

Digest160 RipeMD160(std::span<const uint8_t> bytes) {
  return digest<20>(EVP_ripemd160(), bytes);
}

Digest256 Sha512Half(std::span<const uint8_t> bytes) {
  Digest512 full = Sha512(bytes);
  Digest256 half;
  std::copy_n(full.begin(), half.size(), half.begin());
  return half;
}

Digest256 DoubleSha256(std::span<const uint8_t> bytes) {
  return Sha256(Sha256(bytes));
}

Digest160 Sha256RipeMD160(std::span<const uint8_t> bytes) {
  return RipeMD160(Sha256(bytes));
}

// As with digest(): a failure here means no algorithm or no memory.
Sha512HalfHasher::Sha512HalfHasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha512(), nullptr) != 1) std::abort();
}

Sha512HalfHasher::~Sha512HalfHasher() {
  EVP_MD_CTX_free(ctx_);
}

void Sha512HalfHasher::Update(std::span<const uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) std::abort();
}

Digest256 Sha512HalfHasher::Sum() {
  uint8_t full[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, full, &len) != 1 || len != 64) std::abort();
  Digest256 half;
  std::copy_n(full, half.size(), half.begin());
  return half;
}

}  // namespace chain::crypto
