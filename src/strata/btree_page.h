#pragma once
// The stored forms of a BTree and the primitives that read and edit one page. Used by the tree
// operations; not a public contract of the module beyond them and their tests.
//
// Root-pointer block: exactly 7 bytes, the handle of the root page (0: the tree is empty).
//
// Index page, n entries, 8 + 14n bytes:
//   [0]            tag 0
//   [1 + 14i]      child(i), 7-byte handle, i = 0..n
//   [8 + 14i]      dataPage(i), 7-byte handle, i = 0..n-1
// An index page holds no key bytes: the separator of entry i is the current first key of the
// data page dataPage(i), which is the leftmost data page under child(i+1). Keys under child(i)
// collate below it, keys under child(i+1) at or above it.
//
// Data page, n items, 15 + 38n bytes:
//   [0]            tag 1 (any byte but 0 marks a data page)
//   [1]            prev, 7-byte handle of the data page before this one in key order (0: first)
//   [8]            next, 7-byte handle of the one after it (0: last)
//   [15 + 38i]     key field of item i, 19 bytes
//   [34 + 38i]     value field of item i, 19 bytes
// Items are in ascending collation order; all data pages form one list in key order.
//
// Content field, 19 bytes, for keys and values alike:
//   n < 19:   [0] = n, [1..n] the content; the rest of the field is not significant
//   n >= 19:  [0] = 255, [1..11] the first 11 bytes, [12..18] the handle of an overflow block
//             holding the rest (at least 8 bytes); exactly one field refers to that block
// Bytes of a field past a shorter content are not cleared.
//
// Items move between pages as whole 38-byte images, keeping their overflow blocks.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common/buffer_pool.h"
#include "common/error.h"
#include "strata/btree.h"

namespace strata {

inline constexpr int kKV = 19;      // bytes of a content field
inline constexpr int kSz = 11;      // content bytes kept in an overflowed field
inline constexpr int kH = 12;       // offset of the overflow handle in a field
inline constexpr int kData = 256;   // least items of a non-root data page; it holds at most 2x
inline constexpr int kIndex = 256;  // least entries of a non-root index page, at most 2x + 1
inline constexpr uint8_t tagBTreeIndexPage = 0;
inline constexpr uint8_t tagBTreeDataPage = 1;
inline constexpr int kMaxBTreeDepth = 64;  // no file holds a tree this deep; more is damage

// The damage report of a page or a link: ErrILSEQ ErrOther at the block's offset.
common::Error btreeDamage(int64_t h, const char* what);

// The page bytes' length fits the kind its first byte names.
common::Status checkPageLength(std::span<const uint8_t> b, int64_t h);

// Resizes a page buffer, keeping its bytes and growing the storage when needed.
void resizePage(common::Buffer& b, size_t n);

// Reads of a page where it lies (a store's View, or a page object's buffer), for the operations
// that change nothing; the page classes below answer the same questions through these.
struct btreeIndexView {
  std::span<const uint8_t> b;
  int len() const { return static_cast<int>((b.size() - 8) / 14); }
  int64_t child(int i) const;
  int64_t dataPage(int i) const;
  // Binary search: (position, found). Not found: the child to descend into.
  common::Result<std::pair<int, bool>> find(btreeStore& a, const Collation& c,
                                            std::span<const uint8_t> key) const;
};

struct btreeDataView {
  std::span<const uint8_t> b;
  int len() const { return static_cast<int>((b.size() - 15) / 38); }
  // The whole content of the field at off.
  common::Result<Bytes> content(btreeStore& a, size_t off) const;
  common::Result<Bytes> value(btreeStore& a, int i) const {
    return content(a, 34 + 38 * static_cast<size_t>(i));
  }
  // c(key, key of item i).
  common::Result<int> cmp(btreeStore& a, const Collation& c, std::span<const uint8_t> key,
                          int i) const;
  // As cmp, an overflowed key read into scratch.
  common::Result<int> cmp(btreeStore& a, const Collation& c, std::span<const uint8_t> key, int i,
                          Bytes& scratch) const;
  common::Result<std::pair<int, bool>> find(btreeStore& a, const Collation& c,
                                            std::span<const uint8_t> key) const;
};

class btreeIndexPage {
 public:
  btreeIndexPage() = default;
  explicit btreeIndexPage(common::Buffer b) : b(std::move(b)) {}
  static btreeIndexPage New(int64_t leftmostChild);  // newBTreeIndexPage

  int len() const { return static_cast<int>((b.size() - 8) / 14); }
  int64_t child(int i) const;
  void setChild(int i, int64_t h);
  int64_t dataPage(int i) const;
  void setDataPage(int i, int64_t h);
  // Opens a slot for dataPage(i) and child(i+1).
  void insert(int i);
  void insert3(int i, int64_t dataPage, int64_t child);
  // Removes child(i) and dataPage(i) (i < n-1), or dataPage(n-1) and child(n) (i = n-1).
  void extract(int i);
  // c(key, first key of dataPage(i)), reading that data page through a.
  common::Result<int> cmp(btreeStore& a, const Collation& c, std::span<const uint8_t> key,
                          int i) const;
  // Binary search: (position, found). Not found: the child to descend into.
  common::Result<std::pair<int, bool>> find(btreeStore& a, const Collation& c,
                                            std::span<const uint8_t> key) const;

  common::Buffer b;
};

class btreeDataPage {
 public:
  btreeDataPage() = default;
  explicit btreeDataPage(common::Buffer b) : b(std::move(b)) {}
  static btreeDataPage New();  // newBTreeDataPage
  // newBTreeDataPageAlloc: a new empty page and its handle from a.Alloc.
  static common::Result<std::pair<btreeDataPage, int64_t>> NewAlloc(btreeStore& a);

  int len() const { return static_cast<int>((b.size() - 15) / 38); }
  int64_t prev() const;
  int64_t next() const;
  void setPrev(int64_t h);
  void setNext(int64_t h);

  // The raw field: the inline bytes and handle 0, or the 11-byte prefix and the overflow handle.
  std::pair<Bytes, int64_t> keyField(int i) const;
  std::pair<Bytes, int64_t> valueField(int i) const;
  // The whole content. An empty key gives none; an empty value gives an empty byte string.
  common::Result<std::optional<Bytes>> key(btreeStore& a, int i) const;
  common::Result<Bytes> value(btreeStore& a, int i) const;
  // A fresh copy of the value; none when empty.
  common::Result<std::optional<Bytes>> valueCopy(btreeStore& a, int i) const;
  // Writes the field; may call Alloc, Free or Realloc. None is the empty content.
  common::Status setKey(btreeStore& a, int i, std::optional<std::span<const uint8_t>> b);
  common::Status setValue(btreeStore& a, int i, std::optional<std::span<const uint8_t>> b);

  // c(key, key of item i).
  common::Result<int> cmp(btreeStore& a, const Collation& c, std::span<const uint8_t> key,
                          int i) const;
  // Opens room for item i (i <= n), its bytes not cleared; i > n is an internal error.
  void insert(int i);
  common::Status insertItem(btreeStore& a, int i, std::span<const uint8_t> key,
                            std::span<const uint8_t> value);
  // Removes item i, freeing its overflow blocks; returns a copy of its value (none when empty).
  common::Result<std::optional<Bytes>> extract(btreeStore& a, int i);
  // The first n items of this page to the end of left / the last n to the front of right.
  void moveLeft(btreeDataPage& left, int n);
  void moveRight(btreeDataPage& right, int n);
  // The current value of item i; with canOverwrite a copy of it (none when empty), value taking
  // its place.
  common::Result<std::optional<Bytes>> swap(btreeStore& a, int i, std::span<const uint8_t> value,
                                            bool canOverwrite);
  common::Result<std::pair<int, bool>> find(btreeStore& a, const Collation& c,
                                            std::span<const uint8_t> key) const;

  common::Buffer b;

 private:
  common::Result<Bytes> content(btreeStore& a, size_t off) const;
  common::Status setContent(btreeStore& a, size_t off, std::span<const uint8_t> v);
  std::pair<Bytes, int64_t> field(size_t off) const;
};

// Byte-wise order, a shorter prefix first.
int compareBytes(std::span<const uint8_t> a, std::span<const uint8_t> b);

// c(a, b), byte-wise when c is empty.
common::Result<int> collate(const Collation& c, std::span<const uint8_t> a,
                            std::span<const uint8_t> b);

}  // namespace strata
