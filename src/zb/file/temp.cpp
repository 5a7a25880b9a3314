#include "zb/file/temp.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

#include "common/format.h"
#include "strata/allocator.h"
#include "strata/btree.h"
#include "strata/errors.h"
#include "strata/os_filer.h"
#include "strata/scalars.h"
#include "zb/blob/blob.h"
#include "zb/file/records.h"
#include "zb/file/temp_filer.h"
#include "zb/value/collate.h"
#include "zb/value/convert.h"

namespace zb::file {

namespace fs = std::filesystem;
namespace vl = ::zb::value;
using common::Bytes;
using common::Result;
using common::Status;

namespace {

Result<Bytes> encodeValues(const Values& data) {
  std::vector<strata::Scalar> items;
  items.reserve(data.size());
  for (const auto& v : data) items.push_back(TRY(toScalar(v)));
  return strata::EncodeScalars(items);
}

// The type code a deferred cell's head names, without loading its pieces.
Result<int> cellType(const Value& v) {
  auto* c = dynamic_cast<const chunk*>(v.AsCell().get());
  if (!c) return std::unexpected(vl::internalError(42));
  auto items = TRY(strata::DecodeScalars(c->head()));
  if (items.empty()) return std::unexpected(vl::internalError(40));
  if (auto* i = std::get_if<int64_t>(&items[0])) return int(*i);
  if (auto* u = std::get_if<uint64_t>(&items[0])) return int(*u);
  return std::unexpected(vl::internalError(41));
}

common::Error mapEOF(const common::Error& err) {
  return err.Is(strata::kEOF) ? storage::errEOF() : err;
}

// A stored list as values: every byte string is a cell head whose pieces lie in the store. The
// item at position skip (if any) is left NULL, for a caller that has its value already.
Result<Values> loadValues(recordStore* store, common::ByteView b, int skip = -1) {
  auto items = TRY(strata::DecodeScalars(b));
  Values out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    const auto& s = items[i];
    if (int(i) == skip)
      out.emplace_back();
    else if (auto* head = std::get_if<Bytes>(&s))
      out.push_back(TRY(store->expandBytes(*head)));
    else
      out.push_back(fromScalar(s));
  }
  return out;
}

// The table's key order, k × the row order of the decoded keys (their cells loaded from the
// table's file). Decoding a key (its time and other cells included) costs far more than the
// comparison, and a tree search compares the key it looks for, always the first argument, with
// one stored key after another, while each stored key is met again by later searches. So the
// decoded form of every key met is kept, by its bytes, up to kMemoKeys keys. The bytes name the
// same values for the table's whole life: the cells of a temporary table are never freed before
// Drop, so a head's piece handles are never reused.
class keyOrder {
 public:
  // Keys kept decoded at most; a larger table decodes the keys past it at every comparison.
  static constexpr size_t kMemoKeys = 4096;

  keyOrder(recordStore* store, int k) : store_(store), k_(k) {}

  int direction() const { return k_; }

  Result<int> operator()(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (probe_ == nullptr || a.size() != probeBytes_.size() ||
        !std::equal(a.begin(), a.end(), probeBytes_.begin())) {
      probe_ = nullptr;
      probe_ = TRY(decoded(a, &probeScratch_));
      probeBytes_.assign(a.begin(), a.end());
    }
    const Values* y = TRY(decoded(b, &scratch_));
    return k_ * TRY(vl::collate(*probe_, *y));
  }

  // The values of a stored key, from the memo when it holds them.
  Result<Values> values(common::ByteView key) {
    Values scratch;
    const Values* v = TRY(decoded(key, &scratch));
    return v == &scratch ? std::move(scratch) : *v;
  }

 private:
  // The key's values: in the memo, or decoded into it, or (memo full) into *scratch.
  Result<const Values*> decoded(common::ByteView key, Values* scratch) {
    std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto it = memo_.find(bytes); it != memo_.end()) return &it->second;
    Values v = TRY(loadValues(store_, key));
    if (memo_.size() >= kMemoKeys) {
      *scratch = std::move(v);
      return scratch;
    }
    return &memo_.emplace(std::string(bytes), std::move(v)).first->second;
  }

  struct bytesHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  recordStore* store_;
  const int k_;
  std::unordered_map<std::string, Values, bytesHash, std::equal_to<>> memo_;
  // The key being looked for; probe_ points into the memo or at probeScratch_.
  const Values* probe_ = nullptr;
  Bytes probeBytes_;
  Values probeScratch_;
  Values scratch_;
};

class fileTemp;

// A value position whose cell head is the one of a key position (-1: none).
struct shared {
  int v = -1;
  int k = -1;
};

class fileBTreeIterator final : public storage::btreeIterator {
 public:
  fileBTreeIterator(strata::BTreeEnumerator en, std::shared_ptr<fileTemp> t)
      : en_(std::move(en)), t_(std::move(t)) {}
  Result<std::pair<Values, Values>> Next() override;
  // Steps past one entry without restoring it: a row that was returned once (or failed to
  // restore) is not restored again.
  common::Status Skip() {
    auto item = en_.Next();
    if (!item) return std::unexpected(mapEOF(item.error()));
    return common::Ok();
  }

 private:
  strata::BTreeEnumerator en_;
  std::shared_ptr<fileTemp> t_;
};

// A cursor over a table whose rows are still in memory. It walks as the tree's cursor would: a
// change of the table between two steps makes it go on after the last key it returned (at the
// first key, when it has returned none), in memory or, once the rows have moved to the tree,
// with a tree cursor from there. Its end, reached when it returns the last row, is final.
class fileMemIterator final : public storage::btreeIterator {
 public:
  fileMemIterator(std::shared_ptr<fileTemp> t, uint64_t serial, uint64_t firstRow)
      : t_(std::move(t)), serial_(serial), row_(firstRow) {}
  Result<std::pair<Values, Values>> Next() override;

 private:
  std::shared_ptr<fileTemp> t_;
  uint64_t serial_;  // the table's changes when the position was last known good
  size_t at_ = 0;    // the next row in memory
  // The row (by arrival) whose key was the last one returned, or the first row before any. A
  // row's key never changes and rows never leave the table, so the arrival names the key.
  uint64_t row_;
  bool firstHit_ = true;
  bool ended_ = false;
  std::optional<fileBTreeIterator> tree_;  // set once the rows have moved to the tree
};

class fileTemp final : public storage::temp, public std::enable_shared_from_this<fileTemp> {
 public:
  // memory: the bytes of rows kept in memory, before any tree insert (0: none).
  fileTemp(std::unique_ptr<strata::Filer> filer, std::unique_ptr<strata::Allocator> alloc,
           int64_t memory)
      : filer_(std::move(filer)),
        alloc_(std::move(alloc)),
        store_(recordStore::New(alloc_.get())),
        memLimit_(memory),
        inMemory_(memory > 0) {}

  // The tree of a table that keeps its rows in memory is made when they move to it: a small sort
  // never needs one.
  Status open(bool asc) {
    order_ = std::make_shared<keyOrder>(store_.get(), asc ? 1 : -1);
    if (!inMemory_) TRY(makeTree());
    return common::Ok();
  }

  Status BeginTransaction() override { return common::Ok(); }

  Result<int64_t> Create(Values& data) override { return store_->Create(data); }

  Result<Values> Read(int64_t h, const std::vector<col>* cols) override {
    return store_->Read(h, cols);
  }

  // The path of the table's file; empty while a lazily made file does not exist.
  std::string fileName() const { return filer_ ? filer_->Name() : std::string(); }

  Status Drop() override {
    if (!filer_) return common::Ok();
    // Asked now: a lazily made file exists only once the table needed it.
    const std::string name = filer_->Name();
    Status closed = filer_->Close();
    t_ = strata::BTree();
    order_.reset();
    std::vector<memRow>().swap(mem_);
    std::vector<Bytes>().swap(movedKeys_);
    store_.reset();
    alloc_.reset();
    filer_.reset();
    if (!closed || name.empty()) return closed;
    // As std::filesystem::remove does it, without making a path of the name.
    if (::remove(name.c_str()) != 0) {
      const int err = errno;
      return common::Fail(
          common::Sprintf("remove %s: %s", name, err == ENOENT ? "missing" : std::strerror(err)));
    }
    return common::Ok();
  }

  Result<Values> Get(const Values& key) override {
    TRY(live());
    Bytes k = TRY(flattened(key));
    std::optional<Bytes> v;
    if (inMemory_) {
      Values kv = TRY(loadValues(store_.get(), k));
      if (fits(kv)) {
        auto [i, found] = TRY(memFind(kv));
        if (found) v = *TRY(valueBytes(mem_[i]));
      } else {
        TRY(toTree());
      }
    }
    if (!inMemory_) v = TRY(t_.Get(k));
    if (!v) return Values{};
    auto items = TRY(strata::DecodeScalars(*v));
    Values out;
    out.reserve(items.size());
    for (const auto& s : items) out.push_back(fromScalar(s));
    return out;
  }

  // Rows in memory are handed over in order, each as the cursor would give it (the key's
  // conversion too, whose failure ends the walk as the cursor's would); a table in the tree is
  // walked by its cursor.
  Status TakeValues(const std::function<Result<bool>(Values&)>& visit) override {
    TRY(live());
    if (!inMemory_) return storage::temp::TakeValues(visit);
    // From here on the table has nothing left to answer with.
    taken_ = true;
    for (size_t i = 0; i < mem_.size(); i++) {
      memRow& r = mem_[i];
      Values v;
      if (r.held) {
        TRY(enforce(r.kv, colsK_));
        v = std::move(r.vv);
        TRY(enforce(v, colsV_));
      } else {
        v = std::move(TRY(memRowAt(i)).second);
      }
      if (!TRY(visit(v))) break;
    }
    return common::Ok();
  }

  Result<std::unique_ptr<storage::btreeIterator>> SeekFirst() override {
    TRY(live());
    if (inMemory_) {
      if (mem_.empty()) return std::unexpected(storage::errEOF());
      return std::unique_ptr<storage::btreeIterator>(
          std::make_unique<fileMemIterator>(shared_from_this(), serial_, mem_.front().arrival));
    }
    auto en = t_.SeekFirst();
    if (!en) return std::unexpected(mapEOF(en.error()));
    return std::unique_ptr<storage::btreeIterator>(
        std::make_unique<fileBTreeIterator>(std::move(*en), shared_from_this()));
  }

  Status Set(const Values& key, const Values& value) override { return setRow(key, value); }
  Status SetRow(Values&& key, Values&& value) override {
    return setRow(std::move(key), std::move(value));
  }

  // Set of lists the table may keep.
  Status setRow(Values k, Values v) {
    TRY(live());
    TRY(expand(k));
    TRY(expand(v));
    TRY(infer(k, colsK_));
    TRY(infer(v, colsV_));
    if (inMemory_) {
      Values kv;
      int64_t kSize = 0, vSize = 0;
      if (TRY(restoredKey(k, &kv, &kSize)) && TRY(restoredValue(v, k, kv, &vSize))) {
        if (fits(kv) && memBytes_ + kSize + vSize + kRowOverhead <= memLimit_) {
          auto [i, found] = TRY(memFind(kv));
          serial_++;
          adoptRestored(v);
          if (found) {
            // As in the tree: the stored key stays, the value is replaced.
            memRow& r = mem_[i];
            memBytes_ += vSize - r.valueSize;
            r.vv = std::move(v);
            r.value.clear();
            r.valueSize = vSize;
            r.held = true;
            r.valueMade = false;
            r.sh = shared{};
          } else {
            noteKinds(kv);
            memBytes_ += kSize + vSize + kRowOverhead;
            memRow r;
            r.kv = std::move(kv);
            r.vv = std::move(v);
            r.valueSize = vSize;
            r.arrival = mem_.size();
            r.held = true;
            mem_.insert(mem_.begin() + static_cast<ptrdiff_t>(i), std::move(r));
          }
          return common::Ok();
        }
        TRY(toTree());
      }
    }
    const shared sh = TRY(flattenBoth(k, v));
    Bytes kb = TRY(encodeValues(k));
    Bytes vb = TRY(encodeValues(v));
    if (inMemory_) {
      Values kv = TRY(loadValues(store_.get(), kb));
      const int64_t cost = static_cast<int64_t>(kb.size() + vb.size()) + kRowOverhead;
      if (fits(kv) && memBytes_ + cost <= memLimit_) {
        auto [i, found] = TRY(memFind(kv));
        serial_++;
        if (found) {
          // As in the tree: the stored key bytes stay, the value is replaced.
          memRow& r = mem_[i];
          memBytes_ += static_cast<int64_t>(vb.size()) - r.valueSize;
          // The value's cell is the new key's, which equals the stored one only when the bytes do.
          r.sh = kb == *TRY(keyBytes(r)) ? sh : shared{};
          r.valueSize = static_cast<int64_t>(vb.size());
          r.value = std::move(vb);
          r.vv.clear();
          r.held = false;
        } else {
          noteKinds(kv);
          memBytes_ += cost;
          memRow r;
          r.kv = std::move(kv);
          r.key = std::move(kb);
          r.keyMade = true;
          r.valueSize = static_cast<int64_t>(vb.size());
          r.value = std::move(vb);
          r.arrival = mem_.size();
          r.sh = sh;
          mem_.insert(mem_.begin() + static_cast<ptrdiff_t>(i), std::move(r));
        }
        return common::Ok();
      }
      TRY(toTree());
    }
    return t_.Set(kb, vb);
  }

  // A stored list as values: every byte string is a cell head loaded from this table's file.
  Result<Values> restore(common::ByteView b, const std::vector<col>& cols) {
    Values out = TRY(loadValues(store_.get(), b));
    TRY(enforce(out, cols));
    return out;
  }
  // As restore, for a stored key, which the key order has most likely decoded already.
  Result<Values> restoreKey(common::ByteView b) {
    Values out = TRY(order_->values(b));
    TRY(enforce(out, colsK_));
    return out;
  }

  // For a cursor over rows in memory: the row at i, and where the walk goes on after a change
  // of the table (the first row at or after key, past it when skipEqual and equal).
  bool inMemory() const { return inMemory_; }
  uint64_t serial() const { return serial_; }
  size_t memRows() const { return mem_.size(); }
  uint64_t memArrival(size_t i) const { return mem_[i].arrival; }
  // The stored key of the row that arrived as `arrival`, once the rows have moved to the tree.
  const Bytes& movedKey(uint64_t arrival) const { return movedKeys_[arrival]; }
  Result<std::pair<Values, Values>> memRowAt(size_t i) {
    const memRow& r = mem_[i];
    Values k = r.kv;
    TRY(enforce(k, colsK_));
    Values v;
    if (r.held) {
      v = r.vv;
    } else {
      // The value's cell that is the key's own, byte for byte, is the key's decoded value.
      v = TRY(loadValues(store_.get(), r.value, r.sh.v));
      if (r.sh.v >= 0 && static_cast<size_t>(r.sh.v) < v.size() &&
          static_cast<size_t>(r.sh.k) < r.kv.size()) {
        v[static_cast<size_t>(r.sh.v)] = r.kv[static_cast<size_t>(r.sh.k)];
      }
    }
    TRY(enforce(v, colsV_));
    return std::pair{std::move(k), std::move(v)};
  }
  // Where a walk goes on after a change of the table: the first row at or after the key of the
  // row that arrived as `arrival`, past it when skipEqual.
  Result<size_t> memSeek(uint64_t arrival, bool skipEqual) {
    auto row = std::find_if(mem_.begin(), mem_.end(),
                            [&](const memRow& r) { return r.arrival == arrival; });
    if (row == mem_.end()) return std::unexpected(vl::internalError(46));
    auto [i, found] = TRY(memFind(row->kv));
    return found && skipEqual ? i + 1 : i;
  }
  strata::BTree& tree() { return t_; }

  const std::vector<col>& colsK() const { return colsK_; }
  const std::vector<col>& colsV() const { return colsV_; }
  Status live() const {
    if (!filer_) return common::Fail("temporary table already dropped");
    if (taken_) return common::Fail("temporary table already handed over its rows");
    return common::Ok();
  }

 private:
  Result<Bytes> flattened(const Values& key) {
    Values k = key;
    TRY(expand(k));
    TRY(store_->flatten(k));
    return encodeValues(k);
  }

  // Flattens key and value. A time of the value that is also in the key (ORDER BY date keeps the
  // date in both: same instant, same zone) gets the key's cell head instead of a second encoding.
  // A time's message has a fixed length far below shortBlob, so its head is the short form, the
  // encoding of the value alone, and the bytes are those a second encoding would give. The
  // result names the two positions.
  Result<shared> flattenBoth(Values& k, Values& v) {
    shared sh;
    int vt = -1;
    for (size_t j = 0; j < v.size() && vt < 0; j++) {
      if (v[j].kind() == vl::Kind::Time) vt = int(j);
    }
    Value held;
    int kt = -1;
    if (vt >= 0) {
      const vl::Time& want = v[size_t(vt)].AsTime();
      for (size_t i = 0; i < k.size() && kt < 0; i++) {
        if (k[i].kind() != vl::Kind::Time) continue;
        const vl::Time& t = k[i].AsTime();
        if (t.sec == want.sec && t.nsec == want.nsec && t.zone == want.zone) kt = int(i);
      }
    }
    TRY(store_->flatten(k));
    if (kt >= 0 && k[size_t(kt)].kind() == vl::Kind::Blob &&
        k[size_t(kt)].AsBlob().size() <= shortBlob) {
      held = std::move(v[size_t(vt)]);
      v[size_t(vt)] = Value();  // NULL: flatten passes it by
      sh = shared{vt, kt};
    }
    Status flat = store_->flatten(v);
    if (sh.v >= 0) v[size_t(sh.v)] = flat ? k[size_t(sh.k)] : std::move(held);
    TRY(flat);
    return sh;
  }

  // Rows in memory, before any goes to the tree: each costs its bytes and this much more.
  static constexpr int64_t kRowOverhead = 96;

  // A row in memory. Its key is kept as the stored key decodes (kv), its value either the same
  // way (held) or as the stored bytes. The stored bytes of a held key or value are made only when
  // asked for (Get, the move to the tree): they are the encoding of the decoded form, which is
  // byte for byte the encoding of what was Set (restoredKey says why).
  struct memRow {
    Values kv;              // the key's decoded values, which the order compares
    Bytes key;              // the stored key, as the tree would hold it, once keyMade
    Values vv;              // a held value, as restore decodes it before enforce
    Bytes value;            // the stored value: always when !held, once valueMade when held
    int64_t valueSize = 0;  // the stored value's length
    uint64_t arrival = 0;   // the key's place among the keys in the order they came
    shared sh;              // a value cell that is a key cell (stored values only)
    bool keyMade = false;
    bool held = false;
    bool valueMade = false;
  };

  // A decoded list as its stored bytes. Only for lists without pieces, so the store is not
  // written.
  Result<Bytes> storedBytes(const Values& decoded) {
    Values c = decoded;
    TRY(store_->flatten(c));
    return encodeValues(c);
  }
  Result<const Bytes*> keyBytes(memRow& r) {
    if (!r.keyMade) {
      r.key = TRY(storedBytes(r.kv));
      r.keyMade = true;
    }
    return &r.key;
  }
  Result<const Bytes*> valueBytes(memRow& r) {
    if (r.held && !r.valueMade) {
      r.value = TRY(storedBytes(r.vv));
      r.valueMade = true;
    }
    return &r.value;
  }

  // x as loadValues gives it back once it has been flattened and encoded, and its stored length,
  // for a value that stays in its cell head (no pieces) and that the encoding takes. False, with
  // *out and *size unset, for any other value: the stored path then meets it as before, failures
  // included. The decoded form encodes to the very bytes x does: texts, byte strings and the
  // scalar kinds come back as the scalar they were stored as; a blob-like value comes back as its
  // message decodes, which names the same value (a time: the same instant, nanoseconds and zone
  // offset in minutes, the offset the encoding writes).
  Result<bool> restored(const Value& x, Value* out, int64_t* size) {
    const vl::Kind kind = x.kind();
    if (kind == vl::Kind::String) {
      if (x.AsString().size() > 65535) return false;
      *size = static_cast<int64_t>(strata::EncodedTextSize(x.AsString().size()));
      return true;  // *out unset: the text itself
    }
    auto [isBlob, tag] = blob::isBlobType(x);
    if (!isBlob) {
      auto sc = toScalar(x);
      if (!sc) return false;
      *out = fromScalar(*sc);
      *size = static_cast<int64_t>(strata::EncodedSize(*sc));
      return true;
    }
    size_t n = 0;
    if (kind == vl::Kind::Blob) {
      n = x.AsBlob().size();
      if (n > shortBlob) return false;
    } else if (kind == vl::Kind::Time && timeMessage_ > 0) {
      // Every time's message has the length of the first one the codec made here.
      auto back = blob::StoredTime(x.AsTime());
      if (!back) return false;
      n = timeMessage_;
      *out = Value::TimeOf(std::move(*back));
    } else {
      auto msg = store_->codec().encode(x);
      if (!msg || msg->size() > shortBlob) return false;
      n = msg->size();
      auto back = store_->codec().decode(*msg, tag);
      if (!back) return false;
      *out = std::move(*back);
      if (kind == vl::Kind::Time) timeMessage_ = n;
    }
    // The cell head [tag, bytes], itself a byte string of the list.
    const size_t head = strata::EncodedSize(int64_t(tag)) + strata::EncodedBytesSize(n);
    *size = static_cast<int64_t>(strata::EncodedBytesSize(head));
    return true;
  }
  // The key's decoded form and stored length; false when some value must take the stored path.
  Result<bool> restoredKey(const Values& k, Values* kv, int64_t* size) {
    kv->resize(k.size());
    keySizes_.resize(k.size());
    for (size_t i = 0; i < k.size(); i++) {
      Value r;
      int64_t n = 0;
      if (!TRY(restored(k[i], &r, &n))) return false;
      (*kv)[i] =
          k[i].kind() == vl::Kind::String || k[i].kind() == vl::Kind::Blob ? k[i] : std::move(r);
      keySizes_[i] = n;
      *size += n;
    }
    return true;
  }
  // The value's decoded form (into heldScratch_, where it is not v's own value) and stored
  // length; false when some value must take the stored path. A time that is also in the key (same
  // instant, same zone object, as ORDER BY date keeps it) is the key's decoded time.
  Result<bool> restoredValue(const Values& v, const Values& k, const Values& kv, int64_t* size) {
    heldScratch_.resize(v.size());
    for (size_t j = 0; j < v.size(); j++) {
      Value& r = heldScratch_[j];
      r = Value();
      int64_t n = 0;
      int same = -1;
      if (v[j].kind() == vl::Kind::Time) {
        const vl::Time& want = v[j].AsTime();
        for (size_t i = 0; i < k.size() && same < 0; i++) {
          if (k[i].kind() != vl::Kind::Time) continue;
          const vl::Time& t = k[i].AsTime();
          if (t.sec == want.sec && t.nsec == want.nsec && t.zone == want.zone) same = int(i);
        }
      }
      if (same >= 0) {
        r = kv[size_t(same)];
        n = keySizes_[size_t(same)];
      } else if (!TRY(restored(v[j], &r, &n))) {
        return false;
      }
      *size += n;
    }
    return true;
  }
  // v as restoredValue found it decoded.
  void adoptRestored(Values& v) {
    for (size_t j = 0; j < v.size(); j++) {
      const vl::Kind kind = v[j].kind();
      if (kind != vl::Kind::String && kind != vl::Kind::Blob) v[j] = std::move(heldScratch_[j]);
    }
  }

  // Whether a key may be ordered in memory: the tree's order on such keys never fails and is a
  // total order, so that a sorted list and the tree agree on every position and every equality.
  // That holds for keys of one length whose positions each hold one kind (or NULL) among the
  // kinds the stored lists decode to, without NaNs and times with a monotonic reading. Any other
  // key sends the rows to the tree, which then meets it as it would have from the start.
  bool fits(const Values& kv) const {
    if (!mem_.empty() && kv.size() != mem_.front().kv.size()) return false;
    for (size_t i = 0; i < kv.size(); i++) {
      const Value& x = kv[i];
      const vl::Kind k = x.kind();
      switch (k) {
        case vl::Kind::Null:
          continue;
        case vl::Kind::Float64:
          if (std::isnan(x.AsFloat())) return false;
          break;
        case vl::Kind::Complex128:
          if (std::isnan(x.AsComplex().real()) || std::isnan(x.AsComplex().imag())) return false;
          break;
        case vl::Kind::Time:
          if (x.AsTime().hasMono) return false;
          break;
        case vl::Kind::Bool:
        case vl::Kind::Int64:
        case vl::Kind::Uint64:
        case vl::Kind::String:
        case vl::Kind::Blob:
        case vl::Kind::Duration:
        case vl::Kind::BigInt:
        case vl::Kind::BigRat:
          break;
        default:
          return false;
      }
      if (i < kinds_.size() && kinds_[i] != vl::Kind::Null && kinds_[i] != k) return false;
    }
    return true;
  }
  void noteKinds(const Values& kv) {
    if (kinds_.size() < kv.size()) kinds_.resize(kv.size(), vl::Kind::Null);
    for (size_t i = 0; i < kv.size(); i++) {
      if (!kv[i].IsNull()) kinds_[i] = kv[i].kind();
    }
  }
  // The first row whose key is at or after kv in the table's order, and whether it is equal.
  Result<std::pair<size_t, bool>> memFind(const Values& kv) {
    const int k = order_->direction();
    size_t lo = 0, hi = mem_.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      // The searched key on the left, as the tree compares.
      const int c = k * TRY(vl::collate(kv, mem_[mid].kv));
      if (c > 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < mem_.size() && TRY(vl::collate(kv, mem_[lo].kv)) == 0) return std::pair{lo, true};
    return std::pair{lo, false};
  }
  Status makeTree() {
    t_ = TRY(strata::CreateBTree(alloc_.get(), [order = order_](std::span<const uint8_t> a,
                                                                std::span<const uint8_t> b) {
           return (*order)(a, b);
         })).first;
    return common::Ok();
  }
  // Moves the rows in memory to a new tree; from then on the tree holds every row. The keys go in
  // in the order they first came, each with its latest value, so that the tree has the very pages
  // it would have had from the start: a later key that some stored keys cannot be compared with
  // then meets the same stored keys, with the same outcome.
  // The stored keys stay, by arrival, for the cursors that were walking the rows in memory.
  Status toTree() {
    inMemory_ = false;
    TRY(makeTree());
    std::vector<memRow> rows;
    rows.swap(mem_);
    std::vector<memRow*> byArrival(rows.size());
    for (memRow& r : rows) byArrival[r.arrival] = &r;
    movedKeys_.reserve(rows.size());
    for (memRow* r : byArrival) {
      const Bytes* value = TRY(valueBytes(*r));
      movedKeys_.push_back(*TRY(keyBytes(*r)));
      TRY(t_.Set(movedKeys_.back(), *value));
    }
    return common::Ok();
  }

  // Destroyed bottom last: the tree and the store refer to the allocator, which refers to the
  // filer.
  std::unique_ptr<strata::Filer> filer_;
  std::unique_ptr<strata::Allocator> alloc_;
  std::shared_ptr<recordStore> store_;
  std::vector<col> colsK_;
  std::vector<col> colsV_;
  std::shared_ptr<keyOrder> order_;  // shared with the tree's comparison
  strata::BTree t_;
  // Rows in key order while the table is small; the tree holds them once it is not.
  const int64_t memLimit_;
  bool inMemory_;
  std::vector<memRow> mem_;
  int64_t memBytes_ = 0;
  std::vector<vl::Kind> kinds_;    // each key position's kind in memory (Null: none yet)
  uint64_t serial_ = 0;            // changes of the rows in memory
  std::vector<Bytes> movedKeys_;   // the stored keys by arrival, once the rows are in the tree
  std::vector<int64_t> keySizes_;  // scratch of Set: the stored length of each key value
  Values heldScratch_;             // scratch of Set: the decoded forms of the value
  size_t timeMessage_ = 0;         // the length of a time's message, once the codec made one
  bool taken_ = false;             // TakeValues handed the rows in memory over
};

Result<std::pair<Values, Values>> fileMemIterator::Next() {
  TRY(t_->live());
  if (ended_) return std::unexpected(storage::errEOF());
  if (!tree_ && !t_->inMemory()) {
    // The rows went to the tree meanwhile: its cursor goes on from the last key.
    auto [en, hit] = TRY(t_->tree().Seek(t_->movedKey(row_)));
    tree_.emplace(std::move(en), t_);
    if (hit && !firstHit_) {
      auto skipped = tree_->Skip();
      if (!skipped) {
        if (skipped.error().Is(storage::errEOF())) ended_ = true;
        return std::unexpected(skipped.error());
      }
    }
  }
  if (tree_) {
    auto kv = tree_->Next();
    if (!kv && kv.error().Is(storage::errEOF())) ended_ = true;
    return kv;
  }
  if (serial_ != t_->serial()) {
    at_ = TRY(t_->memSeek(row_, !firstHit_));
    serial_ = t_->serial();
  }
  if (at_ >= t_->memRows()) {
    ended_ = true;
    return std::unexpected(storage::errEOF());
  }
  // The position moves on before the row is restored, as the tree cursor's does; a cursor that
  // has just returned the last row stays at the end, whatever comes later, as the tree's does.
  const size_t i = at_++;
  row_ = t_->memArrival(i);
  firstHit_ = false;
  if (at_ >= t_->memRows()) ended_ = true;
  return t_->memRowAt(i);
}

Result<std::pair<Values, Values>> fileBTreeIterator::Next() {
  TRY(t_->live());
  auto item = en_.Next();
  if (!item) return std::unexpected(mapEOF(item.error()));
  Values k = TRY(t_->restoreKey(item->key));
  Values v = TRY(t_->restore(item->value, t_->colsV()));
  return std::pair{std::move(k), std::move(v)};
}

}  // namespace

Result<std::unique_ptr<strata::OSFile>> TempFile(std::string_view dir, std::string_view prefix) {
  std::string folder(dir);
  if (folder.empty()) {
    const char* env = std::getenv("TMPDIR");
    folder = env && *env ? env : "/tmp";
  }
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // folder/prefix<number>, joined as a path is: no second separator after one the folder ends
  // with.
  std::string name = std::move(folder);
  if (!name.empty() && name.back() != '/') name += '/';
  name += prefix;
  const size_t stem = name.size();
  // A name taken meanwhile by someone else is tried again with another suffix; any other failure
  // of the exclusive create is the caller's.
  for (int attempt = 0;; attempt++) {
    name.resize(stem);
    name += std::to_string(rng() % 1000000000);
    auto f = strata::OpenOSFile(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (f) return f;
    std::error_code ec;
    if (attempt >= 10000 || !fs::exists(name, ec)) return f;
  }
}

Status infer(Values& values, std::vector<col>& cols) {
  if (cols.empty()) cols.resize(values.size());
  for (size_t i = 0; i < cols.size() && i < values.size(); i++) {
    Value& v = values[i];
    int typ = 0;
    switch (v.kind()) {
      case vl::Kind::Null:
        continue;
      case vl::Kind::IdealInt:
        v = Value::Int64(v.AsInt());
        typ = vl::qInt64;
        break;
      case vl::Kind::IdealUint:
        v = Value::Unsigned(vl::Kind::Uint64, v.AsUint());
        typ = vl::qUint64;
        break;
      case vl::Kind::IdealRune:
        v = Value::Signed(vl::Kind::Int32, v.AsInt());
        typ = vl::qInt32;
        break;
      case vl::Kind::IdealFloat:
        v = Value::Float64(v.AsFloat());
        typ = vl::qFloat64;
        break;
      case vl::Kind::IdealComplex:
        v = Value::Complex(vl::Kind::Complex128, v.AsComplex());
        typ = vl::qComplex128;
        break;
      case vl::Kind::Cell:
        typ = TRY(cellType(v));
        break;
      default:
        if (!vl::IsTypeCode(int(v.kind()))) return std::unexpected(vl::internalError(42));
        typ = int(v.kind());
    }
    cols[i].typ = typ;
  }
  return common::Ok();
}

Status enforce(Values& values, const std::vector<col>& cols) {
  for (size_t i = 0; i < values.size() && i < cols.size(); i++) {
    // A position that never held a non-NULL value has no type and only NULLs.
    if (values[i].IsNull() || cols[i].typ == 0) continue;
    // These kinds convert to themselves unchanged; a row's texts and times skip the copy.
    const vl::Kind k = values[i].kind();
    if (int(k) == cols[i].typ && (k == vl::Kind::String || k == vl::Kind::Time ||
                                  k == vl::Kind::Blob || k == vl::Kind::Bool)) {
      continue;
    }
    values[i] = TRY(vl::convert(values[i], cols[i].typ));
  }
  return common::Ok();
}

Result<std::shared_ptr<storage::temp>> newFileTemp(const TempFileMaker& maker, bool asc,
                                                   int64_t memory) {
  // The default maker's file is new (made exclusively) and nobody else relies on when it is
  // made, so it is made only once the table's bytes leave memory: a small sort makes no file.
  // A maker given by a caller is called now, as the caller may expect.
  using makerFn = Result<std::unique_ptr<strata::OSFile>> (*)(std::string_view, std::string_view);
  const makerFn* fn = maker.target<makerFn>();
  const bool fresh = fn != nullptr && *fn == &TempFile;
  std::unique_ptr<strata::Filer> filer;
  if (fresh && memory > 0) {
    auto lazy =
        std::make_unique<lazyFiler>([make = *fn]() -> Result<std::unique_ptr<strata::Filer>> {
          return std::unique_ptr<strata::Filer>(strata::NewOSFiler(TRY(make("", "zb-tmp-"))));
        });
    filer = std::make_unique<tempFiler>(std::move(lazy), memory);
  } else {
    filer = strata::NewOSFiler(TRY(maker("", "zb-tmp-")));
    // A maker may hand over a file that already holds bytes; those stay where they are.
    if (memory > 0) {
      if (auto size = filer->Size(); size && *size == 0) {
        filer = std::make_unique<tempFiler>(std::move(filer), memory);
      }
    }
  }
  // The file's name is asked when it is needed: a lazy file may be made by any write.
  auto discard = [](const std::string& name,
                    const common::Error& err) -> Result<std::shared_ptr<storage::temp>> {
    if (!name.empty()) {
      std::error_code ec;
      fs::remove(name, ec);
    }
    return std::unexpected(err);
  };
  strata::Options opts;
  auto alloc = strata::NewAllocator(filer.get(), &opts);
  if (!alloc) {
    const std::string name = filer->Name();
    (void)filer->Close();
    return discard(name, alloc.error());
  }
  (*alloc)->Compress = false;
  // The table's bytes are in memory (tempFiler) or were written past it by a large sort, whose
  // reads the B-tree's own page cache serves: a content cache would only copy them again.
  (*alloc)->CacheContents = false;
  auto t = std::make_shared<fileTemp>(std::move(filer), std::move(*alloc), memory);
  if (auto s = t->open(asc); !s) {
    // Drop closes the file; its result gives way to the failure that ends the table.
    const std::string name = t->fileName();
    (void)t->Drop();
    return discard(name, s.error());
  }
  return std::shared_ptr<storage::temp>(std::move(t));
}

}  // namespace zb::file
