/*
 * Checks the ledger entry types through their common interface. A table of builders makes one
 * entry per case and asks Affects about accounts that should and should not match. The other tests
 * look at the base accessors, at how flag names depend on the entry's type, and at an offer's
 * ratio. The small account helpers tie the cases together, since the number given as an issuer is
 * the number behind a named account.
 */
#include "chain/data/ledger_entry.h"

#include <gtest/gtest.h>

#include <functional>

namespace chain::data {
namespace {

Account acct(uint8_t last) {
  Account a;
  a.bytes.back() = last;
  return a;
}

// The text's own issuer, if it has one, is replaced, so issued("1/USD", 1) is issued by X and
// issuer 2 stands for Y. Text that does not parse stops the test at value().
Amount issued(std::string_view text, uint8_t issuer) {
  Amount a = NewAmount(text).value();
  a.Issuer = acct(issuer);
  return a;
}

const Account X = acct(1), Y = acct(2), Z = acct(3);

TEST(LedgerEntry, AffectsByType) {
  struct Case {
    std::string_view what;
    // A function rather than a finished entry, so each case builds its concrete type and hands it
    // over as a Poly.
    std::function<Poly<LedgerEntry>()> make;
    std::vector<Account> affected, unaffected;
  };
  const Case cases[] = {
      {"account root",
       [] {
         AccountRoot e;
         e.Account = X;
         return Poly<LedgerEntry>(e);
       },
       {X},
       {Y}},
      {"account root without account", [] { return Poly<LedgerEntry>(AccountRoot()); }, {}, {X}},
      {"trust line: either limit's issuer, never the balance's",
       [] {
         // Three different issuers show which field is consulted: X and Y come from the limits, Z
         // only from the balance.
         TavrinState e;
         e.LowLimit = issued("1/USD", 1);
         e.HighLimit = issued("1/EUR", 2);
         e.Balance = issued("1/USD", 3);
         return Poly<LedgerEntry>(e);
       },
       {X, Y},
       {Z}},
      {"trust line with only a high limit",
       [] {
         TavrinState e;
         // LowLimit stays unset, so an absent limit must be passed over and must not match X.
         e.HighLimit = issued("5/USD", 2);
         return Poly<LedgerEntry>(e);
       },
       {Y},
       {X}},
      {"offer",
       [] {
         Offer e;
         e.Account = X;
         return Poly<LedgerEntry>(e);
       },
       {X},
       {Y}},
      {"escrow",
       [] {
         Escrow e;
         e.Account = X;
         e.Destination = Y;
         return Poly<LedgerEntry>(e);
       },
       {X, Y},
       {Z}},
      {"signer list",
       [] {
         SignerList e;
         // The entry without an account must be skipped without ending the search, because Z comes
         // after it. Z's empty second member must not stop it from matching.
         e.SignerEntries = {SignerEntry{Y, 1}, SignerEntry{std::nullopt, 2}, SignerEntry{Z, {}}};
         return Poly<LedgerEntry>(e);
       },
       {Y, Z},
       {X}},
      {"ticket: its owner, not its target",
       [] {
         Ticket e;
         e.Account = X;
         e.Target = Y;
         return Poly<LedgerEntry>(e);
       },
       {X},
       {Y}},
      {"payment channel",
       [] {
         PayChannel e;
         e.Account = X;
         e.Destination = Y;
         return Poly<LedgerEntry>(e);
       },
       {X, Y},
       {Z}},
      {"check",
       [] {
         Check e;
         // Account is left unset here, so the match on Y can come only from the destination.
         e.Destination = Y;
         return Poly<LedgerEntry>(e);
       },
       {Y},
       {X}},
      {"directory",
       [] {
         Directory e;
         // X owns the directory, yet the entry must not count as affecting X.
         e.Owner = X;
         return Poly<LedgerEntry>(e);
       },
       {},
       {X}},
      {"ledger hashes", [] { return Poly<LedgerEntry>(LedgerHashes()); }, {}, {X}},
      {"amendments", [] { return Poly<LedgerEntry>(Amendments()); }, {}, {X}},
      {"fee settings", [] { return Poly<LedgerEntry>(FeeSettings()); }, {}, {X}},
  };
  for (const auto& c : cases) {
    Poly<LedgerEntry> entry = c.make();
    for (const Account& a : c.affected) EXPECT_TRUE(entry->Affects(a)) << c.what;
    for (const Account& a : c.unaffected) EXPECT_FALSE(entry->Affects(a)) << c.what;
  }
}

TEST(LedgerEntry, BaseOperations) {
  Directory d;
  EXPECT_EQ(d.GetType(), "DirectoryNode");
  EXPECT_EQ(d.GetLedgerEntryType(), DIRECTORY);
  EXPECT_EQ(d.Prefix(), HP_LEAF_NODE);
  EXPECT_EQ(d.NodeType(), NT_ACCOUNT_NODE);
  EXPECT_EQ(d.Ledger(), 0u);
  EXPECT_FALSE(d.GetLedgerIndex());
  EXPECT_FALSE(d.GetPreviousTxnId());
  // Writing through the accessor and reading the field shows that it returns a reference to the
  // stored optional, not a copy.
  d.GetLedgerIndex().emplace().bytes[0] = 7;
  EXPECT_EQ(d.LedgerIndex->bytes[0], 7);
  d.NodeId().bytes[0] = 8;
  EXPECT_EQ(d.Id.bytes[0], 8);
  // Comparing addresses proves it is the same object; equal contents would not.
  EXPECT_EQ(&d.GetHash(), &d.Hash);
}

TEST(LedgerEntry, ExplainReadsTheEntrysType) {
  // The expected order differs from the order of the operands, so the names do not follow how the
  // flags were combined.
  EXPECT_EQ(Explain(LsLowFreeze | LsHighAuth, TavrinState()),
            (std::vector<std::string_view>{"HighAuth", "LowFreeze"}));
  // One bit has two meanings: 0x00020000 reads as RequireDestTag on an account root and as Sell on
  // an offer.
  EXPECT_EQ(Explain(LedgerEntryFlag(0x00020000), AccountRoot()),
            (std::vector<std::string_view>{"RequireDestTag"}));
  EXPECT_EQ(Explain(LedgerEntryFlag(0x00020000), Offer()), (std::vector<std::string_view>{"Sell"}));
  // Even with all 32 bits set, a check yields no names.
  EXPECT_TRUE(Explain(LedgerEntryFlag(0xFFFFFFFF), Check()).empty());
}

TEST(LedgerEntry, OfferRatio) {
  Offer o;
  o.TakerPays = issued("3/USD", 1);
  o.TakerGets = issued("2/EUR", 2);
  // Pays divided by gets: 3 / 2 = 1.5. Without TakerGets there is no divisor, and the ratio is
  // zero.
  EXPECT_EQ(o.Ratio().String(), "1.5");
  o.TakerGets.reset();
  EXPECT_TRUE(o.Ratio().IsZero());
}

}  // namespace
}  // namespace chain::data
