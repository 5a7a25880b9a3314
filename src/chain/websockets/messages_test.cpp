/*
 * Exercises the record readers, the transaction cost, the whole-number readers and the command
 * envelopes with small JSON texts written inline. The usual path is to parse a text with `parse`,
 * decode it into a record and compare its fields or the error message. Many tests walk a table of
 * cases and print the text of the case that failed. Where a record is decoded into a second time,
 * the test is after the rule that absent and null members leave a field as it was, so those steps
 * depend on their order.
 */
#include "chain/websockets/messages.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <tuple>

#include "chain/data/json.h"
#include "chain/websockets/command.h"
#include "chain/websockets/json_read.h"
#include "common/format.h"

namespace chain::websockets {
namespace {

// Invalid JSON throws here, which gtest reports as a failed test, so a typo in a case cannot pass
// as a decode error.
boost::json::object parse(std::string_view text) {
  return boost::json::parse(text).as_object();
}

// Validated and the transaction are both read from the members of one object, so a payment written
// by MarshalJSON is extended with result members and decoded whole.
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
  // Absent, false and null all end as false, because the record starts that way; only a true
  // changes it.
  const Case cases[] = {
      {"", false},
      {R"(,"validated":true)", true},
      {R"(,"validated":false)", false},
      {R"(,"validated":null)", false},
  };
  for (const auto& c : cases) {
    TxResult r;
    // The pieces join to the payment's members, the case's member, and ledger_index 9 with a new
    // closing brace. The 9 has to come out in TransactionWithMetaData, as TxResult has no field of
    // its own for it.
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
  // 10 × 1000 ÷ 256 is 39.06 and gives 39. In the fourth case the product is far beyond 64 bits
  // but the quotient is UINT64_MAX itself, the largest cost allowed; in the last, UINT64_MAX × 4 ÷
  // 2 is twice that and is refused.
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
  // 4294967296 is UINT32_MAX + 1, a number that does not fit, so its error still says "got
  // number"; 1.5 is refused with the same wording because it is not whole.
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
  // Set to a value other than the default 0, so that a null overwriting the field would be
  // noticed. The 7.0 below has no fraction and reads as 7.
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
  // The last value of a signed 64-bit number and the one after it, both held as uint64_t, since
  // the second has no int64_t form.
  const boost::json::value max63 = uint64_t{9223372036854775807u};
  const boost::json::value past63 = uint64_t{9223372036854775808u};
  EXPECT_EQ(WholeSigned(max63), INT64_MAX);
  EXPECT_FALSE(WholeSigned(past63));
  // -2^63 is exact as a double and is the smallest int64_t; +2^63 is exact too but is one past the
  // largest, so the two bounds are not symmetric.
  EXPECT_EQ(WholeSigned(boost::json::value(-9223372036854775808.0)), INT64_MIN);
  EXPECT_FALSE(WholeSigned(boost::json::value(9223372036854775808.0)));
  EXPECT_FALSE(WholeSigned(boost::json::value(1.5)));
  EXPECT_FALSE(WholeUnsigned(boost::json::value(int64_t{-1})));
  // 1e19 lies between 2^63 and 2^64, so it fits the unsigned kind only; 2^64 on the next line is
  // the first value past it.
  EXPECT_EQ(WholeUnsigned(boost::json::value(1e19)), uint64_t{10000000000000000000u});
  EXPECT_FALSE(WholeUnsigned(boost::json::value(18446744073709551616.0)));
  // Plain truncation would turn this into 0, so it has to be refused before any conversion.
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
  // 64 hexadecimal characters are the length of a 256-bit hash in text; they must arrive in the
  // request unchanged.
  relation.Ledger.hash = std::string(64, 'a');
  EXPECT_EQ(relation.Request().at("ledger_hash").as_string(), std::string(64, 'a'));

  for (std::string_view text : {R"({"id":1,"type":5})", R"({"id":1,"result":5})"}) {
    RelationCommand c("account_relation");
    EXPECT_FALSE(c.Decode(parse(text))) << text;
  }
  for (std::string_view text :
       {R"({"id":1,"error_code":21})", R"({"id":1,"error_message":"gone"})"}) {
    LedgerClosedCommand c;
    // Decode succeeds although the server reports an error: the reply itself was readable, and the
    // failure is passed on in CommandError. A caller that checks the status alone would miss it.
    ASSERT_TRUE(c.Decode(parse(text))) << text;
    EXPECT_TRUE(c.CommandError) << text;
  }
}

TEST(Messages, SubscribeResultHasOnlyThePartsItsKeysShow) {
  struct Case {
    std::string text;
    bool ledger, server;
  };
  // One ledger key or one server key is enough for its part. hostid with fee_base shows both, with
  // one key from each side, and offers belongs to neither part.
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

// Every member of the three pushed records lands in its own field.
TEST(Messages, StreamRecordsReadEveryMember) {
  const std::string hash(64, 'C');
  LedgerStreamMsg ledger;
  // The numbers run from 10 to 16 so that a key read into the wrong field would show. The type
  // member has no field in the record and is ignored.
  ASSERT_TRUE(Decode(parse(common::Sprintf(
                         R"({"type":"ledgerClosed","fee_base":10,"fee_ref":11,"ledger_index":12,)"
                         R"("ledger_hash":"%s","ledger_time":13,"reserve_base":14,)"
                         R"("reserve_inc":15,"validated_ledgers":"1-12","txn_count":16})",
                         hash)),
                     ledger));
  EXPECT_EQ(ledger.FeeBase, 10u);
  EXPECT_EQ(ledger.FeeRef, 11u);
  EXPECT_EQ(ledger.LedgerSequence, 12u);
  EXPECT_EQ(ledger.LedgerHash.String(), hash);
  EXPECT_EQ(ledger.LedgerTime.Uint32(), 13u);
  EXPECT_EQ(ledger.ReserveBase, 14u);
  EXPECT_EQ(ledger.ReserveIncrement, 15u);
  EXPECT_EQ(ledger.ValidatedLedgers, "1-12");
  EXPECT_EQ(ledger.TxnCount, 16u);
  // An absent time leaves the time as it was.
  ASSERT_TRUE(Decode(parse(R"({"ledger_index":13})"), ledger));
  // `ledger` is the record filled above, so 13 is the earlier time and not a default.
  EXPECT_EQ(ledger.LedgerTime.Uint32(), 13u);

  ServerStreamMsg server;
  ASSERT_TRUE(Decode(parse(R"({"type":"serverStatus","server_status":"full","base_fee":1,)"
                           R"("load_base":2,"load_factor":3,"load_factor_fee_escalation":4,)"
                           R"("load_factor_fee_queue":5,"load_factor_fee_reference":6,)"
                           R"("load_factor_server":7,"hostid":"H"})"),
                     server));
  EXPECT_EQ(server.Status, "full");
  EXPECT_EQ(server.BaseFee, 1u);
  EXPECT_EQ(server.LoadBase, 2u);
  EXPECT_EQ(server.LoadFactor, 3u);
  EXPECT_EQ(server.LoadFactorFeeEscalation, 4u);
  EXPECT_EQ(server.LoadFactorFeeQueue, 5u);
  EXPECT_EQ(server.LoadFactorFeeReference, 6u);
  EXPECT_EQ(server.LoadFactorServer, 7u);
  EXPECT_EQ(server.HostID, "H");

  TransactionStreamMsg tx;
  // tecPATH_DRY and true differ from the record's defaults, so they prove the members were read.
  // There is no transaction member, and its absence is not an error.
  ASSERT_TRUE(
      Decode(parse(common::Sprintf(R"({"type":"transaction","engine_result":"tecPATH_DRY",)"
                                   R"("engine_result_code":128,"engine_result_message":"dry",)"
                                   R"("ledger_hash":"%s","ledger_index":7,"status":"closed",)"
                                   R"("validated":true})",
                                   hash)),
             tx));
  EXPECT_EQ(tx.EngineResult, data::tecPATH_DRY);
  EXPECT_EQ(tx.EngineResultCode, 128);
  EXPECT_EQ(tx.EngineResultMessage, "dry");
  EXPECT_EQ(tx.LedgerHash.String(), hash);
  EXPECT_EQ(tx.LedgerSequence, 7u);
  EXPECT_EQ(tx.Status, "closed");
  EXPECT_TRUE(tx.Validated);
}

TEST(Messages, FieldsWithoutKeysTakeTheirNameInAnyCase) {
  struct Case {
    const char* text;
    const char* status;
    bool validated;
  };
  // In the last case the object holds four separate members, as spellings that differ in case are
  // different JSON keys; walking them in order leaves "b" and false.
  const Case cases[] = {
      {R"({"status":"closed","validated":true})", "closed", true},
      {R"({"Status":"closed","Validated":true})", "closed", true},
      {R"({"STATUS":"proposed","vAlIdAtEd":true})", "proposed", true},
      // Several spellings: the last one counts.
      {R"({"status":"a","Status":"b","validated":true,"VALIDATED":false})", "b", false},
  };
  for (const auto& c : cases) {
    TransactionStreamMsg tx;
    ASSERT_TRUE(Decode(parse(c.text), tx)) << c.text;
    EXPECT_EQ(tx.Status, c.status) << c.text;
    EXPECT_EQ(tx.Validated, c.validated) << c.text;
  }
  // A member of the wrong kind is an error under any spelling.
  TransactionStreamMsg tx;
  auto bad = Decode(parse(R"({"Validated":"yes"})"), tx);
  ASSERT_FALSE(bad);
  // Members with keys of their own are matched exactly.
  ASSERT_TRUE(Decode(parse(R"({"LEDGER_INDEX":7,"Engine_Result":"tecPATH_DRY"})"), tx));
  // Both members are ignored as unknown, so the decode succeeds and the fields keep their
  // defaults.
  EXPECT_EQ(tx.LedgerSequence, 0u);
  EXPECT_EQ(tx.EngineResult, data::tesSUCCESS);

  // The book lists and the path alternatives have no key of their own either.
  data::Account owner;
  owner.bytes.fill(0x21);
  // The lists are read as OrderBookOffer rows, so each element is a complete offer and not a
  // shortened one.
  std::string offer = common::Sprintf(
      R"({"Account":"%s","Flags":0,"LedgerEntryType":"Offer","Sequence":4,"TakerGets":"10",)"
      R"("TakerPays":"20","index":"%s","owner_funds":"1","quality":"2"})",
      owner.String(), std::string(64, 'C'));
  SubscribeResult books;
  // Three spellings in one object. Two bids against one ask and one offer show that BIDS went into
  // Bids.
  ASSERT_TRUE(Decode(parse(common::Sprintf(R"({"Asks":[%s],"BIDS":[%s,%s],"Offers":[%s]})", offer,
                                           offer, offer, offer)),
                     books));
  EXPECT_EQ(books.Asks.size(), 1u);
  EXPECT_EQ(books.Bids.size(), 2u);
  EXPECT_EQ(books.Offers.size(), 1u);
  PathFindCreateResult created;
  ASSERT_TRUE(Decode(parse(R"({"Alternatives":[{"source_amount":"1"}]})"), created));
  EXPECT_EQ(created.Alternatives.size(), 1u);
  TavrinPathFindResult found;
  ASSERT_TRUE(
      Decode(parse(R"({"ALTERNATIVES":[{"source_amount":"5"},{"source_amount":"6"}]})"), found));
  EXPECT_EQ(found.Alternatives.size(), 2u);
}

// A decoder of one record kind, for tables that mix them.
using Decoder = std::function<common::Status(const boost::json::object&)>;
// Hides the record type behind a plain function. The record is local and dropped after decoding,
// so this suits tests that look at the status only.
template <typename R>
Decoder decoderOf() {
  return [](const boost::json::object& o) {
    R r;
    return Decode(o, r);
  };
}

TEST(Messages, NestedMembersOfTheWrongKindAreErrors) {
  struct Case {
    Decoder decode;
    std::string text;
    std::string error;  // a prefix of the error text
  };
  // The cases reach errors at different depths: the member itself, an element of a list, and a
  // member of an element. Where destination_amount is "x" the list after it is readable, so the
  // error has to survive from the check made before the list is read.
  const Case cases[] = {
      {decoderOf<TransactionStreamMsg>(), R"({"transaction":5})",
       "json: cannot read \"transaction\": want object, got number"},
      {decoderOf<AccountInfoResult>(), R"({"account_data":5})",
       "json: cannot read \"account_data\": want object, got number"},
      {decoderOf<AccountLinesResult>(), R"({"lines":{}})",
       "json: cannot read \"lines\": want array, got object"},
      {decoderOf<PathFindCreateResult>(), R"({"alternatives":[5]})",
       "json: cannot read \"alternatives\": want object, got number"},
      {decoderOf<PathFindCreateResult>(), R"({"alternatives":[{"source_amount":"x"}]})",
       "json: cannot read \"source_amount\": "},
      {decoderOf<PathFindCreateResult>(),
       R"({"destination_amount":"x","alternatives":[{"source_amount":"1"}]})",
       "json: cannot read \"destination_amount\": "},
      {decoderOf<BinaryLedgerDataResult>(), R"({"state":[{"data":"AB","index":5}]})",
       "json: cannot read \"index\": want string, got number"},
      {decoderOf<TavrinPathFindResult>(), R"({"destination_currencies":["USD",5]})",
       "json: cannot read \"destination_currencies\": want string, got number"},
  };
  for (const auto& c : cases) {
    auto s = c.decode(parse(c.text));
    ASSERT_FALSE(s) << c.text;
    // Only the start is compared, because the rest of a message such as the one for source_amount
    // comes from the amount reader.
    EXPECT_TRUE(s.error().Message().starts_with(c.error)) << c.text << ": " << s.error().Message();
  }
}

// The fee counts come as decimal texts that must hold a whole unsigned 32-bit number; the fee
// figures as texts of values.
TEST(Messages, FeeResultReadsItsTextsAndRefusesBadOnes) {
  FeeResult fee;
  ASSERT_TRUE(Decode(parse(R"({"current_ledger_size":"1","current_queue_size":"2",)"
                           R"("expected_ledger_size":"3","max_queue_size":"4294967295",)"
                           R"("drops":{"base_fee":"10","minimum_fee":"11","open_ledger_fee":"12",)"
                           R"("median_fee":"13"},"levels":{"median_level":"21",)"
                           R"("minimum_level":"22","open_ledger_level":"23",)"
                           R"("reference_level":"24"},"status":"success"})"),
                     fee));
  EXPECT_EQ(fee.CurrentLedgerSize, 1u);
  EXPECT_EQ(fee.CurrentQueueSize, 2u);
  EXPECT_EQ(fee.ExpectedLedgerSize, 3u);
  EXPECT_EQ(fee.MaxQueueSize, 4294967295u);
  // The drops are native values, the levels are not.
  const std::tuple<const data::Value&, const char*, bool> values[] = {
      {fee.BaseFee, "10", true},          {fee.MinimumFee, "11", true},
      {fee.OpenLedgerFee, "12", true},    {fee.MedianFee, "13", true},
      {fee.MedianLevel, "21", false},     {fee.MinimumLevel, "22", false},
      {fee.OpenLedgerLevel, "23", false}, {fee.ReferenceLevel, "24", false},
  };
  for (const auto& [value, text, native] : values) {
    EXPECT_EQ(value.IsNative(), native) << text;
    // Compared with a value built from the same text and flag, so the test does not depend on how
    // a value prints.
    EXPECT_EQ(value.String(), data::NewValue(text, native)->String()) << text;
  }
  EXPECT_EQ(fee.Status, "success");

  struct Case {
    std::string text;
    std::string error;  // a prefix of the error text
  };
  // 4294967296 is one too many for 32 bits, 12x has a tail, and -0 is refused for its sign though
  // its value would be 0. The two prefixes without "json:" belong to members that are strings but
  // not values, where the value reader's error is wrapped with the member's name.
  const Case cases[] = {
      {R"({"max_queue_size":"4294967296"})",
       "json: cannot read \"max_queue_size\": want a number in a string"},
      {R"({"max_queue_size":"12x"})",
       "json: cannot read \"max_queue_size\": want a number in a string"},
      {R"({"max_queue_size":"-0"})",
       "json: cannot read \"max_queue_size\": want a number in a string"},
      {R"({"drops":{"base_fee":10}})", "json: cannot read \"base_fee\": want string, got number"},
      {R"({"drops":{"base_fee":"ten"}})", "base_fee: "},
      {R"({"levels":{"median_level":"x"}})", "median_level: "},
  };
  for (const auto& c : cases) {
    FeeResult r;
    auto s = Decode(parse(c.text), r);
    ASSERT_FALSE(s) << c.text;
    EXPECT_TRUE(s.error().Message().starts_with(c.error)) << c.text << ": " << s.error().Message();
  }
}

// A selector goes out under the member its kind names; a reply's "result" reads into the record,
// and a null one leaves the record as it was.
TEST(Messages, CommandRecordsCarryTheirSelectorsAndReadTheirResults) {
  data::Account account;
  account.bytes.fill(0x11);
  struct Case {
    std::string selector;
    std::string members;  // after "account"
  };
  const Case cases[] = {
      {"5", R"(,"ledger_index":5)"},
      {"closed", R"(,"ledger_index":"closed")"},
      {"abc", R"(,"ledger_hash":"abc")"},
  };
  for (const auto& c : cases) {
    RelationCommand relation("account_relation");
    relation.RelationType = "freeze";
    relation.Account = account;
    auto ledger = ParseLedgerSelector(c.selector);
    ASSERT_TRUE(ledger) << c.selector;
    relation.Ledger = *ledger;
    // The whole text is compared, so the order of the members is fixed too. The id is taken from
    // the command and not written into the expected text, which keeps the test free of how ids are
    // given out.
    EXPECT_EQ(boost::json::serialize(relation.Request()),
              common::Sprintf(R"({"id":%d,"command":"account_relation","type":"freeze",)"
                              R"("account":"%s"%s})",
                              relation.Id, account.String(), c.members));
  }

  // The reply's "type" lands in the relation type; the result comes as it was sent.
  RelationCommand relation("account_lines");
  // The field that holds the request's type is overwritten by the reply's, so after such a decode
  // the command no longer holds the relation it asked for.
  ASSERT_TRUE(relation.Decode(parse(R"({"id":1,"type":"response","result":{"lines":[1]}})")));
  EXPECT_EQ(relation.RelationType, "response");
  EXPECT_EQ(boost::json::serialize(relation.Result), R"({"lines":[1]})");
  ASSERT_TRUE(relation.Decode(parse(R"({"id":1,"result":null})")));
  // An envelope member of the wrong kind is the relation's error too.
  EXPECT_FALSE(relation.Decode(parse(R"({"id":1,"status":5,"result":{}})")));
  // Neither the null result nor the {} of the refused reply replaced the lines read first.
  EXPECT_EQ(boost::json::serialize(relation.Result), R"({"lines":[1]})");

  // An error name alone makes a command error, as a code or a message alone does.
  LedgerClosedCommand named;
  ASSERT_TRUE(named.Decode(parse(R"({"id":1,"error":"lgrNotFound"})")));
  ASSERT_TRUE(named.CommandError);
  // With only a name in the reply, the text still has a 0 for the code and a space before the
  // empty message.
  EXPECT_EQ(named.CommandError->Error(), "lgrNotFound 0 ");

  const std::string hash(64, 'D');
  LedgerClosedCommand closed;
  ASSERT_TRUE(closed.Decode(
      parse(common::Sprintf(R"({"id":1,"result":{"ledger_index":7,"ledger_hash":"%s"}})", hash))));
  EXPECT_EQ(closed.LedgerIndex, 7u);
  ASSERT_TRUE(closed.LedgerHash);
  EXPECT_EQ(closed.LedgerHash->String(), hash);
  // A null result is not an error: LedgerIndex keeps the 7 from the reply before, while the status
  // in the envelope is still read.
  ASSERT_TRUE(closed.Decode(parse(R"({"id":1,"status":"success","result":null})")));
  EXPECT_EQ(closed.LedgerIndex, 7u);
  EXPECT_EQ(closed.Status, "success");
}

// The results of the commands the program does not call, member by member.
TEST(Messages, LesserCommandResultsReadEveryMember) {
  const std::string hash(64, 'A'), marker(64, 'B');
  SubmitResult submit;
  // -89 needs the code to be read as a signed number. tx_json is kept as JSON and is compared
  // after being written out again.
  ASSERT_TRUE(Decode(parse(R"({"engine_result":"terQUEUED","engine_result_code":-89,)"
                           R"("engine_result_message":"queued","tx_blob":"AB",)"
                           R"("tx_json":{"Fee":"10"}})"),
                     submit));
  EXPECT_EQ(submit.EngineResult, data::terQUEUED);
  EXPECT_EQ(submit.EngineResultCode, -89);
  EXPECT_EQ(submit.EngineResultMessage, "queued");
  EXPECT_EQ(submit.TxBlob, "AB");
  EXPECT_EQ(boost::json::serialize(submit.Tx), R"({"Fee":"10"})");
  // An absent result token leaves the result as it was.
  ASSERT_TRUE(Decode(parse(R"({"engine_result_code":-89})"), submit));
  EXPECT_EQ(submit.EngineResult, data::terQUEUED);

  LedgerDataResult page;
  ASSERT_TRUE(Decode(
      parse(common::Sprintf(R"({"ledger_index":6,"ledger_hash":"%s","marker":"%s","state":[]})",
                            hash, marker)),
      page));
  EXPECT_EQ(page.LedgerSequence, 6u);
  EXPECT_EQ(page.LedgerHash.String(), hash);
  ASSERT_TRUE(page.Marker);
  EXPECT_EQ(page.Marker->String(), marker);

  BookOffersResult book;
  ASSERT_TRUE(Decode(parse(R"({"ledger_index":6,"offers":[]})"), book));
  EXPECT_EQ(book.LedgerSequence, 6u);

  data::Ledger ledger;
  ledger.LedgerSequence = 9;
  auto ledgerText = data::MarshalJSON(ledger);
  ASSERT_TRUE(ledgerText) << ledgerText.error().Message();
  LedgerHeaderResult header;
  ASSERT_TRUE(Decode(parse(common::Sprintf(R"({"ledger":%s,"ledger_index":9,"ledger_hash":"%s",)"
                                           R"("ledger_data":"00AB"})",
                                           *ledgerText, hash)),
                     header));
  EXPECT_EQ(header.Ledger.LedgerSequence, 9u);
  EXPECT_EQ(header.LedgerSequence, 9u);
  ASSERT_TRUE(header.LedgerHash);
  EXPECT_EQ(header.LedgerHash->String(), hash);
  EXPECT_EQ(header.LedgerData, "00AB");

  TavrinPathFindResult found;
  // paths_canonical is a list of paths, each a list of steps, so the double brackets hold one path
  // of one step. paths_computed is absent and must come out empty, without an error.
  ASSERT_TRUE(Decode(parse(R"({"destination_currencies":["USD"],"alternatives":[)"
                           R"({"source_amount":"5","paths_canonical":[[{"currency":"USD"}]]}]})"),
                     found));
  ASSERT_EQ(found.Alternatives.size(), 1u);
  EXPECT_TRUE(found.Alternatives[0].PathsComputed.empty());
  ASSERT_EQ(found.Alternatives[0].PathsCanonical.size(), 1u);
  EXPECT_EQ(found.Alternatives[0].PathsCanonical[0].size(), 1u);
}

// Any one key of a part shows the part, even with nothing in it; each book list has its field.
TEST(Messages, SubscribeResultPartsShowByAnyOfTheirKeys) {
  // The keys are listed again here because the lists the reader uses are private to its source
  // file; a key added there needs adding here to be covered.
  for (std::string_view key : {"fee_base", "fee_ref", "ledger_index", "ledger_hash", "ledger_time",
                               "reserve_base", "reserve_inc", "validated_ledgers", "txn_count"}) {
    SubscribeResult r;
    // The null leaves the fields of the part at their defaults, so the part can only come from the
    // key being present.
    ASSERT_TRUE(Decode(parse(common::Sprintf(R"({"%s":null})", key)), r)) << key;
    EXPECT_TRUE(r.Ledger) << key;
    EXPECT_FALSE(r.Server) << key;
  }
  for (std::string_view key :
       {"server_status", "base_fee", "load_base", "load_factor", "load_factor_fee_escalation",
        "load_factor_fee_queue", "load_factor_fee_reference", "load_factor_server", "hostid"}) {
    SubscribeResult r;
    ASSERT_TRUE(Decode(parse(common::Sprintf(R"({"%s":null})", key)), r)) << key;
    EXPECT_TRUE(r.Server) << key;
    EXPECT_FALSE(r.Ledger) << key;
  }
  // A part whose members do not read is the error.
  SubscribeResult bad;
  // Both texts hold a key of a part, so the part is begun and its reader then refuses the string;
  // the failure must not pass for a missing part.
  EXPECT_FALSE(Decode(parse(R"({"ledger_index":"x"})"), bad));
  EXPECT_FALSE(Decode(parse(R"({"load_base":"x"})"), bad));

  data::Account owner;
  owner.bytes.fill(0x21);
  // The sequence is the one thing that differs between these offers, and it tells which list each
  // came from.
  auto offer = [&](int sequence) {
    return common::Sprintf(
        R"({"Account":"%s","Flags":0,"LedgerEntryType":"Offer","Sequence":%d,"TakerGets":"10",)"
        R"("TakerPays":"20","index":"%s","owner_funds":"1","quality":"2"})",
        owner.String(), sequence, std::string(64, 'C'));
  };
  SubscribeResult books;
  ASSERT_TRUE(Decode(parse(common::Sprintf(R"({"asks":[%s],"bids":[%s,%s],"offers":[%s]})",
                                           offer(1), offer(2), offer(2), offer(3))),
                     books));
  ASSERT_EQ(books.Asks.size(), 1u);
  EXPECT_EQ(books.Asks[0].Offer.Sequence, 1u);
  ASSERT_EQ(books.Bids.size(), 2u);
  EXPECT_EQ(books.Bids[0].Offer.Sequence, 2u);
  ASSERT_EQ(books.Offers.size(), 1u);
  EXPECT_EQ(books.Offers[0].Offer.Sequence, 3u);
}

// Zero is a whole number of either sign; below it only the signed kind reads; the last value of
// 32 bits still fits.
TEST(Messages, WholeNumbersAtZeroAndBelow) {
  using detail::WholeSigned;
  using detail::WholeUnsigned;
  // Zero held as a signed integer reads as unsigned too: the value decides, not the way it is
  // stored.
  EXPECT_EQ(WholeUnsigned(boost::json::value(int64_t{0})), 0u);
  EXPECT_EQ(WholeUnsigned(boost::json::value(0.0)), 0u);
  EXPECT_FALSE(WholeUnsigned(boost::json::value(-1.0)));
  EXPECT_EQ(WholeSigned(boost::json::value(int64_t{-5})), -5);
  EXPECT_EQ(WholeSigned(boost::json::value(-5.0)), -5);

  LedgerStreamMsg last;
  // The largest 32-bit value is accepted, where 4294967296 is refused in an earlier test.
  ASSERT_TRUE(Decode(parse(R"({"ledger_index":4294967295})"), last));
  EXPECT_EQ(last.LedgerSequence, 4294967295u);
}

}  // namespace
}  // namespace chain::websockets
