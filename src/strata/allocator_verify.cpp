/*
 * Checks an allocator's whole file for consistency and gathers usage statistics, writing only to
 * the scratch bitmap the caller supplies. The lambdas verifyUsed and verifyUnused each decode one
 * block, and the atom count they return carries a walk to the next block start. Later walks call
 * them in fast mode, which relies on the first walk having stopped at a bad block, so the file
 * must not change during the call. Bits ties the walks together through its running count of set
 * bits. The first finding ends the check, and statistics are handed out only on success.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/format.h"
#include "compak/compak.h"
#include "strata/allocator.h"
#include "strata/errors.h"
#include "strata/ilseq.h"

// Verify walks the file three times: every block in order (full checks, statistics, one bitmap bit
// per block start), every used block again (relocation targets; the bits of used blocks cleared,
// leaving those of free blocks), then the fourteen free lists (each bit cleared once; a bit that
// is not set names a block that is not free or is listed twice). A bit still set at the end is a
// free block on no list.

namespace strata {
namespace {

common::Error ilseq(const ErrType& kind, int64_t off, int64_t arg = 0, int64_t arg2 = 0) {
  return NewErrILSEQ({.Type = kind.value, .Off = off, .Arg = arg, .Arg2 = arg2});
}

int64_t get7(const uint8_t* b) {
  return BytesToHandle(std::span<const uint8_t>(b, 7));
}

// The bitmap of block starts: bit h % 8 of byte h / 8 for handle h.
class Bits {
 public:
  explicit Bits(Filer& f) : f_(f) {}

  // Sets (or clears) the bit of h; returns whether it was set before.
  common::Result<bool> Change(int64_t h, bool set) {
    // For h = 19 the byte is 19 >> 3 = 2 and the mask is 1 << (19 & 7) = 8.
    const int64_t i = h >> 3;
    const uint8_t bit = static_cast<uint8_t>(1u << (h & 7));
    uint8_t b = 0;
    const int64_t size = TRY(f_.Size());
    // A byte past the end of the bitmap counts as zero, which is why the bitmap can start empty
    // and grow as the writes below extend it.
    if (i < size) {
      IOResult r = f_.ReadAt(std::span(&b, 1), i);
      if (r.n != 1) {
        return common::Fail(NewErrILSEQ(
            {.Type = 0,
             .Off = i,
             .More = common::Error(common::Sprintf("Allocator.Verify - reading bitmap: %s",
                                                   r.err ? r.err->Message() : "short read"))}));
      }
    }
    const bool was = (b & bit) != 0;
    if (set && !was) {
      count_++;
      b |= bit;
    } else if (!set && was) {
      count_--;
      b &= static_cast<uint8_t>(~bit);
    }
    IOResult w = f_.WriteAt(std::span(&b, 1), i);
    if (!w.ok() || w.n != 1) {
      return common::Fail(NewErrILSEQ(
          {.Type = 0,
           .Off = i,
           .More = common::Error(common::Sprintf("Allocator.Verify - writing bitmap: %s",
                                                 w.err ? w.err->Message() : "short write"))}));
    }
    return was;
  }
  int64_t Count() const { return count_; }

 private:
  Filer& f_;
  int64_t count_ = 0;
};

// length is the stored length after a fast decode; a full decode replaces it with the decompressed
// length when the content is compressed. target is set for relocation blocks (tag 253) only.
struct UsedInfo {
  bool compressed = false;
  int64_t length = 0, atoms = 0, target = 0;
};

struct FreeInfo {
  int64_t atoms = 0, prev = 0, next = 0;
};

}  // namespace

// The bitmap must be empty on entry, since a leftover bit would look like a block start. Both log
// and stats may be left out; *stats is untouched unless the whole check succeeds.
common::Status Allocator::Verify(Filer& bitmap,
                                 const std::function<bool(const common::Error&)>& log,
                                 AllocStats* stats) {
  const int64_t bitmapSize = TRY(bitmap.Size());
  if (bitmapSize != 0) {
    // The text keeps its literal %d.
    return common::Fail(
        NewErrINVAL("Allocator.Verify: bit map initial size non zero (%d)", bitmapSize));
  }
  // Findings of kinds 1..28 go to log before they are returned.
  auto finding = [&](common::Error err) -> common::Status {
    const ErrILSEQ* rec = AsILSEQ(err);
    if (log && rec != nullptr && rec->Type >= 1 && rec->Type <= 28) log(err);
    return common::Fail(std::move(err));
  };
// The return inside the statement expression leaves Verify itself, so the macro belongs in
// Verify's own body and not in the lambdas. Plain TRY is used for read errors, which go back to
// the caller without passing through log.
#define VERIFY_TRY(expr)                                                  \
  ({                                                                      \
    auto verifyResult_ = (expr);                                          \
    if (!verifyResult_) return finding(std::move(verifyResult_).error()); \
    std::move(verifyResult_).value();                                     \
  })

  AllocStats st;
  const int64_t size = TRY(f_->Size());
  if (size % 16 != 0) {
    return finding(NewErrILSEQ({.Type = ErrFileSize.value, .Arg = size, .Name = f_->Name()}));
  }
  // Handles count atoms from 1, so totalAtoms is also the highest possible handle: a file of fltSz
  // + 48 bytes has handles 1 to 3.
  const int64_t totalAtoms = (size - fltSz) / 16;
  st.TotalAtoms = totalAtoms;
  Bits bits(bitmap);

  auto verifyUsed = [&](int64_t h, uint8_t tag, bool fast) -> common::Result<UsedInfo> {
    const int64_t off = h2off(h);
    int64_t n, at;
    UsedInfo u;
    if (tag == 252) {
      uint8_t lb[2];
      TRY(read(lb, off + 1));
      n = (int64_t{lb[0]} << 8) | lb[1];
      // Lengths up to maxShort fit in the tag itself, so such a value in the two-byte form stands
      // for 65536 more: two zero bytes mean 65536.
      if (n <= maxShort) n += 65536;
      at = off + 3;
    } else if (tag == 253) {
      n = 7;
      at = off + 1;
    } else {
      n = tag;
      at = off + 1;
    }
    u.atoms = tag == 253 ? 1 : n2atoms(n);
    u.length = n;
    if (tag == 253) {
      uint8_t t[7];
      TRY(read(t, at));
      u.target = get7(t);
    }
    if (fast) return u;
    // The last atom of the block is h + atoms - 1: h = 5 with 3 atoms covers 5, 6 and 7. This has
    // to hold before the tail is read, because the tail's offset is computed from the atom count.
    if (h + u.atoms - 1 > totalAtoms) return common::Fail(ilseq(ErrVerifyUsedSpan, off, u.atoms));
    const int64_t p = tag == 253 ? 7 : n2padding(n);
    uint8_t tail[16];
    // Reads the padding and the final tag byte in one go. A relocation has p = 7, so the read
    // starts at off + 16 - 8 = off + 8, just behind its tag and 7-byte target.
    TRY(read(std::span(tail, p + 1), off + 16 * u.atoms - p - 1));
    for (int64_t k = 0; k < p; k++) {
      if (tail[k] != 0) return common::Fail(ilseq(ErrVerifyPadding, off));
    }
    const uint8_t cc = tail[p];
    if (cc > 1 || (tag == 253 && cc != 0)) return common::Fail(ilseq(ErrTailTag, off, cc));
    if (tag != 253) {
      common::Buffer content = common::TakeBuffer(n);
      TRY(read(content.span(), at));
      if (cc == 1) {
        u.compressed = true;
        common::Buffer out = common::TakeBuffer(maxRq);
        auto dec = compak::Decode(out, content.span(), compak::maxBlockLen);
        if (!dec || static_cast<int64_t>(dec->size()) > maxRq) {
          return common::Fail(ilseq(ErrDecompress, off));
        }
        // AllocBytes thus sums the size of the content as users see it, while the atoms keep
        // counting the space taken in the file.
        u.length = static_cast<int64_t>(dec->size());
      }
    } else {
      if (u.target == 0) return common::Fail(ilseq(ErrNullReloc, off));
      if (u.target > totalAtoms) return common::Fail(ilseq(ErrRelocBeyondEOF, off, u.target));
    }
    return u;
  };

  auto verifyUnused = [&](int64_t h, uint8_t tag, bool fast) -> common::Result<FreeInfo> {
    const int64_t off = h2off(h);
    FreeInfo fi;
    if (tag == 254) {
      // A one-atom free block fills its 16 bytes exactly: tag, 7 bytes prev, 7 bytes next, and the
      // tag again at the end.
      uint8_t b[16];
      TRY(read(b, off));
      if (b[15] != 254) return common::Fail(ilseq(ErrShortFreeTailTag, off, b[15]));
      fi = {1, get7(b + 1), get7(b + 8)};
      return fi;
    }
    // The head of a longer free block is the tag and three 7-byte numbers: 1 + 3 * 7 = 22 bytes.
    uint8_t b[22];
    TRY(read(b, off));
    fi = {get7(b + 1), get7(b + 8), get7(b + 15)};
    if (fast) return fi;
    if (fi.atoms < 2) return common::Fail(ilseq(ErrLongFreeBlkTooShort, off, fi.atoms));
    if (h + fi.atoms - 1 > totalAtoms) {
      return common::Fail(ilseq(ErrLongFreeBlkTooLong, off, fi.atoms));
    }
    if (fi.prev > totalAtoms) return common::Fail(ilseq(ErrLongFreePrevBeyondEOF, off, fi.prev));
    if (fi.next > totalAtoms) return common::Fail(ilseq(ErrLongFreeNextBeyondEOF, off, fi.next));
    // The last 8 bytes repeat the atom count and end in the tag, so the block can be recognised
    // from its end as well; both copies of the count must agree.
    uint8_t t[8];
    TRY(read(t, off + 16 * fi.atoms - 8));
    if (t[7] != 255) return common::Fail(ilseq(ErrLongFreeTailTag, off, t[7]));
    if (get7(t) != fi.atoms) return common::Fail(ilseq(ErrVerifyTailSize, off, fi.atoms, get7(t)));
    return fi;
  };

  // Type 0 lies outside the range that finding passes to log, so these errors are only returned.
  auto internal = [](int64_t h, const char* what) {
    return NewErrILSEQ({.Type = 0,
                        .Off = h2off(h),
                        .More = common::Error(common::Sprintf(
                            "Allocator.Verify: bitmap bit of handle %d found %s", h, what))});
  };

  // First walk: every block, with the full checks.
  bool lastFree = false;
  int64_t lastOff = 0;
  for (int64_t h = 1; h <= totalAtoms;) {
    uint8_t tag;
    TRY(read(std::span(&tag, 1), h2off(h)));
    int64_t atoms;
    if (tag == 254 || tag == 255) {
      // Free neighbours must have been joined into one block, so two in a row are an error.
      // lastOff still names the previous block here.
      if (lastFree) return finding(ilseq(ErrAdjacentFree, lastOff, h2off(h)));
      const FreeInfo fi = VERIFY_TRY(verifyUnused(h, tag, false));
      atoms = fi.atoms;
      st.FreeMap[atoms]++;
      st.FreeAtoms += atoms;
      lastFree = true;
    } else {
      const UsedInfo u = VERIFY_TRY(verifyUsed(h, tag, false));
      atoms = u.atoms;
      if (u.compressed) st.Compression++;
      st.AllocAtoms += atoms;
      if (tag == 253) {
        // A relocation takes an atom but adds no handle and no bytes: the block it points to is a
        // used block that the walk counts by itself.
        st.AllocMap[1]++;
        st.Relocations++;
      } else {
        st.AllocMap[atoms]++;
        st.AllocBytes += u.length;
        st.Handles++;
      }
      lastFree = false;
    }
    if (TRY(bits.Change(h, true))) return finding(internal(h, "set before its block"));
    lastOff = h2off(h);
    h += atoms;
  }
  // A free block may not be the last one in the file.
  if (totalAtoms != 0 && lastFree) return finding(ilseq(ErrFreeTailBlock, lastOff));

  // Second walk: relocation targets; the bits of used blocks cleared.
  for (int64_t h = 1; h <= totalAtoms;) {
    uint8_t tag;
    TRY(read(std::span(&tag, 1), h2off(h)));
    int64_t atoms;
    if (tag == 254 || tag == 255) {
      atoms = VERIFY_TRY(verifyUnused(h, tag, true)).atoms;
    } else {
      const UsedInfo u = VERIFY_TRY(verifyUsed(h, tag, true));
      atoms = u.atoms;
      if (tag == 253) {
        uint8_t t;
        TRY(read(std::span(&t, 1), h2off(u.target)));
        // The target must hold content: 253 would be a relocation to a relocation, 254 and 255 are
        // free blocks.
        if (t >= 253) return finding(ilseq(ErrInvalidRelocTarget, h2off(h), u.target));
      }
      if (!TRY(bits.Change(h, false))) return finding(internal(h, "clear at its used block"));
    }
    h += atoms;
  }

  // The free lists: each listed block's bit is cleared exactly once.
  for (int slot = 0; slot < 14; slot++) {
    int64_t expPrev = 0;
    for (int64_t h = flt_[slot].head; h != 0;) {
      // The range test comes first so that a wild handle never reaches the bitmap. A list that
      // loops ends here too, as the second visit finds its bit already clear.
      if (h < 1 || h > totalAtoms || !TRY(bits.Change(h, false))) {
        return finding(ilseq(ErrFLT, h2off(h)));
      }
      uint8_t tag;
      TRY(read(std::span(&tag, 1), h2off(h)));
      const FreeInfo fi = VERIFY_TRY(verifyUnused(h, tag, true));
      if (fi.atoms < flt_[slot].minSize) {
        return finding(ilseq(ErrFLTSize, h2off(h), fi.atoms, flt_[slot].minSize));
      }
      // The first block of a list must have prev 0, each later one the handle visited just before
      // it.
      if (fi.prev != expPrev) return finding(ilseq(ErrFreeChaining, h2off(h)));
      expPrev = h;
      h = fi.next;
    }
  }

  if (bits.Count() == 0) {
    if (stats != nullptr) *stats = std::move(st);
    return common::Ok();
  }
  // Some free block is on no list: find the lowest bit still set.
  const int64_t mapSize = TRY(bitmap.Size());
  common::Buffer piece = common::TakeBuffer(65536);
  for (int64_t off = 0; off < mapSize; off += 65536) {
    std::span<uint8_t> b = piece.span().first(std::min<int64_t>(65536, mapSize - off));
    IOResult r = bitmap.ReadAt(b, off);
    if (r.n != b.size()) {
      return common::Fail(NewErrILSEQ(
          {.Type = 0,
           .Off = off,
           .More = common::Error(common::Sprintf("bitmap ReadAt(size %d, off %#x): %s", b.size(),
                                                 off, r.err ? r.err->Message() : "short read"))}));
    }
    for (size_t i = 0; i < b.size(); i++) {
      if (b[i] == 0) continue;
      // With off = 0, i = 2 and b[i] = 0b00101000 the lowest set bit is 3, giving handle 8 * 2 + 3
      // = 19.
      const int64_t h = 8 * (off + static_cast<int64_t>(i)) + std::countr_zero(b[i]);
      return finding(ilseq(ErrLostFreeBlock, h2off(h)));
    }
  }
  // Reached when the count says bits remain but the scan reads none back from the bitmap.
  return finding(
      NewErrILSEQ({.Type = 0, .More = common::Error("Allocator.Verify: lost bitmap bits")}));
#undef VERIFY_TRY
}

}  // namespace strata
