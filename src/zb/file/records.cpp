/*
 * Turns rows into scalar lists, stores each list in one allocator block, and moves blob-like
 * values out into cells. On the way in, values are expanded, flattened into cell heads and
 * encoded, in that order; on the way out, a block is decoded and its listed columns are narrowed
 * to their types or wrapped as deferred cells. Loading and freeing a cell both walk the same chain
 * of pieces from the head. The mutex of the store is held for single allocator calls, so a row
 * operation made of several calls is not atomic, and one that fails part way does not undo its
 * earlier calls.
 */
#include "zb/file/records.h"

#include <unordered_set>

#include "common/buffer_pool.h"
#include "common/format.h"
#include "zb/value/collate.h"

namespace zb::file {

namespace vl = ::zb::value;
using common::Bytes;
using common::ByteView;
using common::Result;
using common::Status;
using strata::Scalar;

namespace {

// The code is padded to three digits: corrupted(7, "first chunk link") gives "(file-007) corrupted
// DB: first chunk link".
common::Error corrupted(int code, std::string_view what) {
  return common::Error(common::Sprintf("(file-%03d) corrupted DB: %s", code, what));
}

// The %v form of a decoded list: items in square brackets, separated by single spaces.
std::string listText(const std::vector<Scalar>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += " ";
    out += common::Sprintf("%v", items[i]);
  }
  return out + "]";
}

// A link item: a non-zero integer.
bool linkOf(const Scalar& s, int64_t* h) {
  // A zero integer is written to *h and still answers false, while any other kind of scalar leaves
  // *h as it was. Callers that accept zero therefore test isInteger first and ignore this result.
  if (auto* i = std::get_if<int64_t>(&s))
    *h = *i;
  else if (auto* u = std::get_if<uint64_t>(&s))
    *h = int64_t(*u);
  else
    return false;
  return *h != 0;
}

bool isInteger(const Scalar& s) {
  return std::holds_alternative<int64_t>(s) || std::holds_alternative<uint64_t>(s);
}

Result<Bytes> encodeList(std::span<const Scalar> items) {
  return strata::EncodeScalars(items);
}

// Expects values that are already flattened: toScalar refuses a duration, bigint, bigrat, time or
// cell, and the first refusal ends the encoding.
Result<Bytes> encodeValues(const Values& data) {
  std::vector<Scalar> items;
  items.reserve(data.size());
  for (const auto& v : data) items.push_back(TRY(toScalar(v)));
  return encodeList(items);
}

// The stored form of a column value of type `typ`, or the damage that prevents it. v is moved
// from when it is kept as it is.
Result<Value> narrow(Value&& v, int typ, const std::shared_ptr<recordStore>& f) {
  auto want = [&](vl::Kind k) -> Result<Value> {
    if (v.kind() == k) return std::move(v);
    return common::Fail(common::Sprintf("corrupted DB: a %s value stored in a column of type %s",
                                        std::string(v.TypeName()), std::string(vl::TypeName(typ))));
  };
  switch (typ) {
    // Type 0 asks for no particular type, so the value stays in the kind the scalar decoding gave
    // it.
    case 0:
      return std::move(v);
    case vl::qBool:
      return want(vl::Kind::Bool);
    case vl::qComplex128:
      return want(vl::Kind::Complex128);
    case vl::qFloat64:
      return want(vl::Kind::Float64);
    case vl::qInt64:
      return want(vl::Kind::Int64);
    case vl::qString:
      return want(vl::Kind::String);
    case vl::qUint64:
      return want(vl::Kind::Uint64);
    case vl::qComplex64:
      TRY(want(vl::Kind::Complex128));
      return Value::Complex(vl::Kind::Complex64, v.AsComplex());
    case vl::qFloat32:
      TRY(want(vl::Kind::Float64));
      return Value::Float(vl::Kind::Float32, v.AsFloat());
    case vl::qInt8:
    case vl::qInt16:
    case vl::qInt32:
      TRY(want(vl::Kind::Int64));
      return Value::Signed(vl::Kind(typ), v.AsInt());
    case vl::qUint8:
    case vl::qUint16:
    case vl::qUint32:
      TRY(want(vl::Kind::Uint64));
      return Value::Unsigned(vl::Kind(typ), v.AsUint());
    case vl::qBlob:
    case vl::qDuration:
    case vl::qBigInt:
    case vl::qBigRat:
    case vl::qTime:
      if (v.kind() != vl::Kind::Blob) {
        return common::Fail("(file-006) corrupted DB: non nil chunk type is not []byte");
      }
      return Value::CellOf(std::make_shared<chunk>(f, v.AsBlob()));
    // A type code with no case above, such as 'Z', is reported as an internal error and not as
    // file damage.
    default:
      return std::unexpected(vl::internalError(45));
  }
}

// Read wraps the byte strings of these types as cells without calling narrow. The list has to
// match the cases in narrow that build a chunk.
bool isBlobLike(int typ) {
  return typ == vl::qBlob || typ == vl::qDuration || typ == vl::qBigInt || typ == vl::qBigRat ||
         typ == vl::qTime;
}

}  // namespace

// Widths are lost here: an int8 of -5 is stored as the int64 -5, and a float32 as a double. Only
// the column type given to Read brings the narrow kind back.
Result<Scalar> toScalar(const Value& v) {
  const vl::Kind k = v.kind();
  if (v.IsNull()) return Scalar(nullptr);
  if (k == vl::Kind::Bool) return Scalar(v.AsBool());
  // Tested ahead of the integer kinds so that a duration can never be stored as a bare integer; it
  // has to pass through flatten first.
  if (k == vl::Kind::Duration) return std::unexpected(vl::internalError(2));
  if (vl::IsSignedInt(k)) return Scalar(v.AsInt());
  if (vl::IsUnsignedInt(k)) return Scalar(v.AsUint());
  switch (k) {
    case vl::Kind::Float32:
    case vl::Kind::Float64:
    case vl::Kind::IdealFloat:
      return Scalar(v.AsFloat());
    case vl::Kind::Complex64:
    case vl::Kind::Complex128:
    case vl::Kind::IdealComplex:
      return Scalar(v.AsComplex());
    case vl::Kind::String:
      return Scalar(v.AsString());
    case vl::Kind::Blob:
      return Scalar(v.AsBlob());
    default:
      // bigint, bigrat, time and cells are stored through flatten, never directly.
      return common::Fail(common::Sprintf("cannot store a value of type %s in a record",
                                          std::string(v.TypeName())));
  }
}

Value fromScalar(Scalar&& s) {
  if (auto* t = std::get_if<std::string>(&s)) return Value::String(std::move(*t));
  if (auto* b = std::get_if<Bytes>(&s)) return Value::Blob(std::move(*b));
  // Only texts and byte strings own storage worth moving; the cast selects the copying overload
  // for the rest.
  return fromScalar(static_cast<const Scalar&>(s));
}

Value fromScalar(const Scalar& s) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          return Value();
        else if constexpr (std::is_same_v<T, bool>)
          return Value::Bool(x);
        else if constexpr (std::is_same_v<T, int64_t>)
          return Value::Int64(x);
        else if constexpr (std::is_same_v<T, uint64_t>)
          return Value::Unsigned(vl::Kind::Uint64, x);
        else if constexpr (std::is_same_v<T, double>)
          return Value::Float64(x);
        else if constexpr (std::is_same_v<T, std::complex<double>>)
          return Value::Complex(vl::Kind::Complex128, x);
        else if constexpr (std::is_same_v<T, std::string>)
          return Value::String(x);
        else
          return Value::Blob(x);
      },
      static_cast<const Scalar::variant&>(s));
}

// The store is locked first, even when a value is already kept, so a loaded cell also fails once
// its store is gone. The shared pointer then keeps the store alive during the load.
Result<Value> chunk::Expand() const {
  auto f = f_.lock();
  if (!f) return common::Fail("cannot load a cell: its database is closed");
  {
    // The lock is dropped before loading, so two threads may load the same cell at once. That does
    // no harm to the kept value, as both decode the same head.
    std::lock_guard lock(mu_);
    if (loaded_) return *loaded_;
  }
  bool own = false;
  auto v = f->expandBytes(b_, &own);
  // Both tests are needed: own is set before the content is decoded, so it can be true for a load
  // that failed.
  if (v && own) {
    std::lock_guard lock(mu_);
    loaded_ = *v;
  }
  return v;
}

// Cells ahead of a failing one stay replaced by their loaded values.
Status expand(Values& list) {
  for (auto& v : list) {
    if (v.kind() == vl::Kind::Cell) v = TRY(vl::expand1(v));
  }
  return common::Ok();
}

recordStore::recordStore(strata::Allocator* a) : a_(a), codec_(blob::newBlobCoder()) {}

// The constructor is private, which rules out std::make_shared. Holding the store in a shared_ptr
// is required, since Read calls shared_from_this.
std::shared_ptr<recordStore> recordStore::New(strata::Allocator* a) {
  return std::shared_ptr<recordStore>(new recordStore(a));
}

// The mutex is not recursive: code that holds mu() must not call this, or any method that stores,
// rewrites or frees.
Result<int64_t> recordStore::alloc(ByteView b) {
  std::lock_guard lock(mu_);
  return a_->Alloc(b);
}

Status recordStore::freeBlock(int64_t h) {
  std::lock_guard lock(mu_);
  return a_->Free(h);
}

Result<std::vector<Scalar>> recordStore::fetch(int64_t h) {
  // The content is decoded before the next fetch on this thread, so one buffer per thread serves
  // every fetch without taking one from the pool each time.
  thread_local common::Buffer buf;
  auto b = TRY(a_->Get(buf, h));
  return strata::DecodeScalars(b);
}

// Cuts pieces from the end so that each piece can record the handle of the one after it, which is
// already stored. For 200000 bytes it cuts 65536 three times, leaving 3392; that is still over
// 256, so it becomes a piece too and the head keeps no bytes. For 65636 bytes one cut leaves 100,
// which stay in the head. If a later allocation fails, the pieces already stored remain until the
// caller rolls back.
Result<Value> recordStore::storeCell(const Value& v, int tag) {
  Bytes b = TRY(codec_->encode(v));
  size_t n = b.size();
  int64_t next = 0;
  while (n > shortBlob) {
    size_t cut = std::min(n, maxPiece);
    Bytes piece(b.begin() + ptrdiff_t(n - cut), b.begin() + ptrdiff_t(n));
    // Zero means that no piece follows, so the first piece cut, which holds the end of the
    // content, is written without a link.
    Bytes enc =
        next == 0 ? TRY(strata::EncodeScalars(piece)) : TRY(strata::EncodeScalars(next, piece));
    next = TRY(alloc(enc));
    n -= cut;
  }
  Bytes data(b.begin(), b.begin() + ptrdiff_t(n));
  Bytes head = next == 0 ? TRY(strata::EncodeScalars(int64_t(tag), data))
                         : TRY(strata::EncodeScalars(int64_t(tag), next, data));
  return Value::Blob(std::move(head));
}

// Run this once per list. A head is itself a blob value, so a second pass would wrap it in another
// cell. Deferred cells have to be expanded beforehand.
Status recordStore::flatten(Values& data) {
  for (auto& v : data) {
    auto [isBlob, tag] = blob::isBlobType(v);
    if (isBlob) v = TRY(storeCell(v, tag));
  }
  return common::Ok();
}

// Rebuilds the content front to back: the bytes in the head, then each piece in link order. For
// 65836 stored bytes the head gives none, the first piece 300 and the last 65536.
Result<Value> recordStore::expandBytes(ByteView head, bool* own) {
  auto items = TRY(strata::DecodeScalars(head));
  int64_t next = 0;
  if (items.size() == 3) {
    if (!linkOf(items[1], &next)) return std::unexpected(corrupted(11, "first chunk link"));
  } else if (items.size() != 2) {
    return std::unexpected(corrupted(12, "first chunk"));
  }
  if (!isInteger(items[0])) return std::unexpected(corrupted(13, "first chunk tag"));
  int64_t tag = 0;
  // The result is ignored because a zero tag is still an integer; the range test after the loop
  // and the codec judge the tag's value.
  linkOf(items[0], &tag);
  auto* first = std::get_if<Bytes>(&items.back());
  if (!first) return std::unexpected(corrupted(14, "first chunk data"));
  Bytes b = std::move(*first);
  // A damaged file can link pieces into a cycle; a piece met twice ends the load.
  std::unordered_set<int64_t> seen;
  while (next != 0) {
    if (!seen.insert(next).second) return std::unexpected(corrupted(15, "chunk link"));
    auto piece = TRY(fetch(next));
    int64_t link = 0;
    if (piece.size() == 2) {
      if (!isInteger(piece[0])) return std::unexpected(corrupted(15, "chunk link"));
      // A zero link in a two-item piece leaves link at 0 and ends the chain, just as a one-item
      // piece does.
      linkOf(piece[0], &link);
    } else if (piece.size() != 1) {
      return std::unexpected(
          corrupted(16, common::Sprintf("chunk items %d (%s)", piece.size(), listText(piece))));
    }
    auto* data = std::get_if<Bytes>(&piece.back());
    if (!data) return std::unexpected(corrupted(17, "chunk data"));
    b.insert(b.end(), data->begin(), data->end());
    next = link;
  }
  if (tag < 0 || tag > 255) return std::unexpected(vl::internalError(3));
  // No piece visited means that the head held everything, which is what lets a chunk keep the
  // value.
  if (own != nullptr) *own = seen.empty();
  return codec_->decode(b, int(tag));
}

// Checks only what is needed to follow the links; the tag and the data are not looked at. An error
// part way leaves the earlier pieces freed.
Status recordStore::freeCell(ByteView head) {
  auto items = TRY(strata::DecodeScalars(head));
  if (items.size() == 2) return common::Ok();
  int64_t next = 0;
  if (items.size() != 3) return std::unexpected(corrupted(8, "first chunk"));
  if (!linkOf(items[1], &next)) return std::unexpected(corrupted(7, "first chunk link"));
  while (next != 0) {
    // The link has to be read out before the piece is freed below.
    auto piece = TRY(fetch(next));
    int64_t link = 0;
    if (piece.size() == 2) {
      if (!isInteger(piece[0])) return std::unexpected(corrupted(9, "chunk link"));
      linkOf(piece[0], &link);
    } else if (piece.size() != 1) {
      return std::unexpected(
          corrupted(10, common::Sprintf("chunk items %d (%s)", piece.size(), listText(piece))));
    }
    // A freed piece cannot be freed again, so a cycle ends here with the allocator's error.
    TRY(freeBlock(next));
    next = link;
  }
  return common::Ok();
}

// Expanding first gives a cell copied from another row pieces of its own, so deleting that row
// later cannot take them away. Flattening must come before encoding, which refuses blob-like
// values.
Result<int64_t> recordStore::Create(Values& data) {
  TRY(expand(data));
  TRY(flatten(data));
  Bytes enc = TRY(encodeValues(data));
  return alloc(enc);
}

Result<Values> recordStore::Read(int64_t h, const std::vector<col>* cols) {
  auto items = TRY(fetch(h));
  Values out;
  // Without columns nothing tells a cell head from other bytes, so heads come back as plain blobs.
  if (!cols) {
    out.reserve(items.size());
    for (auto& s : items) out.push_back(fromScalar(std::move(s)));
    return out;
  }
  // Byte strings stay scalars until their column is known, so that a cell head moves into its
  // cell instead of being copied out of a blob value.
  out.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (!std::holds_alternative<Bytes>(items[i])) out[i] = fromScalar(std::move(items[i]));
  }
  auto self = shared_from_this();
  for (const auto& c : *cols) {
    // Two leading values precede the columns, so column 0 sits in slot 2. The sign needs its own
    // test: index -1 would wrap round to slot 1, which is in range.
    size_t p = size_t(c.index) + 2;
    if (c.index < 0 || p >= out.size()) continue;
    if (auto* b = std::get_if<Bytes>(&items[p])) {
      if (isBlobLike(c.typ)) {
        out[p] = Value::CellOf(std::make_shared<chunk>(self, std::move(*b)));
      } else {
        out[p] = TRY(narrow(Value::Blob(std::move(*b)), c.typ, self));
      }
      // Marks the slot as taken; otherwise the last loop would overwrite the finished value with
      // the moved-from bytes.
      items[p] = Scalar(nullptr);
      continue;
    }
    // NULL is valid in a column of any type, but narrow would refuse it as the wrong kind.
    if (out[p].IsNull()) continue;
    out[p] = TRY(narrow(std::move(out[p]), c.typ, self));
  }
  // Byte strings that no listed column claimed come back as blobs.
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto* b = std::get_if<Bytes>(&items[i])) out[i] = Value::Blob(std::move(*b));
  }
  // Only ever lengthens the list: a record of 4 values read with 4 columns gets 6 entries, while a
  // longer record keeps its extra ones.
  if (out.size() < cols->size() + 2) out.resize(cols->size() + 2);
  return out;
}

// Encoding comes before the lock and the reallocation, so a value that cannot be encoded leaves
// the record untouched. The handle h stays valid for the new content.
Status recordStore::Update(int64_t h, Values& data) {
  Bytes enc = TRY(encodeValues(data));
  std::lock_guard lock(mu_);
  return a_->Realloc(h, enc);
}

Status recordStore::UpdateRow(int64_t h, const std::vector<col>& blobCols, Values& data) {
  if (blobCols.empty()) return Update(h, data);
  // The new row may carry deferred cells of the old one. They must be loaded now, because their
  // pieces are freed further down.
  TRY(expand(data));
  // Read here only to get at the heads; the old contents are not loaded.
  Values old = TRY(Read(h, &blobCols));
  // The new cells are stored before the old ones go: a value that cannot be stored then fails the
  // rewrite with the row and its cells as they were, also for a caller that commits afterwards.
  TRY(flatten(data));
  for (const auto& c : blobCols) {
    size_t p = size_t(c.index) + 2;
    if (c.index < 0 || p >= old.size() || old[p].kind() != vl::Kind::Cell) continue;
    auto* ch = dynamic_cast<const chunk*>(old[p].AsCell().get());
    if (ch) TRY(freeCell(ch->head()));
  }
  return Update(h, data);
}

// Works on the raw record and takes the heads straight from their slots, skipping any slot that
// holds no byte string. The record's own block goes last, so a cell that cannot be freed leaves
// the record in place.
Status recordStore::Delete(int64_t h, const std::vector<col>& blobCols) {
  if (!blobCols.empty()) {
    auto items = TRY(fetch(h));
    // A row written before columns were added is shorter than the table's slots, and the added
    // slots read as NULL: a blob-like column past its end has nothing to free. Only a record
    // without room for a row's two leading values is damaged.
    if (items.size() < 2) return common::Fail("(file-004) file.free: corrupted DB (record len)");
    for (const auto& c : blobCols) {
      if (c.index < 0) return common::Fail("(file-004) file.free: corrupted DB (record len)");
      size_t p = size_t(c.index) + 2;
      if (p >= items.size()) continue;
      if (auto* head = std::get_if<Bytes>(&items[p])) TRY(freeCell(*head));
    }
  }
  return freeBlock(h);
}

// Every byte string in a key is taken for a cell head, so keys must be flattened before they are
// encoded. Both keys are loaded in full before the comparison starts.
Result<int> recordStore::collate(ByteView a, ByteView b) {
  auto load = [&](ByteView key) -> Result<Values> {
    auto items = TRY(strata::DecodeScalars(key));
    Values out;
    out.reserve(items.size());
    for (const auto& s : items) {
      if (auto* head = std::get_if<Bytes>(&s))
        out.push_back(TRY(expandBytes(*head)));
      else
        out.push_back(fromScalar(s));
    }
    return out;
  };
  Values x = TRY(load(a));
  Values y = TRY(load(b));
  return collateKeys(x, y);
}

Result<int> collateKeys(const Values& x, const Values& y) {
  auto r = vl::collate(x, y);
  // The fallback below is for a failed comparison of two non-empty keys of different lengths. With
  // [NULL, 7] against [NULL, "b", 9], the 7 meets a text and fails; the loop then compares only
  // the first items, and if they tie the two-item key comes first.
  if (r || x.size() == y.size() || x.empty() || y.empty()) return r;
  // Only the shorter key's last item, its handle or zero, may meet a value it cannot be compared
  // with; every item before it must compare.
  const size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i + 1 < n; i++) {
    // The shorter key's item is always the left argument, so the sign is turned when that key is
    // y.
    const int c =
        x.size() < y.size() ? TRY(vl::collate1(x[i], y[i])) : -TRY(vl::collate1(y[i], x[i]));
    if (c != 0) return c;
  }
  return x.size() < y.size() ? -1 : 1;
}

}  // namespace zb::file
