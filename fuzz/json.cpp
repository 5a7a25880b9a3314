// JSON text, and the readers of chain-server objects over what it parses to.
// Properties: Validate takes exactly the texts that Parse reads; a document that parses marshals
// (or fails for no float it cannot write) to text that parses to an equal document and marshals
// to the same text again; every reader ends in a value or an error for every member of a parsed
// object.

#include "common/json/json.h"

#include <boost/json/value.hpp>

#include "fuzz/fuzz.h"
#include "syncnode/core/readers.h"

namespace {

using common::Bytes;

std::vector<Bytes> Seeds() {
  boost::json::object ledger{
      {"ledger_index", 12345},
      {"closed", true},
      {"hash", "4109C6F2045FC7EFF4CDE8F9905D19C28820D86304080FF886B299F0206E42B5"},
      {"total_coins", 99999999999.0},
      {"Amount",
       boost::json::object{
           {"value", "1.5"}, {"currency", "USD"}, {"issuer", "qqqqqqqqqqqqqqqqqqqqBZbvri"}}},
      {"Fee", "12"},
      {"accounts", boost::json::array{"a", nullptr, "b"}},
      {"nested", boost::json::array{boost::json::array{1e-7, 1e21, -0.0}, "\u2028<&>"}},
  };
  std::vector<Bytes> seeds;
  for (const boost::json::value& v :
       {boost::json::value(ledger), boost::json::value(boost::json::array{1, "x", false}),
        boost::json::value("text"), boost::json::value(0.1)}) {
    std::string text = *common::json::Marshal(v);
    seeds.emplace_back(text.begin(), text.end());
  }
  return seeds;
}

void readEvery(const boost::json::object& obj) {
  using namespace syncnode::core;
  for (const auto& member : obj) {
    std::string_view key = member.key();
    (void)ToString(obj, key);
    (void)ToBoolean(obj, key);
    (void)ToBigInt(obj, key);
    (void)ToArray(obj, key);
    (void)ToStringArray(obj, key);
    (void)ToObject(obj, key);
    (void)ToAmountString(obj, key);
    if (member.value().is_array()) {
      std::string_view columns[] = {"a", "b", "c"};
      (void)ArrayToMap(member.value().as_array(), columns);
    }
  }
}

void Run(fuzz::Input in) {
  auto doc = common::json::Parse(common::AsText(in));
  FUZZ_CHECK(common::json::Validate(common::AsText(in)).has_value() == doc.has_value(),
             "Validate and Parse disagree on %zu bytes", in.size());
  if (!doc) return;
  (void)common::json::PlainText(&*doc);
  if (doc->is_object()) readEvery(doc->as_object());
  auto text = common::json::Marshal(*doc);
  if (!text) return;
  auto again = common::json::Parse(*text);
  FUZZ_CHECK(again.has_value() && *again == *doc, "marshalled text does not parse to the same: %s",
             text->c_str());
  auto text2 = common::json::Marshal(*again);
  FUZZ_CHECK(text2.has_value() && *text2 == *text, "marshal is not stable: %s", text->c_str());
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
