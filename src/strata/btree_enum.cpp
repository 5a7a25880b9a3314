#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#include "common/chain_guard.h"
#include "common/format.h"
#include "strata/btree.h"
#include "strata/btree_impl.h"
#include "strata/btree_page.h"
#include "strata/errors.h"
#include "strata/filer.h"
#include "strata/scalars.h"

namespace strata {

// The data pages a walk steps onto, checked for a loop a damaged file made; a sound chain never
// shows a page twice in one direction. A change of direction starts the check afresh.
class pageLoopGuard {
 public:
  // True when page h, reached going forward (or back), closes a loop.
  bool loops(int64_t h, bool forward) {
    if (forward != forward_) *this = pageLoopGuard{.forward_ = forward, .chain_ = {}};
    return chain_.Loops(h);
  }

  bool forward_ = true;
  common::ChainGuard chain_;
};

struct bTreeEnumerator::impl {
  std::shared_ptr<BTree::state> t;
  Collation collate;
  std::optional<btreeDataPage> p;  // none: the tree was empty
  int64_t h = 0;                   // p's handle
  int index = 0;
  uint64_t serial = 0;
  pageLoopGuard guard;
};

bTreeEnumerator::bTreeEnumerator(std::unique_ptr<impl> p) : p_(std::move(p)) {}
bTreeEnumerator::bTreeEnumerator(bTreeEnumerator&&) noexcept = default;
bTreeEnumerator& bTreeEnumerator::operator=(bTreeEnumerator&&) noexcept = default;
bTreeEnumerator::~bTreeEnumerator() = default;

namespace {

common::Error nilEnumerator() {
  return common::Error("bTreeEnumerator method invoked on nil receiver");
}

common::Error invalidated() {
  return NewErrINVAL("bTreeEnumerator invalidated by updating the tree", nullptr);
}

// How many items ahead of a walk the overflow blocks are hinted to the store: enough to cover
// the latency of a miss in a large page cache with the work of a few steps.
constexpr int kAhead = 6;

void hint(btreeStore& a, const btreeDataPage& p, int i) {
  if (i < 0 || i >= p.len()) return;
  const uint8_t* f = p.b.data() + 15 + 38 * static_cast<size_t>(i);
  if (f[0] >= kKV) a.Prefetch(BytesToHandle(std::span<const uint8_t>(f + kH, 7)));
  if (f[kKV] >= kKV) a.Prefetch(BytesToHandle(std::span<const uint8_t>(f + kKV + kH, 7)));
}

// After landing on item i of a page: the items a walk in that direction meets next.
void hintFrom(btreeStore& a, const btreeDataPage& p, int i, bool forward) {
  for (int k = 0; k <= kAhead; ++k) hint(a, p, forward ? i + k : i - k);
}

}  // namespace

common::Status bTreeEnumerator::valid() const {
  if (!p_) return common::Fail(nilEnumerator());
  if (p_->serial != p_->t->serial) return common::Fail(invalidated());
  return common::Ok();
}

common::Result<BTreeItem> bTreeEnumerator::current() {
  TRY(valid());
  impl& e = *p_;
  if (!e.p || e.index >= e.p->len()) return common::Fail(kEOF);
  btreeStore& a = *e.t->store;
  auto k = TRY(e.p->key(a, e.index));
  Bytes v = TRY(e.p->value(a, e.index));
  return BTreeItem{k.value_or(Bytes()), std::move(v)};
}

common::Status bTreeEnumerator::next() {
  TRY(valid());
  impl& e = *p_;
  if (!e.p) return common::Fail(kEOF);
  if (e.index < e.p->len() - 1) {
    ++e.index;
    hint(*e.t->store, *e.p, e.index + kAhead);
    return common::Ok();
  }
  int64_t nh = e.p->next();
  if (nh == 0) return common::Fail(kEOF);
  if (e.guard.loops(nh, true)) {
    e.p.reset();
    return common::Fail(btreeDamage(nh, "btree:link"));
  }
  // An empty page that a link names is damage, not the end of the tree.
  if (auto st = readDataPage(*e.t->store, nh, e.p->b, e.h, 1); !st) {
    e.p.reset();
    return st;
  }
  e.h = nh;
  e.index = 0;
  hintFrom(*e.t->store, *e.p, 0, true);
  return common::Ok();
}

common::Status bTreeEnumerator::prev() {
  TRY(valid());
  impl& e = *p_;
  if (!e.p) return common::Fail(kEOF);
  if (e.index > 0) {
    --e.index;
    hint(*e.t->store, *e.p, e.index - kAhead);
    return common::Ok();
  }
  int64_t ph = e.p->prev();
  if (ph == 0) return common::Fail(kEOF);
  if (e.guard.loops(ph, false)) {
    e.p.reset();
    return common::Fail(btreeDamage(ph, "btree:link"));
  }
  if (auto st = readDataPage(*e.t->store, ph, e.p->b, e.h, 1); !st) {
    e.p.reset();
    return st;
  }
  e.h = ph;
  e.index = e.p->len() - 1;
  hintFrom(*e.t->store, *e.p, e.index, false);
  return common::Ok();
}

// ---- positioning ------------------------------------------------------------------------------

common::Result<std::pair<bTreeEnumerator, bool>> BTree::seek(std::span<const uint8_t> key,
                                                             const Collation& c) {
  if (!s_) return common::Fail(nilTree());
  state& t = *s_;
  btreeStore& a = *t.store;
  auto e = std::make_unique<bTreeEnumerator::impl>();
  e->t = s_;
  e->collate = c;
  e->serial = t.serial;
  int64_t h = TRY(readRoot(t));
  if (h == 0) return std::pair{bTreeEnumerator(std::move(e)), false};
  int64_t from = t.root;
  for (int depth = 0;; ++depth) {
    if (depth > kMaxBTreeDepth) return common::Fail(btreeDamage(h, "btree:depth"));
    // Index pages are searched where the store keeps them; the data page is the walk's own copy.
    auto page = TRY(viewPage(a, h, from));
    if ((*page)[0] == tagBTreeIndexPage) {
      btreeIndexView p{*page};
      auto [i, found] = TRY(p.find(a, c, key));
      if (found) {
        btreeDataPage d;
        TRY(readDataPage(a, p.dataPage(i), d.b, h));
        e->h = p.dataPage(i);
        e->p = std::move(d);
        e->index = 0;
        return std::pair{bTreeEnumerator(std::move(e)), true};
      }
      from = h;
      h = p.child(i);
      continue;
    }
    btreeDataPage d(common::TakeBuffer(page->size()));
    if (!page->empty()) std::memcpy(d.b.data(), page->data(), page->size());
    auto [i, found] = TRY(d.find(a, c, key));
    e->p = std::move(d);
    e->h = h;
    e->index = i;
    return std::pair{bTreeEnumerator(std::move(e)), found};
  }
}

// Item 0 of the first data page, or the last item of the last one.
common::Result<bTreeEnumerator> seekEdge(const std::shared_ptr<BTree::state>& s, bool last) {
  auto d = TRY(edgePage(*s, last));
  if (!d) return common::Fail(kEOF);
  auto e = std::make_unique<bTreeEnumerator::impl>();
  e->t = s;
  e->collate = s->collate;
  e->serial = s->serial;
  e->index = last ? d->first.len() - 1 : 0;
  e->h = d->second;
  e->p = std::move(d->first);
  hintFrom(*s->store, *e->p, e->index, !last);
  return bTreeEnumerator(std::move(e));
}

common::Result<bTreeEnumerator> BTree::seekFirst() {
  if (!s_) return common::Fail(nilTree());
  return seekEdge(s_, false);
}

common::Result<bTreeEnumerator> BTree::seekLast() {
  if (!s_) return common::Fail(nilTree());
  return seekEdge(s_, true);
}

common::Result<std::pair<BTreeEnumerator, bool>> BTree::Seek(std::span<const uint8_t> key) {
  if (!s_) return common::Fail(nilTree());
  return IndexSeek(key, s_->collate);
}

common::Result<std::pair<BTreeEnumerator, bool>> BTree::IndexSeek(std::span<const uint8_t> key,
                                                                  const Collation& c) {
  if (!s_) return common::Fail(nilTree());
  auto [e, hit] = TRY(seek(key, c));
  return std::pair{BTreeEnumerator(std::move(e), Bytes(key.begin(), key.end()), hit), hit};
}

// The walk starts from the edge item's key alone: its value is read by the first step, which
// reports a damaged value, so that reading it here too would only cost a second read.
common::Result<BTreeEnumerator> BTree::SeekFirst() {
  auto e = TRY(seekFirst());
  const bTreeEnumerator::impl& p = *e.p_;
  auto key = TRY(p.p->key(*p.t->store, p.index));
  return BTreeEnumerator(std::move(e), key.value_or(Bytes()), true);
}

common::Result<BTreeEnumerator> BTree::SeekLast() {
  auto e = TRY(seekLast());
  const bTreeEnumerator::impl& p = *e.p_;
  auto key = TRY(p.p->key(*p.t->store, p.index));
  return BTreeEnumerator(std::move(e), key.value_or(Bytes()), true);
}

// ---- the walk ---------------------------------------------------------------------------------

BTreeEnumerator::BTreeEnumerator(bTreeEnumerator e, Bytes key, bool firstHit)
    : enum_(std::move(e)), key_(std::move(key)), firstHit_(firstHit) {}

common::Result<BTreeItem> BTreeEnumerator::Next() {
  if (err_) return common::Fail(*err_);
  if (!enum_) return common::Fail(nilEnumerator());
  bool repositioned = false;
  auto stop = [&](const common::Error& e) -> common::Result<BTreeItem> {
    err_ = e;
    return common::Fail(e);
  };
  while (enum_->p_->p) {
    bTreeEnumerator::impl& e = *enum_->p_;
    if (e.index == e.p->len() && e.serial == e.t->serial) {
      if (auto st = enum_->next(); !st) return stop(st.error());
    }
    // Only a position that a change of the tree left behind is looked up again: an ErrINVAL
    // that a damaged page drew from the store would find the same damage, or a walk that loops.
    const bool stale = e.serial != e.t->serial;
    auto item = enum_->current();
    if (item) {
      firstHit_ = false;
      returned_ = true;
      key_.assign(item->key.begin(), item->key.end());
      if (auto st = enum_->next(); !st) err_ = st.error();
      return item;
    }
    if (!item.error().Is(ErrINVAL) || !stale || repositioned) return stop(item.error());
    repositioned = true;
    auto t = BTree(e.t);
    auto pos = t.seek(key_, e.t->collate);
    if (!pos) return stop(pos.error());
    enum_ = std::move(pos->first);
    if (!firstHit_ && pos->second) {
      if (auto st = enum_->next(); !st) return stop(st.error());
    }
  }
  return stop(kEOF);
}

common::Result<BTreeItem> BTreeEnumerator::Prev() {
  if (err_) return common::Fail(*err_);
  if (!enum_) return common::Fail(nilEnumerator());
  auto stop = [&](const common::Error& e) -> common::Result<BTreeItem> {
    err_ = e;
    return common::Fail(e);
  };
  // A position just past a page's last item (where a Seek may stop) steps back onto that item.
  auto pastEnd = [&] {
    bTreeEnumerator::impl& e = *enum_->p_;
    if (e.serial == e.t->serial && e.p && e.index == e.p->len() && e.index > 0) --e.index;
  };
  pastEnd();
  const bool stale = enum_->p_->serial != enum_->p_->t->serial;  // as in Next
  auto item = enum_->current();
  if (!item && item.error().Is(ErrINVAL) && stale) {
    bTreeEnumerator::impl& e = *enum_->p_;
    auto t = BTree(e.t);
    auto pos = t.seek(key_, e.t->collate);
    if (!pos) return stop(pos.error());
    enum_ = std::move(pos->first);
    bTreeEnumerator::impl& n = *enum_->p_;
    bool already = !firstHit_ && pos->second;
    // The remembered key is gone: the walk goes on with the greatest key below it.
    bool gone = !pos->second && returned_ && n.p && n.index < n.p->len();
    if (already || gone) {
      if (auto st = enum_->prev(); !st) return stop(st.error());
    }
    pastEnd();
    item = enum_->current();
  }
  if (!item) return stop(item.error());
  firstHit_ = false;
  returned_ = true;
  key_.assign(item->key.begin(), item->key.end());
  if (auto st = enum_->prev(); !st) err_ = st.error();
  return item;
}

// ---- dump -------------------------------------------------------------------------------------

namespace {

// The shortest text that reads back as x, in exponent form when the decimal exponent is below -4
// or 6 or more.
std::string shortestG(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  auto e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;
  char fix[400];
  r = std::to_chars(fix, fix + sizeof fix, x, std::chars_format::fixed);
  return std::string(fix, r.ptr);
}

std::string elem(const Scalar& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "nil";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          std::string s = shortestG(x);
          if (s.find('.') == std::string::npos) s += ".";
          return s;
        } else if constexpr (std::is_same_v<T, std::complex<double>>) {
          std::string im = shortestG(x.imag());
          if (im[0] != '-' && im[0] != '+') im = "+" + im;
          return shortestG(x.real()) + im + "i";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          std::string s = "[]byte{";
          for (size_t i = 0; i < x.size(); ++i) s += common::Sprintf(i ? " %02x" : "%02x", x[i]);
          return s + "}";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return common::Sprintf("%q", x);
        } else {
          return common::Sprintf("%d", x);
        }
      },
      static_cast<const Scalar::variant&>(v));
}

std::string joinElems(const std::vector<Scalar>& list) {
  if (list.empty()) return "null";
  std::string s;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) s += ", ";
    s += elem(list[i]);
  }
  return s;
}

}  // namespace

common::Status BTree::Dump(const Writer& w) {
  if (!s_) return common::Fail(nilTree());
  auto e = TRY(seekFirst());
  std::set<int64_t> pages{e.p_->h};  // damaged links could lead back to a page already written
  for (;;) {
    auto item = TRY(e.current());
    auto k = TRY(DecodeScalars(item.key));
    auto v = TRY(DecodeScalars(item.value));
    std::string vs = joinElems(v);
    if (v.size() > 1) vs = "[]interface{" + vs + "}";
    TRY(w(joinElems(k) + " \u2192 " + vs + "\n"));
    if (auto st = e.next(); !st) {
      if (IsEOF(st.error())) return common::Ok();
      return st;
    }
    if (e.p_->index == 0 && !pages.insert(e.p_->h).second) {
      return common::Fail(btreeDamage(e.p_->h, "btree:link"));
    }
  }
}

}  // namespace strata
