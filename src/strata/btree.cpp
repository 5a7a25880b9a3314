/*
 * Keeps an ordered map from byte-string keys to values in pages that are reached by handle through
 * a btreeStore, either in memory or over an Allocator with a page cache. A tree is known by the
 * handle of a small fixed block holding the current root page's handle, 0 when empty, so the root
 * page can change while the tree's handle stays. Index pages hold no keys: a separator is the
 * handle of a data page whose first key divides the children beside it. Writes descend through
 * put2, which splits overfull index pages on the way so that a later data page split finds room in
 * its parent.
 */
#include "strata/btree.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "common/format.h"
#include "compak/compak.h"
#include "strata/allocator.h"
#include "strata/btree_cache.h"
#include "strata/btree_impl.h"
#include "strata/btree_page.h"
#include "strata/filer.h"
#include "strata/ilseq.h"

namespace strata {

// ---- stores -----------------------------------------------------------------------------------

namespace {

// Any number may be asked for: the offset wraps as 64-bit arithmetic does instead of overflowing.
common::Error memStoreMiss(int64_t h, const char* op) {
  // The same mapping from handle to file offset as elsewhere: handle 1 gives (1 + 6) * 16 = 112.
  const auto off = static_cast<int64_t>((static_cast<uint64_t>(h) + 6) * 16);
  return NewErrILSEQ({.Type = 0, .Off = off, .More = common::Error(op)});
}

}  // namespace

common::Result<int64_t> memBTreeStore::Alloc(std::span<const uint8_t> b) {
  // h_ only grows, so a freed handle is not given out again.
  ++h_;
  m_[h_] = Bytes(b.begin(), b.end());
  return h_;
}

common::Status memBTreeStore::Free(int64_t h) {
  if (m_.erase(h) == 0) return common::Fail(memStoreMiss(h, "btree:free"));
  return common::Ok();
}

common::Result<std::span<uint8_t>> memBTreeStore::Get(common::Buffer& dst, int64_t h) {
  auto it = m_.find(h);
  if (it == m_.end()) return common::Fail(memStoreMiss(h, "btree:get"));
  auto out = need(it->second.size(), dst);
  // The guard keeps memcpy from being called with the possibly null pointers of empty ranges.
  if (!out.empty()) std::memcpy(out.data(), it->second.data(), out.size());
  return out;
}

common::Status memBTreeStore::Realloc(int64_t h, std::span<const uint8_t> b) {
  auto it = m_.find(h);
  if (it == m_.end()) return common::Fail(memStoreMiss(h, "btree:realloc"));
  it->second.assign(b.begin(), b.end());
  return common::Ok();
}

std::string memBTreeStore::String() const {
  // Sorting by handle makes the text independent of the order in which m_ iterates.
  std::map<int64_t, const Bytes*> sorted;
  for (const auto& [h, b] : m_) sorted.emplace(h, &b);
  std::string s;
  for (const auto& [h, b] : sorted) {
    if (!s.empty()) s += "\n";
    s += common::Sprintf("%#x:|% x|", h, *b);
  }
  return s;
}

allocatorBTreeStore::allocatorBTreeStore(Allocator* a) : a_(a) {
  // The cast gives null when the allocator's upper cache is of another type. The store then works
  // straight on the allocator, which is why the methods below test cache_ first.
  cache_ = std::dynamic_pointer_cast<btreePageCache>(
      a->UpperCacheOr([] { return std::make_shared<btreePageCache>(); }));
}

// What the store writes goes to its page cache only: the allocator's content cache would hold a
// second copy, made at every write, of what the page cache answers.
common::Result<int64_t> allocatorBTreeStore::Alloc(std::span<const uint8_t> b) {
  if (!cache_) return a_->Alloc(b);
  int64_t h = TRY(a_->Alloc(b, Allocator::KeepWritten::kNo));
  cache_->Put(h, b);
  return h;
}

common::Status allocatorBTreeStore::Free(int64_t h) {
  return a_->Free(h);
}

common::Result<std::span<uint8_t>> allocatorBTreeStore::Get(common::Buffer& dst, int64_t h) {
  if (!cache_) return a_->Get(dst, h);
  std::span<uint8_t> out;
  size_t whole = 0;
  // SIZE_MAX asks for the content without a length limit; GetPrefix passes n in the same place.
  if (cache_->CopyTo(h, dst, SIZE_MAX, &out, &whole)) return out;
  auto got = TRY(a_->Get(dst, h));
  cache_->Put(h, got);
  return got;
}

// Returns at most n leading bytes together with the length of the whole content, so a caller can
// tell whether it has seen everything.
common::Result<std::pair<std::span<uint8_t>, size_t>> allocatorBTreeStore::GetPrefix(
    common::Buffer& dst, int64_t h, size_t n) {
  size_t whole = 0;
  if (!cache_) {
    auto got = TRY(a_->GetPrefix(dst, h, n, &whole));
    return std::pair{got, whole};
  }
  std::span<uint8_t> out;
  if (cache_->CopyTo(h, dst, n, &out, &whole)) return std::pair{out, whole};
  // A miss reads the whole content, which the cache keeps for the reads that follow.
  auto got = TRY(a_->Get(dst, h));
  cache_->Put(h, got);
  return std::pair{got.first(std::min(n, got.size())), got.size()};
}

void allocatorBTreeStore::Prefetch(int64_t h) {
  if (cache_) cache_->Prefetch(h);
}

common::Status allocatorBTreeStore::AppendTo(Bytes& out, int64_t h) {
  // On a hit the bytes go straight from the cache to out. On a miss out is extended only after the
  // read has succeeded, so a failed read leaves it as it was.
  if (cache_ && cache_->AppendTo(h, out)) return common::Ok();
  common::Buffer b;
  auto got = TRY(a_->Get(b, h));
  if (cache_) cache_->Put(h, got);
  out.insert(out.end(), got.begin(), got.end());
  return common::Ok();
}

namespace {

// A page shorter than this compresses faster than a kept encoder state is made.
constexpr size_t kResumeMin = 4096;

}  // namespace

common::Status allocatorBTreeStore::Realloc(int64_t h, std::span<const uint8_t> b) {
  if (!cache_) return a_->Realloc(h, b);
  constexpr auto kNo = Allocator::KeepWritten::kNo;
  if (b.size() < kResumeMin) {
    TRY(a_->Realloc(h, b, kNo));
    cache_->Put(h, b);
    return common::Ok();
  }
  // A page that keeps growing at its end (sequential keys, a log's last page) is compressed from
  // where its last compression stopped: the allocator's compression of b goes through the state
  // kept for h. Whether b extends h's content is known from the state, or from the cached
  // content. A page that grew once (as a sibling taking one item does) only gets an empty state,
  // a mark: making a state costs a few copies, which only a second growth repays. The file's
  // bytes are the same either way.
  std::unique_ptr<compak::EncodeState> st = cache_->TakeEncodeState(h);
  bool grows = st && st->Extends(b);
  if (!grows) {
    auto old = cache_->Find(h);
    // The old content must be an exact prefix of b, and equal content passes as well. Old content
    // below kResumeMin does not count as growth.
    grows = old && old->size() >= kResumeMin && b.size() >= old->size() &&
            std::memcmp(b.data(), old->data(), old->size()) == 0;
  }
  // Say a cached page goes from 5000 to 5100 and then to 5200 bytes, each time at its end. The
  // first call finds no state and leaves an empty one behind; the second finds it, sees the growth
  // and takes the path below.
  if (!grows || !st) {
    TRY(a_->Realloc(h, b, kNo));
    cache_->Put(h, b);
    if (grows) cache_->KeepEncodeState(h, std::make_unique<compak::EncodeState>());
    return common::Ok();
  }
  {
    // The scope must be alive while the allocator compresses b, and must end before st is handed
    // to the cache, hence the inner block.
    compak::ResumeScope scope(b, st.get(), st.get());
    TRY(a_->Realloc(h, b, kNo));
  }
  cache_->Put(h, b);
  cache_->KeepEncodeState(h, std::move(st));
  return common::Ok();
}

// The caller shares the bytes instead of copying them, and its pointer keeps them alive even if
// the cache lets go of them. They are const because other readers may hold the same object.
common::Result<std::shared_ptr<const Bytes>> allocatorBTreeStore::View(int64_t h) {
  if (cache_) {
    if (auto hit = cache_->Find(h)) return hit;
  }
  common::Buffer b;
  auto got = TRY(a_->Get(b, h));
  auto out = std::make_shared<const Bytes>(got.begin(), got.end());
  if (cache_) cache_->Put(h, out);
  return out;
}

// ---- shared helpers ---------------------------------------------------------------------------

common::Error nilTree() {
  return common::Error("BTree method invoked on nil receiver");
}

// Reads the handle of the root page from the tree's fixed block; 0 means an empty tree. Any size
// other than 7 bytes means that t.root does not name a tree.
common::Result<int64_t> readRoot(BTree::state& t) {
  common::Buffer b;
  auto got = TRY(t.store->Get(b, t.root));
  if (got.size() != 7) {
    return common::Fail(
        NewErrILSEQ({.Type = 0, .Off = (t.root + 6) * 16, .More = common::Error("btree:open")}));
  }
  return BytesToHandle(got);
}

// Only the content of the fixed block changes, so t.root stays valid when the root page is
// replaced.
common::Status writeRoot(BTree::state& t, int64_t h) {
  uint8_t b[7];
  HandleToBytes(b, h);
  return t.store->Realloc(t.root, b);
}

// Loads page h into b. from is the handle of the page (or root block) that referred to h; it is
// what the error names when h is 0, since a zero handle has no place of its own in the file.
common::Status readPage(btreeStore& a, int64_t h, common::Buffer& b, int64_t from) {
  if (h == 0) return common::Fail(btreeDamage(from, "btree:nil page"));
  auto got = TRY(a.Get(b, h));
  // A store may answer with a span outside b. The bytes are then brought into b, because callers
  // go on to edit the page there and write it back.
  if (got.data() != b.data()) {
    resizePage(b, got.size());
    std::memmove(b.data(), got.data(), got.size());
  }
  b.SetSize(got.size());
  return checkPageLength(b.span(), h);
}

common::Status readDataPage(btreeStore& a, int64_t h, common::Buffer& b, int64_t from,
                            int minItems) {
  TRY(readPage(a, h, b, from));
  if (b[0] == tagBTreeIndexPage) return common::Fail(btreeDamage(h, "btree:page kind"));
  // A data page is 15 bytes of header and 38 bytes per item: 91 bytes give (91 - 15) / 38 = 2
  // items. Callers that go on to use item 0 ask for at least 1.
  if (static_cast<int>((b.size() - 15) / 38) < minItems) {
    return common::Fail(btreeDamage(h, "btree:empty page"));
  }
  return common::Ok();
}

common::Status readIndexPage(btreeStore& a, int64_t h, common::Buffer& b, int64_t from) {
  TRY(readPage(a, h, b, from));
  if (b[0] != tagBTreeIndexPage) return common::Fail(btreeDamage(h, "btree:page kind"));
  return common::Ok();
}

// Makes the same checks as readPage but on the store's shared bytes, so a lookup need not copy the
// page.
common::Result<std::shared_ptr<const Bytes>> viewPage(btreeStore& a, int64_t h, int64_t from) {
  if (h == 0) return common::Fail(btreeDamage(from, "btree:nil page"));
  auto v = TRY(a.View(h));
  TRY(checkPageLength(*v, h));
  return v;
}

common::Result<std::shared_ptr<const Bytes>> viewDataPage(btreeStore& a, int64_t h, int64_t from,
                                                          int minItems) {
  auto v = TRY(viewPage(a, h, from));
  if ((*v)[0] == tagBTreeIndexPage) return common::Fail(btreeDamage(h, "btree:page kind"));
  if (btreeDataView{*v}.len() < minItems) return common::Fail(btreeDamage(h, "btree:empty page"));
  return v;
}

common::Status writePage(btreeStore& a, int64_t h, const common::Buffer& b) {
  return a.Realloc(h, b.span());
}

bool isIndexPage(const common::Buffer& b) {
  return b[0] == tagBTreeIndexPage;
}

// Gives the handles of the neighbours under the same parent, 0 where there is none. A parent with
// len() entries has len() + 1 children, so child(parentIndex + 1) exists as long as parentIndex <
// len(). A root page has no parent and so gets no siblings.
std::pair<int64_t, int64_t> siblings(const btreeIndexPage* parent, int parentIndex) {
  if (parent == nullptr || parentIndex < 0) return {0, 0};
  int64_t left = parentIndex > 0 ? parent->child(parentIndex - 1) : 0;
  int64_t right = parentIndex < parent->len() ? parent->child(parentIndex + 1) : 0;
  return {left, right};
}

// ---- making and opening -----------------------------------------------------------------------

BTree newBTreeOn(std::shared_ptr<btreeStore> store, int64_t root, Collation collate, bool mem) {
  auto s = std::make_shared<BTree::state>();
  s->store = std::move(store);
  s->root = root;
  s->collate = std::move(collate);
  s->mem = mem;
  return BTree(std::move(s));
}

// The 7 zero bytes are the fixed root block in its empty state. Its handle is returned beside the
// tree and is what OpenBTree needs later.
common::Result<std::pair<BTree, int64_t>> CreateBTree(std::shared_ptr<btreeStore> store,
                                                      Collation collate) {
  const uint8_t zero[7] = {};
  int64_t h = TRY(store->Alloc(zero));
  // Must be asked before store is moved from in the next statement.
  bool mem = dynamic_cast<memBTreeStore*>(store.get()) != nullptr;
  return std::pair{newBTreeOn(std::move(store), h, std::move(collate), mem), h};
}

common::Result<std::pair<BTree, int64_t>> CreateBTree(Allocator* a, Collation collate) {
  return CreateBTree(std::make_shared<allocatorBTreeStore>(a), std::move(collate));
}

// Checks only that the block has the size of a root block. The collation is not stored with the
// tree, so the caller must pass the one it was built with; with another order the descent would
// take wrong turns.
common::Result<BTree> OpenBTree(std::shared_ptr<btreeStore> store, Collation collate,
                                int64_t handle) {
  common::Buffer b;
  auto got = TRY(store->Get(b, handle));
  if (got.size() != 7) {
    return common::Fail(
        NewErrILSEQ({.Type = 0, .Off = (handle + 6) * 16, .More = common::Error("btree:open")}));
  }
  bool mem = dynamic_cast<memBTreeStore*>(store.get()) != nullptr;
  return newBTreeOn(std::move(store), handle, std::move(collate), mem);
}

common::Result<BTree> OpenBTree(Allocator* a, Collation collate, int64_t handle) {
  return OpenBTree(std::make_shared<allocatorBTreeStore>(a), std::move(collate), handle);
}

BTree NewBTree(Collation collate) {
  auto store = std::make_shared<memBTreeStore>();
  const uint8_t zero[7] = {};
  int64_t h = store->Alloc(zero).value();  // the memory store never fails an Alloc
  return newBTreeOn(std::move(store), h, std::move(collate), true);
}

int64_t BTree::Handle() const {
  return s_ ? s_->root : 0;
}

bool BTree::IsMem() const {
  return s_ && s_->mem;
}

uint64_t BTree::TestOnlySerial() const {
  return s_ ? s_->serial : 0;
}

btreeStore* BTree::TestOnlyStore() const {
  return s_ ? s_->store.get() : nullptr;
}

// ---- lookup -----------------------------------------------------------------------------------

common::Result<std::optional<Bytes>> BTree::Get(std::span<const uint8_t> key) {
  if (!s_) return common::Fail(nilTree());
  state& t = *s_;
  btreeStore& a = *t.store;
  int64_t h = TRY(readRoot(t));
  if (h == 0) return std::nullopt;
  int64_t from = t.root;
  // Pages are searched where the store keeps them: a lookup copies out only the value.
  for (int depth = 0;; ++depth) {
    // Bounds the descent, so that damaged pages pointing back at each other end in an error
    // instead of an endless loop.
    if (depth > kMaxBTreeDepth) return common::Fail(btreeDamage(h, "btree:depth"));
    auto page = TRY(viewPage(a, h, from));
    if ((*page)[0] == tagBTreeIndexPage) {
      btreeIndexView p{*page};
      auto [i, found] = TRY(p.find(a, t.collate, key));
      if (found) {
        // The key equals a separator, and a separator is the first key of its data page, so the
        // value is item 0 there and the rest of the descent can be skipped.
        auto d = TRY(viewDataPage(a, p.dataPage(i), h, 1));
        return std::optional<Bytes>(TRY(btreeDataView{*d}.value(a, 0)));
      }
      // from must take the old h before h moves on to the child, or an error would name the wrong
      // page.
      from = h;
      h = p.child(i);
      continue;
    }
    btreeDataView d{*page};
    auto [i, found] = TRY(d.find(a, t.collate, key));
    if (!found) return std::nullopt;
    return std::optional<Bytes>(TRY(d.value(a, i)));
  }
}

// ---- insertion --------------------------------------------------------------------------------

namespace {

// Enters the right half rh of a split page (handle ph) into the parent, with the data page dp
// between the halves; at the root, a new root over the two halves.
common::Status enterSplit(BTree::state& t, parentRef& parent, int64_t ph, int64_t dp, int64_t rh) {
  btreeStore& a = *t.store;
  // No parent means that the root page itself was split. The left half keeps its handle ph, and
  // the tree becomes one level deeper once writeRoot has stored the new root's handle.
  if (!parent.page) {
    btreeIndexPage root = btreeIndexPage::New(ph);
    root.insert3(0, dp, rh);
    int64_t nh = TRY(a.Alloc(root.b.span()));
    return writeRoot(t, nh);
  }
  parent.page->insert3(parent.index, dp, rh);
  return writePage(a, parent.h, parent.page->b);
}

// Splits index page p (more than 512 entries, handle ph) met at position index; p, ph and index
// follow the descent into the half that holds the position.
common::Status splitIndex(BTree::state& t, btreeIndexPage& p, int64_t& ph, int& index,
                          parentRef& parent) {
  btreeStore& a = *t.store;
  constexpr size_t kKeep = 8 + 14 * kIndex;  // 256 entries: child(0..256), dataPage(0..255)
  // The right half gets its own tag byte and everything behind the separator. With 513 entries p
  // has 8 + 14 * 513 = 7190 bytes and r gets 1 + 7190 - 3599 = 3592, which is 256 entries; the 7
  // bytes left out are the separator that moves up.
  btreeIndexPage r(common::TakeBuffer(1 + p.b.size() - (kKeep + 7)));
  r.b[0] = tagBTreeIndexPage;
  std::memcpy(r.b.data() + 1, p.b.data() + kKeep + 7, p.b.size() - (kKeep + 7));
  // Must be read before SetSize cuts p, because entry kIndex lies just beyond the part that is
  // kept.
  int64_t sep = p.dataPage(kIndex);
  p.b.SetSize(kKeep);
  TRY(writePage(a, ph, p.b));
  int64_t rh = TRY(a.Alloc(r.b.span()));
  TRY(enterSplit(t, parent, ph, sep, rh));
  // The left half keeps children 0 to 256, the right half starts with old child 257. Position 256
  // therefore stays, while position 300 becomes 300 - 257 = 43 in the right half.
  if (index > kIndex) {
    p = std::move(r);
    ph = rh;
    index -= kIndex + 1;
  }
  return common::Ok();
}

// Splits full data page p (handle ph) and inserts the item at index.
common::Status splitData(BTree::state& t, btreeDataPage& p, int64_t ph, int index,
                         parentRef& parent, std::span<const uint8_t> key,
                         std::span<const uint8_t> value) {
  btreeStore& a = *t.store;
  // The new page is allocated first because its handle has to go into the links of both neighbours
  // and into the parent.
  auto [r, rh] = TRY(btreeDataPage::NewAlloc(a));
  // The page that followed p must now point back to the new page, or the chain of data pages would
  // disagree in its two directions.
  if (int64_t nh = p.next(); nh != 0) {
    r.setNext(nh);
    btreeDataPage n;
    TRY(readDataPage(a, nh, n.b, ph));
    n.setPrev(rh);
    TRY(writePage(a, nh, n.b));
  }
  p.setNext(rh);
  r.setPrev(ph);
  p.moveRight(r, p.len() - kData);
  // A data page's right half is its own separator: its first key is the one between the halves.
  TRY(enterSplit(t, parent, ph, rh, rh));
  // At index == kData the item is appended to the left half. An item that goes right thus lands
  // behind r's first one, so the first key that separates the halves does not change.
  if (index <= kData) {
    TRY(p.insertItem(a, index, key, value));
  } else {
    TRY(r.insertItem(a, index - kData, key, value));
  }
  TRY(writePage(a, ph, p.b));
  return writePage(a, rh, r.b);
}

// A full data page takes a new item: one item passes to a sibling with room, else it splits.
common::Status overflow(BTree::state& t, btreeDataPage& p, int64_t ph, int index, parentRef& parent,
                        std::span<const uint8_t> key, std::span<const uint8_t> value) {
  btreeStore& a = *t.store;
  auto [lh, rh] = siblings(parent.get(), parent.index);
  if (lh != 0) {
    btreeDataPage l;
    TRY(readDataPage(a, lh, l.b, parent.h));
    // p's first item goes to the end of l, which shifts the insert position down by one. With
    // index 0 the new key would sort before the moved item, so that case is left to the code
    // below.
    if (l.len() < 2 * kData && index > 0) {
      p.moveLeft(l, 1);
      TRY(writePage(a, lh, l.b));
      TRY(p.insertItem(a, index - 1, key, value));
      return writePage(a, ph, p.b);
    }
  }
  if (rh != 0) {
    btreeDataPage r;
    TRY(readDataPage(a, rh, r.b, parent.h));
    if (r.len() < 2 * kData) {
      // The new key is larger than all of p's, so it can become r's first item and p stays as it
      // is. The parent needs no write: its entry names page r, and r's first key is read from the
      // page at each search.
      if (index == 2 * kData) {
        TRY(r.insertItem(a, 0, key, value));
        return writePage(a, rh, r.b);
      }
      // p's last item moves over, leaving 2 * kData - 1 items; index is at most that number here,
      // so it is still a valid position.
      p.moveRight(r, 1);
      TRY(writePage(a, rh, r.b));
      TRY(p.insertItem(a, index, key, value));
      return writePage(a, ph, p.b);
    }
  }
  return splitData(t, p, ph, index, parent, key, value);
}

// The found item of data page d (handle dh): the callback decides, swap stores.
BTreePut update(BTree::state& t, btreeDataPage& d, int64_t dh, int i, std::span<const uint8_t> key,
                const BTree::Updater& upd) {
  btreeStore& a = *t.store;
  auto old = d.valueCopy(a, i);
  if (!old) return {std::nullopt, false, common::Fail(old.error())};
  // The callback sees the current value and chooses to write, decline or fail. Its write flag is
  // returned even when it reports an error or when storing the value fails afterwards.
  BTreeUpdate u = upd(key, *old);
  BTreePut out{*old, u.write, common::Ok()};
  if (u.err) {
    out.err = common::Fail(*u.err);
    return out;
  }
  if (!u.write) return out;
  if (auto st = d.swap(a, i, u.value, true); !st) {
    out.err = common::Fail(st.error());
    return out;
  }
  out.err = writePage(a, dh, d.b);
  return out;
}

// Finds key and lets upd decide what to store, given the old value or nullopt when the key is
// absent. Nothing is stored for the key unless upd sets write and returns no error.
BTreePut put2(BTree::state& t, std::span<const uint8_t> key, const BTree::Updater& upd) {
  btreeStore& a = *t.store;
  auto fail = [](const common::Error& e, bool written = false) {
    return BTreePut{std::nullopt, written, common::Fail(e)};
  };
  auto root = readRoot(t);
  if (!root) return fail(root.error());
  int64_t h = *root;
  if (h == 0) {
    // The callback runs before a page is made, so declining leaves an empty tree empty. Otherwise
    // the root block is set last, once the new page exists.
    BTreeUpdate u = upd(key, std::nullopt);
    if (u.err) return fail(*u.err, u.write);
    if (!u.write) return {};
    btreeDataPage d = btreeDataPage::New();
    auto st = d.insertItem(a, 0, key, u.value);
    if (!st) return fail(st.error(), true);
    auto nh = a.Alloc(d.b.span());
    if (!nh) return fail(nh.error(), true);
    if (auto w = writeRoot(t, *nh); !w) return fail(w.error(), true);
    return {std::nullopt, true, common::Ok()};
  }
  parentRef parent;
  int64_t from = t.root;
  common::Buffer b;
  for (int depth = 0;; ++depth) {
    if (depth > kMaxBTreeDepth) return fail(btreeDamage(h, "btree:depth"));
    if (auto st = readPage(a, h, b, from); !st) return fail(st.error());
    if (isIndexPage(b)) {
      btreeIndexPage p(std::move(b));
      auto f = p.find(a, t.collate, key);
      if (!f) return fail(f.error());
      auto [i, found] = *f;
      if (found) {
        btreeDataPage d;
        int64_t dh = p.dataPage(i);
        if (auto st = readDataPage(a, dh, d.b, h, 1); !st) return fail(st.error());
        // Replacing a value adds no item, so neither the index page nor the data page has to be
        // split on this path.
        return update(t, d, dh, 0, key, upd);
      }
      // Splitting here, on the way down, leaves room for the one entry that a split below may add,
      // so splits need not travel back up. It happens before upd is asked, so index pages may
      // change even if upd then declines to write.
      if (p.len() > 2 * kIndex) {
        if (auto st = splitIndex(t, p, h, i, parent); !st) return fail(st.error());
      }
      parent.page = std::move(p);
      // h and i are read after splitIndex, which may have moved both to the right half; the parent
      // recorded for the next level must be the half that holds the position.
      parent.h = h;
      parent.index = i;
      from = h;
      h = parent.page->child(i);
      continue;
    }
    btreeDataPage d(std::move(b));
    auto f = d.find(a, t.collate, key);
    if (!f) return fail(f.error());
    auto [i, found] = *f;
    if (found) return update(t, d, h, i, key, upd);
    BTreeUpdate u = upd(key, std::nullopt);
    BTreePut out{std::nullopt, u.write, common::Ok()};
    if (u.err) {
      out.err = common::Fail(*u.err);
      return out;
    }
    if (!u.write) return out;
    // A full page needs the parent found on the way down, to reach its siblings or to enter a new
    // half.
    if (d.len() == 2 * kData) {
      out.err = overflow(t, d, h, i, parent, key, u.value);
      return out;
    }
    if (auto st = d.insertItem(a, i, key, u.value); !st) {
      out.err = st;
      return out;
    }
    out.err = writePage(a, h, d.b);
    return out;
  }
}

}  // namespace

BTreePut BTree::Put(std::span<const uint8_t> key, const Updater& upd) {
  if (!s_) return {std::nullopt, false, common::Fail(nilTree())};
  // The serial goes up before the work starts, so it also changes when the call fails or upd
  // declines.
  ++s_->serial;
  return put2(*s_, key, upd);
}

common::Status BTree::Set(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  if (!s_) return common::Fail(nilTree());
  ++s_->serial;
  return put2(*s_, key,
              [value](std::span<const uint8_t>, const std::optional<Bytes>&) {
                return BTreeUpdate{Bytes(value.begin(), value.end()), true, std::nullopt};
              })
      .err;
}

// ---- first, last, clear -----------------------------------------------------------------------

common::Result<std::optional<std::pair<btreeDataPage, int64_t>>> edgePage(BTree::state& t,
                                                                          bool last) {
  btreeStore& a = *t.store;
  int64_t h = TRY(readRoot(t));
  if (h == 0) return std::nullopt;
  int64_t from = t.root;
  common::Buffer b;
  for (int depth = 0;; ++depth) {
    if (depth > kMaxBTreeDepth) return common::Fail(btreeDamage(h, "btree:depth"));
    TRY(readPage(a, h, b, from));
    if (!isIndexPage(b)) break;
    btreeIndexPage p(std::move(b));
    from = h;
    // An index page has one child more than it has entries, so child(len()) is the rightmost one.
    h = p.child(last ? p.len() : 0);
    // Hands the page's buffer back to b, to be filled again at the next level.
    b = std::move(p.b);
  }
  btreeDataPage d(std::move(b));
  // Callers take item 0 or len() - 1 of the page, and neither exists in an empty one.
  if (d.len() == 0) return common::Fail(btreeDamage(h, "btree:empty page"));
  return std::optional{std::pair{std::move(d), h}};
}

namespace {

common::Result<std::optional<BTreeItem>> edgeItem(BTree::state& t, bool last) {
  auto e = TRY(edgePage(t, last));
  if (!e) return std::nullopt;
  btreeDataPage& d = e->first;
  int i = last ? d.len() - 1 : 0;
  auto k = TRY(d.key(*t.store, i));
  Bytes v = TRY(d.value(*t.store, i));
  // A key stored as null is returned as an empty one.
  return BTreeItem{k.value_or(Bytes()), std::move(v)};
}

common::Status clear2(btreeStore& a, int64_t h, int64_t from, int depth) {
  if (depth > kMaxBTreeDepth) return common::Fail(btreeDamage(h, "btree:depth"));
  common::Buffer b;
  TRY(readPage(a, h, b, from));
  if (isIndexPage(b)) {
    btreeIndexPage p(std::move(b));
    // Only children are followed. The separators name data pages that are also reached as
    // children, so following them too would free those pages twice.
    for (int i = 0; i <= p.len(); ++i) TRY(clear2(a, p.child(i), h, depth + 1));
  } else {
    btreeDataPage d(std::move(b));
    for (int i = 0; i < d.len(); ++i) {
      // The page is freed below without being written back, so these calls matter for what they do
      // in the store and not for the page's own bytes.
      TRY(d.setKey(a, i, std::nullopt));
      TRY(d.setValue(a, i, std::nullopt));
    }
  }
  // A page is freed after its children, because their handles are read from it.
  return a.Free(h);
}

}  // namespace

common::Result<std::optional<BTreeItem>> BTree::First() {
  if (!s_) return common::Fail(nilTree());
  return edgeItem(*s_, false);
}

common::Result<std::optional<BTreeItem>> BTree::Last() {
  if (!s_) return common::Fail(nilTree());
  return edgeItem(*s_, true);
}

common::Status BTree::Clear() {
  if (!s_) return common::Fail(nilTree());
  ++s_->serial;
  int64_t h = TRY(readRoot(*s_));
  if (h == 0) return common::Ok();
  TRY(clear2(*s_->store, h, s_->root, 0));
  // The fixed block is kept and set to 0, so the tree's handle stays usable for new items.
  return writeRoot(*s_, 0);
}

// ---- structure check and text -----------------------------------------------------------------

namespace {

// State of one structure check, filled by node as it goes down the tree. leafDepth is -1 until the
// first data page has set the depth that all the others must share.
struct checker {
  BTree::state& t;
  int64_t rootPage = 0;
  int leafDepth = -1;
  struct link {
    int64_t h, prev, next;
  };
  std::vector<link> chain;  // data pages in key order
  // Each page may be reached as a child only once; a second visit means a loop or a page shared by
  // two parents.
  std::set<int64_t> seen;

  common::Error bad(const std::string& what) {
    return common::Error(common::Sprintf("btree %#x: %s", t.root, what));
  }

  common::Result<int> cmp(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return collate(t.collate, a, b);
  }

  // Checks the subtree of h whose keys must lie in [lo, hi); returns its leftmost data page.
  common::Result<int64_t> node(int64_t h, int64_t from, int depth, const std::optional<Bytes>& lo,
                               const std::optional<Bytes>& hi) {
    btreeStore& a = *t.store;
    if (depth > kMaxBTreeDepth) return common::Fail(btreeDamage(h, "btree:depth"));
    if (!seen.insert(h).second) return common::Fail(btreeDamage(h, "btree:page met twice"));
    common::Buffer b;
    TRY(readPage(a, h, b, from));
    bool isRoot = h == rootPage;
    if (isIndexPage(b)) {
      btreeIndexPage p(std::move(b));
      int n = p.len();
      // The upper limit is one above 2 * kIndex because put2 splits such a page only when a later
      // write passes through it. The root may have as little as one entry.
      if (n < (isRoot ? 1 : kIndex - 1) || n > 2 * kIndex + 1) {
        return common::Fail(bad(common::Sprintf("index page %#x has %d entries", h, n)));
      }
      std::vector<Bytes> seps;
      for (int i = 0; i < n; ++i) {
        btreeDataPage d;
        TRY(readPage(a, p.dataPage(i), d.b, h));
        if (isIndexPage(d.b) || d.len() == 0) {
          return common::Fail(bad(common::Sprintf("separator %#x of %#x", p.dataPage(i), h)));
        }
        seps.push_back(TRY(d.key(a, 0)).value_or(Bytes()));
      }
      int64_t leftmost = 0;
      for (int i = 0; i <= n; ++i) {
        // Neighbouring separators bound a child. With two entries child 0 has keys in [lo, s0),
        // child 1 in [s0, s1) and child 2 in [s1, hi).
        std::optional<Bytes> l = i == 0 ? lo : std::optional<Bytes>(seps[i - 1]);
        std::optional<Bytes> u = i == n ? hi : std::optional<Bytes>(seps[i]);
        int64_t first = TRY(node(p.child(i), h, depth + 1, l, u));
        if (i == 0) leftmost = first;
        // A separator must be the leftmost data page below the child to its right; lookups rely on
        // this when they read item 0 of that page.
        if (i > 0 && first != p.dataPage(i - 1)) {
          return common::Fail(bad(
              common::Sprintf("dataPage(%d) %#x of %#x is not the leftmost page %#x of child(%d)",
                              i - 1, p.dataPage(i - 1), h, first, i)));
        }
      }
      return leftmost;
    }
    btreeDataPage d(std::move(b));
    int n = d.len();
    if (n < (isRoot ? 1 : kData) || n > 2 * kData) {
      return common::Fail(bad(common::Sprintf("data page %#x has %d items", h, n)));
    }
    if (leafDepth < 0) leafDepth = depth;
    if (depth != leafDepth) {
      return common::Fail(
          bad(common::Sprintf("data page %#x at depth %d, expected %d", h, depth, leafDepth)));
    }
    // Starting from lo lets one loop check both the lower bound and the order. The first key may
    // equal lo, since the separator is that very key; later keys must be strictly greater than the
    // one before.
    std::optional<Bytes> prevKey = lo;
    for (int i = 0; i < n; ++i) {
      Bytes k = TRY(d.key(a, i)).value_or(Bytes());
      if (prevKey) {
        int c = TRY(cmp(k, *prevKey));
        if (c < 0 || (c == 0 && i > 0)) {
          return common::Fail(bad(common::Sprintf("key %d of %#x out of order", i, h)));
        }
      }
      if (hi && TRY(cmp(k, *hi)) >= 0) {
        return common::Fail(bad(common::Sprintf("key %d of %#x not below its bound", i, h)));
      }
      // The value is read only to see that it can be read.
      TRY(d.value(a, i));
      prevKey = std::move(k);
    }
    // Children are visited from left to right, so the chain is gathered in key order.
    chain.push_back({h, d.prev(), d.next()});
    return h;
  }
};

}  // namespace

common::Status BTree::Check() {
  if (!s_) return common::Fail(nilTree());
  checker c{*s_, 0, -1, {}, {}};
  c.rootPage = TRY(readRoot(*s_));
  if (c.rootPage == 0) return common::Ok();
  TRY(c.node(c.rootPage, s_->root, 0, std::nullopt, std::nullopt));
  // Compares the links stored in the pages with the order met in the descent: each page must name
  // its neighbours there, with 0 at both ends.
  for (size_t i = 0; i < c.chain.size(); ++i) {
    int64_t wantPrev = i == 0 ? 0 : c.chain[i - 1].h;
    int64_t wantNext = i + 1 == c.chain.size() ? 0 : c.chain[i + 1].h;
    if (c.chain[i].prev != wantPrev || c.chain[i].next != wantNext) {
      return common::Fail(c.bad(common::Sprintf("data page %#x links prev %#x next %#x",
                                                c.chain[i].h, c.chain[i].prev, c.chain[i].next)));
    }
  }
  return common::Ok();
}

common::Result<std::string> BTree::String() {
  if (!s_) return common::Fail(nilTree());
  btreeStore& a = *s_->store;
  int64_t rootPage = TRY(readRoot(*s_));
  std::vector<std::string> out{common::Sprintf("tree %#x -> %#x\n====", s_->root, rootPage)};
  if (rootPage == 0) return out[0];
  std::set<int64_t> seen;
  // Each level is a call: a damaged file whose index pages chain deeper than any tree grows
  // would otherwise take the stack with it.
  std::function<common::Status(int64_t, int64_t, const std::string&, int)> visit =
      [&](int64_t h, int64_t from, const std::string& s, int depth) -> common::Status {
    if (depth > kMaxBTreeDepth) return common::Fail(btreeDamage(h, "btree:depth"));
    // A page met again is skipped without an error, because a separator's data page is also
    // reached as a child.
    if (!seen.insert(h).second) return common::Ok();
    common::Buffer b;
    TRY(readPage(a, h, b, from));
    out.push_back(common::Sprintf("%s@%#x", s, h));
    if (!isIndexPage(b)) {
      btreeDataPage d(std::move(b));
      out.push_back(common::Sprintf("%sprev %#x next %#x", s, d.prev(), d.next()));
      for (int i = 0; i < d.len(); ++i) {
        Bytes k = TRY(d.key(a, i)).value_or(Bytes());
        Bytes v = TRY(d.value(a, i));
        out.push_back(common::Sprintf("%sK[%d]|% x| V[%d]|% x|", s, i, k, i, v));
      }
      return common::Ok();
    }
    btreeIndexPage p(std::move(b));
    int n = p.len();
    for (int i = 0; i < n; ++i) {
      out.push_back(
          common::Sprintf("%schild[%d] %#x dataPage[%d] %#x", s, i, p.child(i), i, p.dataPage(i)));
    }
    out.push_back(common::Sprintf("%schild[%d] %#x", s, n, p.child(n)));
    for (int i = 0; i < n; ++i) {
      TRY(visit(p.child(i), h, s + "  ", depth + 1));
      // Prints the separator's page before child(i + 1) is visited. Above the lowest index level
      // it therefore appears here, indented under this page, and is left out where its own parent
      // lists its children.
      TRY(visit(p.dataPage(i), h, s + "  ", depth + 1));
    }
    return visit(p.child(n), h, s + "  ", depth + 1);
  };
  TRY(visit(rootPage, s_->root, "", 0));
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) text += "\n";
    text += out[i];
  }
  return text;
}

}  // namespace strata
