/*
 * Tests how a record's field list is walked, using a small made-up record and the Message record.
 * The tests go through ForEachField, VisitFieldNamed and WalkFields with generic lambdas, which
 * are compiled once per field type, so code meant for one type sits behind `if constexpr`.
 */
#include "chain/data/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/data/signed.h"

namespace chain::data {
namespace {

// A small record with an embedded base part, as the transaction and entry records are built.
struct Base {
  uint16_t TransactionType = 0;
  std::optional<uint32_t> Flags;

  static constexpr auto Fields() {
    return std::tuple{Field("TransactionType", &Base::TransactionType),
                      Field("Flags", &Base::Flags)};
  }
};

struct Sample : Base {
  std::optional<Hash256> InvoiceID;
  uint32_t Sequence = 0;
  // Left out of Fields() below, so no walk reaches it: six members in all, five fields.
  std::vector<uint8_t> Unused;
  uint32_t Extra = 0;

  // Hides Base::Fields, so the base part has to be joined in by hand; putting it first makes the
  // base fields come first in a walk.
  static constexpr auto Fields() {
    return std::tuple_cat(Base::Fields(),
                          std::tuple{Field("InvoiceID", &Sample::InvoiceID),
                                     Field("Sequence", &Sample::Sequence, kNoFlags, "seq"),
                                     Uncoded("Extra", &Sample::Extra, kJsonOmitZero)});
  }
};

struct Seen {
  std::string name;
  enc code;
  bool optional;
  std::string json;
};

TEST(Record, WalksEmbeddedBaseFirstThenOwnFieldsInDeclaredOrder) {
  Sample s;
  std::vector<Seen> seen;
  ForEachField(s, [&](const auto& desc, const auto&) {
    seen.push_back(
        {std::string(desc.name), desc.code, desc.kOptional, std::string(desc.JsonKey())});
  });
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].name, "TransactionType");
  // Sample gives names and members but no codes, so this pair is the one that belongs to the name.
  EXPECT_EQ(seen[0].code, (enc{1, 2}));
  EXPECT_FALSE(seen[0].optional);
  EXPECT_EQ(seen[1].name, "Flags");
  EXPECT_TRUE(seen[1].optional);
  EXPECT_EQ(seen[2].code, (enc{5, 17}));
  EXPECT_EQ(seen[3].json, "seq");
  EXPECT_EQ(seen[4].name, "Extra");
  // An uncoded field keeps the zero pair, and its JSON key falls back to its name.
  EXPECT_EQ(seen[4].code, (enc{0, 0}));
  EXPECT_EQ(seen[4].json, "Extra");
  EXPECT_EQ(kFieldCount<Sample>, 5u);
}

TEST(Record, GivesReferencesToTheMembers) {
  Sample s;
  ForEachField(s, [](const auto& desc, auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    // Matches Sequence and Extra only: Flags is an optional and TransactionType is 16 bits wide,
    // so both are other types.
    if constexpr (std::is_same_v<T, uint32_t>) value = desc.name == "Sequence" ? 9 : 4;
    if constexpr (std::is_same_v<T, std::optional<uint32_t>>) value = 0x80000000;
  });
  EXPECT_EQ(s.Sequence, 9u);
  EXPECT_EQ(s.Extra, 4u);
  EXPECT_EQ(s.Flags, 0x80000000u);

  bool found = VisitFieldNamed(s, "TransactionType", [](const auto&, auto& value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, uint16_t>) value = 7;
  });
  EXPECT_TRUE(found);
  EXPECT_EQ(s.TransactionType, 7);
  // An unknown name is reported by the return value, and the function is not called.
  EXPECT_FALSE(VisitFieldNamed(s, "Destination", [](const auto&, auto&) {}));
}

TEST(Record, WalkStopsAtTheFirstFailure) {
  const Sample s;
  std::vector<std::string_view> visited;
  common::Status status = WalkFields(s, [&](const auto& desc, const auto&) -> common::Status {
    // Recorded before the check, so the field that fails is itself in the list; Sequence and
    // Extra, which follow it, must be missing.
    visited.push_back(desc.name);
    if (desc.name == "InvoiceID") return common::Fail("no invoice");
    return common::Ok();
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "no invoice");
  EXPECT_EQ(visited, (std::vector<std::string_view>{"TransactionType", "Flags", "InvoiceID"}));
  EXPECT_TRUE(WalkFields(s, [](const auto&, const auto&) { return common::Ok(); }).has_value());
}

TEST(Record, SigningFieldsAreTheOnesNamedSignature) {
  Message m;
  std::vector<std::string_view> signing, binary;
  ForEachField(m, [&](const auto& desc, const auto&) {
    // Message also has SigningPubKey and MessageKey, which must not count as signing fields.
    if (desc.Signing()) signing.push_back(desc.name);
    if (!desc.Has(kNotBinary)) binary.push_back(desc.name);
  });
  EXPECT_EQ(signing, (std::vector<std::string_view>{"Signature"}));
  EXPECT_EQ(binary, (std::vector<std::string_view>{"SigningPubKey", "Signature", "MessageKey"}));
}

}  // namespace
}  // namespace chain::data
