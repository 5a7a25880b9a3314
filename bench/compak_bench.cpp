// compak against snappy and LZ4 (the block API, default acceleration) on the same 4 KiB blocks:
// JSON-like ledger text and random bytes. Each codec compresses and decompresses the same 1 MiB
// corpus block by block; the table after the Google Benchmark output gives MB/s of input, the
// compressed size as a share of the input, and compak's speed relative to each peer.

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <snappy.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "compak/compak.h"

namespace {

constexpr size_t kBlock = 4096;
constexpr size_t kBlocks = 256;

using Block = std::vector<uint8_t>;

std::vector<Block> jsonCorpus() {
  std::mt19937_64 rng(1);
  const char* accounts[] = {
      "rHb9CJAWyB4rj91VRWn96DkukG4bwdtyTh", "r9cZA1mLK5R5Am25ArfXFmqgNwjZgnfk59",
      "rPT1Sjq2YGrBMTttX4GZHjKu9dyfzbpAYe", "rLHzPsX6oXkzU2qL12kHCH8G8cnZv1rBJh"};
  std::string text;
  while (text.size() < kBlock * kBlocks) {
    text +=
        "{\"Account\":\"" + std::string(accounts[rng() % 4]) + "\",\"Destination\":\"" +
        accounts[rng() % 4] + "\",\"Amount\":\"" + std::to_string(rng() % 100000000) +
        "\",\"Fee\":\"12\",\"Sequence\":" + std::to_string(rng() % 1000000) +
        ",\"TransactionType\":\"Payment\",\"date\":" + std::to_string(700000000 + rng() % 1000) +
        ",\"ledger_index\":" + std::to_string(80000000 + rng() % 5000) + "},\n";
  }
  std::vector<Block> blocks;
  for (size_t i = 0; i < kBlocks; i++) {
    blocks.emplace_back(text.begin() + i * kBlock, text.begin() + (i + 1) * kBlock);
  }
  return blocks;
}

std::vector<Block> randomCorpus() {
  std::mt19937_64 rng(2);
  std::vector<Block> blocks(kBlocks, Block(kBlock));
  for (auto& b : blocks) {
    for (auto& x : b) x = static_cast<uint8_t>(rng());
  }
  return blocks;
}

const std::vector<Block>& corpus(const std::string& data) {
  static const auto json = jsonCorpus();
  static const auto random = randomCorpus();
  return data == "json" ? json : random;
}

// One codec: compress a block into out (returning the size) and decompress it back.
struct Codec {
  size_t (*encode)(const Block& in, std::vector<uint8_t>& scratch, common::Buffer& buf);
  size_t (*decode)(std::span<const uint8_t> in, size_t rawLen, std::vector<uint8_t>& scratch,
                   common::Buffer& buf);
  // Where encode left its output.
  std::span<const uint8_t> (*output)(const std::vector<uint8_t>& scratch, const common::Buffer& buf,
                                     size_t n);
};

const std::map<std::string, Codec>& codecs() {
  static const std::map<std::string, Codec> all = {
      {"compak",
       {[](const Block& in, std::vector<uint8_t>&, common::Buffer& buf) {
          return compak::Encode(buf, in).size();
        },
        [](std::span<const uint8_t> in, size_t, std::vector<uint8_t>&, common::Buffer& buf) {
          return compak::Decode(buf, in).value().size();
        },
        [](const std::vector<uint8_t>&, const common::Buffer& buf, size_t n) {
          return std::span<const uint8_t>(buf.data(), n);
        }}},
      {"snappy",
       {[](const Block& in, std::vector<uint8_t>& out, common::Buffer&) {
          size_t n;
          snappy::RawCompress(reinterpret_cast<const char*>(in.data()), in.size(),
                              reinterpret_cast<char*>(out.data()), &n);
          return n;
        },
        [](std::span<const uint8_t> in, size_t rawLen, std::vector<uint8_t>& out, common::Buffer&) {
          snappy::RawUncompress(reinterpret_cast<const char*>(in.data()), in.size(),
                                reinterpret_cast<char*>(out.data()));
          return rawLen;
        },
        [](const std::vector<uint8_t>& out, const common::Buffer&, size_t n) {
          return std::span<const uint8_t>(out.data(), n);
        }}},
      {"lz4",
       {[](const Block& in, std::vector<uint8_t>& out, common::Buffer&) {
          return static_cast<size_t>(LZ4_compress_default(
              reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
              static_cast<int>(in.size()), static_cast<int>(out.size())));
        },
        [](std::span<const uint8_t> in, size_t rawLen, std::vector<uint8_t>& out, common::Buffer&) {
          return static_cast<size_t>(LZ4_decompress_safe(
              reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
              static_cast<int>(in.size()), static_cast<int>(rawLen)));
        },
        [](const std::vector<uint8_t>& out, const common::Buffer&, size_t n) {
          return std::span<const uint8_t>(out.data(), n);
        }}},
  };
  return all;
}

std::map<std::string, double> compressedShare;  // "codec/data" -> compressed bytes / input bytes

void BM_Encode(benchmark::State& state, const std::string& codec, const std::string& data) {
  const Codec& c = codecs().at(codec);
  const auto& blocks = corpus(data);
  std::vector<uint8_t> scratch(2 * kBlock + 1024);
  common::Buffer buf = common::TakeBuffer(compak::MaxEncodedLen(kBlock));
  size_t total = 0;
  for (auto _ : state) {
    total = 0;
    for (const auto& b : blocks) total += c.encode(b, scratch, buf);
    benchmark::DoNotOptimize(total);
  }
  compressedShare[codec + "/" + data] = static_cast<double>(total) / (kBlock * kBlocks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock * kBlocks));
}

void BM_Decode(benchmark::State& state, const std::string& codec, const std::string& data) {
  const Codec& c = codecs().at(codec);
  const auto& blocks = corpus(data);
  std::vector<uint8_t> scratch(2 * kBlock + 1024);
  common::Buffer buf = common::TakeBuffer(compak::MaxEncodedLen(kBlock));
  std::vector<Block> encoded;
  for (const auto& b : blocks) {
    size_t n = c.encode(b, scratch, buf);
    auto out = c.output(scratch, buf, n);
    encoded.emplace_back(out.begin(), out.end());
  }
  common::Buffer dst = common::TakeBuffer(kBlock);
  for (size_t i = 0; i < kBlocks; i++) {
    size_t n = c.decode(encoded[i], kBlock, scratch, dst);
    if (n != kBlock) state.SkipWithError("decoded length differs");
  }
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& e : encoded) total += c.decode(e, kBlock, scratch, dst);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock * kBlocks));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      mbPerSec_[run.benchmark_name()] = run.counters.at("bytes_per_second") / 1e6;
    }
  }

  void PrintTable() const {
    for (const char* data : {"json", "random"}) {
      std::printf("\n%s 4 KiB blocks\n%-8s %12s %12s %10s\n", data, "codec", "enc MB/s", "dec MB/s",
                  "size/input");
      for (const char* codec : {"compak", "snappy", "lz4"}) {
        std::printf("%-8s %12.1f %12.1f %10.3f\n", codec, mb("Encode", codec, data),
                    mb("Decode", codec, data), compressedShare.at(std::string(codec) + "/" + data));
      }
      for (const char* peer : {"snappy", "lz4"}) {
        std::printf("compak/%-6s speed enc %.2f dec %.2f, size %.2f\n", peer,
                    mb("Encode", "compak", data) / mb("Encode", peer, data),
                    mb("Decode", "compak", data) / mb("Decode", peer, data),
                    compressedShare.at(std::string("compak/") + data) /
                        compressedShare.at(std::string(peer) + "/" + data));
      }
    }
  }

 private:
  double mb(const std::string& op, const std::string& codec, const std::string& data) const {
    auto it = mbPerSec_.find(op + "/" + codec + "/" + data);
    return it == mbPerSec_.end() ? 0 : it->second;
  }

  std::map<std::string, double> mbPerSec_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const char* data : {"json", "random"}) {
    for (const char* codec : {"compak", "snappy", "lz4"}) {
      benchmark::RegisterBenchmark((std::string("Encode/") + codec + "/" + data).c_str(), BM_Encode,
                                   codec, data);
      benchmark::RegisterBenchmark((std::string("Decode/") + codec + "/" + data).c_str(), BM_Decode,
                                   codec, data);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable();
  benchmark::Shutdown();
  return 0;
}
