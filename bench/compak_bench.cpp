// compak against snappy and LZ4 (the block API, default acceleration) on the same blocks: JSON-like
// ledger text and random bytes in 4 KiB blocks, and data pages of the storage engine's B-tree
// (about 16 KB: random 16-byte keys, each value's first 11 bytes and its overflow handle), the
// blocks the database file compresses most. Each codec compresses and decompresses the same
// corpus of about 1 MiB block by block; the table after the Google Benchmark output gives MB/s of
// input, ns per input byte, the compressed size as a share of the input, and compak's speed
// relative to each peer.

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

// 256 blocks of 4,096 bytes make exactly 1 MiB for the JSON and random corpora. The page corpus
// has its own sizes.
constexpr size_t kBlock = 4096;
constexpr size_t kBlocks = 256;

using Block = std::vector<uint8_t>;

std::vector<Block> jsonCorpus() {
  // Each corpus has a generator with its own constant seed, so repeated runs of one build compress
  // the same bytes.
  std::mt19937_64 rng(1);
  const char* accounts[] = {
      "rHb9CJAWyB4rj91VRWn96DkukG4bwdtyTh", "r9cZA1mLK5R5Am25ArfXFmqgNwjZgnfk59",
      "rPT1Sjq2YGrBMTttX4GZHjKu9dyfzbpAYe", "rLHzPsX6oXkzU2qL12kHCH8G8cnZv1rBJh"};
  std::string text;
  // Runs until the text holds at least kBlock * kBlocks bytes. The last record may overshoot, and
  // the slicing below ignores the surplus.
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
    // Cuts at fixed offsets, so a block may begin or end in the middle of a record.
    blocks.emplace_back(text.begin() + i * kBlock, text.begin() + (i + 1) * kBlock);
  }
  return blocks;
}

// Bytes with no pattern to find, which show what a codec costs, and how much it adds, when there
// is nothing to gain.
std::vector<Block> randomCorpus() {
  std::mt19937_64 rng(2);
  std::vector<Block> blocks(kBlocks, Block(kBlock));
  for (auto& b : blocks) {
    for (auto& x : b) x = static_cast<uint8_t>(rng());
  }
  return blocks;
}

// B-tree data pages of 420 items: a 15-byte head (kind, links), then per item a key field (length
// 16, the key, 2 bytes left over) and a value field (overflow mark, the value's first 11 bytes, a
// 7-byte block handle).
std::vector<Block> pageCorpus() {
  // A page is 15 + 420 * 38 = 15,975 bytes, an item being 19 bytes of key field and 19 of value
  // field. 64 pages come to 1,022,400 bytes, close to the other corpora. The table heading repeats
  // the page size as text, so it must change with this layout.
  std::mt19937_64 rng(3);
  std::vector<Block> pages(64);
  for (auto& p : pages) {
    p = {1};
    // Two 7-byte links, each with four zero bytes and then three random ones.
    for (int i = 0; i < 14; i++) p.push_back(i % 7 < 4 ? 0 : static_cast<uint8_t>(rng()));
    for (int item = 0; item < 420; item++) {
      p.push_back(16);
      for (int k = 0; k < 16; k++) p.push_back(static_cast<uint8_t>(rng()));
      p.push_back(0);
      p.push_back(0);
      p.push_back(255);
      for (int k = 0; k < 11; k++) p.push_back(static_cast<uint8_t>(rng()));
      // Handles run from 4,096 to 2,101,247, which fits in three bytes. Written highest byte
      // first, each one starts with four zeros, a short run that a codec can use between the
      // random keys.
      const uint64_t handle = 4096 + rng() % (1u << 21);
      for (int k = 6; k >= 0; k--) p.push_back(static_cast<uint8_t>(handle >> (8 * k)));
    }
  }
  return pages;
}

// The first call builds all three corpora, whichever is asked for; later calls only pick one. A
// name other than json or page gives the random blocks.
const std::vector<Block>& corpus(const std::string& data) {
  static const auto json = jsonCorpus();
  static const auto random = randomCorpus();
  static const auto page = pageCorpus();
  return data == "json" ? json : data == "page" ? page : random;
}

size_t corpusBytes(const std::vector<Block>& blocks) {
  size_t n = 0;
  for (const auto& b : blocks) n += b.size();
  return n;
}

// Sizes the work buffers, so it must not be smaller than the largest block of any corpus, at
// present the 15,975-byte page.
constexpr size_t kLongestBlock = 16384;

// One codec: compress a block into out (returning the size) and decompress it back.
struct Codec {
  // Each codec writes to just one of the two targets: compak to buf, the peers to scratch. The
  // output function must point at the same one. Plain function pointers suffice because the
  // lambdas capture nothing.
  size_t (*encode)(const Block& in, std::vector<uint8_t>& scratch, common::Buffer& buf);
  // rawLen is the block's size before compression. LZ4 needs it as the output limit, since its
  // block format doesn't store the length; compak's entry ignores it.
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
          // RawUncompress reports success but no length, so the length handed in is passed back.
          return rawLen;
        },
        [](const std::vector<uint8_t>& out, const common::Buffer&, size_t n) {
          return std::span<const uint8_t>(out.data(), n);
        }}},
      {"lz4",
       {[](const Block& in, std::vector<uint8_t>& out, common::Buffer&) {
          // Returns 0 if the output doesn't fit. The scratch of 33,792 bytes is well above LZ4's
          // bound for a page, 15,975 + 62 + 16 = 16,053.
          return static_cast<size_t>(LZ4_compress_default(
              reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
              static_cast<int>(in.size()), static_cast<int>(out.size())));
        },
        [](std::span<const uint8_t> in, size_t rawLen, std::vector<uint8_t>& out, common::Buffer&) {
          // A negative result, LZ4's sign of bad input, turns into a huge size_t here and so fails
          // the length comparison in BM_Decode.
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

// Filled by BM_Encode and read by PrintTable once the benchmarks have run.
std::map<std::string, double> compressedShare;  // "codec/data" -> compressed bytes / input bytes

void BM_Encode(benchmark::State& state, const std::string& codec, const std::string& data) {
  const Codec& c = codecs().at(codec);
  const auto& blocks = corpus(data);
  // Twice the longest block and some more leaves room for data that grows: snappy's bound for
  // 16,384 bytes is 32 + 16,384 + 2,730 = 19,146.
  std::vector<uint8_t> scratch(2 * kLongestBlock + 1024);
  common::Buffer buf = common::TakeBuffer(compak::MaxEncodedLen(kLongestBlock));
  size_t total = 0;
  for (auto _ : state) {
    // Reset on each pass, so that after the loop total holds the compressed size of one pass over
    // the corpus and not a sum that depends on the iteration count.
    total = 0;
    for (const auto& b : blocks) total += c.encode(b, scratch, buf);
    benchmark::DoNotOptimize(total);
  }
  compressedShare[codec + "/" + data] = static_cast<double>(total) / corpusBytes(blocks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpusBytes(blocks)));
}

// Compresses the corpus before the timed loop, so only decompression is measured. Its rate counts
// uncompressed bytes, like the encode rate, so the two columns share a unit.
void BM_Decode(benchmark::State& state, const std::string& codec, const std::string& data) {
  const Codec& c = codecs().at(codec);
  const auto& blocks = corpus(data);
  std::vector<uint8_t> scratch(2 * kLongestBlock + 1024);
  common::Buffer buf = common::TakeBuffer(compak::MaxEncodedLen(kLongestBlock));
  std::vector<Block> encoded;
  for (const auto& b : blocks) {
    size_t n = c.encode(b, scratch, buf);
    auto out = c.output(scratch, buf, n);
    // Copied out because the next encode call reuses the same buffer.
    encoded.emplace_back(out.begin(), out.end());
  }
  common::Buffer dst = common::TakeBuffer(kLongestBlock);
  // An untimed pass that compares each decoded length with the original. A mismatch marks the
  // benchmark as failed, and the timed loop below needs no checks of its own.
  for (size_t i = 0; i < blocks.size(); i++) {
    size_t n = c.decode(encoded[i], blocks[i].size(), scratch, dst);
    if (n != blocks[i].size()) state.SkipWithError("decoded length differs");
  }
  for (auto _ : state) {
    size_t total = 0;
    for (size_t i = 0; i < blocks.size(); i++) {
      total += c.decode(encoded[i], blocks[i].size(), scratch, dst);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpusBytes(blocks)));
}

// Prints the usual console lines and also keeps each run's throughput by name, so that codecs can
// be compared after the last run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // The library derives this counter from SetBytesProcessed. Dividing by 1e6 gives decimal
      // megabytes, not MiB.
      mbPerSec_[run.benchmark_name()] = run.counters.at("bytes_per_second") / 1e6;
    }
  }

  void PrintTable() const {
    for (const char* data : {"json", "random", "page"}) {
      std::printf("\n%s blocks (%s)\n%-8s %12s %12s %10s %10s\n", data,
                  std::string(data) == "page" ? "B-tree data pages, 15,975 bytes" : "4 KiB",
                  "codec", "enc MB/s", "dec MB/s", "enc ns/B", "size/input");
      for (const char* codec : {"compak", "snappy", "lz4"}) {
        const double enc = mb("Encode", codec, data);
        // At 1e6 bytes per MB, 1e3 / enc is nanoseconds per byte: 500 MB/s is 2 ns.
        std::printf("%-8s %12.1f %12.1f %10.3f %10.3f\n", codec, enc, mb("Decode", codec, data),
                    enc > 0 ? 1e3 / enc : 0.0, compressedShare.at(std::string(codec) + "/" + data));
      }
      for (const char* peer : {"snappy", "lz4"}) {
        // Compak's figure is always on top: a speed above 1 means compak is faster, a size below 1
        // means its output is smaller.
        std::printf("compak/%-6s speed enc %.2f dec %.2f, size %.2f\n", peer,
                    mb("Encode", "compak", data) / mb("Encode", peer, data),
                    mb("Decode", "compak", data) / mb("Decode", peer, data),
                    compressedShare.at(std::string("compak/") + data) /
                        compressedShare.at(std::string(peer) + "/" + data));
      }
    }
  }

 private:
  // The key must be spelt as main registers it, for example Encode/lz4/page. A name that did not
  // run gives 0.
  double mb(const std::string& op, const std::string& codec, const std::string& data) const {
    auto it = mbPerSec_.find(op + "/" + codec + "/" + data);
    return it == mbPerSec_.end() ? 0 : it->second;
  }

  std::map<std::string, double> mbPerSec_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const char* data : {"json", "random", "page"}) {
    for (const char* codec : {"compak", "snappy", "lz4"}) {
      // Registered at run time, since the names are put together from the two lists. Those lists
      // must agree with the ones in PrintTable and with the keys of codecs().
      benchmark::RegisterBenchmark((std::string("Encode/") + codec + "/" + data).c_str(), BM_Encode,
                                   codec, data);
      benchmark::RegisterBenchmark((std::string("Decode/") + codec + "/" + data).c_str(), BM_Decode,
                                   codec, data);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, which fills both the reporter's map and compressedShare.
  reporter.PrintTable();
  benchmark::Shutdown();
  return 0;
}
