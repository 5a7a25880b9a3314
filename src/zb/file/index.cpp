#include "zb/file/index.h"

#include <string>
#include <string_view>

#include "common/format.h"
#include "strata/errors.h"
#include "strata/scalars.h"
#include "zb/value/collate.h"

namespace zb::file {

using common::Bytes;
using common::Fail;
using common::Result;
using common::Status;
using strata::Scalar;
namespace vl = ::zb::value;

namespace {

// The value [0] of plain entries and of the NULL entries of unique indices.
const Bytes& zeroInt64() {
  static const Bytes b = *strata::EncodeScalars(int64_t{0});
  return b;
}

common::Error damaged(std::string_view what) {
  return common::Error(common::Sprintf("corrupted DB: index entry: %s", what));
}

// How the duplicate message prints the values: a cell head as its bytes in decimal.
std::string valuesText(const Values& vals) {
  std::string out = "[";
  for (size_t i = 0; i < vals.size(); ++i) {
    if (i) out += ' ';
    if (vals[i].kind() == vl::Kind::Blob) {
      out +=
          common::Sprintf("%v", std::vector<int>(vals[i].AsBlob().begin(), vals[i].AsBlob().end()));
    } else {
      out += common::Sprintf("%v", vals[i]);
    }
  }
  return out + "]";
}

// The values with deferred cells replaced by their head bytes.
Result<Values> stored(const Values& in) {
  Values out = in;
  for (Value& v : out) {
    if (v.kind() != vl::Kind::Cell) continue;
    if (auto* c = dynamic_cast<const chunk*>(v.AsCell().get())) {
      v = Value::Blob(c->head());
    } else {
      v = TRY(vl::expand1(v));
    }
  }
  return out;
}

Result<Bytes> encode(const Values& vals, std::optional<int64_t> last) {
  std::vector<Scalar> items;
  items.reserve(vals.size() + 1);
  for (const Value& v : vals) items.push_back(TRY(toScalar(v)));
  if (last) items.push_back(Scalar(*last));
  return strata::EncodeScalars(items);
}

common::Error mapEOF(const common::Error& err) {
  return err.Is(strata::kEOF) ? storage::errEOF() : err;
}

class fileIndexIterator final : public storage::indexIterator {
 public:
  fileIndexIterator(std::shared_ptr<recordStore> rs, strata::BTreeEnumerator en, bool unique)
      : rs_(std::move(rs)), en_(std::move(en)), unique_(unique) {}

  Result<storage::IndexEntry> Next() override { return step(true); }
  Result<storage::IndexEntry> Prev() override { return step(false); }

 private:
  Result<storage::IndexEntry> step(bool forward) {
    auto item = forward ? en_.Next() : en_.Prev();
    if (!item) return std::unexpected(mapEOF(item.error()));
    auto key = strata::DecodeScalars(item->key);
    if (!key) return std::unexpected(damaged(key.error().Message()));
    if (key->empty()) return std::unexpected(damaged("key without items"));
    Values vals;
    vals.reserve(key->size() - 1);
    for (size_t i = 0; i + 1 < key->size(); ++i) {
      Scalar& s = (*key)[i];
      if (i == 0 && std::holds_alternative<Bytes>(s)) {
        vals.push_back(TRY(rs_->expandBytes(std::get<Bytes>(s))));
      } else {
        vals.push_back(fromScalar(std::move(s)));
      }
    }
    const Scalar* hItem = &key->back();
    storage::IndexEntry out;
    if (unique_ && isIndexNull(vals)) {
      out.values = std::nullopt;
    } else {
      if (unique_) {
        auto val = strata::DecodeScalars(item->value);
        if (!val) return std::unexpected(damaged(val.error().Message()));
        if (val->empty()) return std::unexpected(damaged("value without items"));
        value_ = std::move(*val);
        hItem = &value_.front();
      }
      out.values = std::move(vals);
    }
    if (!std::holds_alternative<int64_t>(*hItem)) {
      return std::unexpected(damaged("handle is not an integer"));
    }
    out.h = std::get<int64_t>(*hItem);
    return out;
  }

  std::shared_ptr<recordStore> rs_;
  strata::BTreeEnumerator en_;
  bool unique_;
  std::vector<Scalar> value_;
};

}  // namespace

bool isIndexNull(const Values& values) {
  for (const Value& v : values) {
    if (!v.IsNull()) return false;
  }
  return true;
}

namespace {

// A tree search compares the key it looks for, always the first argument, with one stored key
// after another. A key whose values need nothing from the file (no cell head, or heads holding
// their whole content) names the same values whatever the file holds, so the calling thread keeps
// the last such key decoded while the same bytes come again. A key with a head that links to
// pieces is loaded at every comparison: a later statement may free those pieces and the head's
// bytes come back naming other contents.
struct probeMemo {
  Bytes bytes;
  Values values;
  bool valid = false;
};

// The values of key when they need nothing from the file; none otherwise or when it is damaged.
std::optional<Values> selfContainedKey(recordStore& r, common::ByteView key) {
  auto items = strata::DecodeScalars(key);
  if (!items) return std::nullopt;
  Values out;
  out.reserve(items->size());
  for (const Scalar& s : *items) {
    if (const auto* head = std::get_if<Bytes>(&s)) {
      // A head of two items (tag, content) has no link: expanding it reads no piece.
      auto parts = strata::DecodeScalars(*head);
      if (!parts || parts->size() != 2) return std::nullopt;
      auto v = r.expandBytes(*head);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    } else {
      out.push_back(fromScalar(s));
    }
  }
  return out;
}

// The items of an index key that the in-place reader takes: NULL, a signed integer, a text and
// a byte string (a cell head), which are all that the engine's indices store for their columns and
// handles. The bytes are those of the key; nothing is copied.
struct keyItem {
  enum class kind : uint8_t { null, integer, text, bytes };
  kind k = kind::null;
  int64_t i = 0;
  std::string_view s;
};

// Keys of more items go the decoding way.
constexpr size_t kMaxKeyItems = 8;

// Reads the items of key where they lie, into out (n of them). False for a key that holds another
// kind of item or more than kMaxKeyItems, or that does not decode: the decoding way then gives the
// answer, or the error, that it always gave.
bool readKey(common::ByteView key, keyItem* out, size_t* n) {
  size_t count = 0;
  for (size_t pos = 0; pos < key.size();) {
    if (count == kMaxKeyItems) return false;
    auto v = strata::ReadScalar(key, &pos);
    if (!v) return false;
    keyItem& it = out[count++];
    if (const auto* i = std::get_if<int64_t>(&*v)) {
      it.k = keyItem::kind::integer;
      it.i = *i;
    } else if (const auto* text = std::get_if<std::string_view>(&*v)) {
      it.k = keyItem::kind::text;
      it.s = *text;
    } else if (const auto* bytes = std::get_if<std::span<const uint8_t>>(&*v)) {
      it.k = keyItem::kind::bytes;
      it.s = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    } else if (std::holds_alternative<std::nullptr_t>(*v)) {
      it.k = keyItem::kind::null;
    } else {
      return false;  // bool, float, complex, unsigned: not index items of this engine
    }
  }
  *n = count;
  return true;
}

int cmpText(std::string_view a, std::string_view b) {
  const int r = a.compare(b);
  return r < 0 ? -1 : r == 0 ? 0 : 1;
}

// vl::collate(x, y) for the values y of the stored key b, as recordStore::collate loads them (its
// cell heads expanded, all of them before any comparison), without making y: a text or an integer
// met by a value of the same kind is compared where it lies, every other pair goes through
// vl::collate1 as there. A key the in-place reader does not take is decoded as before.
Result<int> collateStored(recordStore& r, const Values& x, common::ByteView b) {
  keyItem items[kMaxKeyItems];
  size_t n = 0;
  if (!readKey(b, items, &n)) {
    auto decoded = TRY(strata::DecodeScalars(b));
    Values y;
    y.reserve(decoded.size());
    for (Scalar& s : decoded) {
      if (const auto* head = std::get_if<Bytes>(&s)) {
        y.push_back(TRY(r.expandBytes(*head)));
      } else {
        y.push_back(fromScalar(std::move(s)));
      }
    }
    return collateKeys(x, y);
  }
  Values heads;
  for (size_t i = 0; i < n; ++i) {
    if (items[i].k != keyItem::kind::bytes) continue;
    if (heads.empty()) heads.resize(n);
    const auto* bytes = reinterpret_cast<const uint8_t*>(items[i].s.data());
    heads[i] = TRY(r.expandBytes(common::ByteView(bytes, items[i].s.size())));
  }
  if (x.empty()) return n == 0 ? 0 : -1;
  if (n == 0) return 1;
  // vl::collate puts the shorter row's value on the left (the value order is not symmetric).
  const bool yLeft = n < x.size();
  const size_t common = yLeft ? n : x.size();
  for (size_t i = 0; i < common; ++i) {
    const keyItem& it = items[i];
    const Value& xi = x[i];
    int c = 0;
    if (it.k == keyItem::kind::text && xi.kind() == vl::Kind::String) {
      c = cmpText(xi.AsString(), it.s);
    } else if (it.k == keyItem::kind::integer && xi.kind() == vl::Kind::Int64) {
      const int64_t a = xi.AsInt();
      c = a < it.i ? -1 : a == it.i ? 0 : 1;
    } else {
      Value made;
      const Value* yi = &made;
      switch (it.k) {
        case keyItem::kind::null:
          break;
        case keyItem::kind::integer:
          made = Value::Int64(it.i);
          break;
        case keyItem::kind::text:
          made = Value::String(std::string(it.s));
          break;
        case keyItem::kind::bytes:
          yi = &heads[i];
          break;
      }
      auto r = yLeft ? vl::collate1(*yi, xi) : vl::collate1(xi, *yi);
      // The shorter key's trailing integer against a value of another kind: see collateKeys.
      if (!r && i + 1 == common && n != x.size()) return yLeft ? 1 : -1;
      c = yLeft ? -TRY(r) : TRY(r);
    }
    if (c != 0) return c;
  }
  if (yLeft) return 1;
  return n > x.size() ? -1 : 0;
}

}  // namespace

strata::Collation indexCollation(const std::shared_ptr<recordStore>& rs) {
  std::weak_ptr<recordStore> w = rs;
  return [w](std::span<const uint8_t> a, std::span<const uint8_t> b) -> Result<int> {
    auto r = w.lock();
    if (!r) return Fail("cannot compare index keys: the database is closed");
    thread_local probeMemo memo;
    if (!memo.valid || !std::equal(a.begin(), a.end(), memo.bytes.begin(), memo.bytes.end())) {
      memo.valid = false;
      auto vals = selfContainedKey(*r, a);
      if (!vals) return r->collate(a, b);
      memo.values = std::move(*vals);
      memo.bytes.assign(a.begin(), a.end());
      memo.valid = true;
    }
    return collateStored(*r, memo.values, b);
  };
}

fileIndex::fileIndex(std::shared_ptr<recordStore> rs, strata::Allocator* a, int64_t h,
                     strata::BTree t, bool unique)
    : rs_(std::move(rs)),
      a_(a),
      h_(h),
      t_(std::move(t)),
      unique_(unique),
      codec_(blob::newBlobCoder()) {}

Result<std::pair<Bytes, Bytes>> fileIndex::entry(const Values& indexedValues, int64_t h) const {
  Values vals = TRY(stored(indexedValues));
  if (!unique_) return std::pair(TRY(encode(vals, h)), zeroInt64());
  if (isIndexNull(vals)) return std::pair(TRY(encode(Values{Value()}, h)), zeroInt64());
  return std::pair(TRY(encode(vals, int64_t{0})), TRY(strata::EncodeScalars(h)));
}

Status fileIndex::Create(const Values& indexedValues, int64_t h) {
  auto [k, v] = TRY(entry(indexedValues, h));
  std::lock_guard lock(rs_->mu());
  if (unique_ && !isIndexNull(indexedValues)) {
    auto old = TRY(t_.Get(k));
    if (old) {
      Values vals = TRY(stored(indexedValues));
      return Fail(common::Sprintf(
          "(file-018) cannot insert into unique index: duplicate value(s): %s", valuesText(vals)));
    }
  }
  return t_.Set(k, v);
}

Status fileIndex::Delete(const Values& indexedValues, int64_t h) {
  auto [k, v] = TRY(entry(indexedValues, h));
  std::lock_guard lock(rs_->mu());
  return t_.Delete(k);
}

Status fileIndex::Clear() {
  std::lock_guard lock(rs_->mu());
  return t_.Clear();
}

Status fileIndex::Drop() {
  std::lock_guard lock(rs_->mu());
  TRY(t_.Clear());
  return a_->Free(h_);
}

Result<std::pair<std::unique_ptr<storage::indexIterator>, bool>> fileIndex::Seek(
    const Values& indexedValues) {
  Values vals = indexedValues;
  vals.push_back(Value::Int64(0));
  // The values as the key order sees a seek key once decoded: blob-like values as themselves,
  // the others in their stored kinds.
  Values probe;
  probe.reserve(vals.size());
  bool encodable = true;
  for (Value& v : vals) {
    if (v.kind() == vl::Kind::Cell) v = TRY(vl::expand1(v));
    auto [isBlob, tag] = blob::isBlobType(v);
    if (!isBlob) {
      probe.push_back(fromScalar(TRY(toScalar(v))));
      continue;
    }
    probe.push_back(v);
    auto b = codec_->encode(v);
    if (!b) {
      encodable = false;
      continue;
    }
    auto head = strata::EncodeScalars(int64_t(tag), *b);
    if (head) {
      v = Value::Blob(std::move(*head));
    } else {
      encodable = false;
    }
  }
  Result<Bytes> k = encodable ? encode(vals, std::nullopt) : Result<Bytes>(Bytes{});
  if (k && encodable) {
    auto [en, hit] = TRY(t_.Seek(*k));
    return std::pair<std::unique_ptr<storage::indexIterator>, bool>(
        std::make_unique<fileIndexIterator>(rs_, std::move(en), unique_), hit);
  }
  // A value too long for a scalar list in one piece (a blob-like value of more than 64 KiB, a
  // text of more than 65535 bytes), or one the file cannot store (a time whose zone offset has a
  // seconds part), has no seek key of bytes, while every stored key compares with it. The tree is
  // searched with its decoded values instead. The cursor would search again from the key it is
  // given only if the index changed before its first step, which no caller does: that key is one
  // that does not decode, so such a step fails rather than go astray.
  static const Bytes undecodable{0x28};
  std::shared_ptr<recordStore> rs = rs_;
  strata::Collation byValues = [rs, probe](std::span<const uint8_t>,
                                           std::span<const uint8_t> b) -> Result<int> {
    return collateStored(*rs, probe, b);
  };
  auto [en, hit] = TRY(t_.IndexSeek(undecodable, byValues));
  return std::pair<std::unique_ptr<storage::indexIterator>, bool>(
      std::make_unique<fileIndexIterator>(rs_, std::move(en), unique_), hit);
}

Result<std::unique_ptr<storage::indexIterator>> fileIndex::SeekFirst() {
  auto en = t_.SeekFirst();
  if (!en) return std::unexpected(mapEOF(en.error()));
  return std::make_unique<fileIndexIterator>(rs_, std::move(*en), unique_);
}

Result<std::unique_ptr<storage::indexIterator>> fileIndex::SeekLast() {
  auto en = t_.SeekLast();
  if (!en) return std::unexpected(mapEOF(en.error()));
  return std::make_unique<fileIndexIterator>(rs_, std::move(*en), unique_);
}

}  // namespace zb::file
