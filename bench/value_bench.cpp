// Ledger values against boost::multiprecision::cpp_dec_float_50, the decimal type a user would
// otherwise pick, on the same fixed-seed decimal texts: parse, add, multiply, divide and text.
// Prints each operation's rate for both and the ratio (ours / peer; above 1 is faster).

#include <benchmark/benchmark.h>

#include <boost/multiprecision/cpp_dec_float.hpp>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "chain/data/value.h"

namespace {

using Dec = boost::multiprecision::cpp_dec_float_50;
using chain::data::Value;

// Sets both the length of the shared inputs and the modulus the timed loops wrap at, so each index
// they form stays inside the vectors.
constexpr size_t kCount = 1024;
constexpr uint64_t kSeed = 20261214;

// Issued quantities as they appear in amounts: up to 16 significant digits, exponents kept to a
// range where sums, products and quotients stay representable.
const std::vector<std::string>& Texts() {
  // Built on the first call and kept for the rest of the run, so Values() and Decs() convert the
  // same texts in the same order, and index i means the same number on both sides.
  static const std::vector<std::string> texts = [] {
    std::mt19937_64 rng(kSeed);
    std::vector<std::string> out;
    for (size_t i = 0; i < kCount; ++i) {
      // The remainder is at most 8,999,999,999,999,999, so the mantissa runs from
      // 1,000,000,000,000,000 to 9,999,999,999,999,999: always 16 digits and never zero, which
      // also keeps zero out of the divisors.
      uint64_t mantissa = 1'000'000'000'000'000ULL + rng() % 9'000'000'000'000'000ULL;
      // Gives -35 to 5. With the 16-digit mantissa, magnitudes run from 1e-20 to just under 1e21,
      // so a product stays between 1e-40 and 1e42.
      int exponent = static_cast<int>(rng() % 41) - 35;
      // About one text in four is negative. Mantissa, exponent and sign are drawn in separate
      // statements; changing their order would change every text made from the seed.
      std::string text = rng() % 4 == 0 ? "-" : "";
      text.append(std::to_string(mantissa)).append("e").append(std::to_string(exponent));
      out.push_back(text);
    }
    return out;
  }();
  return texts;
}

const std::vector<Value>& Values() {
  static const std::vector<Value> values = [] {
    std::vector<Value> out;
    for (const auto& t : Texts()) out.push_back(chain::data::NewValue(t, false).value());
    return out;
  }();
  return values;
}

const std::vector<Dec>& Decs() {
  static const std::vector<Dec> decs = [] {
    std::vector<Dec> out;
    for (const auto& t : Texts()) out.emplace_back(t);
    return out;
  }();
  return decs;
}

void OursParse(benchmark::State& state) {
  // Fetched before the loop so that generating the texts on the first call is not timed.
  const auto& texts = Texts();
  size_t i = 0;
  for (auto _ : state) {
    auto v = chain::data::NewValue(texts[i++ % kCount], false);
    benchmark::DoNotOptimize(v);
  }
  // One operation per iteration. This call creates the items_per_second counter that RateReporter
  // collects; without it the operation would drop out of the closing table.
  state.SetItemsProcessed(state.iterations());
}

void PeerParse(benchmark::State& state) {
  const auto& texts = Texts();
  size_t i = 0;
  for (auto _ : state) {
    Dec d(texts[i++ % kCount]);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}

// The operation is a template parameter rather than a function pointer or std::function, so the
// compiler can inline the lambda and the loop times the arithmetic itself.
template <typename Op>
void OursBinary(benchmark::State& state, Op op) {
  const auto& v = Values();
  size_t i = 0;
  for (auto _ : state) {
    // The second index walks the values in another order: i = 0 pairs 0 with 1, i = 1 pairs 1 with
    // 8, i = 147 pairs 147 with 6. An operand never meets itself, since 6i + 1 is odd and so no
    // multiple of 1024. PeerBinary uses the same formula and sees the same pairs.
    auto r = op(v[i % kCount], v[(i * 7 + 1) % kCount]);
    benchmark::DoNotOptimize(r);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Op>
void PeerBinary(benchmark::State& state, Op op) {
  const auto& v = Decs();
  size_t i = 0;
  for (auto _ : state) {
    Dec r = op(v[i % kCount], v[(i * 7 + 1) % kCount]);
    benchmark::DoNotOptimize(r);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void OursAdd(benchmark::State& s) {
  OursBinary(s, [](auto& a, auto& b) { return a.Add(b); });
}
void PeerAdd(benchmark::State& s) {
  // Boost's operators return an expression template that has computed nothing yet; converting to
  // Dec inside the lambda forces the addition and returns a value instead of references to the
  // operands. Multiply and divide do the same.
  PeerBinary(s, [](auto& a, auto& b) { return Dec(a + b); });
}
void OursMultiply(benchmark::State& s) {
  OursBinary(s, [](auto& a, auto& b) { return a.Multiply(b); });
}
void PeerMultiply(benchmark::State& s) {
  PeerBinary(s, [](auto& a, auto& b) { return Dec(a * b); });
}
void OursDivide(benchmark::State& s) {
  OursBinary(s, [](auto& a, auto& b) { return a.Divide(b); });
}
void PeerDivide(benchmark::State& s) {
  PeerBinary(s, [](auto& a, auto& b) { return Dec(a / b); });
}

void OursString(benchmark::State& state) {
  const auto& v = Values();
  size_t i = 0;
  for (auto _ : state) {
    // The string is created and destroyed inside the loop, so any allocation counts towards the
    // rate, as it does in PeerString.
    std::string s = v[i++ % kCount].String();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

void PeerString(benchmark::State& state) {
  const auto& v = Decs();
  size_t i = 0;
  for (auto _ : state) {
    // Sixteen significant digits, as a ledger value carries.
    std::string s = v[i++ % kCount].str(16);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

// The names are lookup keys as well as labels: main joins an operation with "/Value" or
// "/cpp_dec_float_50", so a renamed entry loses its row in the table.
BENCHMARK(OursParse)->Name("Parse/Value");
BENCHMARK(PeerParse)->Name("Parse/cpp_dec_float_50");
BENCHMARK(OursAdd)->Name("Add/Value");
BENCHMARK(PeerAdd)->Name("Add/cpp_dec_float_50");
BENCHMARK(OursMultiply)->Name("Multiply/Value");
BENCHMARK(PeerMultiply)->Name("Multiply/cpp_dec_float_50");
BENCHMARK(OursDivide)->Name("Divide/Value");
BENCHMARK(PeerDivide)->Name("Divide/cpp_dec_float_50");
BENCHMARK(OursString)->Name("String/Value");
BENCHMARK(PeerString)->Name("String/cpp_dec_float_50");

// Keeps each run's rate by name while the console shows the usual table.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      // A run without the counter is skipped, and a later run of the same name replaces the
      // earlier rate.
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    // Passes the runs on to the base class, which prints them; without this call the console table
    // would lose its rows.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  // Must come after Initialize, which takes the benchmark flags out of argv, and before the
  // lookups below, since the rates are filled in during this call.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nseed %llu, %zu values\n%-10s %16s %22s %8s\n",
              static_cast<unsigned long long>(kSeed), kCount, "operation", "Value ops/s",
              "cpp_dec_float_50 ops/s", "ratio");
  for (const char* op : {"Parse", "Add", "Multiply", "Divide", "String"}) {
    auto ours = reporter.rates.find(std::string(op) + "/Value");
    auto peer = reporter.rates.find(std::string(op) + "/cpp_dec_float_50");
    // A filter may leave out one side or both. With only Add/Value run there is nothing to divide
    // by, so the row is omitted.
    if (ours == reporter.rates.end() || peer == reporter.rates.end()) continue;
    std::printf("%-10s %16.0f %22.0f %8.2f\n", op, ours->second, peer->second,
                ours->second / peer->second);
  }
  benchmark::Shutdown();
  return 0;
}
