#include "chain/websockets/messages.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "chain/data/json.h"
#include "chain/websockets/command.h"
#include "chain/websockets/json_read.h"
#include "common/format.h"

namespace chain::websockets {
namespace {

boost::json::object parse(std::string_view text) {
  return boost::json::parse(text).as_object();
}

TEST(Messages, TxResultReadsValidatedThenTheTransaction) {
  data::Payment p;
  p.Account.bytes.fill(0x11);
  p.Destination.bytes.fill(0x22);
  p.Fee = *data::NewNativeValue(12);
  data::Amount amount;
  amount.value = *data::NewNativeValue(5);
  p.Amount = amount;
  p.Hash.bytes.fill(0x42);
  auto text = data::MarshalJSON(p);
  ASSERT_TRUE(text);
  std::string body = text->substr(0, text->size() - 1);  // the object without its closing brace

  struct Case {
    std::string extra;
    bool validated;
  };
  const Case cases[] = {
      {"", false},
      {R"(,"validated":true)", true},
      {R"(,"validated":false)", false},
      {R"(,"validated":null)", false},
  };
  for (const auto& c : cases) {
    TxResult r;
    auto s = Decode(parse(body + c.extra + R"(,"ledger_index":9})"), r);
    ASSERT_TRUE(s) << c.extra << ": " << s.error().Message();
    EXPECT_EQ(r.Validated, c.validated) << c.extra;
    ASSERT_TRUE(r.TransactionWithMetaData.Transaction);
    EXPECT_EQ(r.TransactionWithMetaData.Transaction->GetHash(), p.Hash);
    EXPECT_EQ(r.TransactionWithMetaData.LedgerSequence, 9u);
  }
  TxResult wrong;
  auto s = Decode(parse(body + R"(,"validated":1})"), wrong);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "json: cannot read \"validated\": want bool, got number");
}

TEST(Messages, TransactionCostGuardsTheServersFigures) {
  struct Case {
    uint64_t baseFee, loadFactor, loadBase;
    std::optional<uint64_t> cost;
    std::string error;
  };
  const Case cases[] = {
      {10, 256, 256, 10, ""},
      {10, 1000, 256, 39, ""},  // integer division rounds down
      {10, 256, 0, std::nullopt, "load_base is 0"},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, ""},  // the product needs 128 bits
      {UINT64_MAX, 4, 2, std::nullopt, "transaction cost overflows"},
  };
  for (const auto& c : cases) {
    ServerStreamMsg m;
    m.BaseFee = c.baseFee;
    m.LoadFactor = c.loadFactor;
    m.LoadBase = c.loadBase;
    auto cost = m.TransactionCost();
    if (c.cost) {
      ASSERT_TRUE(cost) << cost.error().Message();
      EXPECT_EQ(*cost, *c.cost);
    } else {
      ASSERT_FALSE(cost);
      EXPECT_EQ(cost.error().Message(), c.error);
    }
  }
  EXPECT_FALSE(SubscribeResult{}.TransactionCost());
}

TEST(Messages, MembersOfTheWrongKindAreErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"ledger_index":"5"})",
       "json: cannot read \"ledger_index\": want unsigned 32-bit number, got string"},
      {R"({"ledger_index":4294967296})",
       "json: cannot read \"ledger_index\": want unsigned 32-bit number, got number"},
      {R"({"fee_base":1.5})",
       "json: cannot read \"fee_base\": want unsigned 64-bit number, got number"},
      {R"({"ledger_hash":"XYZ"})", ""},  // an error from the hash reader; its text is its own
      {R"({"validated_ledgers":[1]})",
       "json: cannot read \"validated_ledgers\": want string, got array"},
  };
  for (const auto& c : cases) {
    LedgerStreamMsg m;
    auto s = Decode(parse(c.text), m);
    ASSERT_FALSE(s) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().Message(), c.error) << c.text;
    }
  }
  // Absent and null members leave the fields as they were; whole floats are numbers.
  LedgerStreamMsg m;
  m.TxnCount = 3;
  ASSERT_TRUE(Decode(parse(R"({"txn_count":null,"ledger_index":7.0,"fee_ref":10})"), m));
  EXPECT_EQ(m.TxnCount, 3u);
  EXPECT_EQ(m.LedgerSequence, 7u);
  EXPECT_EQ(m.FeeRef, 10u);
}

// Whole numbers read as the integer kinds they fit, up to each kind's last value.
TEST(Messages, WholeNumbersAtTheirBounds) {
  using detail::WholeSigned;
  using detail::WholeUnsigned;
  const boost::json::value max63 = uint64_t{9223372036854775807u};
  const boost::json::value past63 = uint64_t{9223372036854775808u};
  EXPECT_EQ(WholeSigned(max63), INT64_MAX);
  EXPECT_FALSE(WholeSigned(past63));
  EXPECT_EQ(WholeSigned(boost::json::value(-9223372036854775808.0)), INT64_MIN);
  EXPECT_FALSE(WholeSigned(boost::json::value(9223372036854775808.0)));
  EXPECT_FALSE(WholeSigned(boost::json::value(1.5)));
  EXPECT_FALSE(WholeUnsigned(boost::json::value(int64_t{-1})));
  EXPECT_EQ(WholeUnsigned(boost::json::value(1e19)), uint64_t{10000000000000000000u});
  EXPECT_FALSE(WholeUnsigned(boost::json::value(18446744073709551616.0)));
  EXPECT_FALSE(WholeUnsigned(boost::json::value(-0.5)));

  // Of two members of the wrong kind, the first one read is the one named.
  auto reply = parse(R"({"a":"x","b":"y"})");
  detail::Member in(reply);
  uint64_t n = 0;
  in.Read("a", n);
  in.Read("b", n);
  ASSERT_FALSE(in.Result());
  EXPECT_EQ(in.Result().error().Message(),
            "json: cannot read \"a\": want unsigned 64-bit number, got string");
}

// A relation request names its ledger by hash; its reply's "type" and "result" must have their
// kinds; an error code or message alone makes a command error.
TEST(Messages, RelationCommandAndErrorEnvelopes) {
  RelationCommand relation("account_relation");
  relation.RelationType = "freeze";
  relation.Ledger.hash = std::string(64, 'a');
  EXPECT_EQ(relation.Request().at("ledger_hash").as_string(), std::string(64, 'a'));

  for (std::string_view text : {R"({"id":1,"type":5})", R"({"id":1,"result":5})"}) {
    RelationCommand c("account_relation");
    EXPECT_FALSE(c.Decode(parse(text))) << text;
  }
  for (std::string_view text :
       {R"({"id":1,"error_code":21})", R"({"id":1,"error_message":"gone"})"}) {
    LedgerClosedCommand c;
    ASSERT_TRUE(c.Decode(parse(text))) << text;
    EXPECT_TRUE(c.CommandError) << text;
  }
}

TEST(Messages, SubscribeResultHasOnlyThePartsItsKeysShow) {
  struct Case {
    std::string text;
    bool ledger, server;
  };
  const Case cases[] = {
      {R"({})", false, false},
      {R"({"ledger_index":5})", true, false},
      {R"({"validated_ledgers":"1-5"})", true, false},
      {R"({"load_base":256})", false, true},
      {R"({"hostid":"h","fee_base":10})", true, true},
      {R"({"offers":[]})", false, false},
  };
  for (const auto& c : cases) {
    SubscribeResult r;
    ASSERT_TRUE(Decode(parse(c.text), r)) << c.text;
    EXPECT_EQ(r.Ledger.has_value(), c.ledger) << c.text;
    EXPECT_EQ(r.Server.has_value(), c.server) << c.text;
  }
}

TEST(Messages, StreamFactoryKnowsTheFourTypes) {
  EXPECT_TRUE(std::holds_alternative<LedgerStreamMsg>(*NewStreamMessage("ledgerClosed")));
  EXPECT_TRUE(std::holds_alternative<TransactionStreamMsg>(*NewStreamMessage("transaction")));
  EXPECT_TRUE(std::holds_alternative<ServerStreamMsg>(*NewStreamMessage("serverStatus")));
  EXPECT_TRUE(std::holds_alternative<PathFindCreateResult>(*NewStreamMessage("path_find")));
  EXPECT_FALSE(NewStreamMessage("response"));
  EXPECT_FALSE(NewStreamMessage(""));
}

}  // namespace
}  // namespace chain::websockets
