#pragma once
// Internal to chain/websockets: typed reads of a reply object's members, keeping the first error.
//
//   Member in(object);
//   in.Read("ledger_index", result.LedgerSequence);
//   in.Read("ledger_hash", result.LedgerHash);
//   return in.Result();
//
// An absent or null member leaves its field unchanged. Numbers must be whole and in the field's
// range (JSON integers, or floats with no fraction); texts of hashes, accounts and result tokens
// must parse. Errors read "json: cannot read \"KEY\": ...".

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "chain/data/account.h"
#include "chain/data/amount.h"
#include "chain/data/hash.h"
#include "chain/data/ledger_entry.h"
#include "chain/data/ledger_time.h"
#include "chain/data/result.h"
#include "common/error.h"

namespace chain::websockets::detail {

// "json: cannot read \"KEY\": want WANT, got KIND".
std::string KindError(std::string_view key, std::string_view want, const boost::json::value& v);

// The value as a whole number in [min, max]; nothing otherwise.
std::optional<int64_t> WholeSigned(const boost::json::value& v);
std::optional<uint64_t> WholeUnsigned(const boost::json::value& v);

class Member {
 public:
  explicit Member(const boost::json::object& o) : o_(o) {}

  void Read(std::string_view key, uint64_t& out);
  void Read(std::string_view key, uint32_t& out);
  void Read(std::string_view key, int64_t& out);
  void Read(std::string_view key, bool& out);
  void Read(std::string_view key, std::string& out);
  void Read(std::string_view key, data::Hash256& out);
  void Read(std::string_view key, data::Account& out);
  void Read(std::string_view key, data::TavrinTime& out);
  void Read(std::string_view key, data::TransactionResult& out);
  void Read(std::string_view key, data::Amount& out);
  void Read(std::string_view key, data::LedgerEntry& out);

  common::Status Result() const { return status_; }

 private:
  // The member to read, or null when it is absent or null or an earlier read failed.
  const boost::json::value* find(std::string_view key) const;
  void fail(std::string text);

  const boost::json::object& o_;
  common::Status status_;
};

}  // namespace chain::websockets::detail
