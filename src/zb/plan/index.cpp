/*
 * Reads table rows in key order through an index, and folds further conditions on the same column
 * into the range being read. During planning, filter() turns a condition into an operator and a
 * constant, and narrow() compares that constant with the current bounds. The answer is this plan,
 * changed or not, when the condition is absorbed, an empty plan when no row can match, or no plan
 * when the caller must go on testing the condition itself. The state they share is kind, lval and
 * hval, which DoTaking() later reads to choose where to start, what to skip and when to stop.
 * Narrowing therefore has to be finished before a run begins.
 */
#include "zb/plan/index.h"

#include <cmath>

#include "common/format.h"
#include "zb/plan/scan.h"
#include "zb/plan/select.h"
#include "zb/value/check.h"
#include "zb/value/collate.h"

namespace zb::plan {

namespace vl = ::zb::value;
using common::Result;
using common::Status;
using expr::NodeKind;
using storage::Values;

namespace {

// The end of an index arrives as an error value; the scan turns it into an ordinary finish, while
// other errors are passed on.
bool isEOF(const common::Error& e) {
  return e.Is(storage::errEOF());
}

// The first key value of an entry; an entry with no values stands for NULL.
const Value& rawKey(const storage::IndexEntry& e) {
  // Static, because the function returns a reference, which must outlive the call when the entry
  // has no values of its own.
  static const Value null;
  return e.values && !e.values->empty() ? e.values->front() : null;
}

// A key value in the kind of the indexed column's type. The database file keeps the narrower
// numeric kinds in their 64-bit form inside index keys, while the bounds have the column's own
// kind, and collate1 compares only values of one kind; the row itself reads back narrowed the
// same way. Any other value is used as it is.
Value ofColumnKind(Value v, int typ) {
  // For an int8 column a key read as Int64 5 becomes Int8 5. The type number is cast straight to a
  // Kind, so the two numberings must agree for the types listed here.
  switch (typ) {
    case vl::qInt8:
    case vl::qInt16:
    case vl::qInt32:
      // The kind test lets a NULL or an already narrow value through untouched.
      return v.kind() == vl::Kind::Int64 ? Value::Signed(vl::Kind(typ), v.AsInt()) : v;
    case vl::qUint8:
    case vl::qUint16:
    case vl::qUint32:
      return v.kind() == vl::Kind::Uint64 ? Value::Unsigned(vl::Kind(typ), v.AsUint()) : v;
    case vl::qFloat32:
      return v.kind() == vl::Kind::Float64 ? Value::Float(vl::Kind::Float32, v.AsFloat()) : v;
    case vl::qComplex64:
      return v.kind() == vl::Kind::Complex128 ? Value::Complex(vl::Kind::Complex64, v.AsComplex())
                                              : v;
    default:
      return v;
  }
}

}  // namespace

bool hasNaN(const Value& v) {
  switch (v.kind()) {
    case vl::Kind::Float32:
    case vl::Kind::Float64:
    case vl::Kind::IdealFloat:
      return std::isnan(v.AsFloat());
    case vl::Kind::Complex64:
    case vl::Kind::Complex128:
    case vl::Kind::IdealComplex:
      // One NaN part is enough, since a complex value with such a part equals nothing.
      return std::isnan(v.AsComplex().real()) || std::isnan(v.AsComplex().imag());
    default:
      return false;
  }
}

filterResult planNaNComparison(int op, std::vector<std::string> fieldNames) {
  // No plan means that the condition stays with the caller, which still has to test it on each
  // row.
  if (op == vl::neq) return filterResult{};
  return filterResult{std::make_shared<nullPlan>(std::move(fieldNames)), {}};
}

// Lends each row to f as const, so both entry points share one scan loop.
Status indexPlan::Do(execCtx* ec, const RowFunc& f) const {
  return DoTaking(ec, [&](const RowID& id, Values& row) { return f(id, row); });
}

// Works in three steps: refuse a stale index, place the iterator at the first key that can match,
// then walk upward until a key passes the range, the entries run out or f answers false. The last
// three all end the run successfully.
Status indexPlan::DoTaking(execCtx* ec, const TakeFunc& f) const {
  // The index may have been dropped since the statement ran, alone, with its table, or by
  // rolling back the level that made it: its freed tree may already hold another index's entries.
  if (!isCurrent(TRY(envOf(ec)), src) || !src->holdsIndex(*x)) {
    static const common::Error dropped("index was dropped");
    return common::Fail(dropped);
  }
  std::unique_ptr<storage::indexIterator> it;
  // Places the iterator at the first entry not below the given key. False means that there is no
  // such entry, which is an empty result and not a failure.
  auto seek = [&](const Value& at) -> Result<bool> {
    auto r = x->Seek(Values{at});
    if (!r) {
      if (isEOF(r.error())) return false;
      return std::unexpected(r.error());
    }
    it = std::move(r->first);
    return true;
  };
  auto seekFirst = [&]() -> Result<bool> {
    auto r = x->SeekFirst();
    if (!r) {
      if (isEOF(r.error())) return false;
      return std::unexpected(r.error());
    }
    it = std::move(*r);
    return true;
  };
  auto cmp = [](const Value& a, const Value& b) { return vl::collate1(a, b); };
  // id() is not among the table's columns, so it has a descriptor of its own. With no descriptor
  // the type stays 0 and keys are compared as they are read.
  const storage::col* c = cname == "id()" ? &storage::idCol() : storage::findCol(src->cols, cname);
  const int typ = c ? c->typ : 0;
  // Worked out once per run, so that columns whose keys already have the right kind skip the
  // conversion for every entry.
  const bool narrowKeys = typ == vl::qInt8 || typ == vl::qInt16 || typ == vl::qInt32 ||
                          typ == vl::qUint8 || typ == vl::qUint16 || typ == vl::qUint32 ||
                          typ == vl::qFloat32 || typ == vl::qComplex64;

  bool positioned = false;
  switch (kind) {
    case indexEq:
    case indexGe:
    case indexGt:
    case indexIntervalCC:
    case indexIntervalCO:
    case indexIntervalOC:
    case indexIntervalOO:
      // indexGe makes no lower bound check in the loop, so it relies on this seek to leave out
      // smaller keys and NULLs.
      positioned = TRY(seek(lval));
      break;
    case indexFalse:
    case indexIsNotNull:
      // NULLs sort first and false comes right after them, so this lands past the NULLs whatever
      // the column's type. indexIsNotNull then yields every entry from here on.
      positioned = TRY(seek(Value::Bool(false)));
      break;
    case indexTrue:
      positioned = TRY(seek(Value::Bool(true)));
      break;
    case indexIsNull:
    case indexLe:
    case indexLt:
    case indexNe:
      // These kinds begin among the NULLs at the front: indexIsNull stops at the first other key,
      // while the remaining three step over the NULLs.
      positioned = TRY(seekFirst());
      break;
    default:
      return common::Fail(vl::internalError(72));
  }
  if (!positioned) return common::Ok();

  // Kinds with an open lower bound skip the leading entries equal to it, and only those.
  bool skipping = kind == indexGt || kind == indexIntervalOC || kind == indexIntervalOO;
  for (;;) {
    auto entry = it->Next();
    if (!entry) return isEOF(entry.error()) ? common::Ok() : Status(std::unexpected(entry.error()));
    const Value& raw = rawKey(*entry);
    bool produce = true;
    if (kind == indexFalse || kind == indexTrue) {
      // With keys NULL, false, false, true, indexFalse starts at the first false, yields two rows
      // and stops at true; indexTrue starts at true and runs until a key that is no bool.
      if (raw.kind() != vl::Kind::Bool) return common::Ok();
      if (kind == indexFalse && raw.AsBool()) return common::Ok();
    } else if (kind == indexIsNull) {
      if (!raw.IsNull()) return common::Ok();
    } else if (kind != indexNe && kind != indexIsNotNull && hasNaN(raw)) {
      // indexGe and indexGt run to the end of the index, where the NaNs are, so without this they
      // would yield them. indexNe and indexIsNotNull do not come here, as a NaN satisfies both.
      continue;  // no range holds a NaN
    } else if (kind != indexGe && kind != indexIsNotNull) {
      // A key is read where it is; only a lazily loaded cell, or a number kept wider than its
      // column, is made into a value of its own.
      Value loaded;
      bool own = false;
      if (raw.kind() == vl::Kind::Cell) {
        loaded = TRY(vl::expand1(raw));
        own = true;
      } else if (narrowKeys && !raw.IsNull()) {
        loaded = ofColumnKind(raw, typ);
        own = true;
      }
      const Value& v = own ? loaded : raw;
      if (skipping) {
        // With lval 3 and keys 3, 3, 4, 5, both 3s are passed over; 4 clears the flag, and later
        // keys are spared this comparison.
        if (TRY(cmp(v, lval)) == 0) continue;
        skipping = false;
      }
      switch (kind) {
        case indexEq:
          // Equal keys are adjacent and the seek began at the first of them, so the first
          // different key ends the scan.
          if (TRY(cmp(v, lval)) != 0) return common::Ok();
          break;
        case indexIntervalCC:
        case indexIntervalOC:
          if (TRY(cmp(v, hval)) > 0) return common::Ok();
          break;
        case indexIntervalCO:
        case indexIntervalOO:
          if (TRY(cmp(v, hval)) >= 0) return common::Ok();
          break;
        case indexLe:
          if (v.IsNull()) {
            // A NULL sorts below hval but does not satisfy the comparison. It is stepped over and
            // not taken as the end, since the matching keys follow it.
            produce = false;
          } else if (TRY(cmp(v, hval)) > 0) {
            return common::Ok();
          }
          break;
        case indexLt:
          if (v.IsNull()) {
            produce = false;
          } else if (TRY(cmp(v, hval)) >= 0) {
            return common::Ok();
          }
          break;
        case indexNe:
          // Matching keys lie on both sides of the excluded value, so this kind walks the whole
          // index and drops single entries.
          produce = !v.IsNull() && TRY(cmp(v, hval)) != 0;
          break;
        default:  // indexGt: every entry after the skipped ones
          break;
      }
    }
    if (!produce) continue;
    // The index entry supplies just the row's handle; the values are fetched from the table
    // itself.
    auto [id, vals] = TRY(src->row(ec, entry->h));
    if (!TRY(f(RowID{id}, vals))) return common::Ok();
  }
}

void indexPlan::explain(indentWriter& w) const {
  const std::string l = expr::LiteralText(lval), h = expr::LiteralText(hval);
  std::string ending;
  switch (kind) {
    case indexEq:
      ending = " == " + l;
      break;
    case indexFalse:
    case indexTrue:
      // The bare column name is the whole condition here; indexFalse gets its "!" from the final
      // format call.
      break;
    case indexGe:
      ending = " >= " + l;
      break;
    case indexGt:
      ending = " > " + l;
      break;
    case indexIsNotNull:
      ending = " IS NOT NULL";
      break;
    case indexIsNull:
      ending = " IS NULL";
      break;
    case indexIntervalCC:
      // The column name is written before the ending too, so bounds 1 and 5 on column c read "c >=
      // 1 && c <= 5".
      ending = common::Sprintf(" >= %s && %s <= %s", l, cname, h);
      break;
    case indexIntervalCO:
      ending = common::Sprintf(" >= %s && %s < %s", l, cname, h);
      break;
    case indexIntervalOC:
      ending = common::Sprintf(" > %s && %s <= %s", l, cname, h);
      break;
    case indexIntervalOO:
      ending = common::Sprintf(" > %s && %s < %s", l, cname, h);
      break;
    case indexLe:
      ending = " <= " + h;
      break;
    case indexLt:
      ending = " < " + h;
      break;
    case indexNe:
      ending = " != " + l;
      break;
    default:
      // A kind no builder makes: the explanation says so instead of a range.
      ending = " " + vl::internalError(73).Message();
  }
  w.format("┌Iterate all rows of table %q using index %q where %s%s%s\n└Output field names %v\n",
           src->name, xname, kind == indexFalse ? "!" : "", cname, ending,
           vl::qnames(src->fieldNames()));
}

// Accepts three forms on this plan's own column: the bare name, its negation, and a comparison
// with a constant. Anything else, or another column, gets no plan and leaves the range as it was.
Result<filterResult> indexPlan::filter(const expr::ExprRef& e) {
  auto self = [&] { return filterResult{shared_from_this(), {}}; };
  auto empty = [&] { return filterResult{std::make_shared<nullPlan>(src->fieldNames()), {}}; };
  switch (e->kind()) {
    case NodeKind::unaryOperation: {
      const auto& u = static_cast<const expr::unaryOperation&>(*e);
      if (u.op != '!' || u.v->kind() != NodeKind::ident ||
          static_cast<const expr::ident&>(*u.v).s != cname) {
        return filterResult{};
      }
      // A bool range already settles a bool test: "!c" adds nothing to indexFalse and contradicts
      // indexTrue.
      if (kind == indexFalse) return self();
      if (kind == indexTrue) return empty();
      return filterResult{};
    }
    case NodeKind::ident:
      if (static_cast<const expr::ident&>(*e).s != cname) return filterResult{};
      if (kind == indexFalse) return empty();
      if (kind == indexTrue) return self();
      return filterResult{};
    case NodeKind::binaryOperation: {
      const auto& b = static_cast<const expr::binaryOperation&>(*e);
      auto rel = b.isIdentRelOpVal();
      if (!rel.ok || rel.name != cname) return filterResult{};
      const storage::col* c =
          cname == "id()" ? &storage::idCol() : storage::findCol(src->cols, cname);
      if (!c) return filterResult{};
      // The constant must have the column's type before narrow() sees it, because collate1
      // compares only values of one kind. A failed check is returned as the error of the
      // filtering.
      Value v = TRY(typeCheck1(rel.val, *c));
      // Has to come before narrow(), whose three-way comparisons would give a NaN a place in the
      // order and build a range from it.
      if (hasNaN(v)) return planNaNComparison(b.op, src->fieldNames());
      return narrow(b.op, v);
    }
    default:
      return filterResult{};
  }
}

// Picks the new range from the signs of v against each bound. With c >= 5 held, c < 9 gives cL = 1
// and the range 5 <= c < 9, while c < 5 gives cL = 0 and an empty plan.
Result<filterResult> indexPlan::narrow(int op, const Value& v) {
  const filterResult keep{shared_from_this(), {}};
  const filterResult empty{std::make_shared<nullPlan>(src->fieldNames()), {}};
  const filterResult none{};
  // Changes the plan to kind k (with a new lower or upper bound when given) and answers it.
  auto to = [&](int k) {
    // keep points to this same object, so returning it after the assignment hands back the changed
    // plan.
    kind = k;
    return keep;
  };
  auto toL = [&](int k) {
    // The other bound is left alone and may be a leftover that the new kind ignores, as hval is
    // under indexEq. A later step to a kind that uses it sets it first.
    lval = v;
    return to(k);
  };
  auto toH = [&](int k) {
    hval = v;
    return to(k);
  };
  // A missing bound gives 0, which must not be read as equality; each case below looks only at the
  // bounds its kind has.
  const int cL = lval.IsNull() ? 0 : TRY(vl::collate1(v, lval));  // v against L
  const int cH = hval.IsNull() ? 0 : TRY(vl::collate1(v, hval));  // v against H
  const bool lt = op == '<', gt = op == '>', eq = op == vl::eq, ge = op == vl::ge,
             le = op == vl::le, ne = op == vl::neq;
  if (!(lt || gt || eq || ge || le || ne)) return none;

  switch (kind) {
    case indexEq:  // L op v must hold for the one value L
      // With L = 5, c < 8 gives cL = 1 and keeps the plan, while c < 5 gives 0 and empties it.
      if (lt) return cL > 0 ? keep : empty;
      if (gt) return cL < 0 ? keep : empty;
      if (eq) return cL == 0 ? keep : empty;
      if (ge) return cL <= 0 ? keep : empty;
      if (le) return cL >= 0 ? keep : empty;
      return cL != 0 ? keep : empty;
    case indexGe:
      if (lt) return cL <= 0 ? empty : toH(indexIntervalCO);
      if (gt) return cL < 0 ? keep : toL(indexGt);
      if (eq) return cL < 0 ? empty : toL(indexEq);
      if (ge) return cL > 0 ? toL(indexGe) : keep;
      if (le) {
        if (cL < 0) return empty;
        // v equals lval, so the range shrinks to that single value, which lval already holds.
        if (cL == 0) return toH(indexEq);
        return toH(indexIntervalCC);
      }
      if (cL < 0) return keep;
      if (cL == 0) return to(indexGt);
      // The excluded value lies inside the range, and no kind can express a range with a hole. The
      // plan stays unchanged and the caller tests the condition.
      return none;
    case indexGt:
      if (lt) return cL <= 0 ? empty : toH(indexIntervalOO);
      if (gt) return cL > 0 ? toL(indexGt) : keep;
      if (eq) return cL <= 0 ? empty : toL(indexEq);
      // From c > 3, adding c >= 5 gives c >= 5: the tighter bound is closed, so the kind changes
      // along with the value.
      if (ge) return cL > 0 ? toL(indexGe) : keep;
      if (le) return cL <= 0 ? empty : toH(indexIntervalOC);
      return cL <= 0 ? keep : none;
    case indexLe:
      if (lt) return cH > 0 ? keep : toH(indexLt);
      if (gt) return cH >= 0 ? empty : toL(indexIntervalOC);
      if (eq) return cH > 0 ? empty : toL(indexEq);
      if (ge) {
        if (cH > 0) return empty;
        // c <= 9 together with c >= 9 leaves the single value 9.
        if (cH == 0) return toL(indexEq);
        return toL(indexIntervalCC);
      }
      if (le) return cH < 0 ? toH(indexLe) : keep;
      if (cH > 0) return keep;
      if (cH == 0) return to(indexLt);
      return none;
    case indexLt:
      if (lt) return cH < 0 ? toH(indexLt) : keep;
      if (gt) return cH < 0 ? toL(indexIntervalOO) : empty;
      if (eq) return cH < 0 ? toL(indexEq) : empty;
      if (ge) return cH < 0 ? toL(indexIntervalCO) : empty;
      // c < 9 with c <= 5 becomes c <= 5, whereas c <= 9 is already implied and changes nothing.
      if (le) return cH < 0 ? toH(indexLe) : keep;
      return cH >= 0 ? keep : none;
    case indexIntervalCC:
      if (lt) {
        if (cL <= 0) return empty;
        if (cH > 0) return keep;
        return toH(indexIntervalCO);
      }
      if (gt) {
        if (cL < 0) return keep;
        if (cL == 0) return to(indexIntervalOC);
        if (cH >= 0) return empty;
        return toL(indexIntervalOC);
      }
      // Both ends belong to this interval, so v may equal either one; the half-open and open kinds
      // below reject v at their open ends.
      if (eq) return cL < 0 || cH > 0 ? empty : toL(indexEq);
      if (ge) {
        if (cL <= 0) return keep;
        if (cH < 0) return toL(indexIntervalCC);
        if (cH == 0) return toL(indexEq);
        return empty;
      }
      if (le) {
        if (cL < 0) return empty;
        if (cL == 0) return to(indexEq);
        if (cH < 0) return toH(indexIntervalCC);
        return keep;
      }
      if (cL < 0) return keep;
      // Excluding an end just opens it: 3 <= c <= 9 with c != 3 becomes 3 < c <= 9, and with c !=
      // 9 becomes 3 <= c < 9. An inner value such as 5 is left to the caller.
      if (cL == 0) return to(indexIntervalOC);
      if (cH == 0) return to(indexIntervalCO);
      if (cH > 0) return keep;
      return none;
    case indexIntervalCO:
      if (lt) {
        if (cL <= 0) return empty;
        if (cH < 0) return toH(indexIntervalCO);
        return keep;
      }
      if (gt) {
        if (cL < 0) return keep;
        if (cL == 0) return to(indexIntervalOO);
        if (cH >= 0) return empty;
        return toL(indexIntervalOO);
      }
      if (eq) return cL < 0 || cH >= 0 ? empty : toL(indexEq);
      if (ge) {
        if (cL <= 0) return keep;
        if (cH >= 0) return empty;
        return toL(indexIntervalCO);
      }
      if (le) {
        if (cL < 0) return empty;
        if (cL == 0) return to(indexEq);
        // The new upper bound is included, so 3 <= c < 9 with c <= 5 becomes 3 <= c <= 5.
        if (cH < 0) return toH(indexIntervalCC);
        return keep;
      }
      if (cL < 0) return keep;
      if (cL == 0) return to(indexIntervalOO);
      if (cH >= 0) return keep;
      return none;
    case indexIntervalOC:
      if (lt) {
        if (cL <= 0) return empty;
        if (cH <= 0) return toH(indexIntervalOO);
        return keep;
      }
      if (gt) {
        if (cL <= 0) return keep;
        if (cH >= 0) return empty;
        return toL(indexIntervalOC);
      }
      if (eq) return cL <= 0 || cH > 0 ? empty : toL(indexEq);
      if (ge) {
        if (cL <= 0) return keep;
        // The lower end turns closed: 3 < c <= 9 with c >= 5 becomes 5 <= c <= 9.
        if (cH < 0) return toL(indexIntervalCC);
        if (cH == 0) return toL(indexEq);
        return empty;
      }
      if (le) {
        if (cL <= 0) return empty;
        if (cH < 0) return toH(indexIntervalOC);
        return keep;
      }
      if (cL <= 0 || cH > 0) return keep;
      if (cH == 0) return to(indexIntervalOO);
      return none;
    case indexIntervalOO:
      if (lt) {
        if (cL <= 0) return empty;
        if (cH < 0) return toH(indexIntervalOO);
        return keep;
      }
      if (gt) {
        if (cL <= 0) return keep;
        if (cH >= 0) return empty;
        return toL(indexIntervalOO);
      }
      if (eq) return cL <= 0 || cH >= 0 ? empty : toL(indexEq);
      if (ge) {
        if (cL <= 0) return keep;
        if (cH >= 0) return empty;
        // Only the replaced end changes its closedness: 3 < c < 9 with c >= 5 becomes 5 <= c < 9.
        return toL(indexIntervalCO);
      }
      if (le) {
        if (cL <= 0) return empty;
        if (cH < 0) return toH(indexIntervalOC);
        return keep;
      }
      return cL <= 0 || cH >= 0 ? keep : none;
    case indexNe: {  // V is in both bounds; cH is v against V
      // A range replaces the exclusion only if it leaves V out by itself. With c != 5, c < 3
      // becomes the plain range, but c < 8 still contains 5 and goes back to the caller.
      if (lt) return cH <= 0 ? toH(indexLt) : none;
      if (gt) return cH < 0 ? none : toL(indexGt);
      if (eq) return cH != 0 ? toL(indexEq) : empty;
      if (ge) {
        if (cH < 0) return none;
        // lval already holds V, so c != 5 with c >= 5 becomes c > 5 by changing the kind alone.
        if (cH == 0) return to(indexGt);
        return toL(indexGe);
      }
      if (le) {
        if (cH < 0) return toH(indexLe);
        if (cH == 0) return to(indexLt);
        return none;
      }
      // One plan can exclude one value; a second, different one is left to the caller.
      return cH == 0 ? keep : none;
    }
    default:  // indexFalse, indexTrue, indexIsNull, indexIsNotNull take no comparison
      return none;
  }
}

}  // namespace zb::plan
