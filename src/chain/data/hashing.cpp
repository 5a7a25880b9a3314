#include "chain/data/hashing.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace chain::data {

// OpenSSL fails here only without the algorithm or without memory; neither leaves a process that
// could go on, and a hash has no error a caller could act on.
Sha512Hasher::Sha512Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha512(), nullptr) != 1) std::abort();
}

Sha512Hasher::~Sha512Hasher() {
  EVP_MD_CTX_free(ctx_);
}

void Sha512Hasher::Update(std::span<const uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) std::abort();
}

Hash256 Sha512Hasher::SumHalf() {
  uint8_t full[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, full, &len) != 1 || len != 64) std::abort();
  Hash256 h;
  std::copy_n(full, h.bytes.size(), h.bytes.begin());
  return h;
}

}  // namespace chain::data
