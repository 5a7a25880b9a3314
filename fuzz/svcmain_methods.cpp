// Requests to the API server as its parameter reader sees them: the input up to the first newline
// is the address's query, the rest the body. The list it reads then goes through the dispatcher,
// to a method chosen by the input's length, over an empty block store (the signing methods with no
// configuration and no chain server) and a payment table holding one account's records.
// Properties: any bytes end in a list or an error; an error never quotes a body; no method
// crashes or throws on any list; a page of payment records is a list of at most the page size.

#include <unistd.h>

#include <filesystem>

#include "chain/data/account.h"
#include "common/json/json.h"
#include "fuzz/fuzz.h"
#include "svcmain/methods/methods.h"
#include "svcmain/methods/reply.h"
#include "syncnode/kv/kv.h"
#include "syncnode/sql/sql.h"

namespace {

using common::Bytes;
namespace methods = svcmain::methods;

// The account whose payment table holds kRecords records.
std::string Payer() {
  chain::data::Account a;
  a.bytes.fill(7);
  return a.String();
}
constexpr int kRecords = 12;

std::vector<Bytes> Seeds() {
  std::vector<std::string> texts = {
      "\n{\"jsonrpc\":\"2.0\",\"params\":[\"ABCD\",true]}",
      "\n{\"params\":[\"5\",\"0\"]} trailing",
      "params=%5B%22a+b%22%2C5%5D\n",
      "x=1&params=[\"-1\",\"9223372036854775808\"]\n",
      "\n[1,2]",
      "\n{\"params\":{\"a\":1}}",
      "params=%zz\n",
      "\n{\"params\":[{\"from\":\"x\",\"to\":\"y\",\"value\":\"1/TVZ/0\",\"sequence\":3,"
      "\"fee\":15.9,\"memos\":[\"cafe\",\"\",{\"type\":\"6f\",\"data\":\"x\"}]}]}",
      "\n{\"params\":[\"0x00ff\",\"0X0\"]}",
  };
  // Pages of the payment table: padded to a length that picks "ov_account".
  for (std::string page :
       {"[\"" + Payer() + "\",1.5,4,false,\"in\"]", "[\"" + Payer() + "\",3037000500,3037000500]",
        "[\"" + Payer() + "\",-2,1e300,null,\"out\"]", "[\"" + Payer() + "x\"]"}) {
    std::string t = "\n{\"params\":" + page + "}";
    while (t.size() % 16 != 15) t += ' ';
    texts.push_back(t);
  }
  std::vector<Bytes> seeds;
  for (const auto& t : texts) seeds.emplace_back(t.begin(), t.end());
  return seeds;
}

// One empty store for every input: lookups only read it. Its directory goes when the process ends.
std::string storeDir;

syncnode::kv::KvService& Store() {
  static syncnode::kv::KvService* kv = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "fuzz_methods_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    storeDir = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(storeDir, ec);
    });
    syncnode::core::ParamT p;
    p.DataDir = dir;
    p.BlockDBName = "orvane.db";
    p.StateDBName = "state.db";
    auto* s = new syncnode::kv::KvService();
    (void)s->Init(p);
    return s;
  }();
  return *kv;
}

// The payment table beside the store, filled once; pages only read it.
syncnode::sql::SqlService& Payments() {
  static syncnode::sql::SqlService* sql = [] {
    Store();
    syncnode::core::ParamT p;
    p.DataDir = storeDir;
    p.BlockDBName = "payments";
    auto* s = new syncnode::sql::SqlService();
    (void)s->Init(p);
    const std::string payer = Payer();
    for (int i = 0; i < kRecords; ++i) {
      (void)s->InsertToPaymentTable(payer, payer, i % 2 == 0 ? payer : "r", "Payment",
                                    std::to_string(i), "1", 946684800 + i);
    }
    return s;
  }();
  return *sql;
}

void Run(fuzz::Input in) {
  std::string_view text = common::AsText(in);
  size_t nl = text.find('\n');
  common::net::HttpRequest req;
  req.method = "POST";
  req.target = "/api";
  if (nl != std::string_view::npos) {
    req.target += "?" + std::string(text.substr(0, nl));
    req.body = std::string(text.substr(nl + 1));
  } else {
    req.body = std::string(text);
  }
  auto params = methods::getParamArray(req);
  if (!params) {
    FUZZ_CHECK(req.body.size() < 16 || params.error().Message().find(req.body) == std::string::npos,
               "the error quotes the body");
    return;
  }
  static constexpr std::string_view kMethods[] = {
      "ov_syncing",
      "ov_getBlockByHash",
      "ov_getBlockByNumber",
      "ov_getBlockTransactionCountByHash",
      "ov_getBlockTransactionCountByNumber",
      "ov_getTransactionByHash",
      "ov_getTransactionReceipt",
      "ov_getTransactionByBlockHashAndIndex",
      "ov_getTransactionByBlockNumberAndIndex",
      "ov_unknown",
      // Without configuration, remote service or "call" channel these read their parameters
      // and fail where they would sign with a configured key or reach the chain server.
      "ov_sign",
      "ov_signTransaction",
      "ov_sendTransaction",
      "ov_sendRawTransaction",
      "ov_transfer",
      "ov_account",
  };
  methods::ServiceContext ctx;
  ctx.kv = &Store();
  ctx.sql = &Payments();
  std::string_view method = kMethods[text.size() % std::size(kMethods)];
  auto got = ctx.service(method, *params);
  FUZZ_CHECK(got || got.error().Message().find("internal error") == std::string::npos,
             "%s threw: %s", std::string(method).c_str(), got.error().Message().c_str());
  if (!got) return;
  if (method == "ov_account") {
    FUZZ_CHECK(got->is_array(), "a page that is no list");
    auto size = params->size() > 2 ? common::json::ToInt64((*params)[2]) : std::nullopt;
    FUZZ_CHECK(got->as_array().size() <= static_cast<size_t>(kRecords) &&
                   (!size || *size < 0 || got->as_array().size() <= static_cast<uint64_t>(*size)),
               "%zu records in a page", got->as_array().size());
  }
  (void)methods::SuccessText(0, *got);
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
