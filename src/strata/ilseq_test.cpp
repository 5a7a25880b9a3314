/*
 * Checks the error record of damaged stored data from two sides. The first test runs a table of
 * records through NewErrILSEQ and compares text and identity with what each row expects. The
 * second follows one record through wrapping and reads its fields back with AsILSEQ, which must
 * refuse errors that carry no such record. Both hold the rule that a record whose detail is the
 * end-of-file indication is still not end of file, or still matches its own kind.
 */
#include "strata/ilseq.h"

#include <gtest/gtest.h>

#include "strata/errors.h"

namespace strata {
namespace {

// The rows run through kinds 0 to 28 in numeric order, then two numbers outside that range, 29 and
// -1, which must fall back to ErrOther and its text. Messages are compared byte for byte, so a
// table entry in the implementation can't change its spelling or number format without changing
// the row here. Most numbers print in hex, so .Off = 112 appears as 0x70, but kind 6 prints its
// two in decimal.
TEST(ErrILSEQ, EachKindPrintsItsFixedMessage) {
  const common::Error eof = kEOF;
  struct Case {
    ErrILSEQ rec;
    // A reference to the global constant, not a copy, because the loop below compares its address
    // with that of ErrOther.
    const ErrType& kind;
    const char* message;
  } cases[] = {
      {{.Type = 0}, ErrOther, "Error"},
      {{.Type = 0, .Off = 112}, ErrOther, "Error, off: 0x70"},
      {{.Type = 0, .Off = 112, .More = eof}, ErrOther, "Error, off: 0x70, EOF"},
      {{.Type = 0, .More = common::Error("bitmap")}, ErrOther, "Error, bitmap"},
      {{.Type = 0, .Off = -0x20}, ErrOther, "Error, off: -0x20"},
      {{.Type = 1, .Off = 0x70, .Arg = 0x80},
       ErrAdjacentFree,
       "Adjacent free blocks at offset 0x70 and 0x80"},
      {{.Type = 2, .Off = 0x90},
       ErrDecompress,
       "Compressed block at offset 0x90: Corrupted compressed content"},
      {{.Type = 3, .Off = 0x70, .Arg = 5},
       ErrExpFreeTag,
       "Block at offset 0x70: Expected a free block tag, got 0x5"},
      {{.Type = 4, .Off = 0x70, .Arg = 0xfe},
       ErrExpUsedTag,
       "Block at ofset 0x70: Expected a used block tag, got 0xfe"},
      {{.Type = 5, .Off = 0xa0},
       ErrFLT,
       "Free block at offset 0xa0 is invalid or referenced multiple times"},
      {{.Type = 6, .Off = 10, .Arg = 112},
       ErrFLTLoad,
       "FLT truncated to size 10, expected at least 112"},
      {{.Type = 7, .Off = 0x80, .Arg = 3, .Arg2 = 4},
       ErrFLTSize,
       "Free block at offset 0x80 has size (0x3) should be at least (0x4)"},
      {{.Type = 8, .Arg = 120, .Name = "db"}, ErrFileSize, "File \"db\" size (0x78) != 0 (mod 16)"},
      {{.Type = 9, .Off = 0x70},
       ErrFreeChaining,
       "Free block at offset 0x70: .prev.next doesn point back here."},
      {{.Type = 10, .Off = 0x70},
       ErrFreeTailBlock,
       "Free block at offset 0x70: Cannot be last file block"},
      {{.Type = 11, .Off = 0x70, .Arg = 0x9},
       ErrHead,
       "Block at offset 0x70: Head of free block list has non zero .prev 0x9"},
      {{.Type = 12, .Off = 0x70, .Arg = 0x2},
       ErrInvalidRelocTarget,
       "Used reloc block at offset 0x70: Target (0x2) is not a short or long used block"},
      {{.Type = 13, .Name = "db.wal", .More = common::Error("bad packet")},
       ErrInvalidWAL,
       "Corrupted write ahead log file: \"db.wal\" bad packet"},
      {{.Type = 14, .Off = 0x70, .Arg = 0x99},
       ErrLongFreeBlkTooLong,
       "Long free block at offset 0x70: Size (0x99) beyond EOF"},
      {{.Type = 15, .Off = 0x70, .Arg = 1},
       ErrLongFreeBlkTooShort,
       "Long free block at offset 0x70: Size (0x1) too small"},
      {{.Type = 16, .Off = 0x70, .Arg = 0x99},
       ErrLongFreeNextBeyondEOF,
       "Long free block at offset 0x70: Next (0x99) points beyond EOF"},
      {{.Type = 17, .Off = 0x70, .Arg = 0x99},
       ErrLongFreePrevBeyondEOF,
       "Long free block at offset 0x70: Prev (0x99) points beyond EOF"},
      {{.Type = 18, .Off = 0x70, .Arg = 0x1},
       ErrLongFreeTailTag,
       "Block at offset 0x70: Expected long free tail tag, got 0x1"},
      {{.Type = 19, .Off = 0x70},
       ErrLostFreeBlock,
       "Free block at offset 0x70: not in any FLT list"},
      {{.Type = 20, .Off = 0x70}, ErrNullReloc, "Used reloc block at offset 0x70: Nil target"},
      {{.Type = 21, .Off = 0x70, .Arg = 0x1000},
       ErrRelocBeyondEOF,
       "Used reloc block at offset 0x70: Link (0x1000) points beyond EOF"},
      {{.Type = 22, .Off = 0x70, .Arg = 0},
       ErrShortFreeTailTag,
       "Block at offset 0x70: Expected short free tail tag, got 0x0"},
      {{.Type = 23, .Off = 0x70, .Arg = 4, .Arg2 = 2},
       ErrSmall,
       "Request for of free block of size 4 returned a too small (2) one at offset 0x70"},
      {{.Type = 24, .Off = 0x70, .Arg = 7},
       ErrTailTag,
       "Block at offset 0x70: Invalid tail CC tag, got 0x7"},
      {{.Type = 25, .Off = 0x90, .Arg = 0x70},
       ErrUnexpReloc,
       "Block at offset 0x90: Unexpected reloc block. Referred to from reloc block at offset "
       "0x70"},
      {{.Type = 26, .Off = 0x70}, ErrVerifyPadding, "Used block at offset 0x70: Nonzero padding"},
      {{.Type = 27, .Off = 0x70, .Arg = 3, .Arg2 = 4},
       ErrVerifyTailSize,
       "Long free block at offset 0x70: Size 0x3, but tail size 0x4"},
      {{.Type = 28, .Off = 0x70, .Arg = 0x20},
       ErrVerifyUsedSpan,
       "Used block at offset 0x70: Size 0x20 spans beyond EOF"},
      {{.Type = 29, .Off = 16}, ErrOther, "Error, off: 0x10"},
      {{.Type = -1, .More = eof}, ErrOther, "Error, EOF"},
  };
  // Each row is printed twice, through the error and straight from the record, so the two paths
  // can't drift apart.
  for (const auto& c : cases) {
    common::Error err = NewErrILSEQ(c.rec);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(c.rec.Message(), c.message);
    EXPECT_TRUE(err.Is(c.kind)) << c.message;
    // Rows expecting ErrOther are left out because their stored number may differ from the kind's:
    // a record of Type 29 or -1 resolves to ErrOther, whose value is 0. For the others this ties
    // the constant to its stored number.
    if (c.kind.value != 0) {
      EXPECT_EQ(c.kind.value, c.rec.Type);
    }
    // A match must also be exclusive, so each error is tested against one kind it is not. That is
    // ErrOther for the specific kinds and ErrTailTag for the rows that expect ErrOther, since
    // testing those against ErrOther would rightly succeed.
    EXPECT_FALSE(err.Is(&c.kind == &ErrOther ? ErrTailTag : ErrOther)) << c.message;
  }
}

// Uses kind 0 with an end-of-file detail, the case where the message ends in "EOF" and the error
// could most easily be taken for a normal end of data.
TEST(ErrILSEQ, TheRecordSurvivesWrappingAndIsNeverEndOfFile) {
  common::Error err =
      NewErrILSEQ({.Type = 0, .Off = 112, .Arg = 1, .Arg2 = 2, .Arg3 = 3, .More = kEOF});
  // A caller that stops quietly at end of file would otherwise treat a damaged block as the end of
  // its walk.
  EXPECT_FALSE(IsEOF(err));
  common::Error wrapped = err.Wrap("btree");
  EXPECT_EQ(wrapped.Message(), "btree: Error, off: 0x70, EOF");
  EXPECT_TRUE(wrapped.Is(ErrOther));
  EXPECT_FALSE(IsEOF(wrapped));
  // The pointer refers to the record held by the error, so wrapped has to outlive every use of
  // rec.
  const ErrILSEQ* rec = AsILSEQ(wrapped);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Off, 112);
  EXPECT_EQ(rec->Arg3, 3);
  ASSERT_TRUE(rec->More.has_value());
  // The detail keeps its own identity: taken out of the record it is end of file again, though the
  // error around it is not.
  EXPECT_TRUE(IsEOF(*rec->More));

  // Neither a plain sentinel nor another error of this layer may be mistaken for a record.
  EXPECT_EQ(AsILSEQ(kEOF), nullptr);
  EXPECT_EQ(AsILSEQ(NewErrPERM("x")), nullptr);
  // Held in a named variable because the record lives only as long as the error or a copy of it; a
  // temporary would leave fs dangling after the statement.
  const common::Error sized = NewErrILSEQ({.Type = 8, .Arg = 120, .Name = "db"});
  const ErrILSEQ* fs = AsILSEQ(sized);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->Name, "db");
  EXPECT_EQ(fs->Type, ErrFileSize.value);
}

}  // namespace
}  // namespace strata
