/*
 * Turns ledger records, amounts, transactions and lists of them into JSON text and back. Writing
 * goes from a MarshalJSON overload through writeDocument to writeRecord, which walks a record's
 * field descriptions and passes the values to writeMember and writeValue. Reading goes from an
 * UnmarshalJSON overload through readDocument, which validates the whole text, to readers that cut
 * raw spans with forEachMember and forEachElement and match keys to the same descriptions. Types
 * whose JSON differs from their fields, such as amounts, affected nodes and ledgers, have their
 * own writer and reader, which must be changed together.
 */
#include "chain/data/json.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <type_traits>

#include "chain/data/ledger_time.h"
#include "chain/data/records.h"
#include "chain/data/result.h"
#include "common/bytes.h"
#include "common/format.h"
#include "common/json/json.h"

namespace chain::data {
namespace {

using common::Fail;
using common::Ok;
using common::Sprintf;
using common::Status;

// ---- raw JSON text ----
//
// The readers work on the raw text of each value, as the chain server's forms need it: the
// transaction and ledger-entry readers search an object's own text for its type name, and a
// value may be read twice. The entry points check the whole document once (common::json); below
// that, spans are cut from text known to be well formed, with every index still checked.

constexpr size_t npos = std::string_view::npos;

// Takes just the four whitespace characters of the JSON grammar; std::isspace would also accept
// vertical tab and form feed.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Narrows the view without copying, so the result points into the same text as s.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Returns s.size() when only spaces are left, so the result has to be compared with the size
// before it is used as an index.
size_t skipSpace(std::string_view s, size_t at) {
  while (at < s.size() && isSpace(s[at])) ++at;
  return at;
}

// The end of the string literal whose opening quote is at s[at]; npos when unterminated.
size_t stringEnd(std::string_view s, size_t at) {
  // A backslash skips the character after it, so an escaped quote does not end the literal. In
  // "a\"b" the quotes stand at 0, 3 and 5; the one at 3 is skipped and the result is 6.
  for (++at; at < s.size(); ++at) {
    if (s[at] == '\\') {
      ++at;
    } else if (s[at] == '"') {
      return at + 1;
    }
  }
  return npos;
}

// The end of the value that starts at s[at]; npos when it is cut short.
size_t valueEnd(std::string_view s, size_t at) {
  if (at >= s.size()) return npos;
  char c = s[at];
  if (c == '"') return stringEnd(s, at);
  if (c == '{' || c == '[') {
    // One counter serves braces and brackets, and strings are jumped over whole so that a bracket
    // inside text is not counted. For {"a":[1]} the depth goes 1, 2, 1, 0 and the result is 9.
    // Whether the two kinds pair up is not checked here.
    size_t depth = 0;
    for (; at < s.size(); ++at) {
      char d = s[at];
      if (d == '"') {
        size_t end = stringEnd(s, at);
        if (end == npos) return npos;
        // Steps back onto the closing quote because the loop's own ++at then moves past it. With
        // at = end the character after the string, perhaps the closing brace, would be missed.
        at = end - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return at + 1;
      }
    }
    return npos;
  }
  // A number, true, false or null runs up to the next space or delimiter. A span of no characters
  // gives npos, which is how forEachElement refuses the missing element in [1,].
  size_t start = at;
  while (at < s.size() && !isSpace(s[at]) && s[at] != ',' && s[at] != '}' && s[at] != ']' &&
         s[at] != ':') {
    ++at;
  }
  return at > start ? at : npos;
}

const common::Error kMalformed("json: malformed text");

// Judges by the first character alone, which is enough in validated text: there t or f can only
// begin a bool and n only null, and what is left is a number. Readers compare the returned words
// as well as print them, so changing "number" or "object" here changes what they accept.
std::string_view kindOf(std::string_view raw) {
  if (raw.empty()) return "nothing";
  switch (raw[0]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

bool isNull(std::string_view raw) {
  return raw == "null";
}

common::Error kindError(std::string_view raw, std::string_view want) {
  return common::Error(Sprintf("json: cannot unmarshal %s into %s", kindOf(raw), want));
}

// Calls f(key, rawValue) for each member of the object `raw`, in order; stops at the first error.
template <class F>
Status forEachMember(std::string_view raw, F&& f) {
  // The values passed to f are views into raw and may be kept while that text lives, as
  // readAffectedNode and readTxm do. The key may point into decoded, which is gone after the
  // iteration, so f must not keep it. A repeated key calls f again, and what happens to the
  // earlier value is up to f.
  raw = trim(raw);
  if (raw.empty() || raw[0] != '{') return Fail(kindError(raw, "object"));
  size_t at = skipSpace(raw, 1);
  if (at < raw.size() && raw[at] == '}') return Ok();
  for (;;) {
    if (at >= raw.size() || raw[at] != '"') return Fail(kMalformed);
    size_t keyEnd = stringEnd(raw, at);
    if (keyEnd == npos) return Fail(kMalformed);
    std::string_view quotedKey = raw.substr(at, keyEnd - at);
    std::string decoded;
    std::string_view key = quotedKey.substr(1, quotedKey.size() - 2);
    if (key.find('\\') != npos) {
      decoded = TRY(common::json::Unquote(quotedKey));
      key = decoded;
    }
    at = skipSpace(raw, keyEnd);
    if (at >= raw.size() || raw[at] != ':') return Fail(kMalformed);
    at = skipSpace(raw, at + 1);
    size_t end = valueEnd(raw, at);
    if (end == npos) return Fail(kMalformed);
    TRY(f(key, raw.substr(at, end - at)));
    at = skipSpace(raw, end);
    if (at >= raw.size()) return Fail(kMalformed);
    if (raw[at] == '}') return Ok();
    if (raw[at] != ',') return Fail(kMalformed);
    // After a comma the check at the top of the loop demands a quote, so {"a":1,} is refused.
    at = skipSpace(raw, at + 1);
  }
}

// Calls f(rawElement) for each element of the array `raw`, in order.
template <class F>
Status forEachElement(std::string_view raw, F&& f) {
  // Null is not an array and fails here, so a caller that accepts null must test for it first, as
  // readMember does.
  raw = trim(raw);
  if (raw.empty() || raw[0] != '[') return Fail(kindError(raw, "array"));
  size_t at = skipSpace(raw, 1);
  if (at < raw.size() && raw[at] == ']') return Ok();
  for (;;) {
    size_t end = valueEnd(raw, at);
    if (end == npos) return Fail(kMalformed);
    TRY(f(raw.substr(at, end - at)));
    at = skipSpace(raw, end);
    if (at >= raw.size()) return Fail(kMalformed);
    if (raw[at] == ']') return Ok();
    if (raw[at] != ',') return Fail(kMalformed);
    at = skipSpace(raw, at + 1);
  }
}

// The text of a JSON string value; `want` names the target in the error for any other kind.
common::Result<std::string> stringOf(std::string_view raw, std::string_view want) {
  if (raw.empty() || raw[0] != '"') return Fail(kindError(raw, want));
  return common::json::Unquote(raw);
}

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts keep bytes above 127 from reaching std::tolower as negative values, for which its
// behaviour is undefined.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// ---- type traits ----

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsPoly : std::false_type {};
template <class I>
struct IsPoly<Poly<I>> : std::true_type {};

template <class T>
struct IsRecordList : std::false_type {};
// Matches std::vector itself, not a class derived from it.
template <class T>
struct IsRecordList<std::vector<T>> : std::bool_constant<Described<T>> {};

// Byte types that are written with String() and read through readHexInto into their bytes array; a
// type added here needs both members.
template <class T>
constexpr bool kHexBytes = std::is_same_v<T, Hash128> || std::is_same_v<T, Hash160> ||
                           std::is_same_v<T, Hash256> || std::is_same_v<T, PublicKey>;

// Leaves out bool, which std::is_integral counts as an integer but JSON writes as true or false.
// The two flag types go through the same number code, for which parseInteger replaces an enum by
// its underlying type.
template <class T>
constexpr bool kNumber = (std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                         std::is_same_v<T, TransactionFlag> || std::is_same_v<T, LedgerEntryFlag>;

// ---- writing ----

void appendNumber(std::string& out, uint64_t v) {
  // The largest uint64_t, 18446744073709551615, has 20 digits, so the buffer is long enough for
  // every value and the error code of to_chars is not looked at.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendText(std::string& out, std::string_view text) {
  common::json::AppendQuoted(out, text);
}

// Declared ahead because writeRecord and writeValue call each other: a record's field may itself
// be a record or a list of records.
template <Described R>
Status writeRecord(std::string& out, const R& record);
Status writeAmount(std::string& out, const Amount& amount);
Status writeAffectedNode(std::string& out, const AffectedNode& node);
Status writeTxSlice(std::string& out, const TransactionSlice& txs);
Status writeEntry(std::string& out, const LedgerEntry& entry);
Status writeAsset(std::string& out, const Asset& asset);
Status writeBookOffer(std::string& out, const OrderBookOffer& offer);

// Picks the JSON form by the static type of v, at compile time. The order of the branches matters:
// AffectedNode and OrderBookOffer are described records too, so their branches must stand before
// the general one at the end or their special forms would be lost. A new type that is both written
// and read needs a branch here and in readValue.
template <class T>
Status writeValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, TransactionType> || std::is_same_v<T, LedgerEntryType> ||
                       std::is_same_v<T, TransactionResult>) {
    appendText(out, String(v));
  } else if constexpr (kNumber<T>) {
    // Through the cast to uint64_t a signed -1 would be printed as 18446744073709551615, so signed
    // types take std::to_string.
    if constexpr (std::is_signed_v<T>) {
      out += std::to_string(v);
    } else {
      appendNumber(out, static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_same_v<T, tavrinHumanTime>) {
    appendText(out, v.String());
  } else if constexpr (std::is_same_v<T, TavrinTime>) {
    appendNumber(out, v.T);
  } else if constexpr (kHexBytes<T> || std::is_same_v<T, VariableLength> ||
                       std::is_same_v<T, Account> || std::is_same_v<T, RegularKey>) {
    appendText(out, v.String());
  } else if constexpr (std::is_base_of_v<Value, T>) {
    appendText(out, v.MarshalText());
  } else if constexpr (std::is_same_v<T, Amount>) {
    return writeAmount(out, v);
  } else if constexpr (std::is_same_v<T, Currency>) {
    appendText(out, v.Machine());
  } else if constexpr (std::is_same_v<T, ExchangeRate>) {
    // Sixteen hexadecimal digits with leading zeros, in quotes: a rate of 255 becomes
    // "00000000000000FF". readValue parses the text back in base 16.
    out += Sprintf("\"%016X\"", v.rate);
  } else if constexpr (std::is_same_v<T, Vector256>) {
    out += '[';
    for (size_t i = 0; i < v.hashes.size(); ++i) {
      if (i > 0) out += ',';
      appendText(out, v.hashes[i].String());
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, PathSet>) {
    // The outer brackets hold the paths and the inner ones the elements of one path, so an empty
    // path still shows as [].
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      out += '[';
      for (size_t j = 0; j < v[i].size(); ++j) {
        if (j > 0) out += ',';
        out += v[i][j].MarshalJSON();
      }
      out += ']';
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, AffectedNode>) {
    return writeAffectedNode(out, v);
  } else if constexpr (std::is_same_v<T, TransactionSlice>) {
    return writeTxSlice(out, v);
  } else if constexpr (std::is_same_v<T, LedgerEntrySlice>) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      // Writing null for an empty slot would not help: readEntrySlice looks for a type name in
      // each element and refuses one without it.
      if (!v[i]) return Fail("json: empty ledger entry in a list");
      TRY(writeEntry(out, *v[i]));
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, Poly<LedgerEntry>>) {
    // The Poly is dereferenced without a test; for a record's field, leftOut has already dropped
    // an empty one.
    return writeEntry(out, *v);
  } else if constexpr (std::is_same_v<T, Asset>) {
    return writeAsset(out, v);
  } else if constexpr (std::is_same_v<T, OrderBookOffer>) {
    return writeBookOffer(out, v);
  } else if constexpr (IsRecordList<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      TRY(writeValue(out, v[i]));
    }
    out += ']';
  } else if constexpr (Described<T>) {
    return writeRecord(out, v);
  } else {
    // The condition depends on T, so it fails just when a type without a branch is instantiated,
    // at compile time and not when a record is written.
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
  return Ok();
}

// A field's value under its description's JSON flags.
template <class D, class T>
Status writeMember(std::string& out, const D& desc, const T& v) {
  // Unwraps the optional and calls itself with the value inside, so the number flags below apply
  // to plain and optional fields alike.
  if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "null";  // kJsonNullWhenAbsent: other absent fields are left out before this
      return Ok();
    }
    return writeMember(out, desc, *v);
  } else if constexpr (kNumber<T>) {
    // Decimal text writes 255 as "255", while kJsonHex64 writes it as "00000000000000FF".
    // readMember tests the same two flags in the same order, and the two functions must stay in
    // step.
    if (desc.Has(kJsonDecimalText)) {
      out += '"';
      appendNumber(out, static_cast<uint64_t>(v));
      out += '"';
      return Ok();
    }
    if (desc.Has(kJsonHex64)) {
      out += Sprintf("\"%016X\"", static_cast<uint64_t>(v));
      return Ok();
    }
    return writeValue(out, v);
  } else {
    return writeValue(out, v);
  }
}

// Decides whether the field's key appears at all. An absent optional or empty Poly is left out,
// except an optional with kJsonNullWhenAbsent. The omit flags look at T itself, so an
// optional<uint32_t> that holds 0 is written even under kJsonOmitZero: the optional is not a
// kNumber.
template <class D, class T>
bool leftOut(const D& desc, const T& v) {
  if (desc.Has(kNotJson)) return true;
  if constexpr (IsOptional<T>::value || IsPoly<T>::value) {
    if (!v) return !(IsOptional<T>::value && desc.Has(kJsonNullWhenAbsent));
  }
  if constexpr (requires { v.empty(); }) {
    if (desc.Has(kJsonOmitEmpty) && v.empty()) return true;
  }
  if constexpr (kNumber<T>) {
    if (desc.Has(kJsonOmitZero) && v == T{}) return true;
  }
  return false;
}

// Appends one object with the fields in the order WalkFields visits them. After an error out still
// holds a partial object, so the caller must go by the returned status.
template <Described R>
Status writeRecord(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  Status status = WalkFields(record, [&](const auto& desc, const auto& member) -> Status {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (IsOptional<M>::value) {
      if constexpr (std::is_same_v<typename M::value_type, Amount>) {
        // A required amount that was never given has no value to show; leaving it out would
        // pass the record off as complete.
        if (desc.Has(kRequired) && !member) return Fail("Value has a nil Value");
      }
    }
    if (leftOut(desc, member)) return Ok();
    // The flag is cleared after the leftOut test, so a skipped field neither gets a comma nor uses
    // up the first place: with a left out of a, b and c, the text is {"b":1,"c":2}.
    if (!first) out += ',';
    first = false;
    out += '"';
    out += desc.JsonKey();  // dictionary names and renamings need no escaping
    out += "\":";
    return writeMember(out, desc, member);
  });
  out += '}';
  return status;
}

// The field walk in writeRecord works on a concrete record type at compile time; VisitRecord
// supplies it from the base reference.
Status writeEntry(std::string& out, const LedgerEntry& entry) {
  return VisitRecord(entry, [&](const auto& record) { return writeRecord(out, record); });
}

// An asset with an empty issuer is written with its currency alone. readAsset accepts that and
// leaves Issuer as it was.
Status writeAsset(std::string& out, const Asset& asset) {
  out += "{\"currency\":";
  appendText(out, asset.Currency);
  if (!asset.Issuer.empty()) {
    out += ",\"issuer\":";
    appendText(out, asset.Issuer);
  }
  out += '}';
  return Ok();
}

// The offer entry's members, then the book's own.
Status writeBookOffer(std::string& out, const OrderBookOffer& offer) {
  // The two objects are joined as text. If the offer gives {"a":1} and own is {"b":2}, the first
  // loses its closing brace, gets a comma, and own follows from its second character:
  // {"a":1,"b":2}. When the offer writes no members, out ends in an open brace and no comma is
  // added.
  std::string own;
  TRY(writeRecord(own, offer));
  TRY(writeRecord(out, offer.Offer));
  out.pop_back();
  if (out.back() != '{') out += ',';
  out.append(own, 1);
  return Ok();
}

Status writeTx(std::string& out, const Transaction& tx) {
  return VisitRecord(tx, [&](const auto& record) { return writeRecord(out, record); });
}

// A native amount is one quoted string, any other an object of value, currency and issuer.
// readAmount tells them apart by the opening brace alone, so the two shapes must stay distinct.
Status writeAmount(std::string& out, const Amount& amount) {
  if (amount.IsNative()) {
    appendText(out, amount.value.MarshalText());
    return Ok();
  }
  out += "{\"value\":";
  appendText(out, amount.value.MarshalText());
  out += ",\"currency\":";
  appendText(out, amount.Currency.Machine());
  out += ",\"issuer\":";
  appendText(out, amount.Issuer.String());
  out += '}';
  return Ok();
}

Status writeAffectedNode(std::string& out, const AffectedNode& node) {
  // Built in a string of its own so that the replacements cannot touch what out already holds. It
  // also puts the node's opening brace at the very start with no colon before it, which keeps the
  // node's own LedgerEntryType from matching.
  std::string text;
  Status status = writeRecord(text, node);
  // The field sets are entries of the node's own type and need not repeat it.
  std::string own = Sprintf(":{\"LedgerEntryType\":\"%s\",", String(node.LedgerEntryType));
  // For a type named X, "NewFields":{"LedgerEntryType":"X","Flags":0} becomes
  // "NewFields":{"Flags":0}. The search goes on after the two characters just put in. The pattern
  // ends in a comma, so a set whose only member is the type keeps it.
  for (size_t at = text.find(own); at != npos; at = text.find(own, at + 2)) {
    text.replace(at, own.size(), ":{");
  }
  out += text;
  return status;
}

// The record's text without its closing brace, then `tail`.
Status writeTxWithTail(std::string& out, const TransactionWithMetaData& txm, bool inLedger) {
  if (!txm.Transaction) return Fail("json: transaction with metadata has no transaction");
  std::string record;
  TRY(writeTx(record, *txm.Transaction));
  std::string meta;
  TRY(writeRecord(meta, txm.MetaData));
  // Opens the object again: both tails start with a comma and bring their own closing brace.
  record.pop_back();
  out += record;
  std::string hash = txm.Transaction->GetHash().String();
  // A single transaction shows its ledger's sequence under two keys and its metadata under meta.
  // In a list there is no sequence and the metadata goes under metaData. readTxmView accepts
  // either key for the metadata.
  if (inLedger) {
    out += Sprintf(",\"hash\":\"%s\",\"inLedger\":%d,\"ledger_index\":%d,\"meta\":%s}", hash,
                   txm.LedgerSequence, txm.LedgerSequence, meta);
  } else {
    out += Sprintf(",\"hash\":\"%s\",\"metaData\":%s}", hash, meta);
  }
  return Ok();
}

Status writeTxSlice(std::string& out, const TransactionSlice& txs) {
  out += '[';
  for (size_t i = 0; i < txs.size(); ++i) {
    if (i > 0) out += ',';
    TRY(writeTxWithTail(out, txs[i], false));
  }
  out += ']';
  return Ok();
}

// ---- reading ----

template <Described R>
Status readRecord(std::string_view raw, R& record);
Status readAmount(std::string_view raw, Amount& amount);
Status readAffectedNode(std::string_view raw, AffectedNode& node);
Status readTxm(std::string_view raw, TransactionWithMetaData& txm);
Status readTxSlice(std::string_view raw, TransactionSlice& txs);
Status readEntrySlice(std::string_view raw, LedgerEntrySlice& entries);
Status readAsset(std::string_view raw, Asset& asset);
Status readBookOffer(std::string_view raw, OrderBookOffer& offer);

// An unsigned or signed integer from the whole of `text`, in range for T.
template <class T>
Status parseInteger(std::string_view text, int base, T& v, std::string_view want) {
  using U = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>;
  using Int = typename U::type;
  // from_chars takes no leading space, plus sign or 0x, and reports a value outside the range of
  // Int, so 256 for a uint8_t fails. It stops without an error at the first character it cannot
  // use; comparing end with the end of the text is what refuses 12.5 and 1e3. v is set on success
  // alone.
  Int parsed{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(Sprintf("json: cannot unmarshal %s into %s", text, want));
  }
  v = static_cast<T>(parsed);
  return Ok();
}

// Hexadecimal digits filling `bytes` from the front; a shorter text leaves the rest as it was.
template <size_t N>
Status readHexInto(std::string_view text, std::array<uint8_t, N>& bytes) {
  // The copy below has no bound of its own, so the length is limited first: for a 16-byte array 32
  // digits pass and 34 fail.
  if (text.size() > 2 * N) {
    return Fail(Sprintf("hex text too long: %d digits for %d bytes", text.size(), N));
  }
  std::vector<uint8_t> decoded = TRY(common::HexDecode(text));
  std::copy(decoded.begin(), decoded.end(), bytes.begin());
  return Ok();
}

template <class T>
Status readValue(std::string_view raw, T& v);

// A path element's "account", "currency" and "issuer"; its "type" and "type_hex" follow from them.
Status readPathElem(std::string_view raw, PathElem& elem) {
  // Unknown keys end in Ok, which is how "type" and "type_hex" are passed over. A null empties the
  // member; any other value is read into a freshly emplaced one, so nothing of an earlier value
  // remains.
  if (isNull(raw)) return Ok();
  return forEachMember(raw, [&](std::string_view key, std::string_view value) -> Status {
    if (equalFold(key, "account")) {
      if (isNull(value)) return elem.Account.reset(), Ok();
      return readValue(value, elem.Account.emplace());
    }
    if (equalFold(key, "currency")) {
      if (isNull(value)) return elem.Currency.reset(), Ok();
      return readValue(value, elem.Currency.emplace());
    }
    if (equalFold(key, "issuer")) {
      if (isNull(value)) return elem.Issuer.reset(), Ok();
      return readValue(value, elem.Issuer.emplace());
    }
    return Ok();
  });
}

// Counterpart of writeValue, with the same rule that special record types come before the general
// Described branch. The span must have no spaces around it, and null should be handled before the
// call, as readMember does. Branches that do not return a status themselves end at the common Ok.
template <class T>
Status readValue(std::string_view raw, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (raw == "true" || raw == "false") {
      v = raw == "true";
      return Ok();
    }
    return Fail(kindError(raw, "bool"));
  } else if constexpr (std::is_same_v<T, TransactionType>) {
    std::string name = TRY(stringOf(raw, "TransactionType"));
    // The lookup is empty for a name the table does not know, so a misspelt type is an error and
    // not a default code.
    auto code = txTypes[name];
    if (!code) return Fail(Sprintf("Unknown TransactionType: %s", name));
    v = *code;
  } else if constexpr (std::is_same_v<T, LedgerEntryType>) {
    std::string name = TRY(stringOf(raw, "LedgerEntryType"));
    auto code = ledgerEntryTypes[name];
    if (!code) return Fail(Sprintf("Unknown LedgerEntryType: %s", name));
    v = *code;
  } else if constexpr (std::is_same_v<T, TransactionResult>) {
    std::string token = TRY(stringOf(raw, "TransactionResult"));
    auto code = reverseResults[token];
    if (!code) return Fail(Sprintf("Unknown TransactionResult: %s", token));
    v = *code;
  } else if constexpr (kNumber<T>) {
    // A quoted number is refused here. Fields that carry numbers as text have kJsonDecimalText or
    // kJsonHex64 and are parsed in readMember without coming this way.
    if (kindOf(raw) != "number") return Fail(kindError(raw, "number"));
    return parseInteger(raw, 10, v, "an integer of its width");
  } else if constexpr (std::is_same_v<T, tavrinHumanTime>) {
    // The value's text between its first and last characters (its quotes).
    if (raw.size() < 2) return Fail(Sprintf("json: cannot unmarshal %s into a ledger time", raw));
    return v.SetString(raw.substr(1, raw.size() - 2));
  } else if constexpr (std::is_same_v<T, TavrinTime>) {
    if (kindOf(raw) != "number") return Fail(kindError(raw, "ledger time"));
    return parseInteger(raw, 10, v.T, "ledger time");
  } else if constexpr (kHexBytes<T>) {
    std::string text = TRY(stringOf(raw, "hex text"));
    return readHexInto(text, v.bytes);
  } else if constexpr (std::is_same_v<T, VariableLength>) {
    std::string text = TRY(stringOf(raw, "hex text"));
    auto decoded = common::HexDecode(text);
    // Here the text decides the length, unlike the fixed-size types above. On bad hex the old
    // bytes are cleared, so v does not keep a previous value next to the error.
    if (!decoded) {
      v.bytes.clear();
      return Fail(decoded.error());
    }
    v.bytes = std::move(*decoded);
  } else if constexpr (std::is_same_v<T, Account>) {
    // The inner TRY yields the text and the outer one the account, so v is assigned after both
    // have succeeded.
    v = TRY(NewAccountFromAddress(TRY(stringOf(raw, "account"))));
  } else if constexpr (std::is_same_v<T, RegularKey>) {
    v = TRY(NewRegularKeyFromAddress(TRY(stringOf(raw, "regular key"))));
  } else if constexpr (std::is_same_v<T, NonNativeValue>) {
    return v.UnmarshalText(TRY(stringOf(raw, "value")));
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.UnmarshalText(TRY(stringOf(raw, "value")));
  } else if constexpr (std::is_same_v<T, Amount>) {
    return readAmount(raw, v);
  } else if constexpr (std::is_same_v<T, Currency>) {
    v = TRY(NewCurrency(TRY(stringOf(raw, "currency"))));
  } else if constexpr (std::is_same_v<T, ExchangeRate>) {
    return parseInteger(TRY(stringOf(raw, "hex number")), 16, v.rate, "a 64-bit hex number");
  } else if constexpr (std::is_same_v<T, Vector256>) {
    // Lists are emptied before reading, so a repeated key replaces the earlier list. If an element
    // fails, those read before it stay in v.
    v.hashes.clear();
    return forEachElement(raw, [&](std::string_view element) -> Status {
      Hash256 h;
      TRY(readValue(element, h));
      v.hashes.push_back(h);
      return Ok();
    });
  } else if constexpr (std::is_same_v<T, PathSet>) {
    v.clear();
    return forEachElement(raw, [&](std::string_view rawPath) -> Status {
      // The reference into v stays good while this path is filled, because v does not grow again
      // until the next outer element.
      Path& path = v.emplace_back();
      return forEachElement(rawPath, [&](std::string_view rawElem) -> Status {
        return readPathElem(rawElem, path.emplace_back());
      });
    });
  } else if constexpr (std::is_same_v<T, AffectedNode>) {
    return readAffectedNode(raw, v);
  } else if constexpr (std::is_same_v<T, TransactionSlice>) {
    v.clear();
    return readTxSlice(raw, v);
  } else if constexpr (std::is_same_v<T, LedgerEntrySlice>) {
    v.clear();
    return readEntrySlice(raw, v);
  } else if constexpr (std::is_same_v<T, Asset>) {
    return readAsset(raw, v);
  } else if constexpr (std::is_same_v<T, OrderBookOffer>) {
    return readBookOffer(raw, v);
  } else if constexpr (IsRecordList<T>::value) {
    v.clear();
    return forEachElement(raw, [&](std::string_view element) -> Status {
      // The element is read in place, so after an error the list ends with the element that
      // failed.
      return readValue(element, v.emplace_back());
    });
  } else if constexpr (Described<T>) {
    return readRecord(raw, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
  return Ok();
}

// A field's value under its description's JSON flags. Null empties an optional field and leaves
// any other as it was.
template <class D, class T>
Status readMember(const D& desc, std::string_view raw, T& v) {
  if (isNull(raw)) {
    if constexpr (IsOptional<T>::value) v.reset();
    return Ok();
  }
  if constexpr (IsOptional<T>::value) {
    // An optional that already holds a value is read into and not replaced, so a second occurrence
    // of a key adds to a record read from the first.
    if (!v) v.emplace();
    return readMember(desc, raw, *v);
  } else if constexpr (IsPoly<T>::value) {
    // What concrete type to build depends on another member of the same record, so the value alone
    // is not enough. readAffectedNode catches these fields before they get here.
    return Fail(Sprintf("json: %s is read by its record's own reader", desc.name));
  } else if constexpr (kNumber<T>) {
    if (desc.Has(kJsonDecimalText)) {
      return parseInteger(TRY(stringOf(raw, "decimal text")), 10, v, "a decimal number");
    }
    if (desc.Has(kJsonHex64)) {
      return parseInteger(TRY(stringOf(raw, "hex number")), 16, v, "a 64-bit hex number");
    }
    return readValue(raw, v);
  } else {
    return readValue(raw, v);
  }
}

// Calls f(desc, member) for the field whose JSON key is `key`: an exact match first, else one
// that differs only in letter case. False when there is none.
template <Described R, class F>
bool visitJsonField(R& record, std::string_view key, F&& f) {
  // Tries the descriptions one by one in a fold over ||, which stops at the first match; the comma
  // expression calls f and then yields true. Members differ in type, so f has to be a generic
  // callable.
  auto visit = [&](auto matches) {
    return std::apply(
        [&](const auto&... desc) {
          return (... || (!desc.Has(kNotJson) && matches(desc.JsonKey()) &&
                          (f(desc, desc.Of(record)), true)));
        },
        kFields<R>);
  };
  // Two full passes let an exact key win over an earlier field that differs only in case: with
  // fields hash and Hash in that order, the key Hash goes to the second.
  return visit([&](std::string_view k) { return k == key; }) ||
         visit([&](std::string_view k) { return equalFold(k, key); });
}

template <Described R>
Status readRecordMember(R& record, std::string_view key, std::string_view raw) {
  // The visitor returns a bool, so the read status comes back through this variable. A key without
  // a field leaves it as constructed, and the member is passed over; readBookOffer relies on that.
  Status status;
  visitJsonField(record, key,
                 [&](const auto& desc, auto& member) { status = readMember(desc, raw, member); });
  return status;
}

template <Described R>
Status readRecord(std::string_view raw, R& record) {
  // Members missing from the text keep the values record already had, so reading into a used
  // object merges. Pass a fresh record to get the text's values alone.
  if (isNull(raw)) return Ok();
  return forEachMember(raw, [&](std::string_view key, std::string_view value) {
    return readRecordMember(record, key, value);
  });
}

Status readAsset(std::string_view raw, Asset& asset) {
  if (isNull(raw)) return Ok();
  if (kindOf(raw) != "object") return Fail(kindError(raw, "asset"));
  return forEachMember(raw, [&](std::string_view key, std::string_view member) -> Status {
    std::string* target = equalFold(key, "currency") ? &asset.Currency
                          : equalFold(key, "issuer") ? &asset.Issuer
                                                     : nullptr;
    // Keys other than these two have no target and are ignored, and a null leaves the string
    // unchanged.
    if (!target || isNull(member)) return Ok();
    *target = TRY(stringOf(member, key == "currency" ? "currency" : "issuer"));
    return Ok();
  });
}

// One object holds the offer entry's members and the book's own.
Status readBookOffer(std::string_view raw, OrderBookOffer& offer) {
  // Both passes read the whole object, and each passes over keys that only the other knows. A key
  // known to both would be stored in both.
  TRY(readRecord(raw, offer.Offer));
  return readRecord(raw, offer);
}

Status readEntry(std::string_view raw, LedgerEntry& entry) {
  return VisitRecord(entry, [&](auto& record) { return readRecord(raw, record); });
}

Status readAmount(std::string_view raw, Amount& amount) {
  if (!raw.empty() && raw[0] == '{') {
    // Collected in locals and assigned at the end, so a failure leaves amount unchanged. The value
    // is optional to show whether it was given: without it, or with null, the object is refused,
    // while a missing currency or issuer stays at its default.
    std::optional<Value> value;
    Currency currency;
    Account issuer;
    TRY(forEachMember(raw, [&](std::string_view key, std::string_view member) -> Status {
      if (equalFold(key, "value")) {
        if (isNull(member)) {
          value.reset();
          return Ok();
        }
        NonNativeValue v;
        TRY(readValue(member, v));
        value = v;
      } else if (equalFold(key, "currency")) {
        if (!isNull(member)) TRY(readValue(member, currency));
      } else if (equalFold(key, "issuer")) {
        if (!isNull(member)) TRY(readValue(member, issuer));
      }
      return Ok();
    }));
    if (!value) return Fail("Value has a nil Value");
    amount = Amount{*value, currency, issuer};
    return Ok();
  }
  Value value;
  TRY(readValue(raw, value));
  // The string form carries no currency or issuer, so defaults replace whatever amount held.
  amount = Amount{value, Currency{}, Account{}};
  return Ok();
}

Status readAffectedNode(std::string_view raw, AffectedNode& node) {
  if (isNull(raw)) return Ok();
  // A fresh node means that fields absent from the text do not keep old values, unlike in
  // readRecord, and that an error among the members leaves node untouched.
  AffectedNode read;
  // The raw field sets, in the order FinalFields, PreviousFields, NewFields.
  std::optional<std::string_view> sets[3];
  // The field sets can stand before LedgerEntryType in the text, yet need it to choose their
  // concrete type. This pass therefore keeps their raw spans, which are views into raw, and reads
  // just the other members.
  TRY(forEachMember(raw, [&](std::string_view key, std::string_view value) -> Status {
    Status status;
    visitJsonField(read, key, [&](const auto& desc, auto& member) {
      if constexpr (IsPoly<std::remove_cvref_t<decltype(member)>>::value) {
        // The slot comes from the description and not from key, which may differ in letter case.
        int slot = desc.name == "FinalFields" ? 0 : desc.name == "PreviousFields" ? 1 : 2;
        sets[slot] = value;
      } else {
        status = readMember(desc, value, member);
      }
    });
    return status;
  }));
  node = std::move(read);
  // Same order as the slots above. The node's type is settled by now and serves for each set,
  // since writeAffectedNode drops it from their text. An error from here on leaves node with its
  // plain members and the sets read so far.
  Poly<LedgerEntry>* targets[3] = {&node.FinalFields, &node.PreviousFields, &node.NewFields};
  for (int slot = 0; slot < 3; ++slot) {
    if (!sets[slot]) continue;
    auto entry = NewLedgerEntry(node.LedgerEntryType);
    if (!entry) return Fail("Bad LedgerEntryType");
    *targets[slot] = Poly<LedgerEntry>(std::move(entry));
    TRY(readEntry(*sets[slot], **targets[slot]));
  }
  return Ok();
}

// The patterns searched in an object's raw text for its type name and index; the first match
// counts, wherever in the text it stands.
const RE2& txTypePattern() {
  // A function-local static is compiled once, at the first call, and shared by later ones. The key
  // has to match in exact letter case here, unlike in visitJsonField.
  static const RE2 re(R"re("TransactionType"\s*:\s*"(\w+)")re");
  return re;
}
const RE2& entryTypePattern() {
  static const RE2 re(R"re("LedgerEntryType"\s*:\s*"(\w+)")re");
  return re;
}
const RE2& entryIndexPattern() {
  static const RE2 re(R"re("index"\s*:\s*"(\w+)")re");
  return re;
}

std::optional<std::string> firstMatch(std::string_view text, const RE2& pattern) {
  std::string captured;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, &captured)) {
    return std::nullopt;
  }
  return captured;
}

common::Result<Poly<Transaction>> readTransaction(std::string_view raw) {
  // There is no record to read into until the type is known, so the text is searched for the name
  // first and then read in full.
  auto name = firstMatch(raw, txTypePattern());
  if (!name) return Fail("Not a valid transaction with metadata: Missing TransactionType");
  // An unknown name makes a Payment, whose own TransactionType member then refuses the name.
  auto made = NewTransaction(txTypes[*name].value_or(PAYMENT));
  if (!made) return Fail(Sprintf("Unknown TransactionType: %s", *name));
  Poly<Transaction> tx(std::move(made));
  TRY(VisitRecord(*tx, [&](auto& record) { return readRecord(raw, record); }));
  return tx;
}

// The members of a flat transaction with metadata that are not the transaction's own.
Status readTxmView(std::string_view raw, TransactionWithMetaData& txm) {
  // The same object has already been read as a transaction; this pass picks up what belongs to txm
  // itself. If both meta and metaData appear, the later one is read over the earlier, as they
  // share one target.
  return forEachMember(raw, [&](std::string_view key, std::string_view value) -> Status {
    if (isNull(value)) return Ok();
    if (key == "meta" || key == "metaData" || equalFold(key, "meta") ||
        equalFold(key, "metaData")) {
      return readRecord(value, txm.MetaData);
    }
    if (equalFold(key, "date")) return readValue(value, txm.Date);
    if (equalFold(key, "ledger_index")) return readValue(value, txm.LedgerSequence);
    return Ok();
  });
}

Status readTxmFlat(std::string_view raw, TransactionWithMetaData& txm) {
  txm.Transaction = TRY(readTransaction(raw));
  if (raw.find("\"metaData\":") == npos) return readTxmView(raw, txm);
  // Under "metaData" the delivered amount is read from its "DeliveredAmount" member.
  std::string changed(raw);
  constexpr std::string_view kFrom = "\"DeliveredAmount\":";
  // Only the first occurrence in the text is renamed. The new key has a different length, so this
  // works on a copy, which lives until readTxmView has returned.
  if (size_t at = changed.find(kFrom); at != npos) {
    changed.replace(at, kFrom.size(), "\"delivered_amount\":");
  }
  return readTxmView(changed, txm);
}

Status readTxm(std::string_view raw, TransactionWithMetaData& txm) {
  // Two layouts are accepted: separate "tx" and "meta" objects, or one flat object with
  // everything. The text search just picks the route; the walk then finds the members themselves.
  if (raw.find("\"tx\":") == npos) return readTxmFlat(raw, txm);
  std::optional<std::string_view> tx, meta;
  TRY(forEachMember(raw, [&](std::string_view key, std::string_view value) -> Status {
    if (equalFold(key, "tx")) tx = value;
    if (equalFold(key, "meta")) meta = value;
    return Ok();
  }));
  // Without a "tx" member there is no text to find a transaction type in.
  TRY(readTxmFlat(tx.value_or(std::string_view()), txm));
  // readTxmFlat may already have taken metadata from inside "tx", but this layout must still have
  // a "meta" beside it.
  if (!meta) return Fail("Not a valid transaction with metadata: Missing meta");
  return readRecord(*meta, txm.MetaData);
}

Status readTxSlice(std::string_view raw, TransactionSlice& txs) {
  return forEachElement(raw, [&](std::string_view element) -> Status {
    // Each transaction is built apart and moved in when complete, so a failed one does not enter
    // the list. The list is appended to; for a record's field readValue empties it first.
    TransactionWithMetaData txm;
    TRY(readTxm(element, txm));
    txs.push_back(std::move(txm));
    return Ok();
  });
}

common::Result<Poly<LedgerEntry>> readTypedEntry(std::string_view raw) {
  auto name = firstMatch(raw, entryTypePattern());
  if (!name) return Fail("Bad LedgerEntryType");
  auto code = ledgerEntryTypes[*name];
  if (!code) return Fail(Sprintf("Unknown LedgerEntryType: %s", *name));
  // Two failures are kept apart: a name the table does not know, above, and a known code for which
  // NewLedgerEntry makes nothing.
  auto made = NewLedgerEntry(*code);
  if (!made) return Fail("Bad LedgerEntryType");
  Poly<LedgerEntry> entry(std::move(made));
  TRY(readEntry(raw, *entry));
  return entry;
}

Status readEntrySlice(std::string_view raw, LedgerEntrySlice& entries) {
  return forEachElement(raw, [&](std::string_view element) -> Status {
    // Both searches run before the entry is built. A list element must carry an index, which
    // readTypedEntry alone does not ask for.
    if (!firstMatch(element, entryTypePattern())) return Fail("Bad LedgerEntryType");
    if (!firstMatch(element, entryIndexPattern())) return Fail("Missing LedgerEntry index");
    entries.push_back(TRY(readTypedEntry(element)));
    return Ok();
  });
}

// The members a ledger's JSON carries beside its own fields: read, checked and dropped.
Status readLedgerExtra(std::string_view key, std::string_view raw) {
  // Values are parsed into locals, so a badly formed one fails the whole ledger although nothing
  // is kept or compared with the ledger's own fields.
  if (isNull(raw)) return Ok();
  if (equalFold(key, "close_time_human")) {
    tavrinHumanTime t;
    return readValue(raw, t);
  }
  if (equalFold(key, "ledger_hash")) {
    Hash256 h;
    return readValue(raw, h);
  }
  // What is left is totalCoins and seqNum, written as quoted decimals. A key added to
  // isLedgerExtra also lands here unless it gets a test of its own above.
  uint64_t number = 0;
  return parseInteger(TRY(stringOf(raw, "decimal text")), 10, number, "a decimal number");
}

bool isLedgerExtra(std::string_view key, bool exact) {
  for (std::string_view extra : {"close_time_human", "ledger_hash", "totalCoins", "seqNum"}) {
    if (exact ? key == extra : equalFold(key, extra)) return true;
  }
  return false;
}

Status readLedger(std::string_view raw, Ledger& ledger) {
  if (isNull(raw)) return Ok();
  return forEachMember(raw, [&](std::string_view key, std::string_view value) -> Status {
    // An exact key of either kind first, then one that differs in letter case.
    bool exactOwn = std::apply(
        [&](const auto&... desc) { return (... || (desc.JsonKey() == key)); }, kFields<Ledger>);
    // The order is exact own field, exact extra, own field in another case, extra in another case,
    // then ignored. Without this test an extra that matches an own key but for letter case would
    // be stored in that field by visitJsonField.
    if (!exactOwn && isLedgerExtra(key, true)) return readLedgerExtra(key, value);
    bool own = false;
    Status status;
    own = visitJsonField(ledger, key, [&](const auto& desc, auto& member) {
      status = readMember(desc, value, member);
    });
    if (own) return status;
    if (isLedgerExtra(key, false)) return readLedgerExtra(key, value);
    return Ok();
  });
}

// Checks the whole document, then reads the trimmed text with `read`.
template <class F>
Status readDocument(std::string_view text, F&& read) {
  // Must come first, as the readers do not check everything: forEachMember, for one, stops at the
  // closing brace and does not look at what follows. The trimming lets isNull and kindOf judge the
  // text from its first character.
  TRY(common::json::Validate(text));
  return read(trim(text));
}

template <class F>
common::Result<std::string> writeDocument(F&& write) {
  std::string out;
  // An error drops the half-written text here, which lets the writers append without cleaning up
  // after themselves.
  TRY(write(out));
  return out;
}

}  // namespace

common::Result<std::string> MarshalJSON(const Transaction& tx) {
  return writeDocument([&](std::string& out) { return writeTx(out, tx); });
}

common::Result<std::string> MarshalJSON(const LedgerEntry& entry) {
  return writeDocument([&](std::string& out) { return writeEntry(out, entry); });
}

common::Result<std::string> MarshalJSON(const MetaData& meta) {
  return writeDocument([&](std::string& out) { return writeRecord(out, meta); });
}

common::Result<std::string> MarshalJSON(const Amount& amount) {
  return writeDocument([&](std::string& out) { return writeAmount(out, amount); });
}

common::Result<std::string> MarshalJSON(const AffectedNode& node) {
  return writeDocument([&](std::string& out) { return writeAffectedNode(out, node); });
}

common::Result<std::string> MarshalJSON(const TransactionWithMetaData& txm) {
  return writeDocument([&](std::string& out) { return writeTxWithTail(out, txm, true); });
}

common::Result<std::string> MarshalJSON(const TransactionSlice& txs) {
  return writeDocument([&](std::string& out) { return writeTxSlice(out, txs); });
}

common::Result<std::string> MarshalJSON(const LedgerEntrySlice& entries) {
  return writeDocument([&](std::string& out) { return writeValue(out, entries); });
}

common::Result<std::string> MarshalJSON(const Ledger& ledger) {
  return writeDocument([&](std::string& out) -> Status {
    TRY(writeRecord(out, ledger));
    // Opens the finished object again for four members that repeat CloseTime, Hash, TotalTVZ and
    // LedgerSequence in other forms. Their keys must agree with the list in isLedgerExtra, by
    // which readLedger recognizes them.
    out.pop_back();
    out += ",\"close_time_human\":";
    appendText(out, ledger.CloseTime.String());
    out += Sprintf(",\"ledger_hash\":\"%s\",\"totalCoins\":\"%d\",\"seqNum\":\"%d\"}",
                   ledger.Hash.String(), ledger.TotalTVZ, ledger.LedgerSequence);
    return Ok();
  });
}

common::Result<std::string> MarshalJSON(const Asset& asset) {
  return writeDocument([&](std::string& out) { return writeAsset(out, asset); });
}

common::Result<std::string> MarshalJSON(const AccountOffer& offer) {
  return writeDocument([&](std::string& out) { return writeRecord(out, offer); });
}

common::Result<std::string> MarshalJSON(const AccountLine& line) {
  return writeDocument([&](std::string& out) { return writeRecord(out, line); });
}

common::Result<std::string> MarshalJSON(const OrderBookOffer& offer) {
  return writeDocument([&](std::string& out) { return writeBookOffer(out, offer); });
}

common::Result<std::string> MarshalJSON(const AccountOfferSlice& offers) {
  return writeDocument([&](std::string& out) {
    // The cast gives writeValue the plain vector type, which IsRecordList matches.
    return writeValue(out, static_cast<const std::vector<AccountOffer>&>(offers));
  });
}

common::Result<std::string> MarshalJSON(const AccountLineSlice& lines) {
  return writeDocument([&](std::string& out) {
    return writeValue(out, static_cast<const std::vector<AccountLine>&>(lines));
  });
}

common::Result<std::string> MarshalJSON(const std::vector<OrderBookOffer>& offers) {
  return writeDocument([&](std::string& out) { return writeValue(out, offers); });
}

common::Status UnmarshalJSON(std::string_view text, TransactionWithMetaData& txm) {
  return readDocument(text, [&](std::string_view raw) { return readTxm(raw, txm); });
}

common::Status UnmarshalJSON(std::string_view text, TransactionSlice& txs) {
  return readDocument(text, [&](std::string_view raw) { return readTxSlice(raw, txs); });
}

common::Status UnmarshalJSON(std::string_view text, LedgerEntrySlice& entries) {
  return readDocument(text, [&](std::string_view raw) { return readEntrySlice(raw, entries); });
}

common::Status UnmarshalJSON(std::string_view text, AffectedNode& node) {
  return readDocument(text, [&](std::string_view raw) { return readAffectedNode(raw, node); });
}

common::Status UnmarshalJSON(std::string_view text, Ledger& ledger) {
  return readDocument(text, [&](std::string_view raw) { return readLedger(raw, ledger); });
}

common::Status UnmarshalJSON(std::string_view text, Amount& amount) {
  return readDocument(text, [&](std::string_view raw) -> Status {
    // readAmount would refuse null as not being a string, so it is taken out here; inside a record
    // readMember does that.
    if (isNull(raw)) return Ok();
    return readAmount(raw, amount);
  });
}

common::Status UnmarshalJSON(std::string_view text, MetaData& meta) {
  return readDocument(text, [&](std::string_view raw) { return readRecord(raw, meta); });
}

common::Status UnmarshalJSON(std::string_view text, Asset& asset) {
  return readDocument(text, [&](std::string_view raw) { return readAsset(raw, asset); });
}

common::Status UnmarshalJSON(std::string_view text, PathSet& paths) {
  // Any earlier paths are emptied first. A null document fails because it is not an array, whereas
  // the record overloads take null as no change.
  return readDocument(text, [&](std::string_view raw) { return readValue(raw, paths); });
}

common::Status UnmarshalJSON(std::string_view text, AccountOffer& offer) {
  return readDocument(text, [&](std::string_view raw) { return readRecord(raw, offer); });
}

common::Status UnmarshalJSON(std::string_view text, AccountLine& line) {
  return readDocument(text, [&](std::string_view raw) { return readRecord(raw, line); });
}

common::Status UnmarshalJSON(std::string_view text, OrderBookOffer& offer) {
  return readDocument(text, [&](std::string_view raw) { return readBookOffer(raw, offer); });
}

common::Status UnmarshalJSON(std::string_view text, AccountOfferSlice& offers) {
  return readDocument(text, [&](std::string_view raw) {
    return readValue(raw, static_cast<std::vector<AccountOffer>&>(offers));
  });
}

common::Status UnmarshalJSON(std::string_view text, AccountLineSlice& lines) {
  return readDocument(text, [&](std::string_view raw) {
    return readValue(raw, static_cast<std::vector<AccountLine>&>(lines));
  });
}

common::Status UnmarshalJSON(std::string_view text, std::vector<OrderBookOffer>& offers) {
  return readDocument(text, [&](std::string_view raw) { return readValue(raw, offers); });
}

common::Status UnmarshalJSON(std::string_view text, Transaction& tx) {
  return readDocument(text, [&](std::string_view raw) {
    // The record type is that of the object passed in and is not chosen by the text;
    // ReadTransactionJSON is the call that takes it from there.
    return VisitRecord(tx, [&](auto& record) { return readRecord(raw, record); });
  });
}

common::Status UnmarshalJSON(std::string_view text, LedgerEntry& entry) {
  return readDocument(text, [&](std::string_view raw) { return readEntry(raw, entry); });
}

common::Result<Poly<Transaction>> ReadTransactionJSON(std::string_view text) {
  // Validates by itself because readDocument passes on a Status alone, while this has a value to
  // return.
  TRY(common::json::Validate(text));
  return readTransaction(trim(text));
}

common::Result<Poly<LedgerEntry>> ReadLedgerEntryJSON(std::string_view text) {
  TRY(common::json::Validate(text));
  // The type name alone decides the record; an index is not asked for, unlike in a list of
  // entries.
  return readTypedEntry(trim(text));
}

}  // namespace chain::data
