// Results of the chain server's HTTP JSON-RPC endpoint, as the client reads them: the status and
// error members, transaction results (with their exact text kept), submit results and account
// information.
// Properties: any bytes end in a record or an error; a transaction result keeps the text it was
// read from, and a result the echoed request as it stands in the text; the envelope's text form
// never fails to come out.

#include "chainlib/rpc/client.h"
#include "fuzz/fuzz.h"

namespace {

using common::Bytes;
namespace rpc = chainlib::rpc;

std::vector<Bytes> Seeds() {
  std::vector<std::string> texts = {
      R"({"status":"success","engine_result":"tesSUCCESS","engine_result_message":"ok","tx_blob":"12",)"
      R"("tx_json":{"Account":"x","Fee":"10","Sequence":1,"TransactionType":"Payment","hash":"AB",)"
      R"("Memos":[{"Memo":{"MemoData":"6161"}}]}})",
      R"({"status":"error","error":"actNotFound","error_code":19,"error_message":"Account not found.",)"
      R"("request":{"command":"account_info"},"error_exception":"x","ledger_current_index":5})",
      R"({"status":"success","account_data":{"Account":"x","Balance":"100","Flags":0,)"
      R"("LedgerEntryType":"AccountRoot","OwnerCount":0,"Sequence":3,"index":"AB"}})",
      R"({"TransactionType":"Payment","ledger_index":4,"validated":true,"meta":{"TransactionResult":)"
      R"("tesSUCCESS","TransactionIndex":0,"AffectedNodes":[]}})",
  };
  std::vector<Bytes> seeds;
  for (const auto& t : texts) seeds.emplace_back(t.begin(), t.end());
  return seeds;
}

void Run(fuzz::Input in) {
  rpc::Response envelope;
  envelope.Result = std::string(common::AsText(in));
  (void)envelope.String();
  rpc::Result result;
  if (rpc::ReadResult(envelope, result) && !result.Request.empty()) {
    FUZZ_CHECK(envelope.Result.find(result.Request) != std::string::npos,
               "the echoed request is not the text the server wrote");
  }
  rpc::TxResult tx;
  if (rpc::ReadResult(envelope, tx)) {
    FUZZ_CHECK(tx.Json() == envelope.Result, "the transaction's text was not kept");
    (void)tx.String();
    (void)tx.Memo(0);
    (void)tx.Payment();
  }
  rpc::ResultSubmit submit;
  if (rpc::ReadResult(envelope, submit)) (void)submit.String();
  rpc::AccountInfoResult info;
  (void)rpc::ReadResult(envelope, info);
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 8192);
