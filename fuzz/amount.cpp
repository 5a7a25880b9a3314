// Amount and value texts ("1.5/USD/<issuer>"), and their 8- and 48-byte binary forms; the first
// input byte picks text or binary.
// Properties: an amount read from text reads back from its machine text as an equal amount, and
// from its binary form; an issued amount never carries the native currency; a secret-shaped
// issuer is refused, and no error quotes a secret-shaped text.

#include "chain/data/amount.h"

#include "chain/crypto/base58.h"
#include "common/strings.h"
#include "fuzz/fuzz.h"

namespace {

using namespace chain::data;
using common::Bytes;

std::vector<Bytes> Seeds() {
  std::vector<std::string> texts = {
      "1.5/TVZ",
      "1000",
      "-0.000001/TVZ",
      "1/USD",
      "1.5/USD/qqqqqqqqqqqqqqqqqqqqBZbvri",
      "1e-20/EUR/qqqqqqqqqqqqqqqqqqqqBZbvri",
      "  12 / CNY ",
      "9999999999999999e80/XAU",
      "1/0158415500000000C1F76FF6ECB0BAC600000000/qqqqqqqqqqqqqqqqqqqqBZbvri"};
  for (const auto& s : fuzz::SampleSecrets()) {
    texts.push_back("1/USD/" + s);
    texts.push_back(s);
    texts.push_back("1/" + s);
  }
  std::vector<Bytes> seeds;
  for (const auto& t : texts) {
    Bytes b{0};
    b.insert(b.end(), t.begin(), t.end());
    seeds.push_back(b);
    if (auto a = NewAmount(t)) {
      Bytes bin{1};
      Bytes form = a->Bytes();
      bin.insert(bin.end(), form.begin(), form.end());
      seeds.push_back(bin);
    }
  }
  return seeds;
}

// A native amount's text and binary form name no issuer, yet "1/TVZ/1" reads with one (account
// one), so for native amounts only the value and currency have to come back.
bool sameAmount(const Amount& back, const Amount& a) {
  return a.IsNative() ? back.SameValue(a) && back.Currency == a.Currency : back.Equals(a);
}

void checkAmount(const Amount& a, std::string_view from) {
  FUZZ_CHECK(a.IsNative() || !a.Currency.IsNative(),
             "an issued amount with the native currency from %.*s", int(from.size()), from.data());
  std::string machine = a.Machine();
  auto back = NewAmount(machine);
  FUZZ_CHECK(back.has_value(), "machine text %s does not read: %s", machine.c_str(),
             back.error().Message().c_str());
  FUZZ_CHECK(sameAmount(*back, a), "machine text %s reads as %s", machine.c_str(),
             back->Machine().c_str());
  (void)a.String();
}

void Run(fuzz::Input in) {
  if (in.empty()) return;
  if (in[0] % 2 == 0) {
    std::string_view text = common::AsText(in.subspan(1));
    auto a = NewAmount(text);
    if (!a) {
      fuzz::CheckNoSecret(a.error().Message());
      return;
    }
    // The issuer is the third part: a secret there must have been refused, not read.
    auto parts = common::Split(text, '/');
    FUZZ_CHECK(parts.size() < 3 || !chain::crypto::LooksSecret(parts[2]),
               "a secret-shaped issuer reads as an account");
    checkAmount(*a, text);
    auto bin = a->MarshalBinary();
    if (!bin) return;
    Amount b;
    FUZZ_CHECK(b.UnmarshalBinary(*bin).has_value() && sameAmount(b, *a),
               "the binary form of %s does not read back", a->Machine().c_str());
    return;
  }
  Amount a;
  if (!a.UnmarshalBinary(in.subspan(1))) return;
  (void)a.String();
  (void)a.Machine();
  (void)a.value.debug();
  Value v;
  if (v.UnmarshalBinary(in.subspan(1))) (void)v.MarshalText();
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 256);
