#include "zb/file/temp.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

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

// A stored list as values: every byte string is a cell head whose pieces lie in the store.
Result<Values> loadValues(recordStore* store, common::ByteView b) {
  auto items = TRY(strata::DecodeScalars(b));
  Values out;
  out.reserve(items.size());
  for (const auto& s : items) {
    if (auto* head = std::get_if<Bytes>(&s))
      out.push_back(TRY(store->expandBytes(*head)));
    else
      out.push_back(fromScalar(s));
  }
  return out;
}

// The table's key order, k × the row order of the decoded keys (their cells loaded from the
// table's file). A tree search compares the key it looks for, always the first argument, with one
// stored key after another, so that key is kept decoded while the same bytes come again. The
// bytes name the same values for the table's whole life: the cells of a temporary table are
// never freed before Drop, so a head's piece handles are never reused.
class keyOrder {
 public:
  keyOrder(recordStore* store, int k) : store_(store), k_(k) {}

  Result<int> operator()(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (!known_ || a.size() != probe_.size() || !std::equal(a.begin(), a.end(), probe_.begin())) {
      known_ = false;
      probeValues_ = TRY(load(a));
      probe_.assign(a.begin(), a.end());
      known_ = true;
    }
    Values y = TRY(load(b));
    return k_ * TRY(vl::collate(probeValues_, y));
  }

 private:
  Result<Values> load(common::ByteView key) { return loadValues(store_, key); }

  recordStore* store_;
  const int k_;
  bool known_ = false;
  Bytes probe_;
  Values probeValues_;
};

class fileTemp;

class fileBTreeIterator final : public storage::btreeIterator {
 public:
  fileBTreeIterator(strata::BTreeEnumerator en, std::shared_ptr<fileTemp> t)
      : en_(std::move(en)), t_(std::move(t)) {}
  Result<std::pair<Values, Values>> Next() override;

 private:
  strata::BTreeEnumerator en_;
  std::shared_ptr<fileTemp> t_;
};

class fileTemp final : public storage::temp, public std::enable_shared_from_this<fileTemp> {
 public:
  fileTemp(std::unique_ptr<strata::Filer> filer, std::unique_ptr<strata::Allocator> alloc,
           std::string name)
      : filer_(std::move(filer)),
        alloc_(std::move(alloc)),
        store_(recordStore::New(alloc_.get())),
        name_(std::move(name)) {}

  Status open(bool asc) {
    auto order = std::make_shared<keyOrder>(store_.get(), asc ? 1 : -1);
    t_ = TRY(strata::CreateBTree(alloc_.get(), [order](std::span<const uint8_t> a,
                                                       std::span<const uint8_t> b) {
           return (*order)(a, b);
         })).first;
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
    auto v = TRY(t_.Get(k));
    if (!v) return Values{};
    auto items = TRY(strata::DecodeScalars(*v));
    Values out;
    out.reserve(items.size());
    for (const auto& s : items) out.push_back(fromScalar(s));
    return out;
  }

  Result<std::unique_ptr<storage::btreeIterator>> SeekFirst() override {
    TRY(live());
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
    TRY(store_->flatten(k));
    TRY(store_->flatten(v));
    Bytes kb = TRY(encodeValues(k));
    Bytes vb = TRY(encodeValues(v));
    return t_.Set(kb, vb);
  }

  // A stored list as values: every byte string is a cell head loaded from this table's file.
  Result<Values> restore(common::ByteView b, const std::vector<col>& cols) {
    Values out = TRY(loadValues(store_.get(), b));
    TRY(enforce(out, cols));
    return out;
  }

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

  // Destroyed bottom last: the tree and the store refer to the allocator, which refers to the
  // filer.
  std::unique_ptr<strata::Filer> filer_;
  std::unique_ptr<strata::Allocator> alloc_;
  std::shared_ptr<recordStore> store_;
  std::string name_;
  std::vector<col> colsK_;
  std::vector<col> colsV_;
  strata::BTree t_;
};

Result<std::pair<Values, Values>> fileBTreeIterator::Next() {
  TRY(t_->live());
  auto item = en_.Next();
  if (!item) return std::unexpected(mapEOF(item.error()));
  Values k = TRY(t_->restore(item->key, t_->colsK()));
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
  auto t = std::make_shared<fileTemp>(std::move(filer), std::move(*alloc), name);
  if (auto s = t->open(asc); !s) {
    // Drop closes the file; its result gives way to the failure that ends the table.
    (void)t->Drop();
    return discard(s.error());
  }
  return std::shared_ptr<storage::temp>(std::move(t));
}

}  // namespace zb::file
