// Base58check texts read as hashes, as checked versions and as secrets.
// Properties: a text that decodes encodes back to itself (or to the text of account zero or one
// for the short forms); an error never holds a secret-shaped text.

#include "chain/crypto/base58.h"

#include "fuzz/fuzz.h"

namespace {

using namespace chain::crypto;

std::vector<common::Bytes> Seeds() {
  std::vector<common::Bytes> seeds;
  auto add = [&](std::string_view text) { seeds.emplace_back(text.begin(), text.end()); };
  for (uint8_t v : {0, 28, 32, 33, 34, 35, 99}) {
    size_t n = VersionOf(HashVersion(v)).payloadSize;
    common::Bytes bytes(1 + (n ? n : 20), 0x5a);
    bytes[0] = v;
    add(Hash(bytes).String());
  }
  for (const auto& s : fuzz::SampleSecrets()) add(s);
  add("0");
  add("1");
  return seeds;
}

void Run(fuzz::Input in) {
  std::string_view text = common::AsText(in);
  if (auto hash = NewTavrinHash(text)) {
    std::string again = hash->String();
    FUZZ_CHECK(again == text || text == "0" || text == "1", "a decoded text encodes as %s",
               again.c_str());
  } else {
    fuzz::CheckNoSecret(hash.error().Message());
  }
  for (HashVersion v : {TAVRIN_ACCOUNT_ID, TAVRIN_FAMILY_SEED, TAVRIN_NODE_PUBLIC}) {
    if (auto checked = NewTavrinHashCheck(text, v); !checked) {
      fuzz::CheckNoSecret(checked.error().Message());
    }
    if (auto secret = NewTavrinHashCheckSecret(text, v); !secret) {
      fuzz::CheckNoSecret(secret.error().Message());
    }
  }
  if (auto raw = Base58Decode(text, kTavrinAlphabet); !raw) {
    fuzz::CheckNoSecret(raw.error().Message());
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 200);
