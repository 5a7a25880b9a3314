/*
 * Keeps records, indexes and temporary tables in memory, with nested transactions undone from a
 * log. A record lives in data_ at the place its handle numbers, and freed places wait in recycler_
 * for reuse. A logged change pushes an undo entry, holding what it overwrites, onto the innermost
 * level of levels_; Rollback replays that level backwards and Commit hands it to the level
 * outside. Indexes are B+trees that share the store's log. Tree comparators can return just an
 * int, so a failed comparison is parked per thread, and callers clear it before a tree operation
 * and collect it afterwards with collateError.
 */
#include "zb/mem/mem.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "common/format.h"
#include "zb/value/collate.h"

namespace zb::mem {
namespace {

using st::Value;
using value::Kind;
namespace vl = ::zb::value;

// Being thread-local, a failure parked here is seen just by the thread whose tree operation caused
// it.
thread_local std::optional<common::Error> lastCollateError;

// Orders two keys by their printed text when they can't be collated, so that the tree still gets a
// repeatable answer in the middle of a descent. By text, 10 comes before 9.
int fallbackOrder(const Values& a, const Values& b) {
  std::string x = common::Sprintf("%v", a), y = common::Sprintf("%v", b);
  return x < y ? -1 : x > y ? 1 : 0;
}

int rows(const common::Result<int>& r, const Values& a, const Values& b) {
  if (r) return *r;
  // The first failure of an operation is kept; one descent can compare many keys, and later
  // failures would hide the one that started it.
  if (!lastCollateError) lastCollateError = r.error();
  return fallbackOrder(a, b);
}

const common::Error& errOutsideTransaction() {
  static const common::Error err("attempt to update the DB outside of a transaction");
  return err;
}

const common::Error& errNoData() {
  static const common::Error err("read: no data for handle");
  return err;
}

}  // namespace

int collateRows(const Values& a, const Values& b) {
  return rows(vl::collate(a, b), a, b);
}
int collateRowsDesc(const Values& a, const Values& b) {
  return rows(vl::collateDesc(a, b), a, b);
}
// Equal values are told apart by handle, so a non-unique index can hold the same values for many
// rows: ({1}, 5) comes before ({1}, 7).
int collateIndexKeys(const indexKey& a, const indexKey& b) {
  int c = collateRows(a.value, b.value);
  if (c != 0) return c;
  return a.h < b.h ? -1 : a.h > b.h ? 1 : 0;
}

// Hands over the parked failure and empties the slot. Called with its result ignored, it serves to
// discard a leftover from an earlier operation.
std::optional<common::Error> collateError() {
  std::optional<common::Error> e = std::move(lastCollateError);
  // Moving from an optional leaves it engaged, so without the reset the same failure would be
  // reported again.
  lastCollateError.reset();
  return e;
}

std::shared_ptr<tree> treeNew(tree::Cmp cmp) {
  return tree::New(std::move(cmp));
}
std::shared_ptr<xtree> xtreeNew() {
  return xtree::New(collateIndexKeys);
}

// Turns a value into the form that is stored: untyped constants and the general integer kinds get
// a concrete type, such as a rune becoming Int32. A Cell can't be stored and gives an error.
common::Result<Value> copyValue(const Value& v) {
  switch (v.kind()) {
    case Kind::Int:
    case Kind::IdealInt:
      return Value::Int64(v.AsInt());
    case Kind::Uint:
    case Kind::IdealUint:
      return Value::Unsigned(Kind::Uint64, v.AsUint());
    case Kind::IdealRune:
      return Value::Signed(Kind::Int32, v.AsInt());
    case Kind::IdealFloat:
      return Value::Float64(v.AsFloat());
    case Kind::IdealComplex:
      return Value::Complex(Kind::Complex128, v.AsComplex());
    case Kind::Cell:
      return common::Fail(vl::internalError(50));
    default:
      return v;  // immutable values: blobs are copied with the value, big numbers are shared
  }
}

namespace {

common::Result<Values> copyValues(const Values& in) {
  Values out;
  out.reserve(in.size());
  // The first value that can't be copied ends the loop and its error is returned, so callers copy
  // before they change anything.
  for (const auto& v : in) out.push_back(TRY(copyValue(v)));
  return out;
}

// A unique index keeps one entry per distinct non-NULL key, stored with the row handle.
indexKey buildKey(bool unique, const Values& v, int64_t h, bool& allNull) {
  allNull = true;
  // An empty list counts as all NULL, while {1, NULL} does not, so a unique index refuses a second
  // {1, NULL}.
  for (const auto& x : v) allNull = allNull && x.IsNull();
  if (!unique) return indexKey{v, h};
  // The values are dropped and the handle goes into the key, so any number of all-NULL rows can
  // coexist in a unique index.
  if (allNull) return indexKey{{}, h};
  // Handle 0 for every row makes equal values the same key, which is how Create finds a duplicate;
  // the row's handle is stored as the entry's value instead.
  return indexKey{v, 0};
}

// Walks an index tree and turns each tree entry back into indexed values and a row handle,
// reversing the layout that buildKey chose. The unique flag must be that of the index when the
// cursor was opened.
class xenumerator2 final : public st::indexIterator {
 public:
  xenumerator2(std::unique_ptr<xtree::Enumerator> it, bool unique)
      : it_(std::move(it)), unique_(unique) {}
  common::Result<st::IndexEntry> Next() override { return entry(it_->Next()); }
  common::Result<st::IndexEntry> Prev() override { return entry(it_->Prev()); }

 private:
  common::Result<st::IndexEntry> entry(common::Result<std::pair<indexKey, int64_t>> r) {
    if (!r) return common::Fail(r.error());
    auto& [k, v] = *r;
    if (!unique_) return st::IndexEntry{std::move(k.value), k.h};
    // In a unique index an empty value list marks an all-NULL row, whose handle sits in the key;
    // the other entries carry it in v.
    if (k.value.empty()) return st::IndexEntry{std::nullopt, k.h};
    return st::IndexEntry{std::move(k.value), v};
  }

  std::unique_ptr<xtree::Enumerator> it_;
  bool unique_;
};

class memBTreeIterator final : public st::btreeIterator {
 public:
  explicit memBTreeIterator(std::unique_ptr<tree::Enumerator> it) : it_(std::move(it)) {}
  common::Result<std::pair<Values, Values>> Next() override { return it_->Next(); }

 private:
  std::unique_ptr<tree::Enumerator> it_;
};

}  // namespace

// ---- memIndex ----------------------------------------------------------------------------------

class memIndex final : public st::btreeIndex, public std::enable_shared_from_this<memIndex> {
 public:
  memIndex(mem* m, bool unique) : m_(m), t_(xtreeNew()), unique_(unique) {}

  // Swaps in a new tree rather than emptying the old one, so the undo entry can hold the old tree
  // whole and rollback is a pointer assignment.
  common::Status Clear() override {
    TRY(usable());
    {
      mem::undo u;
      u.tag = 4;
      // The log entry shares ownership of the index, which stays alive for a rollback even if its
      // user lets go of it. This needs the index to be owned by a shared_ptr, as CreateIndex
      // arranges.
      u.index = shared_from_this();
      u.tree = t_;
      m_->log(std::move(u));
    }
    t_ = xtreeNew();
    return {};
  }

  common::Status Create(const Values& indexedValues, int64_t h) override {
    TRY(usable());
    bool allNull;
    indexKey k = buildKey(unique_, TRY(copyValues(indexedValues)), h, allNull);
    collateError();
    // The lookup also runs the comparisons that may fail, so its collation error is collected
    // before anything is logged or inserted.
    if (unique_ && !allNull && t_->Get(k)) {
      return common::Fail(common::Sprintf("cannot insert into unique index: duplicate value(s): %v",
                                          indexedValues));
    }
    if (auto e = collateError()) return common::Fail(*e);
    {
      mem::undo u;
      u.tag = 5;
      u.index = shared_from_this();
      u.key = k;
      m_->log(std::move(u));
    }
    // The value is the row handle where the key has 0 in its place, and 0 where the key already
    // carries the handle.
    t_->Set(std::move(k), unique_ && !allNull ? h : 0);
    return {};
  }

  common::Status Delete(const Values& indexedValues, int64_t h) override {
    TRY(usable());
    bool allNull;
    indexKey k = buildKey(unique_, TRY(copyValues(indexedValues)), h, allNull);
    collateError();
    std::optional<int64_t> old = t_->Get(k);
    if (auto e = collateError()) return common::Fail(*e);
    if (!old) return common::Fail(vl::internalError(47));
    {
      mem::undo u;
      u.tag = 6;
      // This is the value stored in the tree, not necessarily the row handle passed in: for a
      // non-unique index it is 0. Undo puts it back unchanged.
      u.h = *old;
      u.index = shared_from_this();
      u.key = k;
      m_->log(std::move(u));
    }
    t_->Delete(k);
    return {};
  }

  common::Status Drop() override {
    TRY(usable());
    {
      mem::undo u;
      u.tag = 7;
      u.index = shared_from_this();
      u.tree = t_;
      u.unique = unique_;
      u.m = m_;
      // Logging comes first because it goes through m_, which is cleared just below.
      m_->log(std::move(u));
    }
    m_ = nullptr;
    t_ = nullptr;
    unique_ = false;
    return {};
  }

  common::Result<std::pair<std::unique_ptr<st::indexIterator>, bool>> Seek(
      const Values& indexedValues) override {
    if (!t_) return common::Fail(errDropped());
    collateError();
    // Handle 0 sorts before the positive handles of stored rows, so in a non-unique index with {5}
    // for rows 3 and 8, a seek to {5} starts at row 3.
    auto [it, hit] = t_->Seek(indexKey{TRY(copyValues(indexedValues)), 0});
    if (auto e = collateError()) return common::Fail(*e);
    return std::pair<std::unique_ptr<st::indexIterator>, bool>{
        std::make_unique<xenumerator2>(std::move(it), unique_), hit};
  }

  common::Result<std::unique_ptr<st::indexIterator>> SeekFirst() override {
    if (!t_) return common::Fail(errDropped());
    return std::unique_ptr<st::indexIterator>(
        std::make_unique<xenumerator2>(TRY(t_->SeekFirst()), unique_));
  }

  common::Result<std::unique_ptr<st::indexIterator>> SeekLast() override {
    if (!t_) return common::Fail(errDropped());
    return std::unique_ptr<st::indexIterator>(
        std::make_unique<xenumerator2>(TRY(t_->SeekLast()), unique_));
  }

 private:
  friend class mem;

  // A dropped index has no tree; its use is a program fault, reported rather than crashed on.
  static const common::Error& errDropped() {
    static const common::Error err("index was dropped");
    return err;
  }
  // The tree is tested first because Drop clears m_ together with t_, and m_ is dereferenced next.
  common::Status usable() const {
    if (!t_) return common::Fail(errDropped());
    return m_->inTransaction();
  }

  // Not owned: the store must outlive its indexes. Null after Drop until a rollback restores it.
  mem* m_;
  std::shared_ptr<xtree> t_;
  bool unique_;
};

// ---- memTemp -----------------------------------------------------------------------------------

class memTemp final : public st::temp {
 public:
  // Holds two separate stores: a tree ordered by key for Set, Get and SeekFirst, and a private mem
  // for records reached by handle through Create and Read.
  memTemp(std::shared_ptr<mem> store, bool asc)
      : tree_(treeNew(asc ? collateRows : collateRowsDesc)), store_(std::move(store)) {}

  common::Status BeginTransaction() override { return {}; }
  common::Status Drop() override { return {}; }

  // Created unlogged, so no transaction is needed and BeginTransaction can do nothing.
  common::Result<int64_t> Create(Values& data) override { return store_->create(data, false); }

  common::Result<Values> Get(const Values& key) override {
    collateError();
    std::optional<Values> v = tree_->Get(key);
    if (auto e = collateError()) return common::Fail(*e);
    // A key that isn't there gives an empty list, not an error.
    return v ? *v : Values{};
  }

  common::Result<Values> Read(int64_t h, const std::vector<st::col>* cols) override {
    return store_->read(h, cols);
  }

  common::Result<std::unique_ptr<st::btreeIterator>> SeekFirst() override {
    return std::unique_ptr<st::btreeIterator>(
        std::make_unique<memBTreeIterator>(TRY(tree_->SeekFirst())));
  }

  common::Status Set(const Values& key, const Values& value) override {
    Values v = TRY(copyValues(value));
    collateError();
    tree_->Set(key, std::move(v));
    if (auto e = collateError()) return common::Fail(*e);
    return {};
  }

 private:
  std::shared_ptr<tree> tree_;
  std::shared_ptr<mem> store_;
};

// ---- mem ---------------------------------------------------------------------------------------

common::Result<std::shared_ptr<mem>> newMemStorage() {
  std::shared_ptr<mem> m(new mem());
  m->data_.emplace_back();  // place 0: never a record
  TRY(m->BeginTransaction());
  Values root;
  int64_t h = TRY(m->Create(root));
  // The root record must have handle 1. Place 0 is filled beforehand so that the first append
  // lands there.
  if (h != 1) return common::Fail(vl::internalError(48));
  TRY(m->Commit());
  return m;
}

common::Status mem::inTransaction() const {
  if (levels_.empty()) return common::Fail(errOutsideTransaction());
  return {};
}

// The sign is tested before the cast, since a negative handle would become a huge unsigned number.
// Place 0 is excluded too.
bool mem::holds(int64_t h) const {
  return h > 0 && uint64_t(h) < data_.size() && data_[size_t(h)].has_value();
}

// Each call opens a level inside the current one, and needs its own Commit or Rollback.
common::Status mem::BeginTransaction() {
  levels_.emplace_back();
  return {};
}

common::Status mem::Commit() {
  if (levels_.empty()) return common::Fail("COMMIT: Not in transaction");
  std::vector<undo> done = std::move(levels_.back());
  levels_.pop_back();
  // An inner commit is provisional: its entries are appended to the outer level in order, so
  // rolling back the outer one undoes them as well. With no outer level the log is simply dropped.
  if (!levels_.empty()) {
    auto& outer = levels_.back();
    for (auto& u : done) outer.push_back(std::move(u));
  }
  return {};
}

common::Status mem::Rollback() {
  if (levels_.empty()) return common::Fail("ROLLBACK: Not in transaction");
  std::vector<undo> done = std::move(levels_.back());
  levels_.pop_back();
  // Newest first, so each step finds the state its change left behind. The pop_back calls in
  // undoOne depend on this: the last place or last free handle is then the one that change added.
  for (auto it = done.rbegin(); it != done.rend(); ++it) TRY(undoOne(*it));
  return {};
}

common::Status mem::undoOne(const undo& u) {
  switch (u.tag) {
    case 0:
      data_.pop_back();
      return {};
    // The record had been put in a recycled place, so the place is emptied and its handle returns
    // to the end of the free list, where create took it from.
    case 1:
      data_[size_t(u.h)].reset();
      recycler_.push_back(u.h);
      return {};
    case 2:
      data_[size_t(u.h)] = u.data;
      return {};
    case 3:
      data_[size_t(u.h)] = u.data;
      recycler_.pop_back();
      return {};
    // Changes made after the Clear went to the newer tree, so the saved one is still as it was.
    case 4:
      u.index->t_ = u.tree;
      return {};
    case 5:
      u.index->t_->Delete(u.key);
      return {};
    case 6:
      u.index->t_->Set(u.key, u.h);
      return {};
    case 7:
      u.index->m_ = u.m;
      u.index->t_ = u.tree;
      u.index->unique_ = u.unique;
      return {};
    // Takes the larger counter: reset at 10 with 3 ids taken since gives 10, while 12 taken since
    // leaves 12.
    case 8:
      // Ids taken since are not given out again either.
      id_ = std::max(id_, u.h);
      return {};
    default:
      return common::Fail(vl::internalError(51));
  }
}

common::Status mem::Close() {
  std::unique_lock lock(mu_);
  if (!levels_.empty()) return common::Fail("cannot close DB while open transaction exist");
  data_.clear();
  recycler_.clear();
  id_ = 0;
  return {};
}

common::Result<int64_t> mem::create(const Values& data, bool logged) {
  // Copied before a place is chosen, so a value that can't be stored leaves the data and the free
  // list untouched.
  Values copy = TRY(copyValues(data));
  // Freed places are reused last in, first out: after freeing 3 and then 7, the next records get
  // 7, then 3. The data grows when none is free.
  if (!recycler_.empty()) {
    int64_t h = recycler_.back();
    recycler_.pop_back();
    data_[size_t(h)] = std::move(copy);
    if (logged) {
      undo u;
      u.tag = 1;
      u.h = h;
      log(std::move(u));
    }
    return h;
  }
  data_.emplace_back(std::move(copy));
  int64_t h = int64_t(data_.size() - 1);
  if (logged) {
    undo u;
    u.tag = 0;
    u.h = h;
    log(std::move(u));
  }
  return h;
}

common::Result<int64_t> mem::Create(Values& data) {
  TRY(inTransaction());
  return create(data, true);
}

common::Result<std::pair<int64_t, std::shared_ptr<st::btreeIndex>>> mem::CreateIndex(bool unique) {
  return std::pair<int64_t, std::shared_ptr<st::btreeIndex>>{
      -1, std::make_shared<memIndex>(this, unique)};
}

common::Result<std::shared_ptr<st::temp>> mem::CreateTemp(bool asc) {
  std::shared_ptr<mem> store(new mem());
  store->data_.emplace_back();
  Values root;
  TRY(store->create(root, false));
  return std::shared_ptr<st::temp>(std::make_shared<memTemp>(std::move(store), asc));
}

common::Status mem::Delete(int64_t h, const std::vector<st::col>&) {
  TRY(inTransaction());
  if (!holds(h)) return common::Fail(errNoData());
  {
    undo u;
    u.tag = 3;
    u.h = h;
    // The record is saved before its place is emptied below; undo restores it and takes the handle
    // off the free list again.
    u.data = *data_[size_t(h)];
    log(std::move(u));
  }
  recycler_.push_back(h);
  data_[size_t(h)].reset();
  return {};
}

// Ids start at 1 after a reset. Taking one is not logged, so a rollback doesn't give it back.
common::Result<int64_t> mem::ID() {
  return ++id_;
}

std::string mem::Name() const {
  return common::Sprintf("/proc/self/mem/0x%x", reinterpret_cast<uintptr_t>(this));
}

// Indexes live just as objects and have no handle to reopen them by; CreateIndex returns -1 for
// that reason.
common::Result<std::shared_ptr<st::btreeIndex>> mem::OpenIndex(bool, int64_t) {
  return common::Fail(vl::internalError(49));
}

// Takes no lock, so Read can wrap it in one and memTemp can call it directly. Unlike holds, it
// accepts a freed place and returns an empty record for it.
common::Result<Values> mem::read(int64_t h, const std::vector<st::col>* cols) const {
  if (h <= 0 || uint64_t(h) >= data_.size()) return common::Fail(errNoData());
  Values out = data_[size_t(h)].value_or(Values{});
  // Pads a short record to two values more than there are columns: with 3 columns, a record of 4
  // values comes back with 5. The stored record isn't changed.
  if (cols != nullptr) {
    while (out.size() < cols->size() + 2) out.emplace_back();
  }
  return out;
}

common::Result<Values> mem::Read(int64_t h, const std::vector<st::col>* cols) {
  // Shared, so reads can run side by side while Close, which locks exclusively, waits for them.
  std::shared_lock lock(mu_);
  return read(h, cols);
}

common::Status mem::ResetID() {
  // The reset comes with dropping the last table: when that is rolled back, the rows are back and
  // the counter must not give out their ids again.
  if (!levels_.empty()) {
    undo u;
    u.tag = 8;
    u.h = id_;
    log(std::move(u));
  }
  id_ = 0;
  return {};
}

common::Status mem::Update(int64_t h, Values& data) {
  TRY(inTransaction());
  if (!holds(h)) return common::Fail(errNoData());
  // The copy can fail, so it is made before the undo entry is logged.
  Values copy = TRY(copyValues(data));
  {
    undo u;
    u.tag = 2;
    u.h = h;
    u.data = *data_[size_t(h)];
    log(std::move(u));
  }
  data_[size_t(h)] = std::move(copy);
  return {};
}

// The column list is ignored and the whole record is replaced.
common::Status mem::UpdateRow(int64_t h, const std::vector<st::col>&, Values& data) {
  return Update(h, data);
}

// Checks that each free handle points to an empty place and that the rest, apart from place 0, are
// filled: 6 places with 1 free must hold 4 records. A handle listed twice as free upsets this
// count.
common::Result<int64_t> mem::Verify() {
  for (int64_t h : recycler_) {
    if (h <= 0 || uint64_t(h) >= data_.size() || data_[size_t(h)].has_value()) {
      return common::Fail(common::Sprintf("corrupted: non nil free handle %d", h));
    }
  }
  int64_t allocs = 0;
  for (const auto& place : data_) allocs += place.has_value() ? 1 : 0;
  int64_t want = int64_t(data_.size()) - 1 - int64_t(recycler_.size());
  if (allocs != want) {
    return common::Fail(common::Sprintf("corrupted: len(data) %d, len(recycler) %d, allocs %d",
                                        data_.size(), recycler_.size(), allocs));
  }
  return allocs;
}

// Dumps every place, with empty ones shown as none, followed by the free list in its stored order.
std::string mem::String() const {
  std::string out;
  for (size_t h = 0; h < data_.size(); h++) {
    std::string rec = "none";
    if (data_[h]) {
      rec = "[";
      for (size_t i = 0; i < data_[h]->size(); i++) {
        const Value& v = (*data_[h])[i];
        rec += (i > 0 ? ", " : "") +
               (v.IsNull() ? std::string("NULL") : common::Sprintf("%T(%v)", v, v));
      }
      rec += "]";
    }
    out += common::Sprintf("s.data[%d] %s\n", h, rec);
  }
  for (size_t i = 0; i < recycler_.size(); i++) {
    out += common::Sprintf("s.recycler[%d] %v\n", i, recycler_[i]);
  }
  return out;
}

}  // namespace zb::mem
