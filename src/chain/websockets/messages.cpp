/*
 * Turns JSON objects from the chain server into plain records, one Decode overload per record
 * kind. NewStreamMessage picks an empty variant alternative from the message type, and the
 * StreamMessage overload then visits it to reach the matching reader. Simple members go through a
 * detail::Member, whose error is checked after a run of reads; lists and ledger objects are
 * serialized back to text and handed to data::UnmarshalJSON. When an error is returned, the record
 * may already hold members read before it. The fee arithmetic on the server's figures is also
 * here, with its checks for zero and overflow.
 */
#include "chain/websockets/messages.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "chain/data/json.h"
#include "chain/websockets/json_read.h"
#include "common/format.h"
#include "common/json/json.h"

namespace chain::websockets {

using common::Fail;
using common::Ok;
using common::Result;
using common::Status;
using detail::Member;

namespace {

// Gives baseFee × loadFactor ÷ loadBase, rounded down. Multiplying before dividing keeps the
// fraction: 10 × 1000 ÷ 256 is 10000 ÷ 256, so 39, while dividing first would give 10 × 3 = 30.
Result<uint64_t> cost(uint64_t baseFee, uint64_t loadFactor, uint64_t loadBase) {
  if (loadBase == 0) return Fail("load_base is 0");
  // Two 64-bit factors fit a 128-bit product, so this step cannot overflow; one factor has to be
  // widened before the multiplication or it would wrap at 64 bits.
  unsigned __int128 product = static_cast<unsigned __int128>(baseFee) * loadFactor;
  unsigned __int128 quotient = product / loadBase;
  // A large product may still be a valid cost after the division, so the limit is tested on the
  // quotient. With UINT64_MAX, 4 and 2 the quotient is 2^65 - 2 and is refused.
  if (quotient > std::numeric_limits<uint64_t>::max()) return Fail("transaction cost overflows");
  return static_cast<uint64_t>(quotient);
}

// The members that show a ledger part in a subscribe result. They are the keys the LedgerStreamMsg
// reader takes, so a key added there needs an entry here, or a result holding only that key would
// give no ledger part.
constexpr std::string_view kLedgerKeys[] = {"fee_base",    "fee_ref",           "ledger_index",
                                            "ledger_hash", "ledger_time",       "reserve_base",
                                            "reserve_inc", "validated_ledgers", "txn_count"};
constexpr std::string_view kServerKeys[] = {"server_status",
                                            "base_fee",
                                            "load_base",
                                            "load_factor",
                                            "load_factor_fee_escalation",
                                            "load_factor_fee_queue",
                                            "load_factor_fee_reference",
                                            "load_factor_server",
                                            "hostid"};

// Calls `read` with the key of every member whose key is `name` in any ASCII letter case, in object
// order, so the last one counts, stopping at the first error: a record field with no JSON key of
// its own is matched by its name in any case.
template <typename F>
Status forEachAnyCase(const boost::json::object& o, std::string_view name, F read) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (const auto& kv : o) {
    std::string_view key(kv.key().data(), kv.key().size());
    // The comparison below walks `name` for as many characters as `key` has, so unequal lengths
    // must be ruled out first.
    if (key.size() != name.size()) continue;
    if (std::equal(key.begin(), key.end(), name.begin(),
                   [&](char a, char b) { return lower(a) == lower(b); })) {
      if (Status s = read(key); !s) return s;
    }
  }
  return Ok();
}

// Reads a plain member under each matching spelling into `out`. The status of the walk is dropped
// because `in` keeps the error and the caller checks it with in.Result().
template <typename T>
void readAnyCase(Member& in, const boost::json::object& o, std::string_view name, T& out) {
  (void)forEachAnyCase(o, name, [&](std::string_view key) {
    in.Read(key, out);
    return in.Result();
  });
}

template <size_t N>
bool holdsAny(const boost::json::object& o, const std::string_view (&keys)[N]) {
  for (auto key : keys) {
    // Presence alone counts: a member holding null is a hit too, so {"fee_base":null} shows a
    // ledger part.
    if (o.contains(key)) return true;
  }
  return false;
}

}  // namespace

Result<uint64_t> ServerStreamMsg::TransactionCost() const {
  return cost(BaseFee, LoadFactor, LoadBase);
}

Result<uint64_t> SubscribeResult::TransactionCost() const {
  if (!Server) return Fail("no server status in the subscribe result");
  return Server->TransactionCost();
}

// The alternative chosen here decides which reader the StreamMessage overload of Decode runs
// later, so the record has to be made from the type before the object is decoded. Types are
// compared exactly, letter case included.
std::optional<StreamMessage> NewStreamMessage(std::string_view type) {
  if (type == "ledgerClosed") return StreamMessage(LedgerStreamMsg{});
  if (type == "transaction") return StreamMessage(TransactionStreamMsg{});
  if (type == "serverStatus") return StreamMessage(ServerStreamMsg{});
  if (type == "path_find") return StreamMessage(PathFindCreateResult{});
  return std::nullopt;
}

Status Decode(const boost::json::object& o, LedgerStreamMsg& m) {
  Member in(o);
  in.Read("fee_base", m.FeeBase);
  in.Read("fee_ref", m.FeeRef);
  in.Read("ledger_index", m.LedgerSequence);
  in.Read("ledger_hash", m.LedgerHash);
  in.Read("ledger_time", m.LedgerTime);
  in.Read("reserve_base", m.ReserveBase);
  in.Read("reserve_inc", m.ReserveIncrement);
  in.Read("validated_ledgers", m.ValidatedLedgers);
  in.Read("txn_count", m.TxnCount);
  return in.Result();
}

Status Decode(const boost::json::object& o, TransactionStreamMsg& m) {
  Member in(o);
  if (const auto* tx = o.if_contains("transaction"); tx != nullptr && !tx->is_null()) {
    if (!tx->is_object()) return Fail(detail::KindError("transaction", "object", *tx));
    // The metadata travels beside the transaction; read both in one pass.
    boost::json::object whole = tx->as_object();
    if (const auto* meta = o.if_contains("meta")) whole["meta"] = *meta;
    auto read = data::UnmarshalJSON(boost::json::serialize(whole), m.Transaction);
    if (!read) return Fail(read.error().Wrap("transaction"));
  }
  in.Read("engine_result", m.EngineResult);
  in.Read("engine_result_code", m.EngineResultCode);
  in.Read("engine_result_message", m.EngineResultMessage);
  in.Read("ledger_hash", m.LedgerHash);
  in.Read("ledger_index", m.LedgerSequence);
  readAnyCase(in, o, "status", m.Status);
  readAnyCase(in, o, "validated", m.Validated);
  return in.Result();
}

Status Decode(const boost::json::object& o, ServerStreamMsg& m) {
  Member in(o);
  in.Read("server_status", m.Status);
  in.Read("base_fee", m.BaseFee);
  in.Read("load_base", m.LoadBase);
  in.Read("load_factor", m.LoadFactor);
  in.Read("load_factor_fee_escalation", m.LoadFactorFeeEscalation);
  in.Read("load_factor_fee_queue", m.LoadFactorFeeQueue);
  in.Read("load_factor_fee_reference", m.LoadFactorFeeReference);
  in.Read("load_factor_server", m.LoadFactorServer);
  in.Read("hostid", m.HostID);
  return in.Result();
}

Status Decode(const boost::json::object& o, PathFindCreateResult& m) {
  Member in(o);
  in.Read("source_account", m.SourceAccount);
  in.Read("destination_account", m.DestinationAccount);
  in.Read("destination_amount", m.DestinationAmount);
  // Checked before the alternatives, so an unreadable account or amount is the error returned even
  // when the list is also bad.
  if (auto s = in.Result(); !s) return s;
  return forEachAnyCase(o, "alternatives", [&](std::string_view key) -> Status {
    const auto* list = o.if_contains(key);
    // Two spellings of the key are read in turn and the later list replaces the earlier one, but a
    // later null leaves it in place.
    if (list->is_null()) return Ok();
    if (!list->is_array()) return Fail(detail::KindError(key, "array", *list));
    // Cleared only once the member is known to be an array. Elements go straight into m, so an
    // error in the third one leaves the first two there.
    m.Alternatives.clear();
    for (const auto& element : list->as_array()) {
      if (!element.is_object()) return Fail(detail::KindError(key, "object", element));
      PathFindAlternative alternative;
      Member each(element.as_object());
      each.Read("source_amount", alternative.SourceAmount);
      if (auto s = each.Result(); !s) return s;
      m.Alternatives.push_back(std::move(alternative));
    }
    return Ok();
  });
}

Status Decode(const boost::json::object& o, StreamMessage& m) {
  // Overload resolution on the held alternative picks the reader; the visit fills that record and
  // does not change which kind the variant holds.
  return std::visit([&](auto& record) { return Decode(o, record); }, m);
}

Status Decode(const boost::json::object& o, AccountInfoResult& r) {
  Member in(o);
  in.Read("ledger_index", r.LedgerSequence);
  in.Read("account_data", r.AccountData);
  return in.Result();
}

Status Decode(const boost::json::object& o, TxResult& r) {
  Member in(o);
  in.Read("validated", r.Validated);
  if (auto s = in.Result(); !s) return s;
  // The transaction's members lie directly in the result object, beside "validated", so the whole
  // object goes to the transaction reader, which also finds ledger_index there.
  return data::UnmarshalJSON(boost::json::serialize(o), r.TransactionWithMetaData);
}

Status Decode(const boost::json::object& o, SubmitResult& r) {
  Member in(o);
  in.Read("engine_result", r.EngineResult);
  in.Read("engine_result_code", r.EngineResultCode);
  in.Read("engine_result_message", r.EngineResultMessage);
  in.Read("tx_blob", r.TxBlob);
  if (const auto* tx = o.if_contains("tx_json")) r.Tx = *tx;
  return in.Result();
}

namespace {

// Reads an optional member with a reader of chain/data/json.h, replacing what `out` held.
template <typename T>
Status readList(const boost::json::object& o, std::string_view key, T& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(detail::KindError(key, "array", *v));
  // Read into a local first, so a failure partway leaves `out` untouched. An empty array is a
  // success and empties the list.
  T read;
  if (auto s = data::UnmarshalJSON(boost::json::serialize(*v), read); !s) {
    return Fail(s.error().Wrap(key));
  }
  out = std::move(read);
  return Ok();
}

// Reads what the account_lines and account_offers pages share; R needs the fields LedgerSequence,
// Account and Marker. The two optionals are set only for a non-null member, so an absent
// ledger_index stays distinct from a ledger_index of 0.
template <typename R>
Status readPageHead(const boost::json::object& o, R& r) {
  Member in(o);
  if (const auto* index = o.if_contains("ledger_index"); index && !index->is_null()) {
    uint32_t n = 0;
    in.Read("ledger_index", n);
    r.LedgerSequence = n;
  }
  in.Read("account", r.Account);
  if (const auto* marker = o.if_contains("marker"); marker && !marker->is_null()) {
    data::Hash256 h;
    in.Read("marker", h);
    r.Marker = h;
  }
  return in.Result();
}

}  // namespace

Status Decode(const boost::json::object& o, AccountLinesResult& r) {
  if (auto s = readPageHead(o, r); !s) return s;
  return readList(o, "lines", r.Lines);
}

Status Decode(const boost::json::object& o, AccountOffersResult& r) {
  if (auto s = readPageHead(o, r); !s) return s;
  return readList(o, "offers", r.Offers);
}

Status Decode(const boost::json::object& o, SubscribeResult& r) {
  auto books = [&](std::string_view name, std::vector<data::OrderBookOffer>& out) {
    return forEachAnyCase(o, name, [&](std::string_view key) { return readList(o, key, out); });
  };
  if (auto s = books("asks", r.Asks); !s) return s;
  if (auto s = books("bids", r.Bids); !s) return s;
  if (auto s = books("offers", r.Offers); !s) return s;
  if (holdsAny(o, kLedgerKeys)) {
    LedgerStreamMsg ledger;
    if (auto s = Decode(o, ledger); !s) return s;
    r.Ledger = std::move(ledger);
  }
  if (holdsAny(o, kServerKeys)) {
    ServerStreamMsg server;
    if (auto s = Decode(o, server); !s) return s;
    r.Server = std::move(server);
  }
  return Ok();
}

Status Decode(const boost::json::object& o, LedgerResult& r) {
  const auto* ledger = o.if_contains("ledger");
  if (ledger == nullptr || ledger->is_null()) return Ok();
  if (!ledger->is_object()) return Fail(detail::KindError("ledger", "object", *ledger));
  if (auto s = data::UnmarshalJSON(boost::json::serialize(*ledger), r.Ledger); !s) {
    return Fail(s.error().Wrap("ledger"));
  }
  r.Ledger.Transactions.Sort();
  return Ok();
}

}  // namespace chain::websockets

namespace chain::websockets {

namespace {

// A whole number sent as a quoted decimal text.
void readQuoted(Member& in, const boost::json::object& o, std::string_view key, uint32_t& out,
                Status& s) {
  // An absent or null member leaves the text empty, and `out` then keeps its value, as it does for
  // "". `s` is shared by a row of calls: once it holds an error, later calls convert nothing, so
  // the first one is kept.
  std::string text;
  in.Read(key, text);
  if (!s || text.empty()) return;
  // strtoul reports overflow through errno and does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  char* end = nullptr;
  unsigned long n = std::strtoul(text.c_str(), &end, 10);
  // Each test catches a different text: errno a number beyond unsigned long, `end` the tail of
  // "12x", the limit 4294967296 where unsigned long has 64 bits, and the sign "-0", which strtoul
  // would take as 0.
  if (errno != 0 || *end != '\0' || n > UINT32_MAX || text[0] == '-') {
    s = Fail(common::Sprintf("json: cannot read %q: want a number in a string", key));
    return;
  }
  out = uint32_t(n);
  (void)o;
}

// Fills several values from the texts of one nested object, passing `native` to NewValue for each.
// An absent or null object or member leaves its value alone. Members are taken in the order
// listed, so values before a failing one are already stored.
Status readValues(const boost::json::object& o, std::string_view key,
                  std::initializer_list<std::pair<std::string_view, data::Value*>> members,
                  bool native) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_object()) return Fail(detail::KindError(key, "object", *v));
  for (auto [name, out] : members) {
    const auto* m = v->get_object().if_contains(name);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return Fail(detail::KindError(name, "string", *m));
    auto value = data::NewValue(m->get_string(), native);
    if (!value) return Fail(value.error().Wrap(name));
    *out = *value;
  }
  return Ok();
}

}  // namespace

Status Decode(const boost::json::object& o, LedgerHeaderResult& r) {
  if (const auto* ledger = o.if_contains("ledger"); ledger && !ledger->is_null()) {
    if (!ledger->is_object()) return Fail(detail::KindError("ledger", "object", *ledger));
    // The text is read as a full ledger and the assignment to the LedgerHeader field keeps the
    // header alone, so the whole object must be readable though only its header is wanted.
    data::Ledger full;
    if (auto s = data::UnmarshalJSON(boost::json::serialize(*ledger), full); !s) {
      return Fail(s.error().Wrap("ledger"));
    }
    r.Ledger = full;
  }
  Member in(o);
  in.Read("ledger_index", r.LedgerSequence);
  if (const auto* hash = o.if_contains("ledger_hash"); hash && !hash->is_null()) {
    data::Hash256 h;
    in.Read("ledger_hash", h);
    r.LedgerHash = h;
  }
  in.Read("ledger_data", r.LedgerData);
  return in.Result();
}

Status Decode(const boost::json::object& o, LedgerDataResult& r) {
  Member in(o);
  in.Read("ledger_index", r.LedgerSequence);
  in.Read("ledger_hash", r.LedgerHash);
  if (const auto* marker = o.if_contains("marker"); marker && !marker->is_null()) {
    data::Hash256 h;
    in.Read("marker", h);
    r.Marker = h;
  }
  if (auto s = in.Result(); !s) return s;
  return readList(o, "state", r.State);
}

Status Decode(const boost::json::object& o, BookOffersResult& r) {
  Member in(o);
  in.Read("ledger_index", r.LedgerSequence);
  if (auto s = in.Result(); !s) return s;
  return readList(o, "offers", r.Offers);
}

Status Decode(const boost::json::object& o, FeeResult& r) {
  Member in(o);
  // Bad number texts are gathered in `s`, while members of the wrong kind show up in `in`, so both
  // have to be checked before going on.
  Status s;
  readQuoted(in, o, "current_ledger_size", r.CurrentLedgerSize, s);
  readQuoted(in, o, "current_queue_size", r.CurrentQueueSize, s);
  readQuoted(in, o, "expected_ledger_size", r.ExpectedLedgerSize, s);
  readQuoted(in, o, "max_queue_size", r.MaxQueueSize, s);
  in.Read("status", r.Status);
  if (!s) return s;
  if (auto st = in.Result(); !st) return st;
  if (auto st = readValues(o, "drops",
                           {{"base_fee", &r.BaseFee},
                            {"minimum_fee", &r.MinimumFee},
                            {"open_ledger_fee", &r.OpenLedgerFee},
                            {"median_fee", &r.MedianFee}},
                           true);
      !st) {
    return st;
  }
  return readValues(o, "levels",
                    {{"median_level", &r.MedianLevel},
                     {"minimum_level", &r.MinimumLevel},
                     {"open_ledger_level", &r.OpenLedgerLevel},
                     {"reference_level", &r.ReferenceLevel}},
                    false);
}

Status Decode(const boost::json::object& o, AccountTxResult& r) {
  if (auto s = readList(o, "transactions", r.Transactions); !s) return s;
  // Kept as JSON, since here the marker is not a hash. A page without one leaves r.Marker as it
  // was, so a caller that takes an empty marker for the last page needs a fresh record per page.
  if (const auto* marker = o.if_contains("marker"); marker && !marker->is_null())
    r.Marker = *marker;
  return Ok();
}

Status Decode(const boost::json::object& o, BinaryLedgerDataResult& r) {
  Member in(o);
  if (const auto* marker = o.if_contains("marker"); marker && !marker->is_null()) {
    data::Hash256 h;
    in.Read("marker", h);
    r.Marker = h;
  }
  if (auto s = in.Result(); !s) return s;
  const auto* state = o.if_contains("state");
  if (state == nullptr || state->is_null()) return Ok();
  if (!state->is_array()) return Fail(detail::KindError("state", "array", *state));
  // Elements are appended to what r.State holds, so decoding several pages into one record
  // collects them. An element lacking data or index gives an empty text for it.
  for (const auto& element : state->get_array()) {
    if (!element.is_object()) return Fail(detail::KindError("state", "object", element));
    std::string data, index;
    Member each(element.get_object());
    each.Read("data", data);
    each.Read("index", index);
    if (auto s = each.Result(); !s) return s;
    r.State.emplace_back(std::move(data), std::move(index));
  }
  return Ok();
}

namespace {

// Unlike readList, this makes no kind check of its own and reads straight into `out`; the path
// reader decides what it accepts, and its error is put behind the key's name.
Status readPaths(const boost::json::object& o, std::string_view key, data::PathSet& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (auto s = data::UnmarshalJSON(boost::json::serialize(*v), out); !s) {
    return Fail(common::Sprintf("json: cannot read %q: %s", key, s.error()));
  }
  return Ok();
}

}  // namespace

Status Decode(const boost::json::object& o, TavrinPathFindResult& r) {
  Member in(o);
  in.Read("destination_account", r.DestinationAccount);
  if (auto s = in.Result(); !s) return s;
  if (const auto* list = o.if_contains("destination_currencies"); list && !list->is_null()) {
    if (!list->is_array()) return Fail(detail::KindError("destination_currencies", "array", *list));
    r.DestinationCurrencies.clear();
    for (const auto& element : list->get_array()) {
      if (!element.is_string()) {
        return Fail(detail::KindError("destination_currencies", "string", element));
      }
      r.DestinationCurrencies.emplace_back(element.get_string());
    }
  }
  return forEachAnyCase(o, "alternatives", [&](std::string_view key) -> Status {
    const auto* list = o.if_contains(key);
    if (list->is_null()) return Ok();
    if (!list->is_array()) return Fail(detail::KindError(key, "array", *list));
    r.Alternatives.clear();
    for (const auto& element : list->get_array()) {
      if (!element.is_object()) return Fail(detail::KindError(key, "object", element));
      const auto& each = element.get_object();
      // Made anew for each element, so paths the element lacks stay empty and are not carried over
      // from the one before.
      TavrinPathAlternative alternative;
      Member member(each);
      member.Read("source_amount", alternative.SourceAmount);
      if (auto s = member.Result(); !s) return s;
      if (auto s = readPaths(each, "paths_computed", alternative.PathsComputed); !s) return s;
      if (auto s = readPaths(each, "paths_canonical", alternative.PathsCanonical); !s) return s;
      r.Alternatives.push_back(std::move(alternative));
    }
    return Ok();
  });
}

}  // namespace chain::websockets
