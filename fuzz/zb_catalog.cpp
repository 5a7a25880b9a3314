// Feeds the catalogue records of a database: the input is a list of records, each a two-byte
// big-endian length and a scalar list (the first the root record at handle 1, the others at
// handles 2, 3, ...), stored in a memory back end and loaded with newRoot. A loaded catalogue is
// walked: every table's rows once checkRows has found that their chain ends, their fields and
// blob columns, a copy of each table, and a truncate (rolled back). Properties: no crash; a
// loaded catalogue's chain holds every table of its map exactly once; a checked chain ends; a
// table that truncates has no rows left.
#include <set>

#include "fuzz/fuzz.h"
#include "strata/scalars.h"
#include "zb/file/records.h"
#include "zb/mem/mem.h"
#include "zb/storage/catalog.h"

namespace {

namespace st = ::zb::storage;
using st::Values;
using zb::value::Value;

constexpr size_t kMaxRecords = 16;

std::vector<Values> records(fuzz::Input in) {
  std::vector<Values> out;
  size_t at = 0;
  while (at + 2 <= in.size() && out.size() < kMaxRecords) {
    size_t n = size_t(in[at]) << 8 | in[at + 1];
    at += 2;
    n = std::min(n, in.size() - at);
    Values rec;
    if (auto items = strata::DecodeScalars(in.subspan(at, n))) {
      for (const auto& s : *items) rec.push_back(zb::file::fromScalar(s));
    }
    out.push_back(std::move(rec));
    at += n;
  }
  return out;
}

// The records of a store, in the input's form.
common::Bytes input(zb::mem::mem& m) {
  common::Bytes in;
  for (int64_t h = 1;; ++h) {
    auto rec = m.Read(h, nullptr);
    if (!rec) break;
    std::vector<strata::Scalar> items;
    for (const auto& v : *rec) {
      if (auto s = zb::file::toScalar(v)) items.push_back(*s);
    }
    auto b = strata::EncodeScalars(items);
    if (!b) return {};
    in.push_back(uint8_t(b->size() >> 8));
    in.push_back(uint8_t(b->size()));
    in.insert(in.end(), b->begin(), b->end());
  }
  return in;
}

// A real catalogue: two tables, one with rows and a dropped column; then the same with a simple
// index on that table. The memory back end cannot open an index again, so the second stops its
// load at the last step, after reading the index text and the roots record.
std::vector<common::Bytes> Seeds() {
  std::vector<common::Bytes> out;
  auto m = zb::mem::newMemStorage();
  if (!m) return out;
  auto r = st::newRoot(m->get());
  if (!r || !(*m)->BeginTransaction()) return out;
  auto t = (*r)->createTable(
      "t", {st::col{0, "a", 'l', nullptr, nullptr}, st::col{1, "b", 's', nullptr, nullptr}});
  auto u = (*r)->createTable("u", {st::col{0, "c", 'B', nullptr, nullptr}});
  if (!t || !u) return out;
  for (int i = 1; i <= 3; ++i) {
    (void)(*t)->addRecord(nullptr, {Value::Int64(i), Value::String("x")});
  }
  (*t)->cols0[0].name.clear();
  (void)(*t)->updated();
  (void)(*m)->Commit();
  out.push_back(input(**m));
  if (!(*m)->BeginTransaction() || !(*t)->addIndex(false, "tb", 1) || !(*m)->Commit()) return out;
  out.push_back(input(**m));
  return out;
}

void Run(fuzz::Input in) {
  auto recs = records(in);
  if (recs.empty()) return;
  auto m = zb::mem::newMemStorage();
  FUZZ_CHECK(m.has_value(), "cannot make the store");
  FUZZ_CHECK((*m)->BeginTransaction().has_value(), "cannot begin");
  FUZZ_CHECK((*m)->Update(1, recs[0]).has_value(), "cannot store the root");
  for (size_t i = 1; i < recs.size(); ++i) {
    FUZZ_CHECK((*m)->Create(recs[i]).has_value(), "cannot store record %zu", i);
  }
  FUZZ_CHECK((*m)->Commit().has_value(), "cannot commit");
  auto r = st::newRoot(m->get());
  if (!r) return;
  std::set<const st::table*> chain;
  for (const st::table* t = (*r)->thead; t; t = t->tnext) {
    FUZZ_CHECK(chain.insert(t).second, "table %s twice in the chain", t->name.c_str());
    FUZZ_CHECK((*r)->tables.contains(t->name), "table %s not in the map", t->name.c_str());
  }
  FUZZ_CHECK(chain.size() == (*r)->tables.size(), "chain of %zu, map of %zu", chain.size(),
             (*r)->tables.size());
  for (const auto& [name, t] : (*r)->tables) {
    (void)t->fieldNames();
    (void)t->blobCols();
    (void)t->clone();
    if (!t->checkRows()) continue;
    // The records hold at most kMaxRecords rows: a longer walk would mean a loop got past the
    // check.
    size_t steps = 0;
    for (int64_t h = t->head; h != 0; ++steps) {
      FUZZ_CHECK(steps < kMaxRecords, "table %s: a checked row chain does not end", name.c_str());
      auto row = t->row(nullptr, h);
      auto rec = t->row0(nullptr, h);
      if (!row || !rec) break;
      FUZZ_CHECK(row->second.size() == t->cols.size(), "row of %zu values for %zu columns",
                 row->second.size(), t->cols.size());
      h = (*rec)[0].AsInt();
    }
  }
  for (const auto& [name, t] : (*r)->tables) {
    FUZZ_CHECK((*m)->BeginTransaction().has_value(), "cannot begin");
    if (t->truncate()) {
      FUZZ_CHECK(t->head == 0, "table %s keeps rows after truncate", name.c_str());
      FUZZ_CHECK(t->checkRows().has_value(), "table %s: truncated chain refused", name.c_str());
    }
    FUZZ_CHECK((*m)->Rollback().has_value(), "cannot roll back");
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 2048);
