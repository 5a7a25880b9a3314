/*
 * Reads single members out of parsed JSON objects, turning a missing or wrongly typed member into
 * a fixed answer or an error text. The usual path is a shared look-up that folds null into absent
 * and writes the debug line, a test for absence, a test of the kind, then the conversion. The
 * amount reader builds on two of the others, and the file check at the end stands apart. No state
 * is kept between calls.
 */
#include "syncnode/core/readers.h"

#include <string>
#include <system_error>

#include "chain/crypto/base58.h"
#include "common/format.h"
#include "common/json/json.h"
#include "kronel/kronel.h"

namespace syncnode::core {
namespace {

// The member's value, or nullptr when the member is absent or null.
const boost::json::value* member(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* v = obj.if_contains(boost::json::string_view(key.data(), key.size()));
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// The read's debug line. It is written before the kind is tested, so failed reads show too; the
// operands are built only when level 2 is on.
const boost::json::value* logged(const boost::json::object& obj, std::string_view typeWord,
                                 std::string_view key) {
  const boost::json::value* v = member(obj, key);
  if (auto verbose = kronel::V(2)) {
    // A seed pasted where an address or an amount belongs is as secret as one under "secret".
    std::string shown = common::json::PlainText(v);
    // The test runs on the rendered text, so a seed nested in a list or object is caught too, and
    // the whole text is replaced: 1/USD/ followed by a seed loses its prefix as well.
    if (chain::crypto::LooksSecret(shown)) shown = "<secret withheld>";
    verbose.Debugln("to", typeWord, key, shown);
  }
  return v;
}

std::unexpected<common::Error> typeError(std::string_view key, std::string_view found,
                                         std::string_view want) {
  // The callers pass a kind name or the word absent as found, not the value, so type errors do not
  // repeat the member's contents.
  return common::Fail(common::Sprintf("type error: member %q is %s, not %s", key, found, want));
}

std::unexpected<common::Error> wrongKind(std::string_view key, const boost::json::value& found,
                                         std::string_view want) {
  return typeError(key, common::json::KindName(found), want);
}

std::string_view text(const boost::json::value& v) {
  const auto& s = v.get_string();
  return std::string_view(s.data(), s.size());
}

// An amount object's member as a text: "" when absent, a type error when not a text.
common::Result<std::string> amountPart(const boost::json::object& amount, std::string_view key,
                                       std::string_view amountKey) {
  // Uses the silent look-up, because the enclosing object has already been logged whole.
  const boost::json::value* v = member(amount, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) {
    return wrongKind(common::Sprintf("%s.%s", amountKey, key), *v, "string");
  }
  return std::string(text(*v));
}

}  // namespace

common::Result<std::string> ToString(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* v = logged(obj, "string", key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return wrongKind(key, *v, "string");
  return std::string(text(*v));
}

common::Result<std::string> ToSecretString(const boost::json::object& obj, std::string_view key) {
  // Uses member instead of logged, which would print a text that LooksSecret does not recognise.
  const boost::json::value* v = member(obj, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return wrongKind(key, *v, "string");
  return std::string(text(*v));
}

common::Result<bool> ToBoolean(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* v = logged(obj, "bool", key);
  if (v == nullptr) return false;
  if (!v->is_bool()) return wrongKind(key, *v, "bool");
  return v->get_bool();
}

common::Result<std::string> ToBigInt(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* v = logged(obj, "big.int", key);
  if (v == nullptr) return std::string("0");
  if (!v->is_number()) return wrongKind(key, *v, "number");
  // The fraction is dropped before the range counts: 3.9 gives 3 and -0.5 gives 0, while -1 and
  // 2^64 give nothing.
  std::optional<uint64_t> n = common::json::ToUint64(*v);
  if (!n) {
    return common::Fail(
        common::Sprintf("range error: member %q holds %s, outside the unsigned 64-bit range", key,
                        common::json::PlainText(v)));
  }
  return std::to_string(*n);
}

common::Result<std::span<const boost::json::value>> ToArray(const boost::json::object& obj,
                                                            std::string_view key) {
  const boost::json::value* v = logged(obj, "array", key);
  if (v == nullptr) return std::span<const boost::json::value>();
  if (!v->is_array()) return wrongKind(key, *v, "array");
  // A reference, not a copy: the returned span points into obj, and copying here would leave it
  // dangling.
  const auto& list = v->get_array();
  return std::span<const boost::json::value>(list.data(), list.size());
}

common::Result<std::vector<std::string>> ToStringArray(const boost::json::object& obj,
                                                       std::string_view key) {
  const boost::json::value* v = logged(obj, "string.array", key);
  if (v == nullptr) return typeError(key, "absent", "array");
  if (!v->is_array()) return wrongKind(key, *v, "array");
  std::vector<std::string> texts;
  texts.reserve(v->get_array().size());
  for (const auto& elem : v->get_array()) {
    if (elem.is_null()) {
      texts.emplace_back();
    } else if (elem.is_string()) {
      texts.emplace_back(text(elem));
    } else {
      // One text was added for each earlier element, so the size is the failing index: ["a", 1]
      // reports key[1].
      return wrongKind(common::Sprintf("%s[%d]", key, texts.size()), elem, "string");
    }
  }
  return texts;
}

const boost::json::value* ToObject(const boost::json::object& obj, std::string_view key) {
  return logged(obj, "object", key);
}

common::Result<std::string> ToAmountString(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* v = ToObject(obj, key);
  if (v == nullptr) return typeError(key, "absent", "string or object");
  if (v->is_string()) return ToString(obj, key);
  if (!v->is_object()) return wrongKind(key, *v, "string or object");
  const auto& amount = v->get_object();
  // The order decides which error is reported when several members have the wrong kind: currency
  // first, then issuer, then value.
  std::string currency = TRY(amountPart(amount, "currency", key));
  std::string issuer = TRY(amountPart(amount, "issuer", key));
  std::string value = TRY(amountPart(amount, "value", key));
  if (!currency.empty() && !issuer.empty() && !value.empty()) {
    return value + "/" + currency + "/" + issuer;
  }
  // An issuer without a currency is dropped: value 1.5 with issuer X gives 1.5. Without a value
  // the result is empty even if the other two are present.
  if (currency.empty() || value.empty()) return value;
  return value + "/" + currency;
}

std::optional<boost::json::object> ArrayToMap(std::span<const boost::json::value> values,
                                              std::span<const std::string_view> columns) {
  // Must come before the loop, which indexes columns by the position in values.
  if (values.size() != columns.size()) {
    kronel::Error("the length of the data and the columns are not matched");
    return std::nullopt;
  }
  boost::json::object row;
  row.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Copies the value, so the row does not depend on the span afterwards; a repeated column name
    // keeps the last value.
    row[boost::json::string_view(columns[i].data(), columns[i].size())] = values[i];
  }
  return row;
}

bool FileExists(const std::filesystem::path& path) {
  std::error_code ec;
  // With ec passed, a failed query does not throw; it yields a type other than not_found and so
  // counts as existing.
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace syncnode::core
