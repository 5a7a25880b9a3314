#pragma once
// The in-memory B+tree of the memory back end: an ordered map whose items live in a doubly
// linked chain of data pages in key order, with index pages above them routing searches.
//
// Shape: a data page holds up to 2*kd items (kd = 64), every data page but a sole root at least
// kd; an index page holds up to 2*kx+1 separators (kx = 128), every one but the root at least
// kx-1. A separator is a reference to the leftmost data page of the subtree on its right, not a
// copy of a key, so a change of a page's first item needs no index update.
//
// Every change is a single descent: a full page first hands an item to a neighbour with room and
// only then splits, a thin page first borrows and only then merges, full index pages are split
// and thin ones topped up on the way down.
//
// Cursors are version-stamped: a tree counts its structural changes (`ver`; replacing the value
// of a present key is none), and a cursor whose stamp is stale seeks its last key again before it
// steps, so it neither repeats nor skips keys across changes. A cursor keeps its tree alive.
//
// Thread safety: none of its own. Reads (Get, Seek, cursors) may run at once while nobody
// changes the tree; a change must not overlap any other operation on the same tree.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "zb/storage/storage.h"

namespace zb::mem {

template <typename K, typename V>
class BTree;

// A cursor. Next and Prev give the item under the cursor and step; errEOF past either end, and
// for good after that.
template <typename K, typename V>
class enumerator {
 public:
  common::Result<std::pair<K, V>> Next() { return step(true); }
  common::Result<std::pair<K, V>> Prev() { return step(false); }

 private:
  friend class BTree<K, V>;
  using Tree = BTree<K, V>;
  using Page = typename Tree::dataPage;

  enumerator(std::shared_ptr<Tree> t, bool hit, int i, K k, Page* q)
      : t_(std::move(t)), hit_(hit), i_(i), k_(std::move(k)), q_(q), ver_(t_->ver_) {}

  common::Result<std::pair<K, V>> step(bool forward);
  // One position forward or backward; sets the sticky end of data.
  bool next();
  bool prev();

  std::shared_ptr<Tree> t_;
  bool err_ = false;  // end of data reached
  bool hit_;          // the item at the position has key k_ and was not returned yet
  int i_;             // may equal q_->c: the first item of the next page
  K k_;
  Page* q_;  // valid only while ver_ equals the tree's
  int64_t ver_;
};

template <typename K, typename V>
class BTree : public std::enable_shared_from_this<BTree<K, V>> {
 public:
  static constexpr int kx = 128;
  static constexpr int kd = 64;
  using Cmp = std::function<int(const K&, const K&)>;
  using Enumerator = enumerator<K, V>;

  static std::shared_ptr<BTree> New(Cmp cmp) {
    return std::shared_ptr<BTree>(new BTree(std::move(cmp)));
  }
  ~BTree() { clearPages(); }
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;

  void Set(K k, V v);
  std::optional<V> Get(const K& k) const;
  bool Delete(const K& k);
  // The smallest and the largest item; none on an empty tree.
  std::optional<std::pair<K, V>> First() const;
  std::optional<std::pair<K, V>> Last() const;
  int64_t Len() const { return c_; }
  void Clear();
  // A cursor at the first item not below k, and whether k is present.
  std::pair<std::unique_ptr<Enumerator>, bool> Seek(const K& k);
  // errEOF on an empty tree.
  common::Result<std::unique_ptr<Enumerator>> SeekFirst();
  common::Result<std::unique_ptr<Enumerator>> SeekLast();

  // For tests: the modification counter, the item counts of the data pages in chain order, the
  // number of levels, and a check of the shape and order invariants (empty text when they hold).
  int64_t Version() const { return ver_; }
  std::vector<int> DataPageSizes() const;
  int Depth() const;
  std::string CheckInvariants() const;

 private:
  friend class enumerator<K, V>;

  struct page {
    explicit page(bool d) : isData(d) {}
    const bool isData;
    int c = 0;
  };
  struct de {
    K k{};
    V v{};
  };
  struct dataPage : page {
    dataPage() : page(true) {}
    std::array<de, 2 * kd + 1> d;
    dataPage* n = nullptr;
    dataPage* p = nullptr;
  };
  struct xe {
    page* ch = nullptr;
    dataPage* sep = nullptr;
  };
  struct indexPage : page {
    indexPage() : page(false) {}
    std::array<xe, 2 * kx + 2> x;
  };

  explicit BTree(Cmp cmp) : cmp_(std::move(cmp)) {}

  static dataPage* D(page* p) { return static_cast<dataPage*>(p); }
  static indexPage* X(page* p) { return static_cast<indexPage*>(p); }

  // Binary search of one page: (index, found). In an index page a miss at i means child i.
  std::pair<int, bool> find(const page* q, const K& k) const;

  void insert(dataPage* q, int i, K k, V v);
  static void insertX(indexPage* q, int i, dataPage* sep, page* ch);
  void extract(dataPage* q, int i);
  static void extractX(indexPage* q, int i);
  static void mvL(dataPage* l, dataPage* r, int c);  // r's first c items to l's end
  static void mvR(dataPage* l, dataPage* r, int c);  // l's last c items to r's front
  static std::pair<dataPage*, dataPage*> siblings(indexPage* p, int pi);
  static indexPage* newX(page* ch0);
  void overflow(indexPage* p, dataPage* q, int pi, int i, K k, V v);
  void split(indexPage* p, dataPage* q, int pi, int i, K k, V v);
  std::pair<indexPage*, int> splitX(indexPage* p, indexPage* q, int pi, int i);
  void underflow(indexPage* p, dataPage* q, int pi);
  std::pair<indexPage*, int> underflowX(indexPage* p, indexPage* q, int pi, int i);
  void cat(indexPage* p, dataPage* q, dataPage* r, int pi);
  void catX(indexPage* p, indexPage* q, indexPage* r, int pi);
  void clearPages();
  static void clr(page* q);

  std::string checkPage(const page* q, const K* lo, const K* hi, bool root, int depth,
                        int& leafDepth) const;

  Cmp cmp_;
  int64_t c_ = 0;
  dataPage* first_ = nullptr;
  dataPage* last_ = nullptr;
  page* r_ = nullptr;
  int64_t ver_ = 0;
};

// ---- Implementation ----------------------------------------------------------------------------

template <typename K, typename V>
std::pair<int, bool> BTree<K, V>::find(const page* q, const K& k) const {
  int lo = 0, hi = q->c - 1;
  while (lo <= hi) {
    int m = (lo + hi) / 2;
    const K& mk = q->isData ? static_cast<const dataPage*>(q)->d[m].k
                            : static_cast<const indexPage*>(q)->x[m].sep->d[0].k;
    int r = cmp_(k, mk);
    if (r > 0) {
      lo = m + 1;
    } else if (r == 0) {
      return {m, true};
    } else {
      hi = m - 1;
    }
  }
  return {lo, false};
}

template <typename K, typename V>
void BTree<K, V>::insert(dataPage* q, int i, K k, V v) {
  ver_++;
  for (int j = q->c; j > i; j--) q->d[j] = std::move(q->d[j - 1]);
  q->d[i] = de{std::move(k), std::move(v)};
  q->c++;
  c_++;
}

template <typename K, typename V>
void BTree<K, V>::insertX(indexPage* q, int i, dataPage* sep, page* ch) {
  int c = q->c;
  if (i < c) {
    q->x[c + 1].ch = q->x[c].ch;
    for (int j = c; j >= i + 2; j--) q->x[j] = q->x[j - 1];
    q->x[i + 1].sep = q->x[i].sep;
  }
  q->c = c + 1;
  q->x[i].sep = sep;
  q->x[i + 1].ch = ch;
}

template <typename K, typename V>
void BTree<K, V>::extract(dataPage* q, int i) {
  ver_++;
  q->c--;
  for (int j = i; j < q->c; j++) q->d[j] = std::move(q->d[j + 1]);
  q->d[q->c] = de{};
  c_--;
}

// Removes separator i and child i+1... as the caller then sets child i; see cat.
template <typename K, typename V>
void BTree<K, V>::extractX(indexPage* q, int i) {
  q->c--;
  if (i < q->c) {
    for (int j = i; j <= q->c; j++) q->x[j] = q->x[j + 1];
    q->x[q->c].ch = q->x[q->c + 1].ch;
  }
  q->x[q->c].sep = nullptr;
  q->x[q->c + 1] = xe{};
}

template <typename K, typename V>
void BTree<K, V>::mvL(dataPage* l, dataPage* r, int c) {
  for (int j = 0; j < c; j++) l->d[l->c + j] = std::move(r->d[j]);
  for (int j = 0; j + c < r->c; j++) r->d[j] = std::move(r->d[j + c]);
  for (int j = r->c - c; j < r->c; j++) r->d[j] = de{};
  l->c += c;
  r->c -= c;
}

template <typename K, typename V>
void BTree<K, V>::mvR(dataPage* l, dataPage* r, int c) {
  for (int j = r->c - 1; j >= 0; j--) r->d[j + c] = std::move(r->d[j]);
  for (int j = 0; j < c; j++) r->d[j] = std::move(l->d[l->c - c + j]);
  for (int j = l->c - c; j < l->c; j++) l->d[j] = de{};
  r->c += c;
  l->c -= c;
}

template <typename K, typename V>
auto BTree<K, V>::siblings(indexPage* p, int pi) -> std::pair<dataPage*, dataPage*> {
  if (p == nullptr) return {nullptr, nullptr};
  dataPage* l = pi > 0 ? D(p->x[pi - 1].ch) : nullptr;
  dataPage* r = pi < p->c ? D(p->x[pi + 1].ch) : nullptr;
  return {l, r};
}

template <typename K, typename V>
auto BTree<K, V>::newX(page* ch0) -> indexPage* {
  auto* x = new indexPage();
  x->x[0].ch = ch0;
  return x;
}

template <typename K, typename V>
void BTree<K, V>::Set(K k, V v) {
  if (r_ == nullptr) {
    auto* z = new dataPage();
    insert(z, 0, std::move(k), std::move(v));
    r_ = first_ = last_ = z;
    return;
  }
  indexPage* p = nullptr;
  int pi = -1;
  page* q = r_;
  for (;;) {
    auto [i, found] = find(q, k);
    if (found) {
      if (q->isData) {
        D(q)->d[i].v = std::move(v);
      } else {
        X(q)->x[i].sep->d[0].v = std::move(v);
      }
      return;
    }
    if (!q->isData) {
      indexPage* x = X(q);
      if (x->c > 2 * kx) std::tie(x, i) = splitX(p, x, pi, i);
      pi = i;
      p = x;
      q = x->x[i].ch;
      continue;
    }
    dataPage* d = D(q);
    if (d->c < 2 * kd) {
      insert(d, i, std::move(k), std::move(v));
    } else {
      overflow(p, d, pi, i, std::move(k), std::move(v));
    }
    return;
  }
}

template <typename K, typename V>
void BTree<K, V>::overflow(indexPage* p, dataPage* q, int pi, int i, K k, V v) {
  ver_++;
  auto [l, r] = siblings(p, pi);
  if (l != nullptr && l->c < 2 * kd && i > 0) {
    mvL(l, q, 1);
    insert(q, i - 1, std::move(k), std::move(v));
    return;
  }
  if (r != nullptr && r->c < 2 * kd) {
    if (i < 2 * kd) {
      mvR(q, r, 1);
      insert(q, i, std::move(k), std::move(v));
    } else {
      insert(r, 0, std::move(k), std::move(v));
    }
    return;
  }
  split(p, q, pi, i, std::move(k), std::move(v));
}

template <typename K, typename V>
void BTree<K, V>::split(indexPage* p, dataPage* q, int pi, int i, K k, V v) {
  ver_++;
  auto* r = new dataPage();
  if (q->n != nullptr) {
    r->n = q->n;
    r->n->p = r;
  } else {
    last_ = r;
  }
  q->n = r;
  r->p = q;
  for (int j = kd; j < 2 * kd; j++) {
    r->d[j - kd] = std::move(q->d[j]);
    q->d[j] = de{};
  }
  q->c = kd;
  r->c = kd;
  if (pi >= 0) {
    insertX(p, pi, r, r);
  } else {
    indexPage* root = newX(q);
    insertX(root, 0, r, r);
    r_ = root;
  }
  if (i > kd) {
    insert(r, i - kd, std::move(k), std::move(v));
  } else {
    insert(q, i, std::move(k), std::move(v));
  }
}

template <typename K, typename V>
auto BTree<K, V>::splitX(indexPage* p, indexPage* q, int pi, int i) -> std::pair<indexPage*, int> {
  ver_++;
  auto* r = new indexPage();
  for (int j = kx + 1; j <= 2 * kx + 1; j++) r->x[j - (kx + 1)] = q->x[j];
  q->c = kx;
  r->c = kx;
  if (pi >= 0) {
    insertX(p, pi, q->x[kx].sep, r);
  } else {
    indexPage* root = newX(q);
    insertX(root, 0, q->x[kx].sep, r);
    r_ = root;
  }
  q->x[kx].sep = nullptr;
  for (int j = kx + 1; j <= 2 * kx + 1; j++) q->x[j] = xe{};
  if (i > kx) return {r, i - (kx + 1)};
  return {q, i};
}

template <typename K, typename V>
std::optional<V> BTree<K, V>::Get(const K& k) const {
  const page* q = r_;
  while (q != nullptr) {
    auto [i, found] = find(q, k);
    if (q->isData) {
      if (!found) return std::nullopt;
      return static_cast<const dataPage*>(q)->d[i].v;
    }
    const auto* x = static_cast<const indexPage*>(q);
    if (found) return x->x[i].sep->d[0].v;
    q = x->x[i].ch;
  }
  return std::nullopt;
}

template <typename K, typename V>
bool BTree<K, V>::Delete(const K& k) {
  indexPage* p = nullptr;
  int pi = -1;
  page* q = r_;
  if (q == nullptr) return false;
  for (;;) {
    auto [i, found] = find(q, k);
    if (found) {
      if (!q->isData) {
        indexPage* x = X(q);
        dataPage* dp = x->x[i].sep;
        if (dp->c > kd) {
          extract(dp, 0);
          return true;
        }
        if (x->c < kx && q != r_) std::tie(x, i) = underflowX(p, x, pi, i);
        pi = i + 1;
        p = x;
        q = x->x[pi].ch;
        continue;
      }
      dataPage* d = D(q);
      extract(d, i);
      if (d->c >= kd) return true;
      if (q != r_) {
        underflow(p, d, pi);
      } else if (c_ == 0) {
        Clear();
      }
      return true;
    }
    if (q->isData) return false;
    indexPage* x = X(q);
    if (x->c < kx && q != r_) std::tie(x, i) = underflowX(p, x, pi, i);
    pi = i;
    p = x;
    q = x->x[i].ch;
  }
}

template <typename K, typename V>
void BTree<K, V>::underflow(indexPage* p, dataPage* q, int pi) {
  ver_++;
  auto [l, r] = siblings(p, pi);
  if (l != nullptr && l->c + q->c >= 2 * kd) {
    mvR(l, q, 1);
  } else if (r != nullptr && q->c + r->c >= 2 * kd) {
    mvL(q, r, 1);
  } else if (l != nullptr) {
    cat(p, l, q, pi - 1);
  } else {
    cat(p, q, r, pi);
  }
}

template <typename K, typename V>
void BTree<K, V>::cat(indexPage* p, dataPage* q, dataPage* r, int pi) {
  ver_++;
  mvL(q, r, r->c);
  if (r->n != nullptr) {
    r->n->p = q;
  } else {
    last_ = q;
  }
  q->n = r->n;
  delete r;
  if (p->c > 1) {
    extractX(p, pi);
    p->x[pi].ch = q;
  } else {
    // The parent is the root with one separator: the tree loses a level.
    delete p;
    r_ = q;
  }
}

template <typename K, typename V>
auto BTree<K, V>::underflowX(indexPage* p, indexPage* q, int pi, int i)
    -> std::pair<indexPage*, int> {
  ver_++;
  indexPage* l = nullptr;
  indexPage* r = nullptr;
  if (pi >= 0) {
    if (pi > 0) l = X(p->x[pi - 1].ch);
    if (pi < p->c) r = X(p->x[pi + 1].ch);
  }
  if (l != nullptr && l->c > kx) {
    // Rotate right through the parent.
    q->x[q->c + 1].ch = q->x[q->c].ch;
    for (int j = q->c; j >= 1; j--) q->x[j] = q->x[j - 1];
    q->x[0].ch = l->x[l->c].ch;
    q->x[0].sep = p->x[pi - 1].sep;
    q->c++;
    i++;
    l->x[l->c].ch = nullptr;
    l->c--;
    p->x[pi - 1].sep = l->x[l->c].sep;
    l->x[l->c].sep = nullptr;
    return {q, i};
  }
  if (r != nullptr && r->c > kx) {
    // Rotate left through the parent.
    q->x[q->c].sep = p->x[pi].sep;
    q->c++;
    q->x[q->c].ch = r->x[0].ch;
    p->x[pi].sep = r->x[0].sep;
    for (int j = 0; j + 1 < r->c; j++) r->x[j] = r->x[j + 1];
    r->c--;
    int rc = r->c;
    r->x[rc].ch = r->x[rc + 1].ch;
    r->x[rc].sep = nullptr;
    r->x[rc + 1].ch = nullptr;
    return {q, i};
  }
  if (l != nullptr) {
    i += l->c + 1;
    catX(p, l, q, pi - 1);
    return {l, i};
  }
  catX(p, q, r, pi);
  return {q, i};
}

template <typename K, typename V>
void BTree<K, V>::catX(indexPage* p, indexPage* q, indexPage* r, int pi) {
  ver_++;
  q->x[q->c].sep = p->x[pi].sep;
  for (int j = 0; j < r->c; j++) q->x[q->c + 1 + j] = r->x[j];
  q->c += r->c + 1;
  q->x[q->c].ch = r->x[r->c].ch;
  delete r;
  if (p->c > 1) {
    p->c--;
    int pc = p->c;
    if (pi < pc) {
      p->x[pi].sep = p->x[pi + 1].sep;
      for (int j = pi + 1; j < pc; j++) p->x[j] = p->x[j + 1];
      p->x[pc].ch = p->x[pc + 1].ch;
    }
    p->x[pc].sep = nullptr;
    p->x[pc + 1] = xe{};
    return;
  }
  delete p;
  r_ = q;
}

template <typename K, typename V>
void BTree<K, V>::clr(page* q) {
  if (!q->isData) {
    indexPage* x = X(q);
    for (int j = 0; j <= x->c; j++) clr(x->x[j].ch);
    delete x;
    return;
  }
  delete D(q);
}

template <typename K, typename V>
void BTree<K, V>::clearPages() {
  if (r_ != nullptr) clr(r_);
  r_ = nullptr;
  first_ = last_ = nullptr;
  c_ = 0;
}

template <typename K, typename V>
void BTree<K, V>::Clear() {
  if (r_ == nullptr) return;
  clearPages();
  ver_++;
}

template <typename K, typename V>
std::optional<std::pair<K, V>> BTree<K, V>::First() const {
  if (first_ == nullptr) return std::nullopt;
  return std::pair<K, V>{first_->d[0].k, first_->d[0].v};
}

template <typename K, typename V>
std::optional<std::pair<K, V>> BTree<K, V>::Last() const {
  if (last_ == nullptr) return std::nullopt;
  const de& e = last_->d[last_->c - 1];
  return std::pair<K, V>{e.k, e.v};
}

template <typename K, typename V>
auto BTree<K, V>::Seek(const K& k) -> std::pair<std::unique_ptr<Enumerator>, bool> {
  auto self = this->shared_from_this();
  page* q = r_;
  if (q == nullptr)
    return {std::unique_ptr<Enumerator>(new Enumerator(self, false, 0, k, nullptr)), false};
  for (;;) {
    auto [i, found] = find(q, k);
    if (q->isData) {
      return {std::unique_ptr<Enumerator>(new Enumerator(self, found, i, k, D(q))), found};
    }
    indexPage* x = X(q);
    if (found) {
      return {std::unique_ptr<Enumerator>(new Enumerator(self, true, 0, k, x->x[i].sep)), true};
    }
    q = x->x[i].ch;
  }
}

template <typename K, typename V>
auto BTree<K, V>::SeekFirst() -> common::Result<std::unique_ptr<Enumerator>> {
  if (first_ == nullptr) return common::Fail(storage::errEOF());
  return std::unique_ptr<Enumerator>(
      new Enumerator(this->shared_from_this(), true, 0, first_->d[0].k, first_));
}

template <typename K, typename V>
auto BTree<K, V>::SeekLast() -> common::Result<std::unique_ptr<Enumerator>> {
  if (last_ == nullptr) return common::Fail(storage::errEOF());
  int i = last_->c - 1;
  return std::unique_ptr<Enumerator>(
      new Enumerator(this->shared_from_this(), true, i, last_->d[i].k, last_));
}

template <typename K, typename V>
bool enumerator<K, V>::next() {
  if (q_ == nullptr) {
    err_ = true;
    return false;
  }
  if (i_ < q_->c - 1) {
    i_++;
  } else {
    q_ = q_->n;
    i_ = 0;
    if (q_ == nullptr) err_ = true;
  }
  return !err_;
}

template <typename K, typename V>
bool enumerator<K, V>::prev() {
  if (q_ == nullptr) {
    err_ = true;
    return false;
  }
  if (i_ > 0) {
    i_--;
  } else {
    q_ = q_->p;
    if (q_ == nullptr) {
      err_ = true;
    } else {
      i_ = q_->c - 1;
    }
  }
  return !err_;
}

template <typename K, typename V>
common::Result<std::pair<K, V>> enumerator<K, V>::step(bool forward) {
  if (err_) return common::Fail(storage::errEOF());
  if (ver_ != t_->ver_) {
    // The tree changed since the position was taken: take it again from the last key.
    // Forward, the fresh position is the first key not below k_: step past k_ when it was
    // returned already. Backward, it must be the last key not above k_, so the fresh cursor steps
    // back unless it stands on a k_ not returned yet.
    auto [f, hit] = t_->Seek(k_);
    bool stepPast = forward ? !hit_ && hit : !(hit_ && hit);
    if (stepPast) {
      bool more = forward ? f->next() : f->prev();
      if (!more) return common::Fail(storage::errEOF());
    }
    hit_ = f->hit_;
    i_ = f->i_;
    q_ = f->q_;
    ver_ = f->ver_;
    err_ = f->err_;
  }
  if (q_ == nullptr) {
    err_ = true;
    return common::Fail(storage::errEOF());
  }
  if (i_ >= q_->c && !next()) return common::Fail(storage::errEOF());
  const auto& item = q_->d[i_];
  std::pair<K, V> out{item.k, item.v};
  k_ = item.k;
  hit_ = false;
  if (forward) {
    next();
  } else {
    prev();
  }
  return out;
}

// ---- Checks for tests ---------------------------------------------------------------------------

template <typename K, typename V>
std::vector<int> BTree<K, V>::DataPageSizes() const {
  std::vector<int> out;
  for (const dataPage* q = first_; q != nullptr; q = q->n) out.push_back(q->c);
  return out;
}

template <typename K, typename V>
int BTree<K, V>::Depth() const {
  int n = 0;
  for (const page* q = r_; q != nullptr;
       q = q->isData ? nullptr : static_cast<const indexPage*>(q)->x[0].ch) {
    n++;
  }
  return n;
}

template <typename K, typename V>
std::string BTree<K, V>::checkPage(const page* q, const K* lo, const K* hi, bool root, int depth,
                                   int& leafDepth) const {
  if (q->isData) {
    const auto* d = static_cast<const dataPage*>(q);
    if (leafDepth < 0) leafDepth = depth;
    if (depth != leafDepth) return "data pages at different depths";
    if (d->c > 2 * kd || d->c < (root ? 1 : kd))
      return common::Sprintf("data page of %d items", d->c);
    for (int j = 0; j < d->c; j++) {
      if (j > 0 && cmp_(d->d[j - 1].k, d->d[j].k) >= 0) return "data page out of order";
      if (lo != nullptr && cmp_(d->d[j].k, *lo) < 0) return "key below its separator";
      if (hi != nullptr && cmp_(d->d[j].k, *hi) >= 0) return "key not below the next separator";
    }
    return "";
  }
  const auto* x = static_cast<const indexPage*>(q);
  if (x->c > 2 * kx + 1 || x->c < (root ? 1 : kx - 1)) {
    return common::Sprintf("index page of %d separators", x->c);
  }
  for (int j = 0; j <= x->c; j++) {
    const K* l = j == 0 ? lo : &x->x[j - 1].sep->d[0].k;
    const K* h = j == x->c ? hi : &x->x[j].sep->d[0].k;
    if (j < x->c) {
      // Separator j is the leftmost data page of child j+1.
      const page* leftmost = x->x[j + 1].ch;
      while (!leftmost->isData) leftmost = static_cast<const indexPage*>(leftmost)->x[0].ch;
      if (leftmost != x->x[j].sep) return "separator is not the leftmost page on its right";
    }
    std::string e = checkPage(x->x[j].ch, l, h, false, depth + 1, leafDepth);
    if (!e.empty()) return e;
  }
  return "";
}

template <typename K, typename V>
std::string BTree<K, V>::CheckInvariants() const {
  if (r_ == nullptr) {
    return first_ == nullptr && last_ == nullptr && c_ == 0 ? "" : "empty tree with pages";
  }
  int leafDepth = -1;
  std::string e = checkPage(r_, nullptr, nullptr, true, 0, leafDepth);
  if (!e.empty()) return e;
  int64_t n = 0;
  const dataPage* prev = nullptr;
  for (const dataPage* q = first_; q != nullptr; q = q->n) {
    if (q->p != prev) return "broken back link";
    if (prev != nullptr && cmp_(prev->d[prev->c - 1].k, q->d[0].k) >= 0)
      return "chain out of order";
    n += q->c;
    prev = q;
  }
  if (prev != last_) return "last page is not the chain's end";
  if (n != c_) return common::Sprintf("chain holds %d items, count says %d", n, c_);
  return "";
}

}  // namespace zb::mem
