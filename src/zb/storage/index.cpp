// Simple indices (one per index slot of a table, stored in the table record) and expression
// indices (kept in the table's map; their definitions live in the system tables).

#include "common/format.h"
#include "zb/storage/catalog.h"
#include "zb/value/value.h"

namespace zb::storage {

using common::Fail;
using common::Result;
using common::Sprintf;
using common::Status;
using value::Kind;

namespace {

// Kinds double as column type codes; a kind that is no type code never counts as blob-like.
bool isBlobLikeKind(Kind k) {
  return isBlobLikeType(static_cast<int>(k)) && value::IsTypeCode(static_cast<int>(k));
}

}  // namespace

// Computes the key of one row, one value per expression. r holds the column values from slot 0 on,
// without the record's next handle and row id; the id comes separately and is bound as "$id".
Result<Values> index2::eval(storage& store, expr::execCtx* ctx, const std::vector<col>& cols,
                            int64_t id, const Values& r) const {
  expr::EvalMap m;
  m.Set("$id", Value::Int64(id));
  for (const col& c : cols) {
    size_t at = static_cast<size_t>(c.index);
    Value v = at < r.size() ? r[at] : Value();
    // A list that has been through the store's Create may hold a stored form here, and expressions
    // need the real value.
    if (v.kind() == Kind::Blob) v = TRY(store.expandStored(v));
    m.Set(c.name, std::move(v));
  }
  Values key;
  key.reserve(exprList.size());
  for (const auto& e : exprList) {
    Value v = TRY(expr::eval(*e, ctx, &m));
    // Expressions may read blob-like columns, but their result must not be blob-like itself.
    if (isBlobLikeKind(v.kind())) {
      return Fail(
          Sprintf("value of a complex index cannot be of blob-like type: %s", v.TypeName()));
    }
    key.push_back(std::move(v));
  }
  return key;
}

// Makes an empty index and enters it in the table; addIndex then fills it from the rows. The first
// index also creates the roots record, with one place per column slot plus one for id(), and later
// ones update that record.
Result<std::pair<int64_t, std::shared_ptr<btreeIndex>>> table::addIndex0(
    bool unique, const std::string& indexName, int colIndex) {
  // Slot 0 is id() and column n has slot n + 1, so colIndex -1 gives 0 and colIndex 2 gives 3.
  // Anything below -1 wraps in the cast, which is why colIndex is tested as well.
  size_t s = static_cast<size_t>(colIndex + 1);
  if (colIndex < -1 || s > cols0.size()) {
    return Fail(Sprintf("no index slot %d in table %s", colIndex + 1, name));
  }
  if (indices.empty()) {
    auto [xroot, x] = TRY(store->CreateIndex(unique));
    Values roots(cols0.size() + 1);
    roots[s] = Value::Int64(xroot);
    int64_t hx = TRY(store->Create(roots));
    std::vector<std::shared_ptr<indexedCol>> slots(cols0.size() + 1);
    slots[s] = std::make_shared<indexedCol>(indexedCol{indexName, unique, x, xroot});
    // The members change only after the store has made both the index and the roots record, so a
    // failure up to here leaves them as they were.
    hxroots = hx;
    xroots = std::move(roots);
    indices = std::move(slots);
    TRY(updated());
    return std::pair(xroot, x);
  }
  if (s >= indices.size() || s >= xroots.size()) {
    return Fail(Sprintf("no index slot %d in table %s", s, name));
  }
  if (const auto& ix = indices[s]; ix && !ix->name.empty()) {
    return Fail(Sprintf("column %s already has an index: %s",
                        s == 0 ? std::string("id()") : cols0[s - 1].name, ix->name));
  }
  auto [xroot, x] = TRY(store->CreateIndex(unique));
  xroots[s] = Value::Int64(xroot);
  // Update takes its list by non-const reference, so it is given a copy.
  Values roots = xroots;
  TRY(store->Update(hxroots, roots));
  indices[s] = std::make_shared<indexedCol>(indexedCol{indexName, unique, x, xroot});
  TRY(updated());
  return std::pair(xroot, x);
}

Result<int64_t> table::addIndex(bool unique, const std::string& indexName, int colIndex) {
  // A row met twice would be indexed twice: a unique index would report it as a duplicate.
  TRY(checkRows());
  auto [xroot, x] = TRY(addIndex0(unique, indexName, colIndex));
  // A row record starts with the next row's handle and the row id, so column 0 is at place 2, and
  // colIndex -1 lands on the id at place 1.
  size_t at = static_cast<size_t>(colIndex + 2);
  for (int64_t hr = head; hr != 0;) {
    Values rec = TRY(row0(nullptr, hr));
    TRY(x->Create(Values{rec[at]}, hr));
    hr = rec[0].AsInt();
  }
  return xroot;
}

// Builds an expression index. Unlike a simple one it takes no slot: it is kept in indices2 under
// its name, and its key can have several values.
Result<int64_t> table::addIndex2(expr::execCtx* ctx, bool unique, const std::string& indexName,
                                 const std::vector<expr::ExprRef>& exprList) {
  if (indices2.contains(indexName)) return Fail(value::internalError(9));
  TRY(checkRows());
  auto [xroot, x] = TRY(store->CreateIndex(unique));
  auto ix = std::make_shared<index2>();
  ix->unique = unique;
  ix->x = x;
  ix->xroot = xroot;
  ix->exprList = exprList;
  for (const auto& e : exprList) ix->sources.push_back(e->String());
  indices2[indexName] = ix;
  for (int64_t hr = head; hr != 0;) {
    Values rec = TRY(row0(ctx, hr));
    // eval addresses values by slot number, so the two leading entries must go.
    Values vals(rec.begin() + 2, rec.end());
    Values key = TRY(ix->eval(*store, ctx, cols, rec[1].AsInt(), vals));
    TRY(x->Create(key, hr));
    hr = rec[0].AsInt();
  }
  return xroot;
}

// xIndex is a slot number, not a column index: 0 is the index on id(), 1 that of column 0.
Status table::dropIndex(int xIndex) {
  size_t s = static_cast<size_t>(xIndex);
  if (xIndex < 0 || s >= indices.size() || !indices[s]) {
    return Fail(Sprintf("no index in slot %d of table %s", xIndex, name));
  }
  TRY(indices[s]->x->Drop());
  // The slot is emptied, not erased, so the other indices keep their numbers.
  if (s < xroots.size()) xroots[s] = Value::Int64(0);
  indices[s] = nullptr;
  return updated();
}

// "id()" is looked up before the columns and answers with slot 0. The result is empty both for an
// unknown column and for one without an index.
std::optional<std::pair<col, std::shared_ptr<indexedCol>>> table::findIndexByColName(
    std::string_view colName) const {
  if (colName == "id()") {
    if (!indices.empty() && indices[0]) return std::pair(idCol(), indices[0]);
    return std::nullopt;
  }
  const col* c = findCol(cols, colName);
  if (!c) return std::nullopt;
  size_t s = static_cast<size_t>(c->index) + 1;
  if (s < indices.size() && indices[s]) return std::pair(*c, indices[s]);
  return std::nullopt;
}

// Compares addresses, so it finds this very object, not another one opened on the same root.
bool table::holdsIndex(const btreeIndex& x) const {
  for (const auto& ix : indices) {
    if (ix && ix->x.get() == &x) return true;
  }
  for (const auto& [_, ix] : indices2) {
    if (ix->x.get() == &x) return true;
  }
  return false;
}

// Simple indices are searched before expression indices; both pointers are null when neither has
// the name.
foundIndex table::findIndexByName(std::string_view indexName) const {
  for (const auto& ix : indices) {
    if (ix && ix->name == indexName) return foundIndex{ix, nullptr};
  }
  if (auto it = indices2.find(std::string(indexName)); it != indices2.end()) {
    return foundIndex{nullptr, it->second};
  }
  return foundIndex{};
}

// Rebuilds the slots from a table record, which must have at least six values. Everything is
// gathered in locals and the members are set last, so a refused record leaves them unchanged.
Status table::loadIndices(const Values& rec) {
  if (rec[5].kind() != Kind::Int64) {
    return Fail(Sprintf("corrupted DB: table data[5] of type %T", rec[5]));
  }
  int64_t hx = rec[5].AsInt();
  Values roots = TRY(store->Read(hx, nullptr));
  size_t want = cols0.size() + 1;
  if (roots.size() != want) {
    return Fail(Sprintf("corrupted DB: got %d index roots, expected %d", roots.size(), want));
  }
  if (rec[4].kind() != Kind::String) {
    return Fail(Sprintf("corrupted DB: table data[4] of type %T", rec[4]));
  }
  std::vector<std::string> pieces;
  {
    const std::string& s = rec[4].AsString();
    size_t from = 0;
    // Each bar ends a piece, so n bars give n + 1 pieces: "|nx" gives an empty one and "nx". An
    // empty text still gives one.
    for (;;) {
      size_t at = s.find('|', from);
      pieces.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) break;
      from = at + 1;
    }
  }
  if (pieces.size() != want) {
    return Fail(
        Sprintf("corrupted DB: got %d index definitions, expected %d", pieces.size(), want));
  }
  std::vector<std::shared_ptr<indexedCol>> slots(want);
  for (size_t i = 0; i < want; ++i) {
    const std::string& p = pieces[i];
    // An empty piece is a slot without an index; its root is not looked at.
    if (p.empty()) continue;
    if (p.size() < 2) return Fail(Sprintf("corrupted DB: invalid index definition %q", p));
    if (roots[i].kind() != Kind::Int64) {
      return Fail(Sprintf("corrupted DB: table index root of type %T", roots[i]));
    }
    std::string ixName = p.substr(1);
    int64_t xroot = roots[i].AsInt();
    if (xroot == 0) return Fail(Sprintf("corrupted DB: missing root for index %s", ixName));
    // The first character tells the sort of index: 'u' is unique, any other is taken as not
    // unique. The rest is the name.
    bool unique = p[0] == 'u';
    auto x = TRY(store->OpenIndex(unique, xroot));
    slots[i] = std::make_shared<indexedCol>(indexedCol{std::move(ixName), unique, x, xroot});
  }
  hxroots = hx;
  indices = std::move(slots);
  xroots = std::move(roots);
  return common::Ok();
}

}  // namespace zb::storage
