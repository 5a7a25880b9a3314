/*
 * Reads, searches and edits B-tree pages directly in their byte form. An index page is 8 + 14n
 * bytes, with n separators between n + 1 children; a data page is 15 + 38n bytes, a header with
 * two sibling links and then n items. A lookup in an index page goes through searchPage to
 * cmpFirstKey, which fetches the start of the data page a separator names and compares its first
 * key; a data page is searched the same way over its own items. Edits change the in-memory page
 * only, while overflow blocks are allocated and freed in the store at once, so the caller must
 * still write the page.
 */
#include "strata/btree_page.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "strata/allocator.h"
#include "strata/filer.h"
#include "strata/ilseq.h"

namespace strata {

namespace {

constexpr size_t kIndexHint = 1 + 14 * 257;  // room for a page that just split
constexpr size_t kDataHint = 15 + 38 * 257;

[[noreturn]] void internalError() {
  std::fprintf(stderr, "internal error\n");
  std::abort();
}

int64_t readHandle(const common::Buffer& b, size_t off) {
  return BytesToHandle(std::span<const uint8_t>(b.data() + off, 7));
}

void writeHandle(common::Buffer& b, size_t off, int64_t h) {
  HandleToBytes(std::span<uint8_t>(b.data() + off, 7), h);
}

// The first key of a data page read from the store, for a separator probe.
common::Result<int> cmpFirstKey(btreeStore& a, const Collation& c, std::span<const uint8_t> key,
                                common::Buffer& scratch, Bytes& keyScratch, int64_t h) {
  if (h == 0) return common::Fail(btreeDamage(h, "btree:nil page"));
  // Only the header and the first item are read: copying the rest would be most of a lookup's
  // work when the page is cached. The page's whole length is checked as a full read checks it.
  constexpr size_t kFirstItem = 15 + 38;
  auto [got, whole] = TRY(a.GetPrefix(scratch, h, kFirstItem));
  // The first byte is looked at only when the block has content, so an empty block ends as a
  // length error.
  const bool index = whole > 0 && got[0] == tagBTreeIndexPage;
  const bool lengthOk = whole > 0 && (index ? whole >= 8 && (whole - 8) % 14 == 0
                                            : whole >= 15 && (whole - 15) % 38 == 0);
  if (!lengthOk) return common::Fail(btreeDamage(h, "btree:page length"));
  // A separator must name a data page with at least one item. An empty data page of 15 bytes
  // passes the length check above and is refused here.
  if (index || whole < kFirstItem) return common::Fail(btreeDamage(h, "btree:separator page"));
  btreeDataPage d(std::move(scratch));
  d.b.SetSize(kFirstItem);
  auto r = btreeDataView{d.b.span()}.cmp(a, c, key, 0, keyScratch);
  // The buffer goes back to the caller before the result is returned, even when the compare
  // failed, so the next probe of the same search can reuse it.
  scratch = std::move(d.b);
  return r;
}

// A binary search of a page's n sorted entries, cmp(i) comparing the key with entry i: the entry
// equal to the key and true, or the place the key would go and false.
template <typename Cmp>
common::Result<std::pair<int, bool>> searchPage(int n, const Cmp& cmp) {
  // With three entries and a key between entries 1 and 2, mid is 1 and l becomes 2, then mid is 2
  // and h becomes 1, which gives 2 and false. With no entries the loop is skipped and the result
  // is 0 and false. A failing compare ends the search with its error.
  int l = 0, h = n - 1;
  while (l <= h) {
    int mid = l + (h - l) / 2;
    int r = TRY(cmp(mid));
    if (r > 0) {
      l = mid + 1;
    } else if (r < 0) {
      h = mid - 1;
    } else {
      return std::pair{mid, true};
    }
  }
  return std::pair{l, false};
}

}  // namespace

common::Error btreeDamage(int64_t h, const char* what) {
  return NewErrILSEQ({.Type = 0, .Off = h2off(h), .More = common::Error(what)});
}

// Whatever does not start with the index tag is measured as a data page, so 15, 53 and 91 bytes
// pass and 54 does not. The empty case must come first because the other two read b[0].
common::Status checkPageLength(std::span<const uint8_t> b, int64_t h) {
  bool ok = b.empty()                   ? false
            : b[0] == tagBTreeIndexPage ? b.size() >= 8 && (b.size() - 8) % 14 == 0
                                        : b.size() >= 15 && (b.size() - 15) % 38 == 0;
  if (!ok) return common::Fail(btreeDamage(h, "btree:page length"));
  return common::Ok();
}

// Growth beyond the capacity at least doubles it, so repeated inserts do not copy the page each
// time. The buffer may move, so pointers taken before the call must not be used after it, and
// added bytes have no defined content until the caller writes them.
void resizePage(common::Buffer& b, size_t n) {
  if (n <= b.capacity()) {
    b.SetSize(n);
    return;
  }
  common::Buffer nb = common::TakeBuffer(std::max(n, 2 * b.capacity()));
  if (b.size() > 0) std::memcpy(nb.data(), b.data(), b.size());
  nb.SetSize(n);
  b = std::move(nb);
}

// Unsigned byte order, with a prefix sorting before the longer string: "ab" comes before "abc".
// The result is reduced to -1, 0 or 1.
int compareBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (int r = std::memcmp(a.data(), b.data(), n); r != 0) return r < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// An unset collation means plain byte order; a set one may fail, and its error reaches the caller
// of the search.
common::Result<int> collate(const Collation& c, std::span<const uint8_t> a,
                            std::span<const uint8_t> b) {
  if (!c) return compareBytes(a, b);
  return c(a, b);
}

// ---- index page -------------------------------------------------------------------------------

btreeIndexPage btreeIndexPage::New(int64_t leftmostChild) {
  btreeIndexPage p(common::TakeBuffer(kIndexHint, true));
  p.b.SetSize(8);
  p.b[0] = tagBTreeIndexPage;
  p.setChild(0, leftmostChild);
  return p;
}

// Valid for i from 0 to len() inclusive, as there is one child more than separators. Child 0 lies
// at byte 1, data page 0 at 8, child 1 at 15.
int64_t btreeIndexPage::child(int i) const {
  return readHandle(b, 1 + 14 * static_cast<size_t>(i));
}
void btreeIndexPage::setChild(int i, int64_t h) {
  writeHandle(b, 1 + 14 * static_cast<size_t>(i), h);
}
int64_t btreeIndexPage::dataPage(int i) const {
  return readHandle(b, 8 + 14 * static_cast<size_t>(i));
}
void btreeIndexPage::setDataPage(int i, int64_t h) {
  writeHandle(b, 8 + 14 * static_cast<size_t>(i), h);
}

// Opens a 14-byte gap at separator i, which covers data page i and child i + 1; child i keeps its
// place. The gap holds stale bytes until insert3 fills it.
void btreeIndexPage::insert(int i) {
  size_t n = b.size();
  size_t off = 8 + 14 * static_cast<size_t>(i);
  resizePage(b, n + 14);
  std::memmove(b.data() + off + 14, b.data() + off, n - off);
}

void btreeIndexPage::insert3(int i, int64_t dp, int64_t ch) {
  insert(i);
  setDataPage(i, dp);
  setChild(i + 1, ch);
}

void btreeIndexPage::extract(int i) {
  size_t n = b.size();
  if (i < len() - 1) {
    size_t from = 15 + 14 * static_cast<size_t>(i);
    std::memmove(b.data() + from - 14, b.data() + from, n - from);
  }
  b.SetSize(n - 14);
}

common::Result<int> btreeIndexPage::cmp(btreeStore& a, const Collation& c,
                                        std::span<const uint8_t> key, int i) const {
  common::Buffer scratch;
  Bytes keyScratch;
  return cmpFirstKey(a, c, key, scratch, keyScratch, dataPage(i));
}

common::Result<std::pair<int, bool>> btreeIndexPage::find(btreeStore& a, const Collation& c,
                                                          std::span<const uint8_t> key) const {
  return btreeIndexView{b.span()}.find(a, c, key);
}

int64_t btreeIndexView::child(int i) const {
  return BytesToHandle(b.subspan(1 + 14 * static_cast<size_t>(i), 7));
}

int64_t btreeIndexView::dataPage(int i) const {
  return BytesToHandle(b.subspan(8 + 14 * static_cast<size_t>(i), 7));
}

// On a match, i is the separator whose data page starts with the key, so BTree::seek goes straight
// to item 0 of that page. Otherwise i is the child to descend into, which may be len(), the
// rightmost.
common::Result<std::pair<int, bool>> btreeIndexView::find(btreeStore& a, const Collation& c,
                                                          std::span<const uint8_t> key) const {
  common::Buffer scratch;
  Bytes keyScratch;
  return searchPage(
      len(), [&](int i) { return cmpFirstKey(a, c, key, scratch, keyScratch, dataPage(i)); });
}

// ---- data page --------------------------------------------------------------------------------

btreeDataPage btreeDataPage::New() {
  btreeDataPage p(common::TakeBuffer(kDataHint, true));
  p.b.SetSize(15);
  // Both sibling links start as 0, which the walks take as the end of the chain.
  std::memset(p.b.data(), 0, 15);
  p.b[0] = tagBTreeDataPage;
  return p;
}

// The store receives just the empty page; items added to the returned copy reach it when the
// caller writes the page under this handle.
common::Result<std::pair<btreeDataPage, int64_t>> btreeDataPage::NewAlloc(btreeStore& a) {
  btreeDataPage p = New();
  int64_t h = TRY(a.Alloc(p.b.span()));
  return std::pair{std::move(p), h};
}

int64_t btreeDataPage::prev() const {
  return readHandle(b, 1);
}
int64_t btreeDataPage::next() const {
  return readHandle(b, 8);
}
void btreeDataPage::setPrev(int64_t h) {
  writeHandle(b, 1, h);
}
void btreeDataPage::setNext(int64_t h) {
  writeHandle(b, 8, h);
}

// A first byte below kKV is the length of content held inline, and the handle is then 0. Otherwise
// the field holds the first kSz bytes and the handle of the block with the rest, which is not read
// here.
std::pair<Bytes, int64_t> btreeDataPage::field(size_t off) const {
  const uint8_t* f = b.data() + off;
  if (f[0] < kKV) return {Bytes(f + 1, f + 1 + f[0]), 0};
  return {Bytes(f + 1, f + 1 + kSz), readHandle(b, off + kH)};
}

std::pair<Bytes, int64_t> btreeDataPage::keyField(int i) const {
  return field(15 + 38 * static_cast<size_t>(i));
}
std::pair<Bytes, int64_t> btreeDataPage::valueField(int i) const {
  return field(34 + 38 * static_cast<size_t>(i));
}

common::Result<Bytes> btreeDataPage::content(btreeStore& a, size_t off) const {
  return btreeDataView{b.span()}.content(a, off);
}

common::Result<Bytes> btreeDataView::content(btreeStore& a, size_t off) const {
  const uint8_t* f = b.data() + off;
  if (f[0] < kKV) return Bytes(f + 1, f + 1 + f[0]);
  Bytes out;
  out.reserve(128);  // room for the overflow block of a common record without a second allocation
  out.assign(f + 1, f + 1 + kSz);
  // The overflow block holds only what follows the first kSz bytes, so it is appended behind them.
  TRY(a.AppendTo(out, BytesToHandle(std::span<const uint8_t>(f + kH, 7))));
  return out;
}

// An empty key comes back as nullopt, so a missing key and an empty one are not told apart.
common::Result<std::optional<Bytes>> btreeDataPage::key(btreeStore& a, int i) const {
  Bytes k = TRY(content(a, 15 + 38 * static_cast<size_t>(i)));
  if (k.empty()) return std::nullopt;
  return k;
}

common::Result<Bytes> btreeDataPage::value(btreeStore& a, int i) const {
  return content(a, 34 + 38 * static_cast<size_t>(i));
}

common::Result<std::optional<Bytes>> btreeDataPage::valueCopy(btreeStore& a, int i) const {
  Bytes v = TRY(value(a, i));
  if (v.empty()) return std::nullopt;
  return v;
}

// Works from the field's present state, so f[0] must be valid beforehand: it decides whether an
// overflow block already exists to be freed or reused. Content shorter than kKV is stored inline,
// anything longer is split after kSz bytes.
common::Status btreeDataPage::setContent(btreeStore& a, size_t off, std::span<const uint8_t> v) {
  uint8_t* f = b.data() + off;
  if (f[0] < kKV) {
    if (v.size() < kKV) {
      f[0] = static_cast<uint8_t>(v.size());
      if (!v.empty()) std::memcpy(f + 1, v.data(), v.size());
      return common::Ok();
    }
    f[0] = 255;
    std::memcpy(f + 1, v.data(), kSz);
    int64_t h = TRY(a.Alloc(v.subspan(kSz)));
    writeHandle(b, off + kH, h);
    return common::Ok();
  }
  if (v.size() < kKV) {
    f[0] = static_cast<uint8_t>(v.size());
    // The handle has to be read before the copy below, because inline content can extend over the
    // bytes that hold it.
    TRY(a.Free(readHandle(b, off + kH)));
    if (!v.empty()) std::memcpy(f + 1, v.data(), v.size());
    return common::Ok();
  }
  // The field stays in overflow form and the block keeps its handle, so neither the first byte nor
  // the handle is rewritten.
  std::memcpy(f + 1, v.data(), kSz);
  return a.Realloc(readHandle(b, off + kH), v.subspan(kSz));
}

common::Status btreeDataPage::setKey(btreeStore& a, int i,
                                     std::optional<std::span<const uint8_t>> v) {
  return setContent(a, 15 + 38 * static_cast<size_t>(i), v.value_or(std::span<const uint8_t>()));
}

common::Status btreeDataPage::setValue(btreeStore& a, int i,
                                       std::optional<std::span<const uint8_t>> v) {
  return setContent(a, 34 + 38 * static_cast<size_t>(i), v.value_or(std::span<const uint8_t>()));
}

common::Result<int> btreeDataPage::cmp(btreeStore& a, const Collation& c,
                                       std::span<const uint8_t> key, int i) const {
  return btreeDataView{b.span()}.cmp(a, c, key, i);
}

common::Result<int> btreeDataView::cmp(btreeStore& a, const Collation& c,
                                       std::span<const uint8_t> key, int i) const {
  Bytes scratch;
  return cmp(a, c, key, i, scratch);
}

// The sign is that of key relative to item i's key. An inline key is compared where it lies; an
// overflowed one is first assembled whole in scratch, replacing what an earlier compare left
// there.
common::Result<int> btreeDataView::cmp(btreeStore& a, const Collation& c,
                                       std::span<const uint8_t> key, int i, Bytes& scratch) const {
  size_t off = 15 + 38 * static_cast<size_t>(i);
  const uint8_t* f = b.data() + off;
  if (f[0] < kKV) return collate(c, key, std::span<const uint8_t>(f + 1, f[0]));
  scratch.assign(f + 1, f + 1 + kSz);
  TRY(a.AppendTo(scratch, BytesToHandle(std::span<const uint8_t>(f + kH, 7))));
  return collate(c, key, scratch);
}

void btreeDataPage::insert(int i) {
  // i equal to len() appends; anything outside 0 to len() aborts the process.
  if (i < 0 || i > len()) internalError();
  size_t n = b.size();
  size_t off = 15 + 38 * static_cast<size_t>(i);
  resizePage(b, n + 38);
  std::memmove(b.data() + off + 38, b.data() + off, n - off);
}

common::Status btreeDataPage::insertItem(btreeStore& a, int i, std::span<const uint8_t> key,
                                         std::span<const uint8_t> value) {
  insert(i);
  // The gap still holds bytes of the item that was shifted. Without zeroing, setContent could take
  // them for an overflow field and free or overwrite a block the shifted item still uses.
  std::memset(b.data() + 15 + 38 * static_cast<size_t>(i), 0, 38);
  TRY(setKey(a, i, key));
  return setValue(a, i, value);
}

common::Result<std::optional<Bytes>> btreeDataPage::extract(btreeStore& a, int i) {
  // The value is copied out first, since its overflow block is freed below.
  auto v = TRY(valueCopy(a, i));
  size_t off = 15 + 38 * static_cast<size_t>(i);
  if (b[off] >= kKV) TRY(a.Free(readHandle(b, off + kH)));
  if (b[off + kKV] >= kKV) TRY(a.Free(readHandle(b, off + kKV + kH)));
  size_t n = b.size();
  std::memmove(b.data() + off, b.data() + off + 38, n - off - 38);
  b.SetSize(n - 38);
  return v;
}

// Appends this page's first n items to left. Overflow handles travel inside the items, so the
// store is not touched, and the sibling links of both pages stay as they are.
void btreeDataPage::moveLeft(btreeDataPage& left, int n) {
  size_t bytes = 38 * static_cast<size_t>(n);
  size_t ln = left.b.size();
  resizePage(left.b, ln + bytes);
  std::memcpy(left.b.data() + ln, b.data() + 15, bytes);
  std::memmove(b.data() + 15, b.data() + 15 + bytes, b.size() - 15 - bytes);
  b.SetSize(b.size() - bytes);
}

void btreeDataPage::moveRight(btreeDataPage& right, int n) {
  size_t bytes = 38 * static_cast<size_t>(n);
  size_t rn = right.b.size();
  resizePage(right.b, rn + bytes);
  // Right's own items make room before the copy. With 3 items there and n = 2, 114 bytes move from
  // offset 15 to 91.
  std::memmove(right.b.data() + 15 + bytes, right.b.data() + 15, rn - 15);
  std::memcpy(right.b.data() + 15, b.data() + b.size() - bytes, bytes);
  b.SetSize(b.size() - bytes);
}

common::Result<std::optional<Bytes>> btreeDataPage::swap(btreeStore& a, int i,
                                                         std::span<const uint8_t> value,
                                                         bool canOverwrite) {
  // Without permission to overwrite, the page stays unchanged and the current value is returned,
  // present even when empty; the overwriting path returns nullopt for an empty old value.
  if (!canOverwrite) return std::optional<Bytes>(TRY(this->value(a, i)));
  auto old = TRY(valueCopy(a, i));
  TRY(setValue(a, i, value));
  return old;
}

common::Result<std::pair<int, bool>> btreeDataPage::find(btreeStore& a, const Collation& c,
                                                         std::span<const uint8_t> key) const {
  return btreeDataView{b.span()}.find(a, c, key);
}

// Without a match the index can be len(), one past the last item, where a seek may leave its
// enumerator.
common::Result<std::pair<int, bool>> btreeDataView::find(btreeStore& a, const Collation& c,
                                                         std::span<const uint8_t> key) const {
  // One buffer for the overflowed keys of the whole search.
  Bytes scratch;
  return searchPage(len(), [&](int i) { return cmp(a, c, key, i, scratch); });
}

}  // namespace strata
