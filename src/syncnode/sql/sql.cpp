#include "syncnode/sql/sql.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include "chain/data/account.h"
#include "common/format.h"
#include "kronel/kronel.h"
#include "zb/builtin/functions.h"

namespace syncnode::sql {

namespace {

namespace vl = zb::value;

const common::Error kNotOpen("database is closed");

common::Error logged(common::Error err) {
  kronel::Error(err);
  return err;
}

}  // namespace

SqlService::~SqlService() = default;

common::Status SqlService::Init(const core::ParamT& params) {
  std::string path =
      std::filesystem::path(params.DataDir + "/" + params.BlockDBName + ".zb").lexically_normal();
  zb::file::Options opts;
  opts.CanCreate = true;
  auto db = zb::db::OpenFile(path, std::move(opts));
  if (!db) kronel::Fatal(db.error());
  std::unique_lock lock(mu_);
  db_ = std::move(*db);
  return common::Ok();
}

common::Status SqlService::Close() {
  std::unique_lock lock(mu_);
  if (db_ != nullptr) {
    if (auto closed = db_->Close(); !closed) kronel::Error(closed.error());
  }
  return common::Ok();
}

common::Status SqlService::checkAddress(std::string_view address) const {
  auto account = chain::data::NewAccountFromAddress(address);
  if (!account) return common::Fail(logged(account.error()));
  return common::Ok();
}

// The table and its indices, in one transaction; a failure is logged and the insert goes on (the
// insert then reports what is still wrong). The caller holds mu_ exclusively.
void SqlService::ensureTable(std::string_view address) {
  std::string a(address);
  std::string text = common::Sprintf(
      "BEGIN TRANSACTION;"
      "CREATE TABLE IF NOT EXISTS %s (from_address string, to_address string, type string, "
      "hash string, amount string, date time);"
      "CREATE UNIQUE INDEX IF NOT EXISTS %s_hash ON %s (hash);"
      "CREATE INDEX IF NOT EXISTS %s_from ON %s (from_address);"
      "CREATE INDEX IF NOT EXISTS %s_to ON %s (to_address);"
      "CREATE INDEX IF NOT EXISTS %s_type ON %s (type);"
      "CREATE INDEX IF NOT EXISTS %s_date ON %s (date);"
      "COMMIT;",
      a, a, a, a, a, a, a, a, a, a, a);
  zb::db::TCtx ctx;
  auto r = db_->Run(&ctx, text);
  if (r.err) logged(*r.err);
}

common::Status SqlService::InsertToPaymentTable(std::string_view address, std::string_view from,
                                                std::string_view to, std::string_view t,
                                                std::string_view hash, std::string_view amount,
                                                int64_t date) {
  if (auto ok = checkAddress(address); !ok) return ok;
  std::unique_lock lock(mu_);
  if (db_ == nullptr) return common::Fail(logged(kNotOpen));
  ensureTable(address);
  vl::Time when;
  when.sec = date;
  when.zone = zb::builtin::localZone();
  std::vector<vl::Value> args{
      vl::Value::String(std::string(from)),   vl::Value::String(std::string(to)),
      vl::Value::String(std::string(t)),      vl::Value::String(std::string(hash)),
      vl::Value::String(std::string(amount)), vl::Value::TimeOf(std::move(when))};
  zb::db::TCtx ctx;
  auto r = db_->Run(&ctx,
                    common::Sprintf("BEGIN TRANSACTION;"
                                    "INSERT INTO %s VALUES($1, $2, $3, $4, $5, $6);"
                                    "COMMIT;",
                                    std::string(address)),
                    std::move(args));
  if (r.err) return common::Fail(logged(*r.err));
  return common::Ok();
}

common::Result<std::vector<Row>> SqlService::SelectFromPaymentTable(std::string_view address,
                                                                    int64_t limit, int64_t offset,
                                                                    bool newestFirst,
                                                                    std::string_view direction) {
  if (auto ok = checkAddress(address); !ok) return common::Fail(ok.error());
  std::string filter;
  if (direction == "in") {
    filter = " WHERE to_address == $1";
  } else if (direction == "out") {
    filter = " WHERE from_address == $1";
  }
  std::string text = common::Sprintf("SELECT * FROM %s%s ORDER BY date%s;", std::string(address),
                                     filter, newestFirst ? " DESC" : "");
  std::vector<vl::Value> args;
  if (!filter.empty()) args.push_back(vl::Value::String(std::string(address)));
  std::shared_lock lock(mu_);
  if (db_ == nullptr) return common::Fail(logged(kNotOpen));
  zb::db::TCtx ctx;
  auto r = db_->Run(&ctx, text, std::move(args));
  if (r.err) return common::Fail(logged(*r.err));
  if (r.rs.empty()) return std::vector<Row>{};
  return r.rs.front()->Rows(limit, offset);
}

common::Result<std::vector<Row>> SqlService::CountFromPaymentTable(std::string_view table) {
  if (auto ok = checkAddress(table); !ok) return common::Fail(ok.error());
  std::shared_lock lock(mu_);
  if (db_ == nullptr) return common::Fail(logged(kNotOpen));
  zb::db::TCtx ctx;
  auto r = db_->Run(&ctx, common::Sprintf("SELECT count() FROM %s;", std::string(table)));
  if (r.err) return common::Fail(logged(*r.err));
  if (r.rs.empty()) return std::vector<Row>{};
  return r.rs.front()->Rows(-1, 0);
}

}  // namespace syncnode::sql
