#pragma once
// What the sync pipeline asks of the chain server, one request at a time. The "sync" request
// channel implements it over its reconnecting connection; tests give a chain of their own.
//
// Every answer is the reply's "result" object when the reply's "status" is exactly "success", and
// nothing otherwise; an error is a request that got no reply (time-out, closed channel).
//
// Thread safety: implementations may be called from any task.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace syncnode::sync {

// A ledger is asked for by number (the poller) or by hash (the ledger stream).
using Selector = std::variant<uint64_t, std::string>;

class ChainSource {
 public:
  virtual ~ChainSource() = default;
  // "ledger_closed": the latest closed ledger's number.
  virtual common::Result<int64_t> LatestClosed() = 0;
  // "ledger" with its transaction hashes, by number or by hash.
  virtual common::Result<std::optional<boost::json::object>> Ledger(const Selector& s) = 0;
  // "tx" by hash.
  virtual common::Result<std::optional<boost::json::object>> Transaction(std::string_view hash) = 0;
};

}  // namespace syncnode::sync
