// Transaction objects, as the chain server could send them, turned into payment rows by the
// transaction service over a fresh payment database per input.
// Properties: no member of any kind or value crashes or throws; a transaction with a usable "date"
// and an account address as "Account" leaves exactly one row in the account's table, from the
// account, at the date's Unix seconds; one without a usable "date" makes no table.

#include <unistd.h>

#include <boost/json.hpp>
#include <cmath>
#include <filesystem>

#include "chain/data/account.h"
#include "common/json/json.h"
#include "fuzz/fuzz.h"
#include "syncnode/sql/sql.h"
#include "syncnode/tx/tx.h"

namespace {

using common::Bytes;
namespace fs = std::filesystem;

std::string address(uint8_t seed) {
  chain::data::Account a;
  a.bytes.fill(seed);
  return a.String();
}

std::vector<Bytes> Seeds() {
  const std::string a = address(1), b = address(2), i = address(3);
  std::vector<std::string> texts = {
      R"({"hash":"H1","TransactionType":"Payment","Account":")" + a + R"(","Destination":")" + b +
          R"(","Amount":"1000","date":0})",
      R"({"hash":"H2","TransactionType":"Payment","Account":")" + a + R"(","Destination":")" + a +
          R"(","Amount":{"value":"1.5","currency":"USD","issuer":")" + i + R"("},"date":10.9})",
      R"({"hash":"H3","TransactionType":"TrustSet","Account":")" + a +
          R"(","LimitAmount":{"value":"100","currency":"USD","issuer":")" + i + R"("},"date":7})",
      R"({"hash":"H4","TransactionType":"SetFee","Account":")" + a +
          R"(","BaseFee":"000000000000000A","date":-3.5})",
      R"({"hash":"H5","TransactionType":"OfferCreate","Account":")" + a +
          R"(","TakerGets":"5","date":1e300})",
      R"({"hash":5,"TransactionType":"TrustSet","Account":")" + a +
          R"(","LimitAmount":"100","Destination":"","date":"0"})",
  };
  std::vector<Bytes> seeds;
  for (const auto& t : texts) seeds.emplace_back(t.begin(), t.end());
  return seeds;
}

// The directory of the per-input databases; it goes when the process ends.
const std::string& Dir() {
  static const std::string* dir = [] {
    std::string d = (fs::temp_directory_path() / "fuzz_tx_XXXXXX").string();
    if (mkdtemp(d.data()) == nullptr) std::abort();
    auto* kept = new std::string(d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Dir(), ec);
    });
    return kept;
  }();
  return *dir;
}

// The transaction's date when the service must write its rows in any local zone: a number whose
// whole part is a chain date of the ledger's 32-bit range.
std::optional<int64_t> plainDate(const boost::json::object& tx) {
  const boost::json::value* date = tx.if_contains("date");
  if (date == nullptr || !date->is_number()) return std::nullopt;
  auto seconds = common::json::ToInt64(*date);
  if (!seconds || *seconds < 0 || *seconds > UINT32_MAX) return std::nullopt;
  return *seconds;
}

bool usableDate(const boost::json::object& tx) {
  const boost::json::value* date = tx.if_contains("date");
  if (date == nullptr || !date->is_number()) return false;
  auto seconds = common::json::ToInt64(*date);
  return seconds && std::llabs(*seconds) <= (int64_t{1} << 53);
}

void Run(fuzz::Input in) {
  auto parsed = common::json::Parse(common::AsText(in));
  if (!parsed || !parsed->is_object()) return;
  const boost::json::object& tx = parsed->get_object();

  syncnode::core::ParamT params;
  params.DataDir = Dir();
  params.BlockDBName = "tx";
  std::error_code ec;
  fs::remove(Dir() + "/tx.zb", ec);
  syncnode::sql::SqlService sql;
  (void)sql.Init(params);
  {
    syncnode::tx::TxService svc(sql);
    (void)svc.Init(params);
    svc.TestOnlyProcessTx(tx);
  }

  const boost::json::value* account = tx.if_contains("Account");
  if (account != nullptr && account->is_string() &&
      chain::data::NewAccountFromAddress(std::string_view(account->get_string()))) {
    const std::string a(account->get_string());
    auto rows = sql.SelectFromPaymentTable(a, -1, 0, false, "both");
    if (!usableDate(tx)) {
      FUZZ_CHECK(!rows, "a transaction without a usable date made a table");
    } else if (auto date = plainDate(tx)) {
      FUZZ_CHECK(rows && rows->size() == 1, "the account's table does not hold one row");
      FUZZ_CHECK(rows->at(0).at(0).AsString() == a, "the row is not from the account");
      FUZZ_CHECK(rows->at(0).at(5).AsTime().sec == *date + syncnode::tx::kChainEpoch,
                 "the row's date is not the transaction's");
    }
  }
  (void)sql.Close();
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
