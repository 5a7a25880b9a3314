// Requests to the API server as its parameter reader sees them: the input up to the first newline
// is the address's query, the rest the body. The list it reads then goes through the dispatcher,
// to a method chosen by the input's length, over an empty block store (the signing methods with no
// configuration and no chain server).
// Properties: any bytes end in a list or an error; an error never quotes a body; no method
// crashes or throws on any list.

#include <unistd.h>

#include <filesystem>

#include "fuzz/fuzz.h"
#include "svcmain/methods/methods.h"
#include "svcmain/methods/reply.h"
#include "syncnode/kv/kv.h"

namespace {

using common::Bytes;
namespace methods = svcmain::methods;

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
  };
  methods::ServiceContext ctx;
  ctx.kv = &Store();
  std::string_view method = kMethods[text.size() % std::size(kMethods)];
  auto got = ctx.service(method, *params);
  FUZZ_CHECK(got || got.error().Message().find("internal error") == std::string::npos,
             "%s threw: %s", std::string(method).c_str(), got.error().Message().c_str());
  if (got) (void)methods::SuccessText(0, *got);
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
