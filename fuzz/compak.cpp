// compak blocks: decoding outside bytes, and encoding them.
// Properties: a block that decodes re-encodes to a block that decodes to the same content; any
// input encodes, and decodes back to itself; no block makes the decoder allocate much more than
// its content could need (caught by the engine's -max_alloc_mb).

#include "compak/compak.h"

#include "fuzz/fuzz.h"

namespace {

using common::Bytes;

Bytes enc(fuzz::Input src) {
  common::Buffer buf;
  auto out = compak::Encode(buf, src);
  return Bytes(out.begin(), out.end());
}

std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  std::string json =
      R"({"ledger_index":12345,"transactions":[{"Account":"qqqqqqqqqqqqqqqqqqqqBZbvri",)"
      R"("Fee":"12","Sequence":7},{"Account":"qqqqqqqqqqqqqqqqqqqqBZbvri","Fee":"12"}]})";
  Bytes runs(300, 'a');
  runs.insert(runs.end(), 40, 'b');
  Bytes counting;
  for (int i = 0; i < 600; i++) counting.push_back(uint8_t(i * 7));
  for (const Bytes& content : {Bytes(common::AsBytes(json).begin(), common::AsBytes(json).end()),
                               runs, counting, Bytes{}}) {
    seeds.push_back(enc(content));
  }
  return seeds;
}

void Run(fuzz::Input in) {
  common::Buffer buf;
  if (auto content = compak::Decode(buf, in, compak::maxBlockLen)) {
    Bytes decoded(content->begin(), content->end());
    Bytes again = enc(decoded);
    common::Buffer back;
    auto round = compak::Decode(back, again);
    FUZZ_CHECK(round.has_value() && Bytes(round->begin(), round->end()) == decoded,
               "a decoded block of %zu bytes does not survive encoding", decoded.size());
  }
  Bytes block = enc(in);
  FUZZ_CHECK(block.size() <= compak::MaxEncodedLen(in.size()), "encoding of %zu bytes is %zu",
             in.size(), block.size());
  common::Buffer plain;
  auto back = compak::Decode(plain, block);
  FUZZ_CHECK(back.has_value() && Bytes(back->begin(), back->end()) == Bytes(in.begin(), in.end()),
             "%zu bytes do not decode back after encoding", in.size());
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 8192);
