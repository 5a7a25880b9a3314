// Key generation of the account command against a bare libsecp256k1 loop that creates one public
// key from a random secret and hashes it to an account ID, on one core, in the same run; then the
// command's generator on every core.
//
// A generated seed derives two keys (the root key, then the account key of index 0) and checks its
// own text, so one core making a third of the bare loop's rate is the goal. The closing table
// gives both rates, the ratio, and the all-core rate over the one-core rate.

#include <secp256k1.h>

#include <array>
#include <thread>

#include "bench/recorder.h"
#include "chain/crypto/digest.h"
#include "chain/crypto/random.h"
#include "fmt/format.h"
#include "svcmain/account/account.h"

namespace {

void generate_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto k = svcmain::account::generate(chain::crypto::KeyType::ECDSA, 0);
    if (!k) {
      state.SkipWithError(k.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(k->account);
  }
  state.SetItemsProcessed(state.iterations());
}

void generate_direct(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<uint8_t, 32> secret{};
  for (auto _ : state) {
    if (!chain::crypto::RandomBytes(secret)) {
      state.SkipWithError("random source");
      break;
    }
    secp256k1_pubkey key;
    if (secp256k1_ec_pubkey_create(ctx, &key, secret.data()) != 1) continue;
    std::array<uint8_t, 33> pub{};
    size_t len = pub.size();
    secp256k1_ec_pubkey_serialize(ctx, pub.data(), &len, &key, SECP256K1_EC_COMPRESSED);
    auto id = chain::crypto::RipeMD160(chain::crypto::Sha256(pub));
    benchmark::DoNotOptimize(id);
  }
  secp256k1_context_destroy(ctx);
  state.SetItemsProcessed(state.iterations());
}

void printSummary(const bench::Recorder& rec) {
  double ours = rec.PerSecond("generate_ours");
  double direct = rec.PerSecond("generate_direct");
  double all = rec.PerSecond("generate_allCores");
  fmt::print("\n{:<22} {:>12.0f} keys/s\n", "generate, one core", ours);
  fmt::print("{:<22} {:>12.0f} keys/s\n", "bare loop, one core", direct);
  fmt::print("{:<22} {:>12}\n", "ratio (goal >= 0.33)",
             ours > 0 && direct > 0 ? fmt::format("{:.2f}", ours / direct) : "-");
  fmt::print("{:<22} {:>12.0f} keys/s on {} threads, {} x one core\n", "generate, all cores", all,
             std::thread::hardware_concurrency(),
             all > 0 && ours > 0 ? fmt::format("{:.2f}", all / ours) : "-");
}

}  // namespace

BENCHMARK(generate_ours);
BENCHMARK(generate_direct);
BENCHMARK(generate_ours)
    ->Name("generate_allCores")
    ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime();

int main(int argc, char** argv) {
  return bench::RunWithSummary(argc, argv, printSummary);
}
