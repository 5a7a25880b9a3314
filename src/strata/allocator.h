#pragma once
// Allocator: variable-size contents of up to 65787 bytes kept in blocks of a Filer, each reached
// through a handle that stays valid until the block is freed. The layout (free-list table,
// 16-byte atoms, block forms, boundary tags, compression byte) is given at the top of
// allocator.cpp.
//
//   auto a = NewAllocator(&filer, &opts);        // creates the table when the file is empty
//   int64_t h = (*a)->Alloc(content).value();
//   common::Buffer buf;
//   std::span<uint8_t> got = (*a)->Get(buf, h).value();   // a prefix of buf
//
// Over a layer with update levels (a RollbackFiler) every write must happen inside a level that
// the user opens and closes; the allocator sets the layer's after-rollback hook, which empties
// the content cache and reloads the free-list heads, so that a rollback resets the allocator too.
// The allocator undoes nothing itself: after a failed operation the user rolls the level back.
//
// Thread safety: Get may run beside other Gets (it locks only the content cache). Alloc, Free,
// Realloc and CacheStats must not overlap any other call; the caller serialises them.
//
// Ownership: f is not owned and must outlive the allocator.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/buffer_pool.h"
#include "common/error.h"
#include "strata/filer.h"
#include "strata/handle_table.h"

namespace strata {

// Limits of the layout.
inline constexpr int64_t maxShort = 251;   // longest content of a short used block
inline constexpr int64_t maxRq = 65787;    // longest content that can be stored
inline constexpr int64_t maxFLTRq = 4112;  // atoms of the largest used block
inline constexpr int64_t fltSz = 112;      // bytes of the free-list table
inline constexpr int64_t atomLen = 16;     // bytes of an atom
inline constexpr int64_t maxHandle = (int64_t{1} << 56) - 1;
// Bytes read at once at the start of a block: all of the longest short used block (16 atoms).
inline constexpr int64_t kReadWindow = 256;

// The content cache grows while it hits less than it should, up to kCacheEntries contents and
// kCacheBytes of buffers (every node's, cached or spare, so that long contents cannot take it past
// the bound either). A database's rows are read at random: a cache of a few hundred entries over
// thousands of rows misses nearly always, and every row read becomes a system call.
inline constexpr size_t kCacheEntries = 65536;
inline constexpr size_t kCacheBytes = size_t{16} << 20;

// The block that handle h names starts at h2off(h); handle 1 is the first atom after the table.
constexpr int64_t h2off(int64_t h) {
  return (h + 6) * 16;
}
constexpr int64_t off2h(int64_t off) {
  return off / 16 - 6;
}
// Atoms of a used block whose stored content has n bytes: always at least one byte after it.
constexpr int64_t n2atoms(int64_t n) {
  return ((n <= maxShort ? n : n + 2) + 1) / 16 + 1;
}
// Zero bytes between a used block's content and its last byte.
constexpr int64_t n2padding(int64_t n) {
  return 15 - ((n <= maxShort ? n + 1 : n + 3) % 16);
}

// The allocator's own options; empty.
struct Options {};

// Figures of the content cache.
struct CacheStats {
  int buffersUsed = 0;     // cached entries
  int buffersTotal = 0;    // cached entries and spare nodes
  int64_t bytesUsed = 0;   // buffer capacity of the cached entries
  int64_t bytesTotal = 0;  // and of the spare nodes
  int64_t hits = 0;
  int64_t misses = 0;
};

// A cache of contents kept by a layer above the allocator (the B-tree's pages). The allocator
// tells it to forget a handle wherever its own content cache forgets or replaces one (Alloc, Free,
// Realloc, also when they fail) and to forget everything after a rollback of the filer's update
// levels, so that it never holds a content older than the allocator's. Called by the single
// writer, or by the rollback hook.
class UpperCache {
 public:
  virtual ~UpperCache() = default;
  virtual void Forget(int64_t h) = 0;
  virtual void ForgetAll() = 0;
};

// Usage figures filled by Verify.
struct AllocStats {
  int64_t Handles = 0;      // stored contents (a relocated handle counts once, through its target)
  int64_t Compression = 0;  // used blocks whose compression byte is 1
  int64_t TotalAtoms = 0;   // (file size - 112) / 16
  int64_t AllocBytes = 0;   // uncompressed lengths of the stored contents
  int64_t AllocAtoms = 0;   // atoms of all used blocks, relocation blocks included
  int64_t Relocations = 0;  // relocation blocks
  int64_t FreeAtoms = 0;    // atoms of all free blocks
  std::unordered_map<int64_t, int64_t> AllocMap;  // atoms -> used blocks (relocations under 1)
  std::unordered_map<int64_t, int64_t> FreeMap;   // atoms -> free blocks
};

// One slot of the free-list table: the head of a size class and its least size in atoms.
struct fltSlot {
  int64_t head = 0;
  int64_t minSize = 0;
  std::string String() const;  // "head 0x.., minSize 0x..\n"
};

class Allocator {
 public:
  explicit Allocator(Filer* f);
  ~Allocator();
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // Whether Alloc and Realloc also keep the content they write in the content cache. A layer that
  // keeps what it writes itself (the B-tree's page cache) passes kNo: a second copy of every page
  // written costs a copy per write and holds nothing that layer would ask for.
  enum class KeepWritten { kYes, kNo };

  // Stores b (at most 65787 bytes) in a new block and returns its handle.
  common::Result<int64_t> Alloc(std::span<const uint8_t> b, KeepWritten keep = KeepWritten::kYes);
  // Frees the handle's block and the block it is relocated to.
  common::Status Free(int64_t h);
  // The handle's content, a prefix of buf; buf is replaced by a pool buffer when its capacity is
  // too small. The span lives as long as buf is not changed.
  common::Result<std::span<uint8_t>> Get(common::Buffer& buf, int64_t h);
  // As Get, but the result is only the content's first n bytes (all of it when shorter) and
  // *whole is set to the content's length: a cached content costs a copy of n bytes, not of all.
  // The cache counts it and keeps it exactly as it would a Get.
  common::Result<std::span<uint8_t>> GetPrefix(common::Buffer& buf, int64_t h, size_t n,
                                               size_t* whole);
  // Replaces the handle's content; the handle stays valid (the content may move to another block,
  // the handle's own block then relocating to it).
  common::Status Realloc(int64_t h, std::span<const uint8_t> b,
                         KeepWritten keep = KeepWritten::kYes);

  // Checks the whole file against the layout's invariants and stops at the first problem, which
  // it hands to log (when set) and returns. bitmap is an empty scratch Filer that receives one bit
  // per block start. stats is written only on success. Reads one block at a time and never writes
  // the allocator's file. Must not overlap any other call on the allocator.
  common::Status Verify(Filer& bitmap, const std::function<bool(const common::Error&)>& log,
                        AllocStats* stats);

  // The cache above this allocator, made by make on the first call; shared by all its users.
  std::shared_ptr<UpperCache> UpperCacheOr(
      const std::function<std::shared_ptr<UpperCache>()>& make);

  CacheStats GetCacheStats() const;
  // The in-memory free-list table: its fourteen slots as "[%2d] %s".
  std::string FLTString() const;
  int TestOnlyCacheSize() const { return cacheSz_; }
  bool TestOnlyCached(int64_t h) const { return m_.find(h) != nullptr; }

  // Store content compressed when that saves at least one atom. Set by the user after creation.
  bool Compress = false;
  // Keep recently used contents in memory (GetCacheStats). A user whose filer holds all its bytes
  // in memory anyway turns it off after creation: each cached content would cost a second copy.
  bool CacheContents = true;

 private:
  friend common::Result<std::unique_ptr<Allocator>> NewAllocator(Filer* f, const Options* opts);

  struct Info {
    int tag = 0;
    int64_t atoms = 0, prev = 0, next = 0;
  };
  struct Stored {
    std::span<const uint8_t> w;
    uint8_t cc = 0;
  };

  // File access.
  common::Status read(std::span<uint8_t> b, int64_t off);
  common::Status writeAt(std::span<const uint8_t> b, int64_t off);
  // Block information and neighbours.
  common::Result<Info> nfo(int64_t h);
  common::Result<Info> leftNfo(int64_t h, int64_t* at);
  // Free lists.
  void init();
  common::Status load();
  int64_t find(int64_t rq);
  common::Result<int> slotOf(int64_t atoms, int64_t h) const;
  common::Result<int64_t> head(int64_t atoms, int64_t h);
  common::Status setHead(int64_t h, int64_t atoms);
  common::Status setLink(int64_t h, int64_t link, bool isNext);
  common::Status makeFree(int64_t h, int64_t atoms, int64_t prev, int64_t next);
  common::Status link(int64_t h, int64_t atoms);
  common::Status unlink(int64_t h, int64_t atoms, int64_t p, int64_t n);
  // Blocks.
  common::Result<Stored> makeUsedBlock(std::span<const uint8_t> b, common::Buffer& scratch);
  common::Status writeUsedBlock(int64_t h, uint8_t cc, std::span<const uint8_t> w);
  common::Result<int64_t> alloc(Stored s);
  common::Status free(int64_t h, int64_t from, bool acceptRelocs);
  common::Status free2(int64_t h, int64_t atoms);
  common::Status realloc(int64_t h, std::span<const uint8_t> b);
  common::Result<std::span<uint8_t>> readContent(common::Buffer& buf, int64_t h);

  // Content cache.
  struct node;
  // limit: the most bytes copied out of a hit; *whole: the content's length.
  bool lookup(common::Buffer& buf, int64_t h, std::span<uint8_t>* out, size_t limit = SIZE_MAX,
              size_t* whole = nullptr);
  void cinit();
  void cadd(std::span<const uint8_t> b, int64_t h);
  void cfree(int64_t h);
  node* spareGet(size_t n);
  void sparePut(node* n);
  void pushFront(node* n);
  void remove(node* n);

  // Immutable after construction
  Filer* const f_;
  RollbackHooks* const hooks_;  // f's update levels, whose hook this allocator sets; may be null
  // What the hook set on hooks_ reaches: this allocator, until its destruction empties it. The
  // hook itself stays, as another allocator made over f since may have put its own in its place.
  const std::shared_ptr<Allocator*> hookTarget_;

  // Owned by the single writer (Alloc, Free, Realloc, the hook)
  fltSlot flt_[14];

  // Guarded by mu_ during Get; otherwise owned by the single writer
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<node>> nodes_;  // every node ever made
  std::vector<node*> cache_;                  // spare pool, by buffer capacity, smallest first
  handleTable<node> m_;
  node* front_ = nullptr;  // most recently used
  node* back_ = nullptr;   // least recently used
  size_t bytesAll_ = 0;    // buffer capacity of every node, cached or spare
  int64_t expHit_ = 0, expMiss_ = 0;
  int cacheSz_ = 10;
  uint16_t hit_ = 0, miss_ = 0;
  std::shared_ptr<UpperCache> upper_;  // set once under mu_
};

// Opens an allocator over f, writing the free-list table (in its own update level) when f is
// empty. Fails with "NewAllocator: nil opts passed" when opts is null; a size or table error of f
// is returned as it is.
common::Result<std::unique_ptr<Allocator>> NewAllocator(Filer* f, const Options* opts);

// src cut to length n when its capacity suffices, else a new pool buffer of length n.
std::span<uint8_t> need(size_t n, common::Buffer& src);

}  // namespace strata
