// The store file.
//
// One file of fixed-size pages of P bytes (the OS page size when the file was made, recorded in
// both metas). Page n lives at offset n * P. Every integer is little-endian; records are packed
// with no gaps. A stored page may run over 1 + overflow consecutive pages; only the first has
// the header. Pages 0 and 1 are the metas; transaction t writes meta page t % 2, so the other
// always holds the previous committed state.
//
// Page header, 16 bytes at the start of every stored page:
//   OFFSET SIZE  MEANING
//      0     8   id: the page's own id
//      8     2   flags: 0x01 branch, 0x02 leaf, 0x04 meta, 0x10 free list
//     10     2   count: elements (branch, leaf); ids or 0xFFFF (free list); 0 (meta)
//     12     4   overflow: further consecutive pages of this page
//     16     -   content
//
// Meta record, 64 bytes at offset 16 of pages 0 and 1 (rest of the page zero):
//   OFFSET SIZE  MEANING
//      0     4   magic 0xED0CDAED
//      4     4   version 2
//      8     4   page size P
//     12     4   flags, always 0
//     16     8   root bucket: root page id
//     24     8   root bucket: sequence (written back as read)
//     32     8   page id of the free-list page
//     40     8   pgid: high-water mark, the lowest page id never allocated
//     48     8   txid of the transaction that wrote the record
//     56     8   checksum: FNV-1a 64 over bytes 0..55; 0 means "not checked"
//
// Bucket header, 16 bytes (the root bucket's is the meta's root field):
//      0     8   root page id; 0 marks an inline bucket
//      8     8   sequence
//
// Branch page (flags 0x01): count elements of 16 bytes after the header, ascending keys:
//      0     4   pos: distance from this element's first byte to its key
//      4     4   ksize
//      8     8   child page id
// Element i's key is child i's first key when the child was written.
//
// Leaf page (flags 0x02): count elements of 16 bytes, ascending keys:
//      0     4   flags: 0x01 the value is a nested bucket
//      4     4   pos
//      8     4   ksize
//     12     4   vsize; the value follows the key
//
// After the element array come element 0's key (and value), then element 1's, with nothing
// between. Keys are unsigned bytes, a proper prefix first, never empty. Image size:
// 16 + sum(16 + ksize + vsize); it takes floor(size / P) + 1 pages.
//
// Nested bucket value: its 16-byte header (root != 0), or for an inline bucket the header with
// root 0 followed by a leaf page image (header id 0, flags 0x02, count n, overflow 0). An inline
// bucket never holds a nested bucket. A new empty bucket's value is 32 bytes: 16 zero bytes, then
// an empty leaf page header.
//
// Free-list page (flags 0x10), n ascending page ids of 8 bytes:
//   n = 0:            count 0
//   0 < n < 0xFFFF:   count n, ids from offset 16
//   n >= 0xFFFF:      count 0xFFFF, n as 8 bytes at offset 16, ids from offset 24
//
// A new file is four pages: meta 0 (txid 0), meta 1 (txid 1), both with root {3, 0}, free list
// 2, pgid 4; page 2 an empty free list; page 3 an empty leaf, the root bucket.

#include "tarsk/format.h"

#include <algorithm>

#include "common/format.h"

namespace tarsk {

const common::Error ErrDatabaseNotOpen = common::Error::Named("database not open");
const common::Error ErrDatabaseOpen = common::Error::Named("database already open");
const common::Error ErrInvalid = common::Error::Named("invalid database");
const common::Error ErrVersionMismatch = common::Error::Named("version mismatch");
const common::Error ErrChecksum = common::Error::Named("checksum error");
const common::Error ErrTimeout = common::Error::Named("timeout");
const common::Error ErrTxNotWritable = common::Error::Named("tx not writable");
const common::Error ErrTxClosed = common::Error::Named("tx closed");
const common::Error ErrDatabaseReadOnly = common::Error::Named("database is in read-only mode");
const common::Error ErrBucketNotFound = common::Error::Named("bucket not found");
const common::Error ErrBucketExists = common::Error::Named("bucket already exists");
const common::Error ErrBucketNameRequired = common::Error::Named("bucket name required");
const common::Error ErrKeyRequired = common::Error::Named("key required");
const common::Error ErrKeyTooLarge = common::Error::Named("key too large");
const common::Error ErrValueTooLarge = common::Error::Named("value too large");
const common::Error ErrIncompatibleValue = common::Error::Named("incompatible value");
const common::Error ErrCorrupt = common::Error::Named("corrupt store");
const common::Error ErrFailed = common::Error::Named("store failed, reopen required");

void PageHeader::Encode(uint8_t* p) const {
  Store(p, id);
  Store(p + 8, flags);
  Store(p + 10, count);
  Store(p + 12, overflow);
}

std::string PageKindText(uint16_t flags) {
  if (flags & kBranchPageFlag) return "branch";
  if (flags & kLeafPageFlag) return "leaf";
  if (flags & kMetaPageFlag) return "meta";
  if (flags & kFreelistPageFlag) return "freelist";
  return common::Sprintf("unknown<%02x>", flags);
}

BucketHeader BucketHeader::Decode(const uint8_t* p) {
  return {Load<uint64_t>(p), Load<uint64_t>(p + 8)};
}

void BucketHeader::Encode(uint8_t* p) const {
  Store(p, root);
  Store(p + 8, sequence);
}

Meta Meta::Decode(const uint8_t* r) {
  Meta m;
  m.magic = Load<uint32_t>(r);
  m.version = Load<uint32_t>(r + 4);
  m.pageSize = Load<uint32_t>(r + 8);
  m.flags = Load<uint32_t>(r + 12);
  m.root = BucketHeader::Decode(r + 16);
  m.freelist = Load<uint64_t>(r + 32);
  m.pgid = Load<uint64_t>(r + 40);
  m.txid = Load<uint64_t>(r + 48);
  m.checksum = Load<uint64_t>(r + 56);
  return m;
}

void Meta::Encode(uint8_t* r) const {
  Store(r, magic);
  Store(r + 4, version);
  Store(r + 8, pageSize);
  Store(r + 12, flags);
  root.Encode(r + 16);
  Store(r + 32, freelist);
  Store(r + 40, pgid);
  Store(r + 48, txid);
  Store(r + 56, checksum);
}

uint64_t Meta::Sum64() const {
  uint8_t r[kMetaSize];
  Encode(r);
  uint64_t h = 14695981039346656037ull;  // FNV-1a 64 offset basis
  for (size_t i = 0; i < 56; i++) {
    h ^= r[i];
    h *= 1099511628211ull;  // FNV-1a 64 prime
  }
  return h;
}

common::Status Meta::Validate() const {
  if (magic != kMagic) return common::Fail(ErrInvalid);
  if (version != kVersion) return common::Fail(ErrVersionMismatch);
  if (checksum != 0 && checksum != Sum64()) return common::Fail(ErrChecksum);
  return common::Ok();
}

common::Status Meta::Write(uint8_t* page) {
  if (root.root >= pgid) {
    return common::Fail(
        common::Sprintf("root bucket pgid (%d) above high water mark (%d)", root.root, pgid));
  }
  if (freelist >= pgid) {
    return common::Fail(
        common::Sprintf("freelist pgid (%d) above high water mark (%d)", freelist, pgid));
  }
  PageHeader{txid % 2, kMetaPageFlag, 0, 0}.Encode(page);
  checksum = Sum64();
  Encode(page + kPageHeaderSize);
  return common::Ok();
}

std::string PageView::Check() const {
  if (size < kPageHeaderSize) return "page shorter than its header";
  if (!IsLeaf() && !IsBranch()) return {};
  uint64_t count = Count();
  uint64_t end = kPageHeaderSize + count * 16;
  if (end > size) return common::Sprintf("%d elements overrun the page", count);
  for (uint64_t i = 0; i < count; i++) {
    uint64_t at = kPageHeaderSize + i * 16;
    auto x = ElementExtent::Read(data + at, IsLeaf());
    if (x.ksize == 0) return common::Sprintf("element %d has an empty key", i);
    if (at + x.pos + x.ksize + x.vsize > size) {
      return common::Sprintf("element %d overruns the page", i);
    }
  }
  return {};
}

}  // namespace tarsk
