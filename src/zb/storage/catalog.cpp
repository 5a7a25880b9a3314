/*
 * Keeps the stored table, row and index records in step with the descriptors in memory. newRoot
 * follows the table chain from record 1 and has each table load itself; later changes write the
 * records and adjust the descriptors and chain pointers. Before a descriptor or a map entry
 * changes, Touch or saveName puts its old state into the open level, from which RollbackLevel
 * restores memory, while the stored records are left to the storage transaction. Index names are
 * looked up through a map that is brought up to date only when a look-up needs it.
 */
#include "zb/storage/catalog.h"

#include "common/chain_guard.h"
#include "common/format.h"
#include "common/strings.h"
#include "zb/value/value.h"

namespace zb::storage {

using common::Fail;
using common::Result;
using common::Sprintf;
using common::Status;
using value::Kind;

namespace {

bool isInt64(const Value& v) {
  return v.kind() == Kind::Int64;
}

// Empty pieces are kept, so that a piece's position stays its slot number: "|ux|" gives "", "ux",
// "". An empty text gives one empty piece, not zero pieces.
std::vector<std::string> splitBar(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find('|', from);
    if (at == std::string::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

// Undoes splitBar as long as no piece contains a bar. Zero pieces give the empty text, which
// splits back into one empty piece.
std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '|';
    out += pieces[i];
  }
  return out;
}

}  // namespace

// Column slot 0 has index 0 too, so the index alone does not tell this column from the first real
// one.
const col& idCol() {
  static const col c{0, "id()", value::qInt64, nullptr, nullptr};
  return c;
}

bool isBlobLikeType(int typ) {
  switch (typ) {
    case value::qBlob:
    case value::qDuration:
    case value::qBigInt:
    case value::qBigRat:
    case value::qTime:
      return true;
    default:
      return false;
  }
}

// A dropped column still contributes its type letter, so its piece is not empty and blobCols can
// recognise its type after a reload.
std::string cols2meta(const std::vector<col>& cols) {
  std::vector<std::string> pieces;
  pieces.reserve(cols.size());
  for (const col& c : cols) pieces.push_back(std::string(1, static_cast<char>(c.typ)) + c.name);
  return join(pieces);
}

// The result points into cols and is good only until that vector changes. Searched in cols0, an
// empty name finds the first dropped slot.
const col* findCol(const std::vector<col>& cols, std::string_view name) {
  for (const col& c : cols) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

col cloneCol(const col& c) {
  col out{c.index, c.name, c.typ, nullptr, nullptr};
  static const std::vector<Value> noArgs;
  static const std::vector<std::string> noUnqualify;
  // The copy gets a constraint object of its own before the expression is cloned, so the column
  // stays constrained even if the cloning fails.
  if (c.constraint) {
    auto k = std::make_shared<constraint>();
    if (c.constraint->expr) {
      if (auto e = c.constraint->expr->clone(noArgs, noUnqualify)) k->expr = *e;
    }
    out.constraint = std::move(k);
  }
  if (c.dflt) {
    if (auto e = c.dflt->clone(noArgs, noUnqualify)) out.dflt = *e;
  }
  return out;
}

bool typeCheck(const col& c, const Value& v) {
  if (v.IsNull() || v.kind() == Kind::Cell) return true;
  // Column types and value kinds share their numbers, so once the kind is known to be a column
  // type a plain comparison decides.
  if (!value::IsTypeCode(static_cast<int>(v.kind()))) return false;
  return static_cast<int>(v.kind()) == c.typ;
}

common::Error rowChainLoops(std::string_view t, int64_t h) {
  return common::Error(
      Sprintf("corrupted DB: row chain of table %s loops at record %d", std::string(t), h));
}

// ---- table ------------------------------------------------------------------------------------

Result<std::shared_ptr<table>> newTable(storage* store, const std::string& name, int64_t next,
                                        std::vector<col> cols, table* tprev, table* tnext) {
  // The rows-head record comes first because the table record stores its handle. Nothing here
  // links the table into the chain; createTable does that afterwards.
  Values headRec{Value::Int64(0)};
  int64_t hhead = TRY(store->Create(headRec));
  Values rec{Value::Int64(next), Value::String(cols2meta(cols)), Value::Int64(hhead),
             Value::String(name)};
  int64_t h = TRY(store->Create(rec));
  auto t = std::make_shared<table>();
  t->cols0 = std::move(cols);
  t->h = h;
  t->hhead = hhead;
  t->name = name;
  t->next = next;
  t->store = store;
  t->tprev = tprev;
  t->tnext = tnext;
  t->updateCols();
  return t;
}

// Needs h and store set beforehand. The chain pointers tnext and tprev are left to the caller.
Status table::load() {
  Values rec = TRY(store->Read(h, nullptr));
  if (rec.size() != 4 && rec.size() != 6) {
    return Fail(Sprintf("corrupted DB: table data len %d", rec.size()));
  }
  if (!isInt64(rec[0])) return Fail(Sprintf("corrupted DB: table data[0] of type %T", rec[0]));
  if (rec[1].kind() != Kind::String) {
    return Fail(Sprintf("corrupted DB: table data[1] of type %T", rec[1]));
  }
  if (!isInt64(rec[2])) return Fail(Sprintf("corrupted DB: table data[2] of type %T", rec[2]));
  if (rec[3].kind() != Kind::String) {
    return Fail(Sprintf("corrupted DB: table data[3] of type %T", rec[3]));
  }
  next = rec[0].AsInt();
  hhead = rec[2].AsInt();
  name = rec[3].AsString();

  Values headRec = TRY(store->Read(hhead, nullptr));
  if (headRec.size() != 1) {
    return Fail(Sprintf("corrupted DB: table head data len %d", headRec.size()));
  }
  if (!isInt64(headRec[0])) {
    return Fail(Sprintf("corrupted DB: table head data[0] of type %T", headRec[0]));
  }
  head = headRec[0].AsInt();

  cols0.clear();
  cols.clear();
  std::vector<std::string> pieces = splitBar(rec[1].AsString());
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    // Even a dropped column has its type letter, so an empty piece means damage. An empty meta
    // text also ends here, as one empty piece.
    if (p.empty()) return Fail(Sprintf("corrupted DB: field info %q", p));
    // The index is the slot position, dropped slots included: with the second of three columns
    // dropped, cols holds indexes 0 and 2. The cast through unsigned char keeps a type code above
    // 127 from turning negative.
    cols0.push_back(
        col{static_cast<int>(i), p.substr(1), static_cast<unsigned char>(p[0]), nullptr, nullptr});
  }
  for (const col& c : cols0) {
    if (!c.name.empty()) cols.push_back(c);
  }
  if (rec.size() == 4) return common::Ok();
  return loadIndices(rec);
}

Status table::updated() {
  std::string indexText;
  // A slot without an index adds an empty piece, so positions survive: a unique index x on the
  // first of two columns gives "|ux|", slot 0 being the row id.
  if (!indices.empty()) {
    std::vector<std::string> pieces;
    pieces.reserve(indices.size());
    for (const auto& ix : indices) {
      if (!ix) {
        pieces.emplace_back();
        continue;
      }
      pieces.push_back((ix->unique ? "u" : "n") + ix->name);
    }
    indexText = join(pieces);
  }
  updateCols();
  Values rec{Value::Int64(next), Value::String(cols2meta(cols0)), Value::Int64(hhead),
             Value::String(name)};
  // The test is on the number of slots, so a table whose slots are all null still gets the long
  // form.
  if (!indices.empty()) {
    rec.push_back(Value::String(indexText));
    rec.push_back(Value::Int64(hxroots));
  }
  return store->Update(h, rec);
}

// cols holds copies, so a change made to cols alone is lost at the next call; lasting changes
// belong in cols0.
table& table::updateCols() {
  cols.clear();
  for (size_t i = 0; i < cols0.size(); ++i) {
    col& c = cols0[i];
    if (c.name.empty()) continue;
    c.index = static_cast<int>(i);
    cols.push_back(c);
  }
  return *this;
}

Status table::checkRows() const {
  common::ChainGuard g;
  for (int64_t hr = head; hr != 0;) {
    if (g.Loops(hr)) return std::unexpected(rowChainLoops(name, hr));
    Values rec = TRY(store->Read(hr, nullptr));
    if (rec.empty() || !isInt64(rec[0])) {
      return Fail(Sprintf("corrupted DB: row record %d has no next handle", hr));
    }
    hr = rec[0].AsInt();
  }
  return common::Ok();
}

Status table::truncate() {
  // A record freed and then met again could read as its old contents and be freed twice.
  TRY(checkRows());
  std::vector<col> blob = blobCols();
  for (int64_t hr = head; hr != 0;) {
    Values rec = TRY(store->Read(hr, nullptr));
    if (rec.empty() || !isInt64(rec[0])) {
      return Fail(Sprintf("corrupted DB: row record %d has no next handle", hr));
    }
    // The next handle has to be taken before the record is deleted.
    int64_t nx = rec[0].AsInt();
    TRY(store->Delete(hr, blob));
    hr = nx;
  }
  Values headRec{Value::Int64(0)};
  TRY(store->Update(hhead, headRec));
  for (const auto& ix : indices) {
    // Clear empties the trees but keeps them for later rows; dropTable calls Drop on them
    // afterwards.
    if (ix) TRY(ix->x->Clear());
  }
  for (const auto& [_, ix] : indices2) TRY(ix->x->Clear());
  head = 0;
  return updated();
}

// The new row goes to the front of the chain: with head 40 and a new record at 57, the record
// begins with 40 and the rows-head record becomes 57. The record is created before its index
// entries because they store its handle.
Result<int64_t> table::addRecord(expr::execCtx* ctx, Values r) {
  int64_t id = TRY(store->ID());
  Values rec;
  rec.reserve(r.size() + 2);
  rec.push_back(Value::Int64(head));
  rec.push_back(Value::Int64(id));
  for (Value& v : r) rec.push_back(std::move(v));
  int64_t hr = TRY(store->Create(rec));
  // The entries made so far: a row that fails part-way (a duplicate in a later unique index, an
  // index expression that fails) takes them and its record back out, so that no index points at
  // a record the table does not hold.
  std::vector<std::pair<btreeIndex*, Values>> made;
  auto addAll = [&]() -> Status {
    for (size_t i = 0; i < indices.size(); ++i) {
      const auto& ix = indices[i];
      if (!ix) continue;
      // rec begins with next and id, so index slot 0 takes the id from rec[1], and slot k + 1
      // takes column slot k from rec[k + 2]. A row with too few values is indexed under NULL.
      Values key{i + 1 < rec.size() ? rec[i + 1] : Value()};
      TRY(ix->x->Create(key, hr));
      made.emplace_back(ix->x.get(), std::move(key));
    }
    if (!indices2.empty()) {
      Values vals(rec.begin() + 2, rec.end());
      for (const auto& [_, ix] : indices2) {
        Values key = TRY(ix->eval(*store, ctx, cols, id, vals));
        TRY(ix->x->Create(key, hr));
        made.emplace_back(ix->x.get(), std::move(key));
      }
    }
    // The head is written last, so a failing index entry leaves the stored chain as it was.
    Values headRec{Value::Int64(hr)};
    return store->Update(hhead, headRec);
  };
  if (auto s = addAll(); !s) {
    // Errors while undoing are ignored so that the caller gets the one that caused the failure.
    for (auto it = made.rbegin(); it != made.rend(); ++it) (void)it->first->Delete(it->second, hr);
    (void)store->Delete(hr, blobCols());
    return std::unexpected(s.error());
  }
  head = hr;
  return id;
}

Result<Values> table::row0(expr::execCtx*, int64_t hr) const {
  // A dropped blob-like slot is read as a deferred cell, as a named one is. UPDATE hands the whole
  // row back to UpdateRow, which stores every blob-like slot anew: given the slot's raw cell head,
  // it would store those bytes as a blob of their own, one level deeper at every rewrite.
  const std::vector<col>* read = &cols;
  std::vector<col> withDropped;
  if (cols.size() != cols0.size()) {
    for (const col& c : cols0) {
      if (!c.name.empty() || !isBlobLikeType(c.typ)) continue;
      if (withDropped.empty()) withDropped = cols;
      withDropped.push_back(col{c.index, c.name, c.typ, nullptr, nullptr});
    }
    if (!withDropped.empty()) read = &withDropped;
  }
  Values rec = TRY(store->Read(hr, read));
  if (rec.size() < 2 || !isInt64(rec[0]) || !isInt64(rec[1])) {
    return Fail(Sprintf("corrupted DB: row record %d does not begin with next and id", hr));
  }
  // A record may hold fewer values than the table has slots. With three slots, a record of four
  // values grows to five; without this, row would index past the end.
  if (rec.size() < cols0.size() + 2) rec.resize(cols0.size() + 2);
  return rec;
}

Result<std::pair<int64_t, Values>> table::row(expr::execCtx* ctx, int64_t hr) const {
  Values rec = TRY(row0(ctx, hr));
  Values out;
  out.reserve(cols.size());
  // Each named column has its own slot (updateCols, load), so each slot is moved from once.
  for (const col& c : cols) out.push_back(std::move(rec[static_cast<size_t>(c.index) + 2]));
  // The id is still in place, as the loop moved values from position 2 onwards only.
  return std::pair<int64_t, Values>(rec[1].AsInt(), std::move(out));
}

std::vector<std::string> table::fieldNames() const {
  std::vector<std::string> out;
  out.reserve(cols.size());
  for (const col& c : cols) out.push_back(c.name);
  return out;
}

std::vector<col> table::blobCols() const {
  std::vector<col> out;
  for (const col& c : cols0) {
    if (isBlobLikeType(c.typ)) out.push_back(c);
  }
  return out;
}

// Slots count even when they are all null, so this can be true for a table that holds no index at
// present.
bool table::hasIndices() const {
  return !indices.empty() || !indices2.empty();
}

std::shared_ptr<table> table::clone() const {
  auto t = std::make_shared<table>();
  t->h = h;
  t->head = head;
  t->hhead = hhead;
  t->hxroots = hxroots;
  t->name = name;
  t->next = next;
  t->store = store;
  t->constraints = constraints;
  t->defaults = defaults;
  // Only the map is copied. The index2 objects stay shared, so a change made inside one shows in
  // both tables.
  t->indices2 = indices2;
  for (const col& c : cols) t->cols.push_back(cloneCol(c));
  for (const col& c : cols0) t->cols0.push_back(cloneCol(c));
  t->indices.reserve(indices.size());
  for (const auto& ix : indices) {
    // The slot record is copied, so a new name or xroot in the live table does not reach the copy,
    // though both refer to the same tree.
    t->indices.push_back(ix ? std::make_shared<indexedCol>(*ix) : nullptr);
  }
  t->xroots = xroots;
  return t;
}

// ---- root -------------------------------------------------------------------------------------

Result<std::shared_ptr<root>> newRoot(storage* store) {
  Values rec = TRY(store->Read(1, nullptr));
  auto r = std::make_shared<root>();
  r->store = store;
  // An empty record 1 marks a new database. Its first head is written in a transaction of its own,
  // and the root returned has no tables.
  if (rec.empty()) {
    TRY(store->BeginTransaction());
    Values init{Value::Int64(0)};
    if (auto st = store->Update(1, init); !st) {
      (void)store->Rollback();
      return std::unexpected(st.error());
    }
    TRY(store->Commit());
    return r;
  }
  if (rec.size() != 1) return Fail("incompatible DB format");
  if (!isInt64(rec[0])) return Fail(Sprintf("corrupted DB: root head has type %T", rec[0]));
  r->head = rec[0].AsInt();
  table* prev = nullptr;
  for (int64_t h = r->head; h != 0;) {
    auto t = std::make_shared<table>();
    t->h = h;
    t->store = store;
    t->tprev = prev;
    TRY(t->load());
    // This also ends a chain that loops: a table record met again carries a name already in the
    // map.
    if (r->tables.contains(t->name)) {
      return Fail(Sprintf("corrupted DB: duplicate table metadata for table %s", t->name));
    }
    if (prev) {
      prev->tnext = t.get();
    } else {
      r->thead = t.get();
    }
    prev = t.get();
    // next must be read before t is moved into the map. prev stays valid, because the descriptor
    // itself does not move.
    h = t->next;
    r->tables.emplace(t->name, std::move(t));
  }
  return r;
}

Status root::updated() {
  Values rec{Value::Int64(head)};
  return store->Update(1, rec);
}

void root::BeginLevel() {
  levels_.push_back(level{head, lastInsertID, thead, {}, {}});
}

void root::CommitLevel() {
  if (levels_.empty()) return;
  level top = std::move(levels_.back());
  levels_.pop_back();
  // At the outermost level the copies are simply discarded, as there is nothing left to roll back
  // to.
  if (levels_.empty()) return;
  // What the level below must restore is its own opening state: a copy the committed level took
  // is that state when the level below had not changed the same thing before.
  level& below = levels_.back();
  for (auto& [name, before] : top.names) below.names.try_emplace(name, std::move(before));
  // try_emplace keeps an entry the lower level already has: if that level saved a table with next
  // 5 and the committed one saved it with next 7, 5 remains.
  for (auto& [t, kept] : top.saved) below.saved.try_emplace(t, std::move(kept));
}

void root::RollbackLevel() {
  if (levels_.empty()) return;
  level top = std::move(levels_.back());
  levels_.pop_back();
  head = top.head;
  lastInsertID = top.lastInsertID;
  thead = top.thead;
  if (!top.names.empty()) {
    for (auto& [name, before] : top.names) {
      // A null entry means the name was not in the map when the level first changed it.
      if (before) {
        tables[name] = std::move(before);
      } else {
        tables.erase(name);
      }
    }
    std::lock_guard lock(namesMu_);
    namesBuilt_ = false;  // tables dropped in the level are back: read them all again
  }
  for (auto& [_, kept] : top.saved) {
    *kept.first = std::move(*kept.second);
    suspect(kept.first->name);
  }
}

void root::suspect(const std::string& tableName) {
  std::lock_guard lock(namesMu_);
  // Before the name map is built there is nothing to mark, because rebuildNames reads every table
  // anyway.
  if (namesBuilt_) suspects_.insert(tableName);
}

void root::Touch(table* t) {
  if (t == nullptr) return;
  // This comes before the test for an open level because the index-name map needs the mark outside
  // levels too.
  suspect(t->name);
  if (levels_.empty()) return;
  level& top = levels_.back();
  if (top.saved.contains(t)) return;
  auto it = tables.find(t->name);
  if (it == tables.end() || it->second.get() != t) return;
  std::shared_ptr<table> copy = t->clone();
  // clone leaves the neighbours null, so they are added here for the rollback to restore.
  copy->tnext = t->tnext;
  copy->tprev = t->tprev;
  top.saved.emplace(t, std::make_pair(it->second, std::move(copy)));
}

table* root::ForChange(const std::string& name) {
  auto it = tables.find(name);
  if (it == tables.end()) return nullptr;
  Touch(it->second.get());
  return it->second.get();
}

// Must run before the map changes. When a level drops t and creates it again, the first call keeps
// the old descriptor and the second has no effect.
void root::saveName(const std::string& name) {
  if (levels_.empty()) return;
  auto it = tables.find(name);
  levels_.back().names.try_emplace(name, it == tables.end() ? nullptr : it->second);
}

Result<std::shared_ptr<table>> root::createTable(const std::string& name, std::vector<col> cols) {
  if (tables.contains(name)) return Fail(value::internalError(65));
  auto t = TRY(newTable(store, name, head, std::move(cols), nullptr, thead));
  Values rec{Value::Int64(t->h)};
  // Written directly and not through updated, because head in memory changes only once the write
  // has succeeded.
  TRY(store->Update(1, rec));
  saveName(name);
  if (thead) {
    // The old first table gets a new tprev, so it is saved beforehand.
    Touch(thead);
    thead->tprev = t.get();
  }
  head = t->h;
  thead = t.get();
  tables[name] = t;
  suspect(name);
  return t;
}

Status root::dropTable(table* t) {
  // The table and both neighbours are saved before any of them changes; Touch ignores a missing
  // neighbour.
  Touch(t);
  Touch(t->tprev);
  Touch(t->tnext);
  saveName(t->name);
  // truncate updates both the rows-head and the table record, so it has to run before they are
  // deleted.
  TRY(t->truncate());
  TRY(store->Delete(t->hhead, {}));
  TRY(store->Delete(t->h, {}));
  for (const auto& ix : t->indices) {
    if (ix) TRY(ix->x->Drop());
  }
  for (const auto& [_, ix] : t->indices2) TRY(ix->x->Drop());
  if (t->hxroots != 0) TRY(store->Delete(t->hxroots, {}));

  table* prev = t->tprev;
  table* succ = t->tnext;
  if (!prev && !succ) {
    head = 0;
    thead = nullptr;
    auto st = updated();
    // Dropping the last table also resets the id counter. This is tried even if the root update
    // failed, and the update's error is reported first.
    auto reset = store->ResetID();
    if (!st) return st;
    if (!reset) return reset;
  } else if (!prev) {
    succ->tprev = nullptr;
    head = succ->h;
    thead = succ;
    TRY(updated());
  } else if (!succ) {
    prev->next = 0;
    prev->tnext = nullptr;
    TRY(prev->updated());
  } else {
    // The stored chain runs one way, so only prev's record is rewritten: dropping 20 from 30, 20,
    // 10 sets the next of 30 to 10. The tprev of succ exists in memory alone.
    prev->next = succ->h;
    prev->tnext = succ;
    succ->tprev = prev;
    TRY(prev->updated());
  }
  tables.erase(t->name);
  return common::Ok();
}

// Adds or redirects names but removes none, so the name of a dropped index stays until
// rebuildNames clears the map.
void root::foldSuspects() const {
  for (const std::string& tableName : suspects_) {
    auto it = tables.find(tableName);
    if (it == tables.end()) continue;
    const table& t = *it->second;
    // Mostly the names are there already, naming this table: nothing to copy.
    auto enter = [&](const std::string& ixName) {
      auto [at, added] = indexNames_.try_emplace(ixName, tableName);
      if (!added && at->second != tableName) at->second = tableName;
    };
    for (const auto& ix : t.indices) {
      if (ix) enter(ix->name);
    }
    for (const auto& [ixName, _] : t.indices2) enter(ixName);
  }
  suspects_.clear();
}

void root::rebuildNames() const {
  indexNames_.clear();
  suspects_.clear();
  for (const auto& [tableName, _] : tables) suspects_.insert(tableName);
  foldSuspects();
  namesBuilt_ = true;
}

// A hit counts only after the table confirms it. If index x of t was dropped, folding t leaves x
// in the map, t denies having it, and the rebuild then removes the name.
std::optional<std::pair<table*, foundIndex>> root::findIndexByName(std::string_view name) const {
  std::lock_guard lock(namesMu_);
  if (!namesBuilt_) rebuildNames();
  foldSuspects();
  auto at = indexNames_.find(name);
  if (at == indexNames_.end()) return std::nullopt;
  if (auto t = tables.find(at->second); t != tables.end()) {
    if (foundIndex f = t->second->findIndexByName(name)) {
      return std::pair<table*, foundIndex>(t->second.get(), f);
    }
  }
  // A stale name: its index or table was dropped. Read every table again, which also forgets the
  // other stale names.
  rebuildNames();
  at = indexNames_.find(name);
  if (at == indexNames_.end()) return std::nullopt;
  // Right after a rebuild every name comes from a table in the map, so neither look-up can miss.
  table* t = tables.find(at->second)->second.get();
  return std::pair<table*, foundIndex>(t, t->findIndexByName(name));
}

}  // namespace zb::storage
