/*
 * Checks the printed lines byte for byte, including indent and colour sequences. Most tests use a
 * fixture that swaps the shared output for one that appends to a string, with colours forced on,
 * and restores standard output afterwards. They build an object, print it through Println and
 * compare the captured text with one put together column by column. The last test uses a real
 * pseudo-terminal and a pipe instead, since the choice of colours depends on the descriptor and on
 * TERM.
 */
#include "chain/terminal/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>

#include "chain/data/sign.h"

namespace chain::terminal {
namespace {

// Left-aligned in `width` columns, counting characters as bytes (the texts here are ASCII).
std::string pad(const std::string& s, size_t width) {
  // A text at or over the width comes back uncut, as the width in a format is a minimum too.
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Fills the whole account with one byte, so different fill values give accounts that are easy to
// tell apart.
data::Account accountOf(uint8_t fill) {
  data::Account a;
  a.bytes.fill(fill);
  return a;
}

// A payment signed by the key of a fixed seed, so its signature checks out.
data::Payment signedPayment() {
  data::Seed seed;
  // Bytes 1, 2, 3 and so on: the key, and with it the account, is the same in each run.
  for (size_t i = 0; i < seed.bytes.size(); i++) seed.bytes[i] = uint8_t(i + 1);
  auto key = *seed.Key(crypto::KeyType::ECDSA);
  data::Payment p;
  p.Account = *seed.AccountId(crypto::KeyType::ECDSA, 0);
  p.Destination = accountOf(0x22);
  p.Sequence = 7;
  p.Fee = *data::NewNativeValue(12);
  p.Amount = *data::NewAmount("1.5/TVZ");
  // Signing comes last because the signature covers the fields set above. Changing one of them
  // afterwards turns the signature mark to "✗", which the forged payment in the first test relies
  // on.
  EXPECT_TRUE(data::Sign(p, *key, 0));
  return p;
}

// Wraps a clone, so the caller's transaction stays untouched and can be reused for the next case.
// The ledger sequence is fixed at 42, which the ledger sequence case expects in its line.
data::TransactionWithMetaData withMeta(const data::Transaction& tx, data::TransactionResult result,
                                       bool touched) {
  data::TransactionWithMetaData txm;
  txm.Transaction = data::Poly<data::Transaction>(tx.Clone());
  txm.MetaData.TransactionResult = result;
  txm.LedgerSequence = 42;
  // One default node is enough, as the printer only asks whether the list is empty.
  if (touched) txm.MetaData.AffectedNodes.emplace_back();
  return txm;
}

// Captures printed lines, in colour so the styles show.
class PrinterTest : public ::testing::Test {
 protected:
  // Colours are set to true by hand, so the sequences appear even when the tests run without a
  // terminal.
  void SetUp() override {
    SetOutput(Output{[this](std::string_view text) {
                       printed_ += text;
                       return common::Ok();
                     },
                     true});
  }
  // The write function set above holds a pointer to this fixture, so it must be replaced before
  // the fixture is destroyed.
  void TearDown() override { SetOutputFd(STDOUT_FILENO); }

  template <typename T>
  std::string print(const T& value, Flag flags) {
    // Println returns nothing, so the text is read back from the capture. Clearing first leaves
    // just the one line in it, and returning a copy lets a caller keep several results at once.
    printed_.clear();
    Println(value, flags);
    return printed_;
  }

  std::string printed_;
};

const std::string kGreen = "\x1b[32m", kYellow = "\x1b[33m", kRed = "\x1b[31m", kWhite = "\x1b[37m",
                  kReset = "\x1b[0m";

TEST_F(PrinterTest, TransactionLinesByResultAndFlags) {
  auto p = signedPayment();
  // Values print in whole TVZ: a fee of 12 drops is 0.000012.
  std::string common = pad("Payment", 11) + " " + pad("0.000012", 8) + " ";
  // Begins with the memo mark, "✗" because the payment has no memos. The last column is the absent
  // SendMax, printed as "<nil>" and padded to 60 like an amount.
  std::string tail = "✗ " + pad(p.Account.String(), 34) + " " + pad("7", 9) + " => " +
                     pad(p.Destination.String(), 34) + " " + pad(p.Amount->String(), 60) + " " +
                     pad("<nil>", 60);
  struct Case {
    std::string name;
    data::TransactionResult result;
    bool touched;
    Flag flags;
    std::string line;
  };
  // The cases cover the three styles: green for success, red for a failure that touched nodes,
  // yellow when no node was touched. The ledger sequence case shows 42 in 9 columns ahead of the
  // result symbol, and the last case shows that the smallest indent wins when all three bits are
  // set.
  const Case cases[] = {
      {"success, indented", data::tesSUCCESS, true, Indent,
       kGreen + "    ✓ " + common + "✓ " + tail + "\n" + kReset},
      {"partial", data::tecPATH_PARTIAL, true, Indent,
       kRed + "    ✓ " + common + "½ " + tail + "\n" + kReset},
      {"nothing touched", data::tesSUCCESS, false, Default,
       kYellow + "✓ " + common + "✓ " + tail + "\n" + kReset},
      {"ledger sequence", data::tesSUCCESS, true, ShowLedgerSequence | DoubleIndent,
       kGreen + "        ✓ " + common + pad("42", 9) + " ✓ " + tail + "\n" + kReset},
      {"one indent wins", data::tesSUCCESS, true, Indent | DoubleIndent | TripleIndent,
       kGreen + "    ✓ " + common + "✓ " + tail + "\n" + kReset},
  };
  for (const auto& c : cases) {
    // The wrapped transaction makes Println choose the overload for metadata. The prints of the
    // bare payment below take the plain one, which has no result symbol.
    EXPECT_EQ(print(withMeta(p, c.result, c.touched), c.flags), c.line) << c.name;
  }

  // A changed field no longer matches the signature; the hash leads with ShowTransactionId.
  auto forged = p;
  // The copy keeps the signature made for sequence 7, so it no longer checks out with 8.
  forged.Sequence = 8;
  std::string line = print(forged, Default);
  EXPECT_TRUE(line.starts_with(kGreen + "✗ Payment")) << line;
  // The untouched original still has a valid mark, now behind the hash.
  line = print(p, ShowTransactionId);
  EXPECT_TRUE(line.starts_with(kGreen + p.Hash.String() + " ✓ Payment")) << line;
}

TEST_F(PrinterTest, TypeSpecificTails) {
  data::AccountSet set;
  set.Account = accountOf(0x11);
  set.Sequence = 31;
  set.Fee = *data::NewNativeValue(10);
  // The sequence appears twice, once in the common columns and once as the type's own tail, both 9
  // wide. Only the end is compared, so the marks in front play no part.
  EXPECT_TRUE(print(set, Default).ends_with(pad("31", 9) + " " + pad("31", 9) + "\n" + kReset));

  data::OfferCancel cancel;
  cancel.OfferSequence = 9;
  // The leading space closes the common columns, so the match cannot begin in the middle of a
  // longer number.
  EXPECT_TRUE(print(cancel, Default).ends_with(" " + pad("9", 9) + "\n" + kReset));

  data::TrustSet trust;
  trust.LimitAmount = *data::NewAmount("100/USD/" + accountOf(0x33).String());
  // QualityOut stays unset and must print as 0, hence the "5 0" at the end of the line.
  trust.QualityIn = 5;
  EXPECT_TRUE(print(trust, Default)
                  .ends_with(" " + pad(trust.LimitAmount->String(), 60) + " 5 0\n" + kReset));
}

TEST_F(PrinterTest, LedgerEntryLines) {
  data::AccountRoot flagged;
  flagged.Account = accountOf(0x44);
  // Has fewer than eight hexadecimal digits when written short, so the expected 00800000 also
  // proves the leading zeros.
  flagged.Flags = data::LedgerEntryFlag(0x00800000);
  flagged.Balance = *data::NewNativeValue(25);
  data::AccountRoot plain = flagged;
  // Same account and balance, but no flags at all: the column must read 00000000, not "<nil>".
  plain.Flags.reset();
  data::FeeSettings fees;
  fees.BaseFee = 10;
  fees.ReferenceFeeUnits = 10;
  fees.ReserveBase = 20000000;
  fees.ReserveIncrement = 5000000;
  // In the settings above, the first two values are both 10, so swapping these columns would go
  // unseen. Here 12 and 10 differ and fix the order.
  data::FeeSettings distinctFees;
  distinctFees.BaseFee = 12;
  distinctFees.ReferenceFeeUnits = 10;
  distinctFees.ReserveBase = 20000000;
  distinctFees.ReserveIncrement = 5000000;
  // A kind that the printer has no branch for, used to reach its error.
  data::Directory directory;

  struct Case {
    std::string name;
    // A pointer to the base type lets one table hold different kinds. Println then sees only a
    // LedgerEntry, and the printer finds the real kind at run time.
    const data::LedgerEntry* entry;
    std::string line;
  };
  const Case cases[] = {
      {"account flags", &flagged,
       kWhite + pad("AccountRoot", 11) + " " + pad(flagged.Account->String(), 34) +
           " 00800000 0.000025\n" + kReset},
      {"account without flags", &plain,
       kWhite + pad("AccountRoot", 11) + " " + pad(plain.Account->String(), 34) +
           " 00000000 0.000025\n" + kReset},
      {"fee settings", &fees, kWhite + "FeeSettings 10 10 20000000 5000000\n" + kReset},
      {"fee settings in order", &distinctFees,
       kWhite + "FeeSettings 12 10 20000000 5000000\n" + kReset},
      {"no line for the kind", &directory, kRed + "Unknown Ledger Entry Type\n" + kReset},
  };
  for (const auto& c : cases) EXPECT_EQ(print(*c.entry, Default), c.line) << c.name;
}

// The kinds whose columns no other case shows, each line whole and in its style.
TEST_F(PrinterTest, LinesOfTheOtherKinds) {
  data::Seed seed;
  for (size_t i = 0; i < seed.bytes.size(); i++) seed.bytes[i] = uint8_t(i + 1);
  auto key = *seed.Key(crypto::KeyType::ECDSA);
  auto issuer = accountOf(0x33), owner = accountOf(0x44);
  data::Hash256 h1, h2;
  h1.bytes.fill(0xAB);
  h2.bytes.fill(0x0C);

  data::InnerNode node;
  node.Type = data::NT_ACCOUNT_NODE;
  // The two children sit far apart with empty slots between them, so a count that stopped at the
  // first gap would give 1 instead of 2.
  node.Children[0] = h1;
  node.Children[15] = h2;

  data::Path path;
  data::PathElem elem;
  elem.Currency = *data::NewCurrency("USD");
  elem.Issuer = issuer;
  path.push_back(elem);
  // Taken from the path itself, so the case below checks how the number is printed, not how it is
  // computed.
  uint32_t crc = *path.Signature();

  data::Validation validation;
  validation.Flags = 0x80000001;
  validation.LedgerHash = h1;
  validation.LedgerSequence = 5;
  // 100 seconds after the start of 2000 prints as 00:01:40.
  validation.SigningTime.SetUint32(100);
  validation.Amendments.hashes = {h2};
  // All printed fields are set before this call, as the signature has to match them for the "✓" in
  // the expected line.
  ASSERT_TRUE(data::Sign(validation, *key, 0));
  // Read only after signing, because the test sets no key on the validation by hand.
  std::string node1 = *validation.SigningPubKey.NodePublicKey();

  data::Proposal proposal;
  // The close time is left unset, so the expected line shows the very start of 2000.
  proposal.PreviousLedger = h2;
  proposal.LedgerHash = h1;
  proposal.PublicKey = validation.SigningPubKey;  // no signature: it cannot check out

  data::Ledger ledger;
  ledger.LedgerSequence = 9;
  ledger.CloseTime.SetUint32(100);

  auto usd = [&](const char* v) {
    return *data::NewAmount(std::string(v) + "/USD/" + issuer.String());
  };
  // LowLimit is left out on purpose: the line must end in "<nil>".
  data::TavrinState state;
  state.Balance = usd("-1");
  state.HighLimit = usd("100");

  data::Offer offer;
  offer.Account = owner;
  // 10 against 5 gives the ratio 2 that both the offer entry and the offer transaction print in
  // their last column, 18 wide.
  offer.TakerPays = *data::NewAmount("10/TVZ");
  offer.TakerGets = usd("5");
  std::string pays = offer.TakerPays->String(), gets = offer.TakerGets->String();

  // Never signed and without memos, so both marks are "✗". The missing OfferSequence shows as 0 in
  // its column.
  data::OfferCreate create;
  create.Account = owner;
  create.Sequence = 3;
  create.Fee = *data::NewNativeValue(10);
  create.TakerPays = offer.TakerPays;
  create.TakerGets = offer.TakerGets;

  data::LedgerHashes hashes;
  // One hash is in the list twice and still counts, giving 3.
  hashes.Hashes = data::Vector256{{h1, h2, h1}};
  data::LedgerHashes noHashes;
  data::Amendments amendments;
  amendments.Amendments = data::Vector256{{h2}};

  const std::string kLedgerStyle = "\x1b[31;4m", kBold = "\x1b[33;1m";
  struct Case {
    std::string name, printed, line;
  };
  // Each print runs while the table is built, so the lines are stored as copies. The triple indent
  // case also sets ShowLedgerSequence, which must change nothing for a kind other than a
  // transaction. "LedgerHashes" is 12 characters, one over its column, and prints uncut.
  const Case cases[] = {
      {"inner node", print(node, Default), kWhite + "Account Node: 2 hashes"},
      {"triple indent", print(node, TripleIndent | ShowLedgerSequence),
       kWhite + "           Account Node: 2 hashes"},
      {"path", print(path, DoubleIndent),
       kYellow + "        Path: " + common::Sprintf("%08X", crc) + " USD/" + issuer.String()},
      {"validation", print(validation, Default),
       kBold + "✓ Validation: " + node1 + " 2000-Jan-01 00:01:40 " + h1.String() + " 5        " +
           "80000001 [" + h2.String() + "]"},
      {"proposal", print(proposal, Default),
       kYellow + "✗ Proposal:   " + node1 + " 2000-Jan-01 00:00:00 " + h2.String() + " " +
           h1.String()},
      {"ledger", print(ledger, Default), kLedgerStyle + "Ledger 9 closed at 2000-Jan-01 00:01:40"},
      {"trust line entry", print(state, Default),
       kWhite + "TavrinState " + state.Balance->String() + " " + state.HighLimit->String() +
           " <nil>"},
      {"offer entry", print(offer, Default),
       kWhite + pad("Offer", 11) + " " + pad(owner.String(), 34) + " " + pad(pays, 60) + " " +
           pad(gets, 60) + " " + pad("2", 18)},
      {"offer create", print(create, Default),
       kGreen + "✗ " + pad("OfferCreate", 11) + " " + pad("0.00001", 8) + " ✗ " +
           pad(owner.String(), 34) + " " + pad("3", 9) + " " + pad("0", 9) + " " + pad(pays, 60) +
           " " + pad(gets, 60) + " " + pad("2", 18)},
      {"ledger hashes", print(hashes, Default), kWhite + "LedgerHashes 3 hashes"},
      {"no ledger hashes", print(noHashes, Default), kWhite + "LedgerHashes 0 hashes"},
      {"amendments", print(amendments, Default),
       kWhite + pad("Amendments", 11) + " [" + h2.String() + "]"},
  };
  // The line break and reset are the same for each kind, so the table leaves them out and they are
  // added here.
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.line + "\n" + kReset) << c.name;
}

TEST_F(PrinterTest, StreamMessagesAndOtherValues) {
  websockets::LedgerStreamMsg ledger;
  ledger.LedgerSequence = 12;
  // Zero is the start of the time scale and prints as 2000-Jan-01 00:00:00.
  ledger.LedgerTime.SetUint32(0);
  ledger.TxnCount = 3;
  EXPECT_EQ(print(ledger, Default),
            "\x1b[31;4mLedger 12 closed at 2000-Jan-01 00:00:00 with 3 transactions\n" + kReset);
  websockets::ServerStreamMsg server;
  server.Status = "full";
  // Printed as the two numbers given, 512/256, not worked out to a factor of 2.
  server.LoadFactor = 512;
  server.LoadBase = 256;
  EXPECT_EQ(print(server, Default), kRed + "Server Status: full (512/256)\n" + kReset);
  // A plain string has no overload of its own and takes the generic template. The indent still
  // applies, since PrintBundle adds it and not the formatter.
  EXPECT_EQ(print(std::string("anything"), Indent), kRed + "    anything\n" + kReset);
}

TEST_F(PrinterTest, RowsOfTheViews) {
  auto issued = [](const char* text) { return data::NonNativeValue(*data::NewValue(text, false)); };
  auto peer = accountOf(0x55), other = accountOf(0x66);
  data::AccountLine line;
  line.Account = peer;
  // Three characters in a column of 20 leave the 17 spaces written as 20 - 3 below.
  line.Balance = issued("-10");
  line.Currency = *data::NewCurrency("USD");
  line.Limit = issued("100");
  line.LimitPeer = issued("0");
  // The peer's counterpart stays unset, so the marks read "✓ ✗" and would show the two being
  // swapped.
  line.NoTavrin = true;
  line.QualityIn = 7;
  EXPECT_EQ(print(line, Default), kYellow + "Line: " + std::string(20 - 3, ' ') + "-10 USD " +
                                      peer.String() + " " + std::string(34 - 3, ' ') + "100 " +
                                      std::string(19, ' ') + "0 ✓ ✗        7        0\n" + kReset);

  // All columns after the flags are right-aligned here: 12 gets 7 spaces in front to fill 9, and
  // the quality 2 gets 33 to fill 34.
  data::AccountOffer offer;
  offer.Flags = data::LedgerEntryFlag(0x00020000);
  offer.Sequence = 12;
  offer.Quality = issued("2");
  offer.TakerPays = *data::NewAmount("20/TVZ");
  offer.TakerGets = *data::NewAmount("10/USD/" + peer.String());
  std::string pays = offer.TakerPays.String(), gets = offer.TakerGets.String();
  EXPECT_EQ(print(offer, Default), kYellow + "Offer: 00020000 " + std::string(7, ' ') + "12 " +
                                       std::string(33, ' ') + "2 " +
                                       std::string(62 - pays.size(), ' ') + pays + " " +
                                       std::string(62 - gets.size(), ' ') + gets + "\n" + kReset);

  data::Balance balance;
  balance.CounterParty = peer;
  balance.Currency = *data::NewCurrency("USD");
  // The balance and the change are both right-aligned in 20 columns, so "5" has 19 spaces in front
  // and "-1" has 18. The currency between them has no fixed width.
  balance.Balance = *data::NewValue("5", false);
  balance.Change = *data::NewValue("-1", false);
  std::string balanceLine = "CounterParty: " + pad(peer.String(), 34) +
                            "  Currency: USD Balance: " + std::string(19, ' ') +
                            "5 Change: " + std::string(18, ' ') + "-1";
  EXPECT_EQ(print(balance, DoubleIndent), "\x1b[35m        " + balanceLine + "\n" + kReset);
  // Two equal elements show the single space between them and none before the closing bracket.
  data::BalanceSlice balances{balance, balance};
  EXPECT_EQ(print(balances, Default),
            kRed + "[" + balance.String() + " " + balance.String() + "]\n" + kReset);

  data::Trade trade;
  trade.Giver = peer;
  trade.Taker = other;
  // Got and Paid differ, so the expected line also fixes their order: Got stands before the arrow,
  // although Paid is set first here.
  trade.Paid = *data::NewAmount("10/TVZ");
  trade.Got = *data::NewAmount("5/USD/" + peer.String());
  std::string got = trade.Got.String(), paid = trade.Paid.String();
  // The rate comes from the trade's own method, so this checks its width and its eight decimals,
  // not its value.
  EXPECT_EQ(print(trade, Default), "\x1b[34mTrade: " + peer.String() + " => " + other.String() +
                                       "  " + common::Sprintf("%22.8f", trade.Rate()) + "  " +
                                       std::string(60 - got.size(), ' ') + got + " =>  " +
                                       pad(paid, 60) + "\n" + kReset);

  data::OrderBookOffer book;
  book.Offer.Account = peer;
  // Any value other than 0 gives the "✓". The sequence is not set and shows as 0 at the end of its
  // 8 columns. Only the start of the line is compared here, as another test checks the whole of
  // it.
  book.Offer.Expiration = 99;
  book.Offer.TakerPays = offer.TakerPays;
  book.Offer.TakerGets = offer.TakerGets;
  std::string bookLine = print(book, Default);
  EXPECT_TRUE(bookLine.starts_with(kYellow + "Offer: " + peer.String() + "        0 ✓ "))
      << bookLine;
}

// A transaction holding a memo is marked ✓ after its fee.
TEST_F(PrinterTest, MemoMark) {
  data::AccountSet set;
  set.Account = accountOf(0x11);
  set.Fee = *data::NewNativeValue(10);
  // The first "✗" is for the missing signature and stays the same in both prints, so only the memo
  // mark after the fee can differ.
  std::string lead = kGreen + "✗ " + pad("AccountSet", 11) + " " + pad("0.00001", 8) + " ";
  std::string line = print(set, Default);
  EXPECT_TRUE(line.starts_with(lead + "✗ ")) << line;
  // An empty memo is enough, because the mark depends on the list having an element and not on
  // what is in it.
  set.Memos.emplace_back();
  line = print(set, Default);
  EXPECT_TRUE(line.starts_with(lead + "✓ ")) << line;
}

// An order-book offer's whole line; it is marked ✓ only for an expiration other than 0.
TEST_F(PrinterTest, OrderBookOfferLines) {
  // The mirror of pad: spaces go in front, for columns that are right-aligned.
  auto right = [](const std::string& s, size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
  };
  auto owner = accountOf(0x55);
  data::OrderBookOffer book;
  book.Offer.Account = owner;
  book.Offer.Sequence = 21;
  book.Offer.TakerPays = *data::NewAmount("20/TVZ");
  book.Offer.TakerGets = *data::NewAmount("10/USD/" + owner.String());
  std::string pays = book.Offer.TakerPays->String(), gets = book.Offer.TakerGets->String();
  std::string ratio = book.Offer.Ratio().String();
  // An expiration of 0 and an absent one are separate cases with the same mark, so a check for
  // mere presence would fail the second.
  const struct {
    std::optional<uint32_t> expiration;
    std::string mark;
  } cases[] = {{99, "✓"}, {0, "✗"}, {std::nullopt, "✗"}};
  for (const auto& c : cases) {
    // The offer is reused and only this field changes, so the rest of the expected line is the
    // same for each case.
    book.Offer.Expiration = c.expiration;
    EXPECT_EQ(print(book, Default), kYellow + "Offer: " + right(owner.String(), 34) + " " +
                                        right("21", 8) + " " + c.mark + " " + right(ratio, 25) +
                                        " " + right(pays, 62) + " " + right(gets, 62) + "\n" +
                                        kReset)
        << c.expiration.value_or(12345);
  }
}

// Flags print as eight hexadecimal digits in capitals.
TEST_F(PrinterTest, FlagsInCapitals) {
  data::AccountRoot root;
  root.Account = accountOf(0x44);
  // Holds hexadecimal letters, which the flags in the earlier tests lack, so small letters would
  // show up here.
  root.Flags = data::LedgerEntryFlag(0x00AB00CD);
  root.Balance = *data::NewNativeValue(25);
  EXPECT_EQ(print(root, Default), kWhite + pad("AccountRoot", 11) + " " +
                                      pad(root.Account->String(), 34) + " 00AB00CD 0.000025\n" +
                                      kReset);
  data::AccountOffer offer;
  offer.Flags = data::LedgerEntryFlag(0x000E0000);
  offer.Quality = data::NonNativeValue(*data::NewValue("2", false));
  offer.TakerPays = *data::NewAmount("20/TVZ");
  offer.TakerGets = *data::NewAmount("10/USD/" + accountOf(0x55).String());
  std::string line = print(offer, Default);
  EXPECT_TRUE(line.starts_with(kYellow + "Offer: 000E0000 ")) << line;
  data::Validation validation;
  // The high bit is set too, so the value must print as unsigned, in eight digits.
  validation.Flags = 0x8000000A;
  line = print(validation, Default);
  // The flags stand in the middle of the line, so it is searched. The spaces on both sides make
  // sure the whole column matches.
  EXPECT_NE(line.find(" 8000000A "), std::string::npos) << line;
}

// A line that cannot be made prints its error's text in the info style, without indent.
TEST_F(PrinterTest, ALineThatCannotBeMadePrintsItsError) {
  // Asks for an indent and the hash, yet neither may appear: the missing transaction is found
  // before any hash is computed, and Println prints errors with the default flags.
  data::TransactionWithMetaData empty;
  EXPECT_EQ(print(empty, Indent | ShowTransactionId),
            kRed + "transaction with metadata holds no transaction\n" + kReset);
  data::Directory directory;
  // The same rule for an unknown entry kind: the double indent is dropped along with the line.
  EXPECT_EQ(print(directory, DoubleIndent), kRed + "Unknown Ledger Entry Type\n" + kReset);
}

// Colours reach a terminal and stay out of anything else, and out of a "dumb" terminal.
TEST(PrinterOutput, ColoursOnlyOnATerminal) {
  auto p = signedPayment();
  // Reads until there is nothing more. On the pipe that is a read of 0, once the write end is
  // closed. On the terminal, whose other end stays open, it is the failed read of a non-blocking
  // descriptor.
  auto readAll = [](int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  };

  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::setenv("TERM", "xterm", 1);
  // TERM is read inside this call, so it has to be set before it.
  SetOutputFd(slave);
  Println(p, Default);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  // The master is non-blocking by now; otherwise the last read would wait for more output, as the
  // slave is still open.
  std::string onTerminal = readAll(master);
  EXPECT_TRUE(onTerminal.starts_with(kGreen)) << onTerminal;

  ::setenv("TERM", "dumb", 1);
  // Needed although the descriptor is the same: the first output made its colour choice under
  // "xterm" and would keep it.
  SetOutputFd(slave);
  Println(p, Default);
  std::string dumb = readAll(master);
  EXPECT_EQ(dumb.find('\x1b'), std::string::npos) << dumb;
  ::close(slave);
  ::close(master);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::setenv("TERM", "xterm", 1);
  // TERM names a capable terminal again, so the pipe itself must be the reason for the missing
  // colours.
  SetOutputFd(pipeFds[1]);
  // Nothing reads the pipe yet, which works because one line fits in its buffer.
  Println(p, Default);
  ::close(pipeFds[1]);
  // The write end is closed before this, or the loop in readAll would never see the end.
  std::string piped = readAll(pipeFds[0]);
  ::close(pipeFds[0]);
  EXPECT_TRUE(piped.starts_with("✓ Payment")) << piped;
  EXPECT_EQ(piped.find('\x1b'), std::string::npos);
  // The shared output still points at a closed descriptor, so later prints need it set back.
  SetOutputFd(STDOUT_FILENO);
}

}  // namespace
}  // namespace chain::terminal
