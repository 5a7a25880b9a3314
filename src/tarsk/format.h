#pragma once
// The store file's on-disk records: page header, meta record, bucket header, branch and leaf
// elements, and the limits and error values of the store. format.cpp holds the byte tables.
//
// Every accessor reads through memcpy: records inside inline bucket values sit at any alignment.
// Thread safety: plain values and pure functions.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace tarsk {

static_assert(std::endian::native == std::endian::little, "the file format is little-endian");

using pgid = uint64_t;
using txid = uint64_t;

// Keys and values returned by the store are borrowed byte strings (ByteView).
using common::AsBytes;
using common::AsText;
using common::ByteView;

// Unsigned byte order, a proper prefix first. Inline: every search step calls it. Eight bytes
// at a time, as big-endian words, so that the short keys of most buckets compare without a call.
inline int CompareKeys(ByteView a, ByteView b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  const uint8_t* x = a.data();
  const uint8_t* y = b.data();
  for (; n >= 8; n -= 8, x += 8, y += 8) {
    uint64_t u, v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    if (u != v) return std::byteswap(u) < std::byteswap(v) ? -1 : 1;
  }
  for (; n > 0; n--, x++, y++) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Sizes of the fixed records, in bytes.
inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr size_t kBranchPageElementSize = 16;
inline constexpr size_t kLeafPageElementSize = 16;
inline constexpr size_t kMetaSize = 64;

// Page kinds: on-disk values, DO NOT CHANGE.
inline constexpr uint16_t kBranchPageFlag = 0x01;
inline constexpr uint16_t kLeafPageFlag = 0x02;
inline constexpr uint16_t kMetaPageFlag = 0x04;
inline constexpr uint16_t kFreelistPageFlag = 0x10;
// Leaf element flag: the value is a nested bucket. DO NOT CHANGE.
inline constexpr uint32_t kBucketLeafFlag = 0x01;

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;

inline constexpr size_t MaxKeySize = 32768;
inline constexpr size_t MaxValueSize = 2147483646;  // 2^31 - 2
inline constexpr double kDefaultFillPercent = 0.5;
inline constexpr double kMinFillPercent = 0.1;
inline constexpr double kMaxFillPercent = 1.0;
inline constexpr size_t kMinKeysPerPage = 2;
// Largest mapping, hence largest file. 48 bits of address on a 64-bit build; a store that would
// need more fails with an error rather than being cut short.
inline constexpr uint64_t kMaxMapSize = 0xFFFFFFFFFFFF;
inline constexpr uint64_t kMaxAllocSize = 0xFFFFFFF;
inline constexpr uint64_t kMaxMmapStep = 1ull << 30;
// A free-list page whose count holds this value keeps its real count in the first 8 data bytes.
inline constexpr uint16_t kFreelistEscape = 0xFFFF;
// Most elements a branch or leaf page holds.
inline constexpr size_t kMaxPageElements = 65534;

// Error values; callers compare with Is().
extern const common::Error ErrDatabaseNotOpen;
extern const common::Error ErrDatabaseOpen;
extern const common::Error ErrInvalid;
extern const common::Error ErrVersionMismatch;
extern const common::Error ErrChecksum;
extern const common::Error ErrTimeout;
extern const common::Error ErrTxNotWritable;
extern const common::Error ErrTxClosed;
extern const common::Error ErrDatabaseReadOnly;
extern const common::Error ErrBucketNotFound;
extern const common::Error ErrBucketExists;
extern const common::Error ErrBucketNameRequired;
extern const common::Error ErrKeyRequired;
extern const common::Error ErrKeyTooLarge;
extern const common::Error ErrValueTooLarge;
extern const common::Error ErrIncompatibleValue;
// A page of the file breaks the format (wrapped with the page and the fault). Reading stops at
// that page; a write transaction that met one cannot commit.
extern const common::Error ErrCorrupt;
// A commit failed at a point where the file and the engine's view of it may disagree (the meta
// write or the reload of the free list). Write transactions are refused until the store is
// reopened.
extern const common::Error ErrFailed;

template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

struct PageHeader {
  pgid id = 0;
  uint16_t flags = 0;
  uint16_t count = 0;
  uint32_t overflow = 0;

  static PageHeader Decode(const uint8_t* p) {
    return {Load<uint64_t>(p), Load<uint16_t>(p + 8), Load<uint16_t>(p + 10),
            Load<uint32_t>(p + 12)};
  }
  void Encode(uint8_t* p) const;
};

// The text of a page kind: "branch", "leaf", "meta", "freelist" or "unknown<%02x>".
std::string PageKindText(uint16_t flags);

struct BucketHeader {
  pgid root = 0;  // 0: an inline bucket
  uint64_t sequence = 0;

  static BucketHeader Decode(const uint8_t* p);
  void Encode(uint8_t* p) const;
};

struct Meta {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t pageSize = 0;
  uint32_t flags = 0;
  BucketHeader root;
  tarsk::pgid freelist = 0;
  tarsk::pgid pgid = 0;  // high-water mark: the lowest page id never allocated
  tarsk::txid txid = 0;
  uint64_t checksum = 0;

  static Meta Decode(const uint8_t* record);
  void Encode(uint8_t* record) const;
  // FNV-1a 64 over record bytes 0..55.
  uint64_t Sum64() const;
  // ErrInvalid, ErrVersionMismatch or ErrChecksum, checked in that order.
  common::Status Validate() const;
  // Fills a zeroed page buffer of the page size: header (id txid % 2, meta flag) and the record
  // with a fresh checksum. Fails when root or freelist is at or above the high-water mark.
  common::Status Write(uint8_t* page);
};

struct LeafElement {
  uint32_t flags = 0;
  ByteView key;
  ByteView value;
};

struct BranchElement {
  ByteView key;
  pgid child = 0;
};

// A branch, leaf or free-list page image in the mapping, a dirty buffer or an inline value.
// `size` is the number of bytes the image may use; Check() proves every element lies inside.
struct PageView {
  const uint8_t* data = nullptr;
  size_t size = 0;

  explicit operator bool() const { return data != nullptr; }
  PageHeader Header() const { return PageHeader::Decode(data); }
  uint16_t Flags() const { return Load<uint16_t>(data + 8); }
  uint16_t Count() const { return Load<uint16_t>(data + 10); }
  bool IsLeaf() const { return (Flags() & kLeafPageFlag) != 0; }
  bool IsBranch() const { return (Flags() & kBranchPageFlag) != 0; }
  // Requires: Check() passed and i < Count().
  LeafElement Leaf(size_t i) const;
  BranchElement Branch(size_t i) const;
  // For a branch or leaf page: the element array and every key and value lie inside `size`, and
  // no key is empty. Other kinds pass. Returns the fault's text, empty when sound.
  std::string Check() const;
};

// Where a branch or leaf element's key and value lie, relative to the element, as the element
// states it, before any check that they lie inside the page; flags only for a leaf.
struct ElementExtent {
  uint32_t flags = 0;
  uint64_t pos = 0, ksize = 0, vsize = 0;

  static ElementExtent Read(const uint8_t* e, bool leaf) {
    if (leaf) {
      return {Load<uint32_t>(e), Load<uint32_t>(e + 4), Load<uint32_t>(e + 8),
              Load<uint32_t>(e + 12)};
    }
    return {0, Load<uint32_t>(e), Load<uint32_t>(e + 4), 0};
  }
};

inline LeafElement PageView::Leaf(size_t i) const {
  const uint8_t* e = data + kPageHeaderSize + i * kLeafPageElementSize;
  uint32_t pos = Load<uint32_t>(e + 4);
  uint32_t ksize = Load<uint32_t>(e + 8);
  uint32_t vsize = Load<uint32_t>(e + 12);
  return {Load<uint32_t>(e), ByteView(e + pos, ksize), ByteView(e + pos + ksize, vsize)};
}

inline BranchElement PageView::Branch(size_t i) const {
  const uint8_t* e = data + kPageHeaderSize + i * kBranchPageElementSize;
  uint32_t pos = Load<uint32_t>(e);
  uint32_t ksize = Load<uint32_t>(e + 4);
  return {ByteView(e + pos, ksize), Load<uint64_t>(e + 8)};
}

// A search's reads of a page depend on each other: this asks at once for the cache lines of up
// to 16 evenly spread keys of a branch or leaf page of n elements, so that their misses overlap
// instead of following one another. Requires: the element array lies inside the page. A key
// position outside the page is only a wasted prefetch.
inline void PrefetchKeys(PageView p, size_t n) {
  const uint8_t* elems = p.data + kPageHeaderSize;
  const size_t keyPos = p.IsLeaf() ? 4 : 0;
  for (size_t i = 0, step = n / 16 + 1; i < n; i += step) {
    uint32_t pos = Load<uint32_t>(elems + i * 16 + keyPos);
    if (kPageHeaderSize + i * 16 + uint64_t(pos) < p.size) __builtin_prefetch(elems + i * 16 + pos);
  }
}

// ByteView of a branch or leaf page image: header + elements + keys + values.
inline size_t ElementSize(size_t ksize, size_t vsize) {
  return 16 + ksize + vsize;
}

}  // namespace tarsk
