#pragma once
// ErrILSEQ: the report of damaged or inconsistent stored data, made by the allocator, its
// verification, the B-tree and the recovery of the write-ahead log. A kind says what was found;
// the other fields carry the file offset, up to three numbers, a file name and a further detail.
// The message of each kind is fixed (ilseq.cpp holds the table).
//
// An ErrILSEQ travels as a common::Error whose identity is its kind, so callers test
//   err.Is(ErrFLTSize)
// and read the fields back with AsILSEQ(err). It never counts as end of file, even when its More
// is the end-of-file indication: a short block read is damage, not the end of a walk.
//
// Thread safety: stateless; the kind constants are immutable.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace strata {

// A kind of ErrILSEQ: an error identity with its stored number.
struct ErrType : common::Error {
  ErrType(int value, std::string name) : common::Error(Named(std::move(name))), value(value) {}
  int value;
};

// The kinds, numbered as stored in the record's Type. DO NOT renumber.
extern const ErrType ErrOther;                  // 0
extern const ErrType ErrAdjacentFree;           // 1
extern const ErrType ErrDecompress;             // 2
extern const ErrType ErrExpFreeTag;             // 3
extern const ErrType ErrExpUsedTag;             // 4
extern const ErrType ErrFLT;                    // 5
extern const ErrType ErrFLTLoad;                // 6 (nothing reports it)
extern const ErrType ErrFLTSize;                // 7
extern const ErrType ErrFileSize;               // 8
extern const ErrType ErrFreeChaining;           // 9
extern const ErrType ErrFreeTailBlock;          // 10
extern const ErrType ErrHead;                   // 11
extern const ErrType ErrInvalidRelocTarget;     // 12
extern const ErrType ErrInvalidWAL;             // 13
extern const ErrType ErrLongFreeBlkTooLong;     // 14
extern const ErrType ErrLongFreeBlkTooShort;    // 15
extern const ErrType ErrLongFreeNextBeyondEOF;  // 16
extern const ErrType ErrLongFreePrevBeyondEOF;  // 17
extern const ErrType ErrLongFreeTailTag;        // 18
extern const ErrType ErrLostFreeBlock;          // 19
extern const ErrType ErrNullReloc;              // 20
extern const ErrType ErrRelocBeyondEOF;         // 21
extern const ErrType ErrShortFreeTailTag;       // 22
extern const ErrType ErrSmall;                  // 23
extern const ErrType ErrTailTag;                // 24
extern const ErrType ErrUnexpReloc;             // 25
extern const ErrType ErrVerifyPadding;          // 26
extern const ErrType ErrVerifyTailSize;         // 27
extern const ErrType ErrVerifyUsedSpan;         // 28

// The record's fields. Arg3 is carried but no kind prints it.
struct ErrILSEQ {
  int Type = 0;
  int64_t Off = 0;
  int64_t Arg = 0;
  int64_t Arg2 = 0;
  int64_t Arg3 = 0;
  std::string Name = {};
  std::optional<common::Error> More = std::nullopt;

  // The fixed message of the kind; kind 0 and any kind outside 1..28 print
  // "Error[, off: <Off>][, <More>]".
  std::string Message() const;
};

// The record as an error whose identity is its kind (ErrOther for a kind outside 1..28).
common::Error NewErrILSEQ(ErrILSEQ rec);

// The record an error carries, or null when it is not an ErrILSEQ. The record lives as long as
// err or any copy of it.
const ErrILSEQ* AsILSEQ(const common::Error& err);

}  // namespace strata
