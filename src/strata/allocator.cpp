#include "strata/allocator.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/format.h"
#include "compak/compak.h"
#include "strata/errors.h"
#include "strata/ilseq.h"

// File layout. All offsets are in the Filer given to the allocator; integers are big-endian.
//
// The file is the free-list table (112 bytes) followed by 16-byte atoms; its size is 112 + 16k.
// Handle h (1 to 2^56 - 1) names the block at (h + 6) * 16; 0 means none. On disk a handle is 7
// bytes, most significant first.
//
// Free-list table, offset 0: fourteen 8-byte entries, entry i = one zero byte, then the 7-byte
// head of the list of free blocks of size class i. The least sizes (atoms) are 1, 2, 4 ... 4096
// for slots 0 to 12 and 4112 for slot 13, which holds every free block of 4112 atoms or more.
//
// clang-format off
//   tag   block                  bytes
//   0-251 short used, n = tag    n | content | zero padding | cc
//   252   long used              252 | n mod 65536 (2) | content | zero padding | cc
//   253   relocation (1 atom)    253 | target (7) | zero (7) | 0
//   254   short free (1 atom)    254 | prev (7) | next (7) | 254
//   255   long free (A atoms)    255 | A (7) | prev (7) | next (7) | ... | A (7) | 255
// clang-format on
//
// A long used block's stored length of 251 or less means that value plus 65536. cc, the
// compression byte, is 0 for content as it is and 1 for a compak block of it; a used block has
// n2atoms(n) atoms, so at least the cc byte follows the content. The last byte of every block is
// its boundary tag: 254 or 255 for a free block (the 7 bytes before a 255 giving its size), 0 or 1
// for a used one; so the block to the left of any block is found by reading the 8 bytes before it.
//
// Invariants of a well-formed file:
//   1. The blocks tile atoms 1 to k without gaps or overlaps.
//   2. No two free blocks are adjacent.
//   3. The last block is not free: freed space at the end is cut off by truncating the file.
//   4. Every free block is on exactly one list, that of its size class; each list is doubly
//      linked and its head has prev 0.
//   5. A relocation block's target is a used block that is not itself a relocation block.
// Every size, link and handle read from the file is checked against the file's size before it is
// used, so damage gives an error, never a crash, a loop or an unbounded allocation.

namespace strata {
namespace {

constexpr uint8_t tagUsedLong = 252;
constexpr uint8_t tagUsedRelocated = 253;
constexpr uint8_t tagFreeShort = 254;
constexpr uint8_t tagFreeLong = 255;
constexpr uint8_t tagNotCompressed = 0;
constexpr uint8_t tagCompressed = 1;
constexpr size_t maxBuf = 65807;  // the largest buffer capacity a cache node gets
// Used blocks up to this many bytes are written from one image on the stack.
constexpr size_t kShortBlockImage = 1024;

common::Error ilseq(const ErrType& kind, int64_t off, int64_t arg = 0, int64_t arg2 = 0) {
  return NewErrILSEQ({.Type = kind.value, .Off = off, .Arg = arg, .Arg2 = arg2});
}

common::Error other(int64_t off, std::string more) {
  return NewErrILSEQ({.Type = 0, .Off = off, .More = common::Error(std::move(more))});
}

void put7(uint8_t* b, int64_t h) {
  HandleToBytes(std::span<uint8_t>(b, 7), h);
}
int64_t get7(const uint8_t* b) {
  return BytesToHandle(std::span<const uint8_t>(b, 7));
}

// A stored long length: 252..65535 as they are, 65536..65787 as 0..251.
int64_t longLen(const uint8_t* b) {
  int64_t n = (int64_t{b[0]} << 8) | b[1];
  return n <= maxShort ? n + 65536 : n;
}

}  // namespace

std::string fltSlot::String() const {
  return common::Sprintf("head %#x, minSize %#x\n", head, minSize);
}

std::span<uint8_t> need(size_t n, common::Buffer& src) {
  if (src.capacity() < n) src = common::TakeBuffer(n);
  src.SetSize(n);
  return src.span();
}

// ---- content cache ----------------------------------------------------------------------------

struct Allocator::node {
  std::unique_ptr<uint8_t[]> data;
  size_t cap = 0, len = 0;
  int64_t h = 0;
  node* prev = nullptr;
  node* next = nullptr;

  // Replaces the buffer by one for n bytes and more; *total follows the capacity.
  void grow(size_t n, size_t* total) {
    *total -= cap;
    cap = std::min(2 * n, maxBuf);
    data = std::make_unique_for_overwrite<uint8_t[]>(cap);
    *total += cap;
  }
};

Allocator::Allocator(Filer* f)
    : f_(f), hooks_(f->Hooks()), hookTarget_(std::make_shared<Allocator*>(this)) {}

Allocator::~Allocator() {
  *hookTarget_ = nullptr;
}

void Allocator::pushFront(node* n) {
  n->prev = nullptr;
  n->next = front_;
  if (front_ != nullptr) {
    front_->prev = n;
  } else {
    back_ = n;
  }
  front_ = n;
}

void Allocator::remove(node* n) {
  (n->prev != nullptr ? n->prev->next : front_) = n->next;
  (n->next != nullptr ? n->next->prev : back_) = n->prev;
  n->prev = n->next = nullptr;
}

// The first spare node whose capacity is at least n; with none, the largest one with a new
// buffer; with an empty pool, a new node.
Allocator::node* Allocator::spareGet(size_t n) {
  node* got;
  if (cache_.empty()) {
    nodes_.push_back(std::make_unique<node>());
    got = nodes_.back().get();
    got->grow(n, &bytesAll_);
  } else {
    auto it = std::lower_bound(cache_.begin(), cache_.end(), n,
                               [](const node* x, size_t want) { return x->cap < want; });
    if (it == cache_.end()) {
      it = cache_.end() - 1;
      (*it)->grow(n, &bytesAll_);
    }
    got = *it;
    cache_.erase(it);
  }
  got->len = n;
  return got;
}

// Among equal capacities the node put last is taken first.
void Allocator::sparePut(node* n) {
  n->len = n->cap;
  auto it = std::lower_bound(cache_.begin(), cache_.end(), n->cap,
                             [](const node* x, size_t c) { return x->cap < c; });
  cache_.insert(it, n);
}

void Allocator::cinit() {
  if (upper_) upper_->ForgetAll();
  m_.forEach([this](int64_t, node* n) {
    remove(n);
    sparePut(n);
  });
  m_.clear();
}

void Allocator::cfree(int64_t h) {
  node* n = m_.find(h);
  if (n == nullptr) return;
  remove(n);
  sparePut(n);
  m_.erase(h);
}

void Allocator::cadd(std::span<const uint8_t> b, int64_t h) {
  cfree(h);  // one node per handle: a later addition replaces an earlier one
  if (!CacheContents) return;
  if (static_cast<int>(m_.size()) >= cacheSz_ && back_ != nullptr) {
    node* old = back_;
    remove(old);
    sparePut(old);
    m_.erase(old->h);
  }
  node* n = spareGet(b.size());
  n->h = h;
  if (!b.empty()) std::memcpy(n->data.get(), b.data(), b.size());
  pushFront(n);
  m_.insert(h, n);
  // Over the byte bound the spare buffers go first, then the least recently used contents.
  while (bytesAll_ > kCacheBytes) {
    if (!cache_.empty() && cache_.back()->cap > 0) {
      node* spare = cache_.back();
      cache_.pop_back();
      bytesAll_ -= spare->cap;
      spare->data.reset();
      spare->cap = spare->len = 0;
      cache_.insert(cache_.begin(), spare);
    } else if (back_ != nullptr && back_ != n) {
      node* old = back_;
      remove(old);
      sparePut(old);
      m_.erase(old->h);
    } else {
      break;
    }
  }
}

// A hit copies the content into buf; a miss counts towards the window that may grow the cache:
// fewer than 0.95 hits per miss over 11 misses add one entry and a sixteenth of the size, while
// the cache is within its bounds.
bool Allocator::lookup(common::Buffer& buf, int64_t h, std::span<uint8_t>* out, size_t limit,
                       size_t* whole) {
  if (!CacheContents) return false;
  if (node* n = m_.find(h); n != nullptr) {
    remove(n);
    pushFront(n);
    const size_t len = std::min(n->len, limit);
    *out = need(len, buf);
    if (len > 0) std::memcpy(out->data(), n->data.get(), len);
    if (whole != nullptr) *whole = n->len;
    expHit_++;
    hit_++;
    return true;
  }
  expMiss_++;
  miss_++;
  if (miss_ > 10 && m_.size() < kCacheEntries && bytesAll_ < kCacheBytes) {
    const uint16_t q = static_cast<uint16_t>(static_cast<uint16_t>(hit_ * 100) / miss_);
    if (q < 95) cacheSz_ = std::min<int>(cacheSz_ + 1 + cacheSz_ / 16, kCacheEntries);
    hit_ = miss_ = 0;
  }
  return false;
}

std::shared_ptr<UpperCache> Allocator::UpperCacheOr(
    const std::function<std::shared_ptr<UpperCache>()>& make) {
  std::lock_guard lock(mu_);
  if (!upper_) upper_ = make();
  return upper_;
}

CacheStats Allocator::GetCacheStats() const {
  CacheStats s;
  s.buffersUsed = static_cast<int>(m_.size());
  s.buffersTotal = s.buffersUsed + static_cast<int>(cache_.size());
  for (node* n = front_; n != nullptr; n = n->next) s.bytesUsed += static_cast<int64_t>(n->cap);
  s.bytesTotal = s.bytesUsed;
  for (node* n : cache_) s.bytesTotal += static_cast<int64_t>(n->cap);
  s.hits = expHit_;
  s.misses = expMiss_;
  return s;
}

// ---- file access --------------------------------------------------------------------------------

// A read that fills b succeeds whatever error comes with it; a short one is damage.
common::Status Allocator::read(std::span<uint8_t> b, int64_t off) {
  IOResult r = f_->ReadAt(b, off);
  if (r.n == b.size()) return common::Ok();
  return common::Fail(NewErrILSEQ({.Type = 0, .Off = off, .More = r.err}));
}

common::Status Allocator::writeAt(std::span<const uint8_t> b, int64_t off) {
  IOResult r = f_->WriteAt(b, off);
  if (!r.ok()) return common::Fail(*r.err);
  if (r.n != b.size()) return common::Fail("short write");
  return common::Ok();
}

// ---- free-list table ----------------------------------------------------------------------------

void Allocator::init() {
  for (int i = 0; i < 14; i++) flt_[i] = {0, i < 13 ? int64_t{1} << i : maxFLTRq};
}

common::Status Allocator::load() {
  uint8_t b[fltSz];
  IOResult r = f_->ReadAt(b, 0);
  if (!r.ok()) return common::Fail(*r.err);
  for (int i = 0; i < 14; i++) flt_[i].head = get7(b + 8 * i + 1);
  return common::Ok();
}

common::Result<int> Allocator::slotOf(int64_t atoms, int64_t h) const {
  if (atoms < 1) return common::Fail(other(h2off(h), common::Sprintf("free block size %d", atoms)));
  if (atoms >= maxFLTRq) return 13;
  return std::min(static_cast<int>(std::bit_width(static_cast<uint64_t>(atoms))) - 1, 12);
}

int64_t Allocator::find(int64_t rq) {
  int i = rq >= maxFLTRq ? 13 : static_cast<int>(std::bit_width(static_cast<uint64_t>(rq))) - 1;
  for (; i < 14; i++) {
    if (flt_[i].minSize >= rq && flt_[i].head != 0) {
      int64_t h = flt_[i].head;
      flt_[i].head = 0;  // the unlink that follows writes the slot's new head
      return h;
    }
  }
  return 0;
}

common::Result<int64_t> Allocator::head(int64_t atoms, int64_t h) {
  return flt_[TRY(slotOf(atoms, h))].head;
}

// The file first, the in-memory head only when the write succeeded.
common::Status Allocator::setHead(int64_t h, int64_t atoms) {
  const int slot = TRY(slotOf(atoms, h));
  uint8_t b[7];
  put7(b, h);
  TRY(writeAt(b, 8 * slot + 1));
  flt_[slot].head = h;
  return common::Ok();
}

// Writes free block h's prev (or next) link.
common::Status Allocator::setLink(int64_t h, int64_t link, bool isNext) {
  uint8_t tag;
  TRY(read(std::span(&tag, 1), h2off(h)));
  int64_t at;
  if (tag == tagFreeShort) {
    at = isNext ? 8 : 1;
  } else if (tag == tagFreeLong) {
    at = isNext ? 15 : 8;
  } else {
    return common::Fail(ilseq(ErrExpFreeTag, h2off(h), tag));
  }
  uint8_t b[7];
  put7(b, link);
  return writeAt(b, h2off(h) + at);
}

common::Status Allocator::makeFree(int64_t h, int64_t atoms, int64_t prev, int64_t next) {
  const int64_t off = h2off(h);
  if (atoms == 1) {
    uint8_t b[16];
    b[0] = b[15] = tagFreeShort;
    put7(b + 1, prev);
    put7(b + 8, next);
    TRY(writeAt(b, off));
  } else {
    uint8_t head[22], tail[8];
    head[0] = tagFreeLong;
    put7(head + 1, atoms);
    put7(head + 8, prev);
    put7(head + 15, next);
    put7(tail, atoms);
    tail[7] = tagFreeLong;
    TRY(writeAt(head, off));
    TRY(writeAt(tail, off + 16 * atoms - 8));
  }
  if (prev != 0) TRY(setLink(prev, h, true));
  if (next != 0) TRY(setLink(next, h, false));
  return common::Ok();
}

// A new free block goes to the front of its class's list.
common::Status Allocator::link(int64_t h, int64_t atoms) {
  const int64_t n = TRY(head(atoms, h));
  TRY(makeFree(h, atoms, 0, n));
  return setHead(h, atoms);
}

common::Status Allocator::unlink(int64_t /*h*/, int64_t atoms, int64_t p, int64_t n) {
  if (p != 0 && n != 0) {
    TRY(setLink(p, n, true));
    return setLink(n, p, false);
  }
  if (p != 0) return setLink(p, 0, true);
  if (n != 0) {
    TRY(setLink(n, 0, false));
    return setHead(n, atoms);
  }
  return setHead(0, atoms);
}

// ---- blocks -------------------------------------------------------------------------------------

// The kind, size and links of block h, checked against the file's size.
common::Result<Allocator::Info> Allocator::nfo(int64_t h) {
  const int64_t size = TRY(f_->Size());
  const int64_t off = h2off(h);
  int64_t rq = 22;
  if (off + 22 >= size) {
    rq = size - off;
    if (rq < 15) return common::Fail("unexpected EOF");
  }
  uint8_t b[22];
  TRY(read(std::span(b, rq), off));
  Info i{.tag = b[0]};
  auto linkOk = [&](int64_t l) { return l == 0 || (l >= 1 && h2off(l) + atomLen <= size); };
  switch (b[0]) {
    case tagUsedLong:
      i.atoms = n2atoms(longLen(b + 1));
      break;
    case tagUsedRelocated:
      i.atoms = 1;
      i.next = get7(b + 1);
      break;
    case tagFreeShort:
      i.atoms = 1;
      i.prev = get7(b + 1);
      i.next = get7(b + 8);
      break;
    case tagFreeLong:
      if (rq < 22) return common::Fail("unexpected EOF");
      i.atoms = get7(b + 1);
      i.prev = get7(b + 8);
      i.next = get7(b + 15);
      if (i.atoms < 1) TRY(slotOf(i.atoms, h));
      break;
    default:
      i.atoms = n2atoms(b[0]);
  }
  if (i.atoms > (size - off) / atomLen) {
    if (i.tag == tagFreeLong) return common::Fail(ilseq(ErrLongFreeBlkTooLong, off, i.atoms));
    return common::Fail(ilseq(ErrVerifyUsedSpan, off, i.atoms));
  }
  if (i.tag == tagFreeShort || i.tag == tagFreeLong) {
    if (!linkOk(i.prev)) return common::Fail(ilseq(ErrLongFreePrevBeyondEOF, off, i.prev));
    if (!linkOk(i.next)) return common::Fail(ilseq(ErrLongFreeNextBeyondEOF, off, i.next));
  }
  return i;
}

// The free block that ends where h starts (tag 0 when h's left neighbour is used); *at is its
// handle.
common::Result<Allocator::Info> Allocator::leftNfo(int64_t h, int64_t* at) {
  if (h <= 1) return Info{};
  uint8_t b[8];
  TRY(read(b, h2off(h) - 8));
  int64_t s;
  if (b[7] == tagFreeShort) {
    s = 1;
  } else if (b[7] == tagFreeLong) {
    s = get7(b);
    if (s < 1 || s >= h) return common::Fail(other(h2off(h) - 8, "free block tail size"));
  } else {
    return Info{};
  }
  *at = h - s;
  const Info left = TRY(nfo(h - s));
  if ((left.tag == tagFreeShort || left.tag == tagFreeLong) && left.atoms != s) {
    return common::Fail(ilseq(ErrVerifyTailSize, h2off(h - s), left.atoms, s));
  }
  return left;
}

common::Result<Allocator::Stored> Allocator::makeUsedBlock(std::span<const uint8_t> b,
                                                           common::Buffer& scratch) {
  if (static_cast<int64_t>(b.size()) > maxRq) {
    return common::Fail(NewErrINVAL("Allocator.makeUsedBlock: content size out of limits",
                                    static_cast<int64_t>(b.size())));
  }
  if (!Compress || b.size() <= 14) return Stored{b, tagNotCompressed};
  std::span<uint8_t> c = compak::Encode(scratch, b);
  // Compression is kept only when it saves at least one atom.
  if (n2atoms(static_cast<int64_t>(c.size())) < n2atoms(static_cast<int64_t>(b.size()))) {
    return Stored{c, tagCompressed};
  }
  return Stored{b, tagNotCompressed};
}

// Every write of a used block rewrites all of it, padding included. A short block is put
// together on the stack and written at once; a longer one is written as its head, its content
// where it lies and its tail, so that a page is not copied into a block image first: the file
// receives the same bytes either way.
common::Status Allocator::writeUsedBlock(int64_t h, uint8_t cc, std::span<const uint8_t> w) {
  const int64_t n = static_cast<int64_t>(w.size());
  const size_t len = static_cast<size_t>(16 * n2atoms(n));
  const size_t at = n <= maxShort ? 1 : 3;
  uint8_t head[3] = {static_cast<uint8_t>(n), 0, 0};
  if (n > maxShort) {
    head[0] = tagUsedLong;
    head[1] = static_cast<uint8_t>(n >> 8);
    head[2] = static_cast<uint8_t>(n);
  }
  // The zero padding and cc after the content: at most 16 bytes.
  const size_t tailLen = len - at - w.size();
  uint8_t tail[16] = {};
  tail[tailLen - 1] = cc;
  if (len <= kShortBlockImage) {
    uint8_t blk[kShortBlockImage];
    std::memcpy(blk, head, at);
    if (n > 0) std::memcpy(blk + at, w.data(), w.size());
    std::memcpy(blk + at + w.size(), tail, tailLen);
    return writeAt(std::span(blk, len), h2off(h));
  }
  const int64_t off = h2off(h);
  TRY(writeAt(std::span(head, at), off));
  TRY(writeAt(w, off + static_cast<int64_t>(at)));
  return writeAt(std::span(tail, tailLen), off + static_cast<int64_t>(at + w.size()));
}

common::Result<int64_t> Allocator::alloc(Stored s) {
  const int64_t rq = n2atoms(static_cast<int64_t>(s.w.size()));
  int64_t h = find(rq);
  if (h == 0) {
    const int64_t size = TRY(f_->Size());
    h = off2h(size);
    // Past the last handle a block's 7-byte links would name the block 2^56 handles lower.
    if (h > maxHandle) {
      return common::Fail(NewErrINVAL("Allocator.alloc: no handle left for a block at off", size));
    }
    TRY(writeUsedBlock(h, s.cc, s.w));
    return h;
  }
  const Info i = TRY(nfo(h));
  if (i.tag != tagFreeShort && i.tag != tagFreeLong) {
    return common::Fail(ilseq(ErrExpFreeTag, h2off(h), i.tag));
  }
  if (i.prev != 0) return common::Fail(ilseq(ErrHead, h2off(h), i.prev));
  if (i.atoms < rq) return common::Fail(ilseq(ErrSmall, h2off(h), rq, i.atoms));
  TRY(unlink(h, i.atoms, 0, i.next));
  if (i.atoms > rq) TRY(link(h + rq, i.atoms - rq));
  TRY(writeUsedBlock(h, s.cc, s.w));
  return h;
}

common::Result<int64_t> Allocator::Alloc(std::span<const uint8_t> b, KeepWritten keep) {
  common::Buffer scratch = common::TakeBuffer(compak::MaxEncodedLen(b.size()));
  const Stored s = TRY(makeUsedBlock(b, scratch));
  const int64_t h = TRY(alloc(s));
  if (upper_) upper_->Forget(h);
  if (keep == KeepWritten::kYes) {
    cadd(b, h);
  } else {
    cfree(h);
  }
  return h;
}

common::Status Allocator::Free(int64_t h) {
  if (h < 1 || h > maxHandle) {
    return common::Fail(NewErrINVAL("Allocator.Free: handle out of limits", h));
  }
  if (upper_) upper_->Forget(h);
  cfree(h);
  return free(h, 0, true);
}

common::Status Allocator::free(int64_t h, int64_t from, bool acceptRelocs) {
  const Info i = TRY(nfo(h));
  switch (i.tag) {
    case tagUsedRelocated: {
      if (!acceptRelocs) return common::Fail(ilseq(ErrUnexpReloc, h2off(h), h2off(from)));
      if (i.next == 0) return common::Fail(ilseq(ErrNullReloc, h2off(h)));
      TRY(free(i.next, h, false));
      return free2(h, 1);
    }
    case tagFreeShort:
    case tagFreeLong:
      return common::Fail(
          NewErrINVAL("Allocator.Free: attempt to free a free block at off", h2off(h)));
    default:
      return free2(h, i.atoms);
  }
}

// Gives atoms at h back, merging with free neighbours; space at the end of the file is cut off.
common::Status Allocator::free2(int64_t h, int64_t atoms) {
  const int64_t size = TRY(f_->Size());
  int64_t ls = 0;
  const Info left = TRY(leftNfo(h, &ls));
  const bool leftFree = left.tag == tagFreeShort || left.tag == tagFreeLong;
  const bool tail = h2off(h + atoms) == size;
  Info right;
  if (!tail) right = TRY(nfo(h + atoms));
  const bool rightFree = !tail && (right.tag == tagFreeShort || right.tag == tagFreeLong);

  if (!leftFree && !rightFree) {
    if (tail) return f_->Truncate(h2off(h));
    return link(h, atoms);
  }
  if (!rightFree) {
    TRY(unlink(ls, left.atoms, left.prev, left.next));
    if (tail) return f_->Truncate(h2off(ls));
    return link(ls, left.atoms + atoms);
  }
  if (!leftFree) {
    TRY(unlink(h + atoms, right.atoms, right.prev, right.next));
    return link(h, atoms + right.atoms);
  }
  TRY(unlink(ls, left.atoms, left.prev, left.next));
  // Unlinking the left block can have rewritten the right one's links.
  right = TRY(nfo(h + atoms));
  TRY(unlink(h + atoms, right.atoms, right.prev, right.next));
  return link(ls, left.atoms + atoms + right.atoms);
}

common::Result<std::span<uint8_t>> Allocator::Get(common::Buffer& buf, int64_t h) {
  size_t whole = 0;
  return GetPrefix(buf, h, SIZE_MAX, &whole);
}

common::Result<std::span<uint8_t>> Allocator::GetPrefix(common::Buffer& buf, int64_t h, size_t n,
                                                        size_t* whole) {
  {
    std::lock_guard lock(mu_);
    std::span<uint8_t> hit;
    if (lookup(buf, h, &hit, n, whole)) return hit;
  }
  auto got = readContent(buf, h);
  if (!got) {
    buf.SetSize(0);
    return got;
  }
  {
    std::lock_guard lock(mu_);
    cadd(*got, h);
  }
  *whole = got->size();
  return got->first(std::min(n, got->size()));
}

// Reads the handle's content, following at most one relocation. A block is read with one read of
// its first kReadWindow bytes, which hold all of a short block: header, content and tail. Only the
// parts the window does not hold are read on their own, and a window that comes back short for any
// reason but the end of the file is not used at all, so that every failure is the one the single
// reads give.
common::Result<std::span<uint8_t>> Allocator::readContent(common::Buffer& buf, int64_t h) {
  int64_t current = h;
  for (bool relocated = false;; relocated = true) {
    if (current < 1 || current > maxHandle) {
      return common::Fail(NewErrINVAL("Allocator.Get: handle out of limits", current));
    }
    const int64_t off = h2off(current);
    uint8_t win[kReadWindow];
    size_t have = 0;  // bytes of win that hold the file's bytes at off
    if (IOResult r = f_->ReadAt(win, off); r.n == sizeof win || (r.err && r.err->Is(kEOF))) {
      have = r.n;
    }
    if (have < 16) {
      have = 0;
      TRY(read(std::span(win, 16), off));
    }
    // The bytes [at, at+len) of the block, from the window when it holds them.
    auto part = [&](std::span<uint8_t> into, int64_t at) -> common::Status {
      if (have != 0 && static_cast<size_t>(at) + into.size() <= have) {
        if (!into.empty()) std::memcpy(into.data(), win + at, into.size());
        return common::Ok();
      }
      return read(into, off + at);
    };
    const uint8_t* first = win;
    const int tag = first[0];
    int64_t n = tag, at = 1;
    uint8_t cc;
    if (tag == tagUsedRelocated) {
      if (relocated) return common::Fail(ilseq(ErrUnexpReloc, off, h2off(h)));
      current = get7(first + 1);
      continue;
    }
    if (tag == tagFreeShort || tag == tagFreeLong) {
      return common::Fail(ilseq(ErrExpUsedTag, off, tag));
    }
    if (tag == 0) return need(0, buf);
    if (tag == tagUsedLong) {
      n = longLen(first + 1);
      at = 3;
    }
    if (n <= 14) {
      cc = first[15];
    } else {
      TRY(part(std::span(&cc, 1), 16 * n2atoms(n) - 1));
    }
    if (cc != tagNotCompressed && cc != tagCompressed) {
      return common::Fail(ilseq(ErrTailTag, off, cc));
    }
    if (cc == tagNotCompressed) {
      std::span<uint8_t> out = need(n, buf);
      if (n <= 14) {
        std::memcpy(out.data(), first + 1, n);
      } else {
        TRY(part(out, at));
      }
      return out;
    }
    common::Buffer scratch;
    std::span<const uint8_t> packed(first + 1, n);
    if (n > 14) {
      TRY(part(need(n, scratch), at));
      packed = scratch.span();
    }
    return compak::Decode(buf, packed, compak::maxBlockLen);
  }
}

common::Status Allocator::Realloc(int64_t h, std::span<const uint8_t> b, KeepWritten keep) {
  if (h < 1 || h > maxHandle) return common::Fail(NewErrINVAL("Realloc: handle out of limits", h));
  if (upper_) upper_->Forget(h);
  cfree(h);
  TRY(realloc(h, b));
  if (keep == KeepWritten::kYes) cadd(b, h);
  return common::Ok();
}

common::Status Allocator::realloc(int64_t h, std::span<const uint8_t> b) {
  common::Buffer scratch = common::TakeBuffer(compak::MaxEncodedLen(b.size()));
  const Stored s = TRY(makeUsedBlock(b, scratch));
  const int64_t needAtoms = n2atoms(static_cast<int64_t>(s.w.size()));
  uint8_t hdr[8];
  TRY(read(hdr, h2off(h)));
  int64_t cur;
  switch (hdr[0]) {
    case tagUsedLong:
      cur = longLen(hdr + 1);
      break;
    case tagUsedRelocated: {
      const int64_t target = get7(hdr + 1);
      if (target == 0) return common::Fail(ilseq(ErrNullReloc, h2off(h)));
      TRY(free(target, h, false));  // the old target's space is given back
      cur = 0;
      break;
    }
    case tagFreeShort:
    case tagFreeLong:
      return common::Fail(NewErrINVAL("Allocator.Realloc: invalid handle", h));
    default:
      cur = hdr[0];
  }
  int64_t atoms = n2atoms(cur);
  for (;;) {
    if (needAtoms < atoms) {
      TRY(writeUsedBlock(h, s.cc, s.w));
      const int64_t size = TRY(f_->Size());
      if (h2off(h) + 16 * atoms == size) return f_->Truncate(h2off(h + needAtoms));
      return free2(h + needAtoms, atoms - needAtoms);
    }
    if (needAtoms == atoms) return writeUsedBlock(h, s.cc, s.w);
    const int64_t size = TRY(f_->Size());
    const int64_t end = h2off(h) + 16 * atoms;
    if (end == size) return writeUsedBlock(h, s.cc, s.w);
    if (end > size) break;
    const Info right = TRY(nfo(h + atoms));
    if ((right.tag != tagFreeShort && right.tag != tagFreeLong) ||
        atoms + right.atoms < needAtoms) {
      break;
    }
    TRY(unlink(h + atoms, right.atoms, right.prev, right.next));
    atoms += right.atoms;
  }
  // Relocate: keep one atom of empty content at h, store the content elsewhere and point at it.
  if (atoms > 1) TRY(realloc(h, {}));
  const int64_t newH = TRY(alloc(s));
  uint8_t reloc[16] = {tagUsedRelocated};
  put7(reloc + 1, newH);
  return writeAt(reloc, h2off(h));
}

std::string Allocator::FLTString() const {
  std::string s;
  for (int i = 0; i < 14; i++) s += common::Sprintf("[%2d] %s", i, flt_[i].String());
  return s;
}

common::Result<std::unique_ptr<Allocator>> NewAllocator(Filer* f, const Options* opts) {
  if (opts == nullptr) return common::Fail("NewAllocator: nil opts passed");
  auto a = std::make_unique<Allocator>(f);
  Allocator* self = a.get();
  if (self->hooks_ != nullptr) {
    // Reads only, as the hook must.
    self->hooks_->SetAfterRollback([target = self->hookTarget_]() -> common::Status {
      Allocator* a = *target;
      if (a == nullptr) return common::Ok();  // a gone allocator has nothing to reset
      a->cinit();
      return a->load();
    });
  }
  const int64_t size = TRY(f->Size());
  self->init();
  if (size != 0) {
    TRY(self->load());
    return a;
  }
  TRY(f->BeginUpdate());
  const uint8_t zeros[fltSz] = {};
  if (auto w = self->writeAt(zeros, 0); !w) {
    (void)f->Rollback();
    return common::Fail(w.error());
  }
  TRY(f->EndUpdate());
  return a;
}

}  // namespace strata
