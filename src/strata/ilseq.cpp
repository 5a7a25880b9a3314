/*
 * Turns a record of corruption found in stored data into an error and back. NewErrILSEQ picks a
 * named kind from kKinds by the record's Type, takes the text from Message() and attaches the
 * record as the error's detail. AsILSEQ gets that record out again, so a caller can read the
 * offsets without parsing text. The constants, the table and the switch share one numbering and
 * must change in step.
 */
#include "strata/ilseq.h"

#include <memory>

#include "common/format.h"

namespace strata {

// The number given to each kind is also its index in kKinds and its case in Message(); 0 has no
// case and takes the default there.
const ErrType ErrOther(0, "ErrOther");
const ErrType ErrAdjacentFree(1, "ErrAdjacentFree");
const ErrType ErrDecompress(2, "ErrDecompress");
const ErrType ErrExpFreeTag(3, "ErrExpFreeTag");
const ErrType ErrExpUsedTag(4, "ErrExpUsedTag");
const ErrType ErrFLT(5, "ErrFLT");
const ErrType ErrFLTLoad(6, "ErrFLTLoad");
const ErrType ErrFLTSize(7, "ErrFLTSize");
const ErrType ErrFileSize(8, "ErrFileSize");
const ErrType ErrFreeChaining(9, "ErrFreeChaining");
const ErrType ErrFreeTailBlock(10, "ErrFreeTailBlock");
const ErrType ErrHead(11, "ErrHead");
const ErrType ErrInvalidRelocTarget(12, "ErrInvalidRelocTarget");
const ErrType ErrInvalidWAL(13, "ErrInvalidWAL");
const ErrType ErrLongFreeBlkTooLong(14, "ErrLongFreeBlkTooLong");
const ErrType ErrLongFreeBlkTooShort(15, "ErrLongFreeBlkTooShort");
const ErrType ErrLongFreeNextBeyondEOF(16, "ErrLongFreeNextBeyondEOF");
const ErrType ErrLongFreePrevBeyondEOF(17, "ErrLongFreePrevBeyondEOF");
const ErrType ErrLongFreeTailTag(18, "ErrLongFreeTailTag");
const ErrType ErrLostFreeBlock(19, "ErrLostFreeBlock");
const ErrType ErrNullReloc(20, "ErrNullReloc");
const ErrType ErrRelocBeyondEOF(21, "ErrRelocBeyondEOF");
const ErrType ErrShortFreeTailTag(22, "ErrShortFreeTailTag");
const ErrType ErrSmall(23, "ErrSmall");
const ErrType ErrTailTag(24, "ErrTailTag");
const ErrType ErrUnexpReloc(25, "ErrUnexpReloc");
const ErrType ErrVerifyPadding(26, "ErrVerifyPadding");
const ErrType ErrVerifyTailSize(27, "ErrVerifyTailSize");
const ErrType ErrVerifyUsedSpan(28, "ErrVerifyUsedSpan");

namespace {

// Indexed by the record's Type, so entry 13 has to be ErrInvalidWAL. A new kind also needs the
// upper bound in NewErrILSEQ raised, or it is reported as ErrOther.
const ErrType* const kKinds[] = {
    &ErrOther,
    &ErrAdjacentFree,
    &ErrDecompress,
    &ErrExpFreeTag,
    &ErrExpUsedTag,
    &ErrFLT,
    &ErrFLTLoad,
    &ErrFLTSize,
    &ErrFileSize,
    &ErrFreeChaining,
    &ErrFreeTailBlock,
    &ErrHead,
    &ErrInvalidRelocTarget,
    &ErrInvalidWAL,
    &ErrLongFreeBlkTooLong,
    &ErrLongFreeBlkTooShort,
    &ErrLongFreeNextBeyondEOF,
    &ErrLongFreePrevBeyondEOF,
    &ErrLongFreeTailTag,
    &ErrLostFreeBlock,
    &ErrNullReloc,
    &ErrRelocBeyondEOF,
    &ErrShortFreeTailTag,
    &ErrSmall,
    &ErrTailTag,
    &ErrUnexpReloc,
    &ErrVerifyPadding,
    &ErrVerifyTailSize,
    &ErrVerifyUsedSpan,
};

// What an error made by NewErrILSEQ carries.
struct ILSEQDetail final : common::ErrorDetail {
  explicit ILSEQDetail(ErrILSEQ r) : rec(std::move(r)) {}
  ErrILSEQ rec;
};

}  // namespace

// The messages are stored data's diagnostics as users have always seen them; the misspellings of
// kinds 4, 9 and 23 are kept on purpose.
std::string ErrILSEQ::Message() const {
  using common::Sprintf;
  // Arg changes meaning with the kind: a second offset in case 1, a tag in case 3, a size in case
  // 14. Whoever fills a record must follow the format of its case.
  switch (Type) {
    case 1:
      return Sprintf("Adjacent free blocks at offset %#x and %#x", Off, Arg);
    case 2:
      return Sprintf("Compressed block at offset %#x: Corrupted compressed content", Off);
    case 3:
      return Sprintf("Block at offset %#x: Expected a free block tag, got %#2x", Off, Arg);
    case 4:
      return Sprintf("Block at ofset %#x: Expected a used block tag, got %#2x", Off, Arg);
    case 5:
      return Sprintf("Free block at offset %#x is invalid or referenced multiple times", Off);
    case 6:
      // Off carries the actual size here, not a position, and Arg the minimum.
      return Sprintf("FLT truncated to size %d, expected at least %d", Off, Arg);
    case 7:
      return Sprintf("Free block at offset %#x has size (%#x) should be at least (%#x)", Off, Arg,
                     Arg2);
    case 8:
      return Sprintf("File %q size (%#x) != 0 (mod 16)", Name, Arg);
    case 9:
      return Sprintf("Free block at offset %#x: .prev.next doesn point back here.", Off);
    case 10:
      return Sprintf("Free block at offset %#x: Cannot be last file block", Off);
    case 11:
      return Sprintf("Block at offset %#x: Head of free block list has non zero .prev %#x", Off,
                     Arg);
    case 12:
      return Sprintf(
          "Used reloc block at offset %#x: Target (%#x) is not a short or long used block", Off,
          Arg);
    case 13:
      // More may be null, so it is tested before its message is read.
      return Sprintf("Corrupted write ahead log file: %q %v", Name,
                     More ? More->Message() : std::string("<nil>"));
    case 14:
      return Sprintf("Long free block at offset %#x: Size (%#x) beyond EOF", Off, Arg);
    case 15:
      return Sprintf("Long free block at offset %#x: Size (%#x) too small", Off, Arg);
    case 16:
      return Sprintf("Long free block at offset %#x: Next (%#x) points beyond EOF", Off, Arg);
    case 17:
      return Sprintf("Long free block at offset %#x: Prev (%#x) points beyond EOF", Off, Arg);
    case 18:
      return Sprintf("Block at offset %#x: Expected long free tail tag, got %#2x", Off, Arg);
    case 19:
      return Sprintf("Free block at offset %#x: not in any FLT list", Off);
    case 20:
      return Sprintf("Used reloc block at offset %#x: Nil target", Off);
    case 21:
      return Sprintf("Used reloc block at offset %#x: Link (%#x) points beyond EOF", Off, Arg);
    case 22:
      return Sprintf("Block at offset %#x: Expected short free tail tag, got %#2x", Off, Arg);
    case 23:
      // The arguments are not in field order: with Arg 64, Arg2 32 and Off 0x100 the text reports
      // a request for 64 answered by a block of 32 at 0x100.
      return Sprintf(
          "Request for of free block of size %d returned a too small (%d) one at offset %#x", Arg,
          Arg2, Off);
    case 24:
      return Sprintf("Block at offset %#x: Invalid tail CC tag, got %#2x", Off, Arg);
    case 25:
      return Sprintf(
          "Block at offset %#x: Unexpected reloc block. Referred to from reloc block at offset "
          "%#x",
          Off, Arg);
    case 26:
      return Sprintf("Used block at offset %#x: Nonzero padding", Off);
    case 27:
      return Sprintf("Long free block at offset %#x: Size %#x, but tail size %#x", Off, Arg, Arg2);
    case 28:
      return Sprintf("Used block at offset %#x: Size %#x spans beyond EOF", Off, Arg);
    default: {
      // Reached by type 0 and by numbers outside 1 to 28. A zero Off is left out, so Off 0x20
      // without More gives "Error, off: 0x20" and an empty record just "Error".
      std::string s = "Error";
      if (Off != 0) s += Sprintf(", off: %#x", Off);
      if (More) s += Sprintf(", %v", More->Message());
      return s;
    }
  }
}

common::Error NewErrILSEQ(ErrILSEQ rec) {
  // The range check keeps the index inside the table; a Type of 29 or -1 becomes ErrOther, in line
  // with the default text.
  const ErrType& kind = rec.Type >= 1 && rec.Type <= 28 ? *kKinds[rec.Type] : ErrOther;
  // Built before rec is moved into the detail below, since Message() reads its fields.
  std::string msg = rec.Message();
  return kind.WithMessage(std::move(msg))
      .WithDetail(std::make_shared<const ILSEQDetail>(std::move(rec)));
}

// Null when err has no detail or one of another type. The result points into the detail that err
// holds, so it must not be used once the errors sharing that detail are gone.
const ErrILSEQ* AsILSEQ(const common::Error& err) {
  auto* d = dynamic_cast<const ILSEQDetail*>(err.Detail());
  return d != nullptr ? &d->rec : nullptr;
}

}  // namespace strata
