// Messages from the chain server as a Remote reads them: the envelope, the commands' reply
// records, every stream record, path-search results; and ledger selector texts.
// Properties: any bytes end in a record or an error; a reply read into a command keeps the id the
// message carried when it had a readable one.

#include <boost/json/parse.hpp>

#include "chain/websockets/command.h"
#include "chain/websockets/messages.h"
#include "fuzz/fuzz.h"

namespace {

using common::Bytes;
namespace ws = chain::websockets;

std::vector<Bytes> Seeds() {
  std::string hash(64, 'A');
  std::vector<std::string> texts = {
      R"({"id":1,"status":"success","type":"response","result":{"ledger_index":5,"account_data":{"LedgerEntryType":"AccountRoot","Balance":"100","Sequence":3,"Flags":0}}})",
      R"({"id":2,"status":"error","type":"response","error":"actNotFound","error_code":19,"error_message":"Account not found."})",
      R"({"type":"ledgerClosed","fee_base":10,"fee_ref":10,"ledger_index":7,"ledger_hash":")" +
          hash +
          R"(","ledger_time":700000000,"reserve_base":10000000,"reserve_inc":2000000,"validated_ledgers":"1-7","txn_count":0})",
      R"({"type":"serverStatus","server_status":"full","base_fee":10,"load_base":256,"load_factor":256,"hostid":"H"})",
      R"({"id":3,"result":{"engine_result":"tesSUCCESS","engine_result_code":0,"engine_result_message":"ok","tx_blob":"12","tx_json":{}}})",
      R"({"id":4,"result":{"validated":true,"TransactionType":"Payment","Fee":"10","Sequence":1,"Amount":"5","meta":{"TransactionResult":"tesSUCCESS","TransactionIndex":0,"AffectedNodes":[]}}})",
      R"({"type":"path_find","source_account":"x","alternatives":[{"source_amount":"5"}]})",
      R"({"alternatives":[{"source_amount":"5","paths_computed":[[{"currency":"USD","type":16,"type_hex":"0000000000000010"}]],"paths_canonical":[]}],"destination_currencies":["USD","TVZ"]})",
      "12",
      "validated",
      hash,
  };
  std::vector<Bytes> seeds;
  for (const auto& t : texts) seeds.emplace_back(t.begin(), t.end());
  return seeds;
}

template <typename C>
void intoCommand(const boost::json::object& o, C& command) {
  uint64_t before = command.Id;
  auto s = command.Decode(o);
  const auto* id = o.if_contains("id");
  if (s && id != nullptr && (id->is_uint64() || (id->is_int64() && id->get_int64() >= 0))) {
    uint64_t want = id->is_uint64() ? id->get_uint64() : uint64_t(id->get_int64());
    FUZZ_CHECK(command.Id == want, "id %llu read as %llu", (unsigned long long)want,
               (unsigned long long)command.Id);
  }
  if (s && (id == nullptr || id->is_null())) {
    FUZZ_CHECK(command.Id == before, "id changed without an id member");
  }
}

void Run(fuzz::Input in) {
  std::string_view text = common::AsText(in);
  (void)ws::ParseLedgerSelector(text);
  boost::system::error_code ec;
  auto parsed = boost::json::parse(text, ec);
  if (ec || !parsed.is_object()) return;
  const auto& o = parsed.get_object();

  for (auto type : {"ledgerClosed", "transaction", "serverStatus", "path_find"}) {
    auto record = ws::NewStreamMessage(type);
    FUZZ_CHECK(record.has_value(), "no record for %s", type);
    (void)ws::Decode(o, *record);
  }
  ws::TavrinPathFindResult found;
  (void)ws::Decode(o, found);
  ws::SubscribeResult subscribed;
  if (ws::Decode(o, subscribed) && subscribed.Server) (void)subscribed.TransactionCost();

  ws::AccountInfoCommand info;
  intoCommand(o, info);
  ws::RelationCommand relation("account_lines");
  intoCommand(o, relation);
  ws::TxCommand tx;
  intoCommand(o, tx);
  ws::SubmitCommand submit;
  intoCommand(o, submit);
  ws::SubscribeCommand subscribe;
  intoCommand(o, subscribe);
  ws::LedgerCommand ledger;
  intoCommand(o, ledger);
  ws::LedgerClosedCommand closed;
  intoCommand(o, closed);
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 8192);
