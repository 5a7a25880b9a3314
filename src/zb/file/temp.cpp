#include "zb/file/temp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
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
  fileMemIterator(std::shared_ptr<fileTemp> t, uint64_t serial, Bytes firstKey)
      : t_(std::move(t)), serial_(serial), key_(std::move(firstKey)) {}
  Result<std::pair<Values, Values>> Next() override;

 private:
  std::shared_ptr<fileTemp> t_;
  uint64_t serial_;  // the table's changes when the position was last known good
  size_t at_ = 0;    // the next row in memory
  Bytes key_;        // the last key returned, or the first key before any
  bool firstHit_ = true;
  bool ended_ = false;
  std::optional<fileBTreeIterator> tree_;  // set once the rows have moved to the tree
};

class fileTemp final : public storage::temp, public std::enable_shared_from_this<fileTemp> {
 public:
  // memory: the bytes of rows kept in memory, before any tree insert (0: none).
  fileTemp(std::unique_ptr<strata::Filer> filer, std::unique_ptr<strata::Allocator> alloc,
           std::string name, int64_t memory)
      : filer_(std::move(filer)),
        alloc_(std::move(alloc)),
        store_(recordStore::New(alloc_.get())),
        name_(std::move(name)),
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

  Status Drop() override {
    if (!filer_) return common::Ok();
    Status closed = filer_->Close();
    t_ = strata::BTree();
    order_.reset();
    std::vector<memRow>().swap(mem_);
    store_.reset();
    alloc_.reset();
    filer_.reset();
    if (!closed || name_.empty()) return closed;
    std::error_code ec;
    if (!fs::remove(name_, ec)) {
      return common::Fail(common::Sprintf("remove %s: %s", name_, ec ? ec.message() : "missing"));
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
        if (found) v = mem_[i].value;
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

  Result<std::unique_ptr<storage::btreeIterator>> SeekFirst() override {
    TRY(live());
    if (inMemory_) {
      if (mem_.empty()) return std::unexpected(storage::errEOF());
      return std::unique_ptr<storage::btreeIterator>(
          std::make_unique<fileMemIterator>(shared_from_this(), serial_, mem_.front().key));
    }
    auto en = t_.SeekFirst();
    if (!en) return std::unexpected(mapEOF(en.error()));
    return std::unique_ptr<storage::btreeIterator>(
        std::make_unique<fileBTreeIterator>(std::move(*en), shared_from_this()));
  }

  Status Set(const Values& key, const Values& value) override {
    TRY(live());
    Values k = key, v = value;
    TRY(expand(k));
    TRY(expand(v));
    TRY(infer(k, colsK_));
    TRY(infer(v, colsV_));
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
          memBytes_ += static_cast<int64_t>(vb.size()) - static_cast<int64_t>(mem_[i].value.size());
          mem_[i].value = std::move(vb);
          // The value's cell is the new key's, which equals the stored one only when the bytes do.
          mem_[i].sh = kb == mem_[i].key ? sh : shared{};
        } else {
          noteKinds(kv);
          memBytes_ += cost;
          mem_.insert(mem_.begin() + static_cast<ptrdiff_t>(i),
                      memRow{std::move(kb), std::move(kv), std::move(vb), mem_.size(), sh});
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
  const Bytes& memKey(size_t i) const { return mem_[i].key; }
  Result<std::pair<Values, Values>> memRowAt(size_t i) {
    const memRow& r = mem_[i];
    Values k = r.kv;
    TRY(enforce(k, colsK_));
    // The value's cell that is the key's own, byte for byte, is the key's decoded value.
    Values v = TRY(loadValues(store_.get(), r.value, r.sh.v));
    if (r.sh.v >= 0 && static_cast<size_t>(r.sh.v) < v.size() &&
        static_cast<size_t>(r.sh.k) < r.kv.size()) {
      v[static_cast<size_t>(r.sh.v)] = r.kv[static_cast<size_t>(r.sh.k)];
    }
    TRY(enforce(v, colsV_));
    return std::pair{std::move(k), std::move(v)};
  }
  Result<size_t> memSeek(common::ByteView key, bool skipEqual) {
    Values kv = TRY(loadValues(store_.get(), key));
    auto [i, found] = TRY(memFind(kv));
    return found && skipEqual ? i + 1 : i;
  }
  strata::BTree& tree() { return t_; }

  const std::vector<col>& colsK() const { return colsK_; }
  const std::vector<col>& colsV() const { return colsV_; }
  Status live() const {
    if (!filer_) return common::Fail("temporary table already dropped");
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

  struct memRow {
    Bytes key;         // the stored key, as the tree would hold it
    Values kv;         // its decoded values, which the order compares
    Bytes value;       // the stored value
    uint64_t arrival;  // the key's place among the keys in the order they came
    shared sh;         // a value cell that is a key cell
  };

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
  Status toTree() {
    inMemory_ = false;
    TRY(makeTree());
    std::vector<memRow> rows;
    rows.swap(mem_);
    std::vector<const memRow*> byArrival(rows.size());
    for (const memRow& r : rows) byArrival[r.arrival] = &r;
    for (const memRow* r : byArrival) TRY(t_.Set(r->key, r->value));
    return common::Ok();
  }

  // Destroyed bottom last: the tree and the store refer to the allocator, which refers to the
  // filer.
  std::unique_ptr<strata::Filer> filer_;
  std::unique_ptr<strata::Allocator> alloc_;
  std::shared_ptr<recordStore> store_;
  std::string name_;
  std::vector<col> colsK_;
  std::vector<col> colsV_;
  std::shared_ptr<keyOrder> order_;  // shared with the tree's comparison
  strata::BTree t_;
  // Rows in key order while the table is small; the tree holds them once it is not.
  const int64_t memLimit_;
  bool inMemory_;
  std::vector<memRow> mem_;
  int64_t memBytes_ = 0;
  std::vector<vl::Kind> kinds_;  // each key position's kind in memory (Null: none yet)
  uint64_t serial_ = 0;          // changes of the rows in memory
};

Result<std::pair<Values, Values>> fileMemIterator::Next() {
  TRY(t_->live());
  if (ended_) return std::unexpected(storage::errEOF());
  if (!tree_ && !t_->inMemory()) {
    // The rows went to the tree meanwhile: its cursor goes on from the last key.
    auto [en, hit] = TRY(t_->tree().Seek(key_));
    tree_.emplace(std::move(en), t_);
    if (hit && !firstHit_) {
      auto skipped = tree_->Next();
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
    at_ = TRY(t_->memSeek(key_, !firstHit_));
    serial_ = t_->serial();
  }
  if (at_ >= t_->memRows()) {
    ended_ = true;
    return std::unexpected(storage::errEOF());
  }
  // The position moves on before the row is restored, as the tree cursor's does; a cursor that
  // has just returned the last row stays at the end, whatever comes later, as the tree's does.
  const size_t i = at_++;
  key_ = t_->memKey(i);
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
  // A name taken meanwhile by someone else is tried again with another suffix; any other failure
  // of the exclusive create is the caller's.
  for (int attempt = 0;; attempt++) {
    std::string name =
        (fs::path(folder) / common::Sprintf("%s%d", std::string(prefix), rng() % 1000000000))
            .string();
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
  auto f = TRY(maker("", "zb-tmp-"));
  std::string name = f->Name();
  auto discard = [&](const common::Error& err) -> Result<std::shared_ptr<storage::temp>> {
    if (!name.empty()) {
      std::error_code ec;
      fs::remove(name, ec);
    }
    return std::unexpected(err);
  };
  std::unique_ptr<strata::Filer> filer = strata::NewOSFiler(std::move(f));
  // A maker may hand over a file that already holds bytes; those stay where they are.
  if (auto size = filer->Size(); size && *size == 0 && memory > 0) {
    filer = std::make_unique<tempFiler>(std::move(filer), memory);
  }
  strata::Options opts;
  auto alloc = strata::NewAllocator(filer.get(), &opts);
  if (!alloc) {
    (void)filer->Close();
    return discard(alloc.error());
  }
  (*alloc)->Compress = false;
  // The table's bytes are in memory (tempFiler) or were written past it by a large sort, whose
  // reads the B-tree's own page cache serves: a content cache would only copy them again.
  (*alloc)->CacheContents = false;
  auto t = std::make_shared<fileTemp>(std::move(filer), std::move(*alloc), name, memory);
  if (auto s = t->open(asc); !s) {
    // Drop closes the file; its result gives way to the failure that ends the table.
    (void)t->Drop();
    return discard(s.error());
  }
  return std::shared_ptr<storage::temp>(std::move(t));
}

}  // namespace zb::file
