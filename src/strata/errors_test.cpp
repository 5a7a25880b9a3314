/*
 * Checks that each error builder yields the exact text and exactly one identity, and that end of
 * file is recognised by identity rather than by text.
 */
#include "strata/errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace strata {
namespace {

TEST(Errors, RecordsPrintTheirFieldsAndKeepTheirKind) {
  struct Case {
    common::Error err;
    // A reference, so that its address is that of the global constant and can be compared with the
    // pointers in kinds below.
    const common::Error& kind;
    const char* message;
  } cases[] = {
      {NewErrINVAL("Truncate size", int64_t{-1}), ErrINVAL, "Truncate size: -1"},
      {NewErrINVAL("db:ReadAt invalid off", int64_t{-7}), ErrINVAL, "db:ReadAt invalid off: -7"},
      {NewErrINVAL("EncodeScalars: unsupported type", "x in `[]`"), ErrINVAL,
       "EncodeScalars: unsupported type: x in `[]`"},
      {NewErrINVAL("bTreeEnumerator invalidated by updating the tree", nullptr), ErrINVAL,
       "bTreeEnumerator invalidated by updating the tree: <nil>"},
      {NewErrPERM("db:EndUpdate"), ErrPERM, "db:EndUpdate: Operation not permitted"},
      {NewErrDecodeScalars(std::vector<uint8_t>{0x27, 0x05, 0x61}, 2), ErrDecodeScalars,
       "DecodeScalars: corrupted data @ 2/3"},
  };
  const common::Error* kinds[] = {&ErrINVAL, &ErrPERM, &ErrDecodeScalars, &kEOF};
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.message);
    // Is() must hold for the case's own kind and fail for the other three, so a builder based on
    // the wrong constant is caught.
    for (const common::Error* k : kinds) EXPECT_EQ(c.err.Is(*k), k == &c.kind) << c.message;
  }
}

TEST(Errors, EndOfFileIsTheIndicationItselfEvenWrapped) {
  EXPECT_TRUE(IsEOF(kEOF));
  EXPECT_TRUE(IsEOF(kEOF.Wrap("page 3")));
  // Same text as kEOF but made separately, so it must not match.
  EXPECT_FALSE(IsEOF(common::Error("EOF")));
  EXPECT_FALSE(IsEOF(NewErrPERM("x")));
}

}  // namespace
}  // namespace strata
