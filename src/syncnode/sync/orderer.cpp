/*
 * Keeps a map of ledgers waiting for their turn and a cursor, the number and hash of the last one
 * released. File sorts out what cannot wait in the map, and release then drains it from the cursor
 * until a number is absent or a parent hash differs. The placeholder builders and IsPlaceholder
 * must agree on one shape, since File recognises a failed fetch by its fields alone.
 */
#include "syncnode/sync/orderer.h"

#include "common/json/json.h"
#include "kronel/kronel.h"
#include "syncnode/core/readers.h"

namespace syncnode::sync {

const std::string kZeroHash(64, '0');

namespace {

boost::json::object placeholder(boost::json::value index, std::string_view hash) {
  boost::json::object ledger;
  ledger["parent_hash"] = kZeroHash;
  ledger["transactions"] = boost::json::array();
  boost::json::object b;
  b["ledger_index"] = std::move(index);
  b["ledger_hash"] = hash;
  b["ledger"] = std::move(ledger);
  return b;
}

std::string text(const boost::json::object& obj, std::string_view key) {
  return core::ToString(obj, key).value_or("");
}

std::string parentHash(const boost::json::object& b) {
  const boost::json::value* ledger = core::ToObject(b, "ledger");
  if (ledger == nullptr || !ledger->is_object()) return "";
  return text(ledger->get_object(), "parent_hash");
}

// A missing or non-numeric index gives -1, which File drops.
int64_t indexOf(const boost::json::object& b) {
  const boost::json::value* v = core::ToObject(b, "ledger_index");
  return v != nullptr ? common::json::ToInt64(*v).value_or(-1) : -1;
}

}  // namespace

boost::json::object NumberPlaceholder(uint64_t number) {
  return placeholder(boost::json::value(static_cast<double>(number)), kZeroHash);
}

boost::json::object HashPlaceholder(std::string_view hash) {
  return placeholder(boost::json::value(0.0), hash);
}

// The size test keeps a real ledger with further fields, such as a close time, from passing as a
// placeholder.
bool IsPlaceholder(const boost::json::object& b) {
  const boost::json::value* ledger = core::ToObject(b, "ledger");
  if (ledger == nullptr || !ledger->is_object()) return false;
  const boost::json::object& l = ledger->get_object();
  const boost::json::value* txs = l.if_contains("transactions");
  return l.size() == 2 && parentHash(b) == kZeroHash && txs != nullptr && txs->is_array() &&
         txs->get_array().empty() && (text(b, "ledger_hash") == kZeroHash || indexOf(b) == 0);
}

Orderer::Orderer(int64_t lastIndex, std::string lastHash, bool verify)
    : lastIndex_(lastIndex), lastHash_(std::move(lastHash)), verify_(verify) {}

Orderer::Released Orderer::File(boost::json::object ledger) {
  Released out;
  int64_t index = indexOf(ledger);
  bool placeholder = IsPlaceholder(ledger);
  // Tested before the placeholder branch, so a late placeholder for a released number causes no
  // refetch.
  if (index <= lastIndex_ || index < 0) return out;  // already released, or no number at all
  if (placeholder && index != 0) {
    // Only the chain's start may be a placeholder; anything else is fetched again.
    out.refetch.push_back(static_cast<uint64_t>(index));
    return out;
  }
  // Its index is 0, so on an empty store it would otherwise be filed as ledger 0.
  if (placeholder && text(ledger, "ledger_hash") != kZeroHash) return out;  // a hash selector's
  pending_.insert_or_assign(index, std::move(ledger));
  release(out);
  return out;
}

void Orderer::release(Released& out) {
  // With 50 released and 52 and 53 pending, filing 51 releases all three.
  for (auto it = pending_.find(lastIndex_ + 1); it != pending_.end();
       it = pending_.find(lastIndex_ + 1)) {
    const boost::json::object& x = it->second;
    std::string hash = text(x, "ledger_hash");
    if (verify_) {
      std::string parent = parentHash(x);
      if (parent != lastHash_) {
        kronel::Error("block verify error:", lastIndex_, lastHash_, it->first, hash, parent);
        // The ledger stays pending and the cursor unmoved, so the next ledger filed repeats the
        // check unless a copy has replaced this one.
        return;
      }
      lastHash_ = hash;
    }
    lastIndex_ = it->first;
    out.ledgers.push_back(std::move(it->second));
    pending_.erase(it);
  }
}

}  // namespace syncnode::sync
