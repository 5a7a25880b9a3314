// Messages from the chain server as a Remote reads them: the envelope, every command's reply
// record (the paged account lists, ledger headers and state pages, fees, order books and account
// histories included), every stream record, path-search results; and ledger selector texts.
// Properties: any bytes end in a record or an error; a reply read into a command keeps the id the
// message carried when it had a readable one; a fee reply's sizes quoted as plain decimal texts
// read as those numbers.

#include <boost/json/parse.hpp>
#include <charconv>

#include "chain/data/account.h"
#include "chain/websockets/command.h"
#include "chain/websockets/messages.h"
#include "fuzz/fuzz.h"

namespace {

using common::Bytes;
namespace ws = chain::websockets;

// Each text is one whole input, with no leading selector byte, because Run gives the same text to
// every decoder. The last three texts are not JSON objects: they exercise only the ledger
// selector, since Run stops once parsing gives no object.
std::vector<Bytes> Seeds() {
  // Sixty-four hex digits, the length of a 256-bit hash in text, reused below for ledger hashes,
  // markers and entry indexes.
  std::string hash(64, 'A');
  chain::data::Account a;
  // The address text comes from the library's own writer, so seeds holding an account start from a
  // form that writer produces.
  a.bytes.fill(0x11);
  const std::string account = a.String();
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
      R"({"id":5,"status":"success","type":"response","result":{"account":")" + account +
          R"(","ledger_index":9,"marker":")" + hash + R"(","lines":[{"account":")" + account +
          R"(","balance":"-1.5","currency":"USD","limit":"10","limit_peer":"0"}],"offers":[)"
          R"({"flags":0,"quality":"5","seq":4,"taker_gets":"20","taker_pays":{"value":"4",)"
          R"("currency":"USD","issuer":")" +
          account + R"("}}]}})",
      R"({"id":6,"result":{"current_ledger_size":"12","current_queue_size":"0",)"
      R"("expected_ledger_size":"24","max_queue_size":"480","drops":{"base_fee":"10",)"
      R"("median_fee":"5000","minimum_fee":"10","open_ledger_fee":"10"},"levels":{)"
      R"("median_level":"128000","minimum_level":"256","open_ledger_level":"256",)"
      R"("reference_level":"256"},"status":"success"}})",
      R"({"id":7,"result":{"ledger_index":9,"ledger_hash":")" + hash + R"(","marker":")" + hash +
          R"(","state":[{"LedgerEntryType":"AccountRoot","Account":")" + account +
          R"(","Balance":"100","Flags":0,"OwnerCount":0,"Sequence":3,"index":")" + hash +
          R"("}]}})",
      R"({"id":11,"result":{"marker":")" + hash +
          R"(","state":[{"data":"1100612200000000",)"
          R"("index":")" +
          hash + R"("}]}})",
      R"({"id":8,"result":{"ledger":{"ledger_index":"9","closed":true,"parent_hash":")" + hash +
          R"(","total_coins":"99999999999000000","close_time":700000000},"ledger_index":9,)"
          R"("ledger_hash":")" +
          hash + R"(","ledger_data":"0000000900"}})",
      R"({"id":9,"result":{"ledger_index":9,"offers":[{"Account":")" + account +
          R"(","Flags":0,"LedgerEntryType":"Offer","Sequence":6,"TakerGets":"5","TakerPays":)"
          R"("3","index":")" +
          hash + R"(","owner_funds":"12.5","quality":"0.6"}]}})",
      R"({"id":10,"result":{"transactions":[{"tx":{"TransactionType":"Payment","Account":")" +
          account + R"(","Destination":")" + account +
          R"(","Amount":"5","Fee":"10","Sequence":1,"hash":")" + hash +
          R"("},"meta":{"TransactionIndex":0,"TransactionResult":"tesSUCCESS",)"
          R"("AffectedNodes":[]},"validated":true}],"marker":{"ledger":9,"seq":1}}})",
      "12",
      "validated",
      hash,
  };
  std::vector<Bytes> seeds;
  for (const auto& t : texts) seeds.emplace_back(t.begin(), t.end());
  return seeds;
}

// Decodes one message into a command and checks what happened to its Id. A refused message is a
// normal outcome, reported as false; only a successful decode is held to the id rules.
template <typename C>
bool intoCommand(const boost::json::object& o, C& command) {
  // Taken before Decode, which may overwrite Id, so that the check for a message without an id has
  // something to compare with.
  uint64_t before = command.Id;
  auto s = command.Decode(o);
  const auto* id = o.if_contains("id");
  // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that range, so
  // both kinds must be accepted. Id 1 arrives as int64 and 9223372036854775808 as uint64. An id of
  // -1, "1" or 1.5 is neither null nor a non-negative integer, so neither check applies to it.
  if (s && id != nullptr && (id->is_uint64() || (id->is_int64() && id->get_int64() >= 0))) {
    uint64_t want = id->is_uint64() ? id->get_uint64() : uint64_t(id->get_int64());
    FUZZ_CHECK(command.Id == want, "id %llu read as %llu", (unsigned long long)want,
               (unsigned long long)command.Id);
  }
  // A null id counts as no id: the command must keep the one it had.
  if (s && (id == nullptr || id->is_null())) {
    FUZZ_CHECK(command.Id == before, "id changed without an id member");
  }
  (void)command.Describe();
  return s.has_value();
}

// A fee reply's quoted size that is nothing but decimal digits reads as their number.
void checkFeeSizes(const boost::json::object& o, const ws::FeeResult& fee) {
  // A reply can decode without a "result" object, as an error reply may; there are then no sizes
  // to compare.
  const auto* result = o.if_contains("result");
  if (result == nullptr || !result->is_object()) return;
  // Pairs each member name in the reply's text with the value the record holds for it, so one loop
  // can compare them all.
  const std::pair<const char*, uint32_t> sizes[] = {
      {"current_ledger_size", fee.CurrentLedgerSize},
      {"current_queue_size", fee.CurrentQueueSize},
      {"expected_ledger_size", fee.ExpectedLedgerSize},
      {"max_queue_size", fee.MaxQueueSize},
  };
  for (const auto& [key, read] : sizes) {
    const auto* v = result->as_object().if_contains(key);
    // Only quoted sizes are compared; a missing member or one written as a JSON number is passed
    // over.
    if (v == nullptr || !v->is_string()) continue;
    std::string_view text = v->get_string();
    uint64_t want = 0;
    // Parsing into 64 bits keeps a text such as "4294967296" from matching a value that wrapped to
    // 0 in 32 bits. For an unsigned target from_chars takes no sign or leading space, so "-1" and
    // " 12" fail, "12x" stops before the end, and a number beyond 64 bits sets ec; all of these
    // are skipped. "12" is consumed whole and must have been read as 12.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) continue;
    FUZZ_CHECK(want == read, "%s %.*s read as %u", key, int(text.size()), text.data(), read);
  }
}

void Run(fuzz::Input in) {
  // The selector gets the raw text before any JSON parsing, so that words like "validated" reach
  // it.
  std::string_view text = common::AsText(in);
  (void)ws::ParseLedgerSelector(text);
  boost::system::error_code ec;
  // Boost.JSON's default limit is 32 levels; with it, deeper messages would be refused here before
  // reaching a record.
  boost::json::parse_options deep;
  deep.max_depth = 512;  // as deep as the Remote reads its messages
  // With the error code overload, bad text is reported through ec instead of an exception.
  auto parsed = boost::json::parse(text, ec, {}, deep);
  if (ec || !parsed.is_object()) return;
  const auto& o = parsed.get_object();

  // The message is decoded as each of these types whatever its own "type" says, so records also
  // meet members meant for another. A name without a record stops the run.
  for (auto type : {"ledgerClosed", "transaction", "serverStatus", "path_find"}) {
    auto record = ws::NewStreamMessage(type);
    FUZZ_CHECK(record.has_value(), "no record for %s", type);
    (void)ws::Decode(o, *record);
  }
  // Here the path-search result is read from the top level of the message; further down the same
  // record is filled through a command's reply.
  ws::TavrinPathFindResult found;
  (void)ws::Decode(o, found);
  ws::SubscribeResult subscribed;
  // The cost is computed only when decoding succeeded and set Server.
  if (ws::Decode(o, subscribed) && subscribed.Server) (void)subscribed.TransactionCost();

  // Every command below is a new object, so no Id or result carries over from the previous decode.
  // Their return values are dropped, since most messages fit few of them.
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
  ws::AccountLinesCommand lines("account_lines");
  intoCommand(o, lines);
  ws::AccountOffersCommand offers("account_offers");
  intoCommand(o, offers);
  ws::MembersCommand<ws::LedgerHeaderResult> header("ledger_header", {});
  intoCommand(o, header);
  ws::MembersCommand<ws::LedgerDataResult> state("ledger_data", {});
  intoCommand(o, state);
  // The same command name as above with another result type: state entries here carry hex "data"
  // in place of their JSON members, as in the seed with id 11.
  ws::MembersCommand<ws::BinaryLedgerDataResult> binaryState("ledger_data", {});
  intoCommand(o, binaryState);
  ws::MembersCommand<ws::BookOffersResult> book("book_offers", {});
  intoCommand(o, book);
  ws::MembersCommand<ws::AccountTxResult> history("account_tx", {});
  intoCommand(o, history);
  ws::MembersCommand<ws::PathFindCreateResult> pathFind("path_find", {});
  intoCommand(o, pathFind);
  ws::MembersCommand<ws::TavrinPathFindResult> tavrinPathFind("tavrin_path_find", {});
  intoCommand(o, tavrinPathFind);
  ws::MembersCommand<ws::FeeResult> fee("fee", {});
  // The sizes are compared only after a successful decode, since a refused reply gives no promise
  // about what Result holds.
  if (intoCommand(o, fee)) checkFeeSizes(o, fee.Result);
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 8192);
