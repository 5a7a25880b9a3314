// Signing and verification through chain_crypto against calling libsecp256k1 and OpenSSL
// directly with the same raw key bytes, and seed-to-account derivation per second.
//
// After Google Benchmark's own lines, a table gives each workload's operations per second for our
// module and for the direct library calls, and the ratio (ours / direct: 1.00 means no overhead).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <secp256k1.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/recorder.h"
#include "chain/crypto/digest.h"
#include "chain/crypto/key.h"
#include "chain/data/account.h"

namespace {

using chain::crypto::Digest256;

// Each benchmark walks the messages with an index that wraps at this count (63 goes back to 0), so
// every vector filled per message in Inputs must hold this many entries.
constexpr int kMessages = 64;

// Fixed inputs: one seed's keys and kMessages distinct messages with their hashes.
struct Inputs {
  // Raw key bytes as the module returns them. Both public keys are 33 bytes: the ECDSA one is a
  // compressed point, and the Ed25519 one has a prefix byte before its 32 key bytes.
  std::vector<uint8_t> ecdsaPrivate, ecdsaPublic, edPrivate, edPublic;
  std::vector<std::vector<uint8_t>> messages;
  std::vector<Digest256> hashes;
  // Made by our own Sign, and read by both sides of each verify pair, so the two sides check
  // identical bytes.
  std::vector<std::vector<uint8_t>> ecdsaSignatures, edSignatures;
};

// Built on the first call and shared from then on. Each benchmark takes the reference before its
// timed loop, so key derivation and the signing of the fixtures stay out of the measured time.
const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs in;
    chain::data::Seed seed;
    // The seed is the bytes 1, 2, 3 and so on, so the keys are the same from run to run.
    for (size_t i = 0; i < seed.bytes.size(); i++) seed.bytes[i] = uint8_t(i + 1);
    auto ecdsa = *seed.Key(chain::crypto::KeyType::ECDSA);
    auto ed = *seed.Key(chain::crypto::KeyType::Ed25519);
    // ECDSA keys are taken at account sequence 0. The Ed25519 calls below pass nullopt because
    // they name no sequence.
    in.ecdsaPrivate = *ecdsa->Private(0);
    auto ecdsaPublic = *ecdsa->Public(0);
    in.ecdsaPublic.assign(ecdsaPublic.begin(), ecdsaPublic.end());
    in.edPrivate = *ed->Private(std::nullopt);
    auto edPublic = *ed->Public(std::nullopt);
    in.edPublic.assign(edPublic.begin(), edPublic.end());
    for (int i = 0; i < kMessages; i++) {
      // Message i is 120 + i bytes, all of value i: message 0 is 120 zero bytes and message 63 is
      // 183 bytes of 63. No two share a length or a hash.
      std::vector<uint8_t> msg(120 + i, uint8_t(i));
      in.hashes.push_back(chain::crypto::Sha512Half(msg));
      // Sign takes the hash and the message for either key type. In the direct calls ECDSA signs
      // the 32-byte hash, while Ed25519 signs the whole message.
      in.ecdsaSignatures.push_back(*chain::crypto::Sign(in.ecdsaPrivate, in.hashes.back(), msg));
      in.edSignatures.push_back(*chain::crypto::Sign(in.edPrivate, in.hashes.back(), msg));
      // The move comes last because the hash and both signatures above still read msg.
      in.messages.push_back(std::move(msg));
    }
    return in;
  }();
  return in;
}

// One context for the whole process, created on first use and kept until exit, so the direct loops
// don't pay for building a context on each operation. CONTEXT_NONE is enough for signing as well
// as verifying.
secp256k1_context* peerContext() {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

void ecdsaSign_ours(benchmark::State& state) {
  const Inputs& in = inputs();
  int i = 0;
  for (auto _ : state) {
    auto sig = chain::crypto::Sign(in.ecdsaPrivate, in.hashes[i], in.messages[i]);
    benchmark::DoNotOptimize(sig);
    i = (i + 1) % kMessages;
  }
  state.SetItemsProcessed(state.iterations());
}

// Goes on to DER in a heap vector, the form in which Sign returns its ECDSA signatures, so that
// both sides of the pair do comparable work.
void ecdsaSign_direct(benchmark::State& state) {
  const Inputs& in = inputs();
  int i = 0;
  for (auto _ : state) {
    secp256k1_ecdsa_signature sig;
    // The null nonce function selects the library's default, the deterministic RFC 6979 nonce, so
    // no random source is timed here.
    secp256k1_ecdsa_sign(peerContext(), &sig, in.hashes[i].data(), in.ecdsaPrivate.data(), nullptr,
                         nullptr);
    // 72 bytes is the upper bound for a DER signature: 2 for the outer header, plus twice 2 + 33
    // for the integers. The serialiser takes the capacity in len and writes back the real length,
    // to which the vector is then cut.
    std::vector<uint8_t> der(72);
    size_t len = der.size();
    secp256k1_ecdsa_signature_serialize_der(peerContext(), der.data(), &len, &sig);
    der.resize(len);
    benchmark::DoNotOptimize(der);
    i = (i + 1) % kMessages;
  }
  state.SetItemsProcessed(state.iterations());
}

void ecdsaVerify_ours(benchmark::State& state) {
  const Inputs& in = inputs();
  int i = 0;
  for (auto _ : state) {
    auto ok =
        chain::crypto::Verify(in.ecdsaPublic, in.hashes[i], in.messages[i], in.ecdsaSignatures[i]);
    benchmark::DoNotOptimize(ok);
    i = (i + 1) % kMessages;
  }
  state.SetItemsProcessed(state.iterations());
}

void ecdsaVerify_direct(benchmark::State& state) {
  const Inputs& in = inputs();
  int i = 0;
  for (auto _ : state) {
    secp256k1_ecdsa_signature sig;
    secp256k1_pubkey key;
    const auto& der = in.ecdsaSignatures[i];
    // The chain stops at the first step that fails. Normalising returns 0 for a signature that was
    // already in low-S form, which is no failure, so the comma operator drops that result. It has
    // to precede the verify call, which accepts low-S signatures only.
    int ok = secp256k1_ecdsa_signature_parse_der(peerContext(), &sig, der.data(), der.size()) &&
             secp256k1_ec_pubkey_parse(peerContext(), &key, in.ecdsaPublic.data(), 33) &&
             (secp256k1_ecdsa_signature_normalize(peerContext(), &sig, &sig), true) &&
             secp256k1_ecdsa_verify(peerContext(), &sig, in.hashes[i].data(), &key);
    benchmark::DoNotOptimize(ok);
    i = (i + 1) % kMessages;
  }
  state.SetItemsProcessed(state.iterations());
}

void ed25519Sign_ours(benchmark::State& state) {
  const Inputs& in = inputs();
  int i = 0;
  for (auto _ : state) {
    auto sig = chain::crypto::Sign(in.edPrivate, in.hashes[i], in.messages[i]);
    benchmark::DoNotOptimize(sig);
    i = (i + 1) % kMessages;
  }
  state.SetItemsProcessed(state.iterations());
}

// The direct call from raw key bytes, as the ledger hands them over.
void ed25519Sign_direct(benchmark::State& state) {
  const Inputs& in = inputs();
  int i = 0;
  for (auto _ : state) {
    // Key object and digest context are created and freed on every pass, so the cost of starting
    // from raw bytes is part of the direct figure.
    EVP_PKEY* key =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, in.edPrivate.data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<uint8_t> sig(64);
    size_t len = sig.size();
    // The digest stays null because Ed25519 does its own hashing. OpenSSL then takes the message
    // in one EVP_DigestSign call, not in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig.data(), &len, in.messages[i].data(), in.messages[i].size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    benchmark::DoNotOptimize(sig);
    i = (i + 1) % kMessages;
  }
  state.SetItemsProcessed(state.iterations());
}

void ed25519Verify_ours(benchmark::State& state) {
  const Inputs& in = inputs();
  int i = 0;
  for (auto _ : state) {
    auto ok = chain::crypto::Verify(in.edPublic, in.hashes[i], in.messages[i], in.edSignatures[i]);
    benchmark::DoNotOptimize(ok);
    i = (i + 1) % kMessages;
  }
  state.SetItemsProcessed(state.iterations());
}

void ed25519Verify_direct(benchmark::State& state) {
  const Inputs& in = inputs();
  int i = 0;
  for (auto _ : state) {
    // The + 1 steps over the prefix byte, since OpenSSL wants the bare 32-byte key.
    EVP_PKEY* key =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, in.edPublic.data() + 1, 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
    int ok = EVP_DigestVerify(ctx, in.edSignatures[i].data(), 64, in.messages[i].data(),
                              in.messages[i].size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    benchmark::DoNotOptimize(ok);
    i = (i + 1) % kMessages;
  }
  state.SetItemsProcessed(state.iterations());
}

// The wallets' account (ECDSA, family sequence 0) and the Ed25519 account of fresh seeds.
template <chain::crypto::KeyType kType>
void seedToAccount_ours(benchmark::State& state) {
  chain::data::Seed seed;
  uint64_t n = 0;
  chain::crypto::Sequence sequence;
  // Only ECDSA gets a sequence; for Ed25519 it stays as default-constructed.
  if (kType == chain::crypto::KeyType::ECDSA) sequence = 0;
  for (auto _ : state) {
    // Writes the counter into the first eight seed bytes, lowest byte first: n = 258 gives 2, 1, 0
    // and so on. Each pass therefore derives from a seed not used before in the same run.
    for (int b = 0; b < 8; b++) seed.bytes[b] = uint8_t(n >> (8 * b));
    n++;
    auto account = seed.AccountId(kType, sequence);
    benchmark::DoNotOptimize(account);
  }
  state.SetItemsProcessed(state.iterations());
}

void printSummary(const bench::Recorder& rec) {
  auto figure = [&](const std::string& name) { return rec.PerSecond(name); };
  fmt::print("\n{:<16} {:>14} {:>14} {:>7}\n", "workload", "ours ops/s", "direct ops/s", "ratio");
  for (const char* w : {"ecdsaSign", "ecdsaVerify", "ed25519Sign", "ed25519Verify"}) {
    double ours = figure(std::string(w) + "_ours");
    double direct = figure(std::string(w) + "_direct");
    // The dash avoids a division by zero when either rate is missing. 45,000 against 50,000
    // operations per second prints 0.90.
    std::string ratio = ours > 0 && direct > 0 ? fmt::format("{:.2f}", ours / direct) : "-";
    fmt::print("{:<16} {:>14.0f} {:>14.0f} {:>7}\n", w, ours, direct, ratio);
  }
  for (const char* w : {"seedToAccount_ecdsa", "seedToAccount_ed25519"}) {
    fmt::print("{:<22} {:>8.0f} accounts/s\n", w, figure(w));
  }
}

}  // namespace

BENCHMARK(ecdsaSign_ours);
BENCHMARK(ecdsaSign_direct);
BENCHMARK(ecdsaVerify_ours);
BENCHMARK(ecdsaVerify_direct);
BENCHMARK(ed25519Sign_ours);
BENCHMARK(ed25519Sign_direct);
BENCHMARK(ed25519Verify_ours);
BENCHMARK(ed25519Verify_direct);
// Name replaces the template's own name. It must match the string that printSummary looks up, as
// must the _ours and _direct endings above.
BENCHMARK(seedToAccount_ours<chain::crypto::KeyType::ECDSA>)->Name("seedToAccount_ecdsa");
BENCHMARK(seedToAccount_ours<chain::crypto::KeyType::Ed25519>)->Name("seedToAccount_ed25519");

int main(int argc, char** argv) { return bench::RunWithSummary(argc, argv, printSummary); }
