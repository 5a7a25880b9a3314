/*
 * Moves members of a JSON reply into typed C++ fields, checking kind and range on the way. Each
 * Read looks its member up through find, which returns null once a read has failed, so a caller
 * can chain reads and test Result once at the end. Fields filled before the failure keep their new
 * values. Numbers go through WholeSigned or WholeUnsigned, hashes, accounts and result tokens
 * through the string overload, and amounts and ledger entries are turned back into JSON text for
 * data::UnmarshalJSON.
 */
#include "chain/websockets/json_read.h"

#include <boost/json/serialize.hpp>
#include <cmath>
#include <limits>

#include "chain/data/json.h"
#include "common/format.h"
#include "common/json/json.h"

namespace chain::websockets::detail {

std::string KindError(std::string_view key, std::string_view want, const boost::json::value& v) {
  return common::Sprintf("json: cannot read %q: want %s, got %s", key, want,
                         common::json::KindName(v));
}

// All three number kinds are accepted because the kind depends on how the number was written or
// built: 5 is an integer, while 5.0 and 1e3 parse as doubles and give 5 and 1000. 5.5 gives
// nothing.
std::optional<int64_t> WholeSigned(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // Compared before the cast, since a larger value would turn negative.
    if (v.get_uint64() > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    // 2^63 is the first double past the range; every double below it converts exactly.
    if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return int64_t(d);
  }
  return std::nullopt;
}

std::optional<uint64_t> WholeUnsigned(const boost::json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    // Without this test -1 would wrap to 18446744073709551615.
    if (v.get_int64() < 0) return std::nullopt;
    return uint64_t(v.get_int64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    // The upper bound is 2^64, the first double out of range; converting it would be undefined.
    // NaN fails the trunc comparison because it is unequal to itself, and infinities fail the
    // range tests.
    if (std::trunc(d) != d || d < 0 || d >= 18446744073709551616.0) return std::nullopt;
    return uint64_t(d);
  }
  return std::nullopt;
}

const boost::json::value* Member::find(std::string_view key) const {
  // This check makes every read after a failure a no-op, which is how the first error survives.
  if (!status_) return nullptr;
  const auto* v = o_.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

void Member::fail(std::string text) {
  if (status_) status_ = common::Fail(std::move(text));
}

void Member::Read(std::string_view key, uint64_t& out) {
  const auto* v = find(key);
  if (v == nullptr) return;
  auto n = WholeUnsigned(*v);
  if (!n) return fail(KindError(key, "unsigned 64-bit number", *v));
  out = *n;
}

void Member::Read(std::string_view key, uint32_t& out) {
  const auto* v = find(key);
  if (v == nullptr) return;
  auto n = WholeUnsigned(*v);
  // 4294967295 is the last value accepted; 4294967296 would be cut to 0 by the cast below.
  if (!n || *n > std::numeric_limits<uint32_t>::max()) {
    return fail(KindError(key, "unsigned 32-bit number", *v));
  }
  out = uint32_t(*n);
}

void Member::Read(std::string_view key, int64_t& out) {
  const auto* v = find(key);
  if (v == nullptr) return;
  auto n = WholeSigned(*v);
  if (!n) return fail(KindError(key, "signed 64-bit number", *v));
  out = *n;
}

void Member::Read(std::string_view key, bool& out) {
  const auto* v = find(key);
  if (v == nullptr) return;
  // Strict on kind: neither 1 nor "true" is taken as a bool.
  if (!v->is_bool()) return fail(KindError(key, "bool", *v));
  out = v->get_bool();
}

void Member::Read(std::string_view key, std::string& out) {
  const auto* v = find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return fail(KindError(key, "string", *v));
  out = std::string(v->get_string());
}

void Member::Read(std::string_view key, data::Hash256& out) {
  std::string text;
  Read(key, text);
  // text is empty both for an absent member and for "". Asking find again tells them apart: the
  // absent one leaves out alone, while "" goes on to be parsed.
  if (!status_ || find(key) == nullptr) return;
  auto hash = data::NewHash256(text);
  if (!hash) return fail(common::Sprintf("json: cannot read %q: %s", key, hash.error()));
  out = *hash;
}

void Member::Read(std::string_view key, data::Account& out) {
  std::string text;
  Read(key, text);
  if (!status_ || find(key) == nullptr) return;
  auto account = data::NewAccountFromAddress(text);
  if (!account) return fail(common::Sprintf("json: cannot read %q: %s", key, account.error()));
  out = *account;
}

void Member::Read(std::string_view key, data::TavrinTime& out) {
  // Starts from the current value because SetUint32 runs whatever the read did; an absent, null or
  // unreadable member then writes the same seconds back.
  uint32_t seconds = out.Uint32();
  Read(key, seconds);
  out.SetUint32(seconds);
}

void Member::Read(std::string_view key, data::TransactionResult& out) {
  std::string token;
  Read(key, token);
  if (!status_ || find(key) == nullptr) return;
  auto code = data::reverseResults[token];
  // A token the table has no code for is an error and leaves out unchanged.
  if (!code) {
    return fail(common::Sprintf("json: cannot read %q: Unknown TransactionResult: %s", key, token));
  }
  out = *code;
}

void Member::Read(std::string_view key, data::Amount& out) {
  const auto* v = find(key);
  if (v == nullptr) return;
  // UnmarshalJSON takes JSON text, so the parsed value is serialized again. The kind is not
  // checked here; which forms an amount may have is left to that function.
  if (auto s = data::UnmarshalJSON(boost::json::serialize(*v), out); !s) {
    fail(common::Sprintf("json: cannot read %q: %s", key, s.error()));
  }
}

void Member::Read(std::string_view key, data::LedgerEntry& out) {
  const auto* v = find(key);
  if (v == nullptr) return;
  // Checked first so that a value of another kind gets the usual want/got message instead of a
  // parser error.
  if (!v->is_object()) return fail(KindError(key, "object", *v));
  if (auto s = data::UnmarshalJSON(boost::json::serialize(*v), out); !s) {
    fail(common::Sprintf("json: cannot read %q: %s", key, s.error()));
  }
}

}  // namespace chain::websockets::detail
