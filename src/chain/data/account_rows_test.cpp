/*
 * Tests the account rows through their JSON forms: small helpers build the text of rows and ledger
 * entries, the JSON readers turn it into values, and the tests sort, search, update and write
 * those. Row lists come from readJson, while the upkeep tests build their lists from entries read
 * by ReadLedgerEntryJSON. In the upkeep tests Me owns the lists, and Bank and Shop are the other
 * parties.
 */
#include "chain/data/account_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/data/json.h"
#include "chain/data/view_fixture.h"
#include "common/format.h"

namespace chain::data {
namespace {

using common::Sprintf;
using testing::AccountOf;
using testing::IssuedJson;

// The line tests rely on the byte order of these accounts: Me, then Bank, then Shop.
const Account Me = AccountOf(0x11), Bank = AccountOf(0x22), Shop = AccountOf(0x33);

template <class T>
T readJson(const std::string& text) {
  T out{};
  auto st = UnmarshalJSON(text, out);
  // EXPECT does not stop the test, so after a failed read the caller goes on with whatever `out`
  // holds. The error is touched only when the check fails.
  EXPECT_TRUE(st.has_value()) << st.error().Message() << "\n" << text;
  return out;
}

std::string writeJson(const auto& v) {
  auto text = MarshalJSON(v);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  // A failed write gives an empty string, so the caller's comparison fails instead of reading a
  // missing value.
  return text ? *text : std::string();
}

// An "account_offers" row.
std::string offerRow(uint32_t seq, std::string_view pays, std::string_view gets) {
  // `pays` and `gets` are JSON fragments: a quoted number for a native amount, an object for an
  // issued one. The key order puts `gets` before `pays`, the reverse of the parameters.
  return Sprintf(R"({"flags":0,"quality":"1","seq":%d,"taker_gets":%s,"taker_pays":%s})", seq, gets,
                 pays);
}

std::string usd(std::string_view value, const Account& issuer) {
  return IssuedJson(value, "USD", issuer);
}

// Reduces a list to its sequences, so one comparison checks both its content and its order.
std::vector<uint32_t> sequences(const AccountOfferSlice& offers) {
  std::vector<uint32_t> out;
  for (const auto& o : offers) out.push_back(o.Sequence);
  return out;
}

TEST(AccountOffers, SortFindAndGet) {
  auto offers = readJson<AccountOfferSlice>("[" + offerRow(5, R"("1")", usd("1", Bank)) + "," +
                                            offerRow(9, R"("1")", usd("1", Bank)) + "," +
                                            offerRow(7, R"("1")", usd("1", Bank)) + "]");
  // The text lists 5, 9, 7; Find and Get below need descending order.
  offers.Sort();
  EXPECT_EQ(sequences(offers), (std::vector<uint32_t>{9, 7, 5}));
  struct Case {
    uint32_t sequence;
    size_t find;
    bool found;
  };
  // The missing sequences fall before the first row (10), between two rows (8) and past the last
  // (4). Find gives a position for each of them while Get gives null.
  const Case cases[] = {{10, 0, false}, {9, 0, true}, {8, 1, false},
                        {7, 1, true},   {5, 2, true}, {4, 3, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(offers.Find(c.sequence), c.find) << c.sequence;
    const AccountOffer* got = offers.Get(c.sequence);
    EXPECT_EQ(got != nullptr, c.found) << c.sequence;
    if (got) {
      EXPECT_EQ(got->Sequence, c.sequence);
    }
  }
  // Get points at the row inside the list, not at a copy.
  EXPECT_EQ(offers.Get(7), &offers[1]);
  EXPECT_EQ(AccountOfferSlice{}.Find(3), 0u);
}

// Offers whose TakerPays is native and whose TakerGets is USD from Bank, in list order.
TEST(AccountOffers, GetSequencesMatchesBothAssets) {
  auto offers = readJson<AccountOfferSlice>("[" + offerRow(8, R"("10")", usd("1", Bank)) + "," +
                                            offerRow(7, R"("10")", usd("1", Shop)) + "," +
                                            offerRow(6, usd("1", Bank), R"("10")") + "," +
                                            offerRow(5, R"("10")", IssuedJson("1", "EUR", Bank)) +
                                            "," + offerRow(4, R"("20")", usd("3", Bank)) + "]");
  Asset native{"TVZ", ""};
  Asset bankUsd{"USD", Bank.String()};
  // Only 8 and 4 fit: 7 has Shop as its issuer, 6 has the two sides swapped, and 5 is in EUR. The
  // amounts themselves play no part, as 10 and 20 drops both match.
  EXPECT_EQ(offers.GetSequences(native, bankUsd), (std::vector<uint32_t>{8, 4}));
  EXPECT_EQ(offers.GetSequences(bankUsd, native), (std::vector<uint32_t>{6}));
  EXPECT_TRUE(offers.GetSequences(native, native).empty());
}

TEST(Asset, MatchesAndText) {
  Amount drops = *NewAmount("10");
  Amount bankUsd = *NewAmount("1/USD/" + Bank.String());
  struct Case {
    Asset asset;
    // A reference to one of the two amounts above, which must outlive the cases.
    const Amount& amount;
    bool matches;
  };
  // The mismatches differ in one respect at a time: issuer, currency, or native against issued.
  const Case cases[] = {
      {{"TVZ", ""}, drops, true},
      {{"TVZ", ""}, bankUsd, false},
      {{"USD", Bank.String()}, bankUsd, true},
      {{"USD", Shop.String()}, bankUsd, false},
      {{"EUR", Bank.String()}, bankUsd, false},
      {{"USD", Bank.String()}, drops, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.asset.Matches(c.amount), c.matches) << c.asset.String() << " " << c.amount.String();
  }
  EXPECT_EQ((Asset{"TVZ", ""}).String(), "TVZ");
  EXPECT_EQ((Asset{"USD", Bank.String()}).String(), "USD/" + Bank.String());
  // The way back: an amount's own asset carries the currency and issuer text that Matches
  // compares.
  EXPECT_EQ(bankUsd.Asset(), (Asset{"USD", Bank.String()}));
  EXPECT_TRUE(drops.Asset().IsNative());
}

// An "account_lines" row.
std::string lineRow(const Account& peer, std::string_view currency, std::string_view balance) {
  // Both no_tavrin keys are left out and currency comes before balance, so reading must accept
  // absent keys and an order other than the one written.
  return Sprintf(R"({"account":"%s","currency":"%s","balance":"%s","limit":"100","limit_peer":"0",)"
                 R"("quality_in":0,"quality_out":0})",
                 peer.String(), currency, balance);
}

TEST(AccountLines, SortOrdersFindAndGet) {
  auto lines =
      readJson<AccountLineSlice>("[" + lineRow(Shop, "USD", "-10") + "," +
                                 lineRow(Bank, "USD", "5") + "," + lineRow(Shop, "EUR", "1") + "]");
  // EUR comes first by currency; within USD the magnitudes decide, so 5 stands before -10.
  lines.SortByCurrencyAmount();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Currency, *NewCurrency("EUR"));
  EXPECT_TRUE(lines[1].Balance.Equals(*NewValue("5", false)));
  EXPECT_TRUE(lines[2].Balance.Equals(*NewValue("-10", false)));

  // The searches below are valid only in this order.
  lines.SortbyCurrencyAccount();
  EXPECT_EQ(lines[1].Account, Bank);  // USD: Bank's bytes before Shop's
  EXPECT_EQ(lines[2].Account, Shop);
  Currency usdCode = *NewCurrency("USD");
  // Currency is compared before account, so Shop's EUR line precedes Bank's USD line although
  // Bank's bytes are lower.
  EXPECT_EQ(lines.Find(Shop, *NewCurrency("EUR")), 0u);
  EXPECT_EQ(lines.Find(Bank, usdCode), 1u);
  EXPECT_EQ(lines.Find(Me, usdCode), 1u);  // Me's bytes sort first: not found, at Bank's place
  EXPECT_EQ(lines.Get(Me, usdCode), nullptr);
  EXPECT_EQ(lines.Get(Shop, usdCode), &lines[2]);
  // A key above every line gives the list's size, which is not a valid index.
  EXPECT_EQ(lines.Find(Shop, *NewCurrency("ZZZ")), 3u);
  EXPECT_EQ(lines[2].Asset(), (Asset{"USD", Shop.String()}));
}

// A trust-line entry, read from its JSON form as a ledger entry.
TavrinState lineEntry(const Account& low, const Account& high, std::string_view balance,
                      uint32_t flags, uint32_t lowQualityIn = 0, uint32_t highQualityIn = 0) {
  // The high limit is 50 and the low limit 20 in every entry, so a row's Limit shows which side it
  // was read from. The sides are taken from the limits' issuers, so the balance needs no real
  // issuer.
  std::string text =
      Sprintf(R"({"LedgerEntryType":"TavrinState","index":"%s","Balance":%s,"Flags":%d,)"
              R"("HighLimit":%s,"LowLimit":%s,"LowQualityIn":%d,"HighQualityIn":%d})",
              testing::Hex64('A'), IssuedJson(balance, "USD", {}), flags, usd("50", high),
              usd("20", low), lowQualityIn, highQualityIn);
  auto entry = ReadLedgerEntryJSON(text);
  EXPECT_TRUE(entry.has_value()) << entry.error().Message();
  // An entry of another type makes the cast null, and an empty entry is returned. The entry is
  // copied out, so the caller holds nothing that belongs to the local result.
  auto* line = entry ? dynamic_cast<TavrinState*>(entry->get()) : nullptr;
  return line ? *line : TavrinState{};
}

TEST(AccountLines, UpkeepFromTrustLineEntries) {
  // Me is low against Bank, high against Shop.
  TavrinState withBank = lineEntry(Me, Bank, "3", kLowNoTavrin, 7, 8);
  // The same low flag is set in both entries: it is Me's own setting against Bank, but the peer's
  // setting against Shop.
  TavrinState withShop = lineEntry(Shop, Me, "3", kLowNoTavrin, 7, 8);
  AccountLineSlice lines;
  // Shop goes in before Bank, so the order checked below comes from the insert position, not from
  // the order of the calls.
  EXPECT_TRUE(lines.Add(Me, withShop));
  EXPECT_TRUE(lines.Add(Me, withBank));
  EXPECT_FALSE(lines.Add(Me, withBank));  // already there
  // Me on both sides, then Me on neither: no single view exists, so nothing is added.
  EXPECT_FALSE(lines.Add(Me, lineEntry(Me, Me, "3", 0)));
  EXPECT_FALSE(lines.Add(Me, lineEntry(Bank, Shop, "3", 0)));
  ASSERT_EQ(lines.size(), 2u);

  Currency usdCode = *NewCurrency("USD");
  const AccountLine* low = lines.Get(Bank, usdCode);
  const AccountLine* high = lines.Get(Shop, usdCode);
  ASSERT_NE(low, nullptr);
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(&lines[0], low);  // kept in currency-then-account order
  struct Case {
    const AccountLine* row;
    std::string_view balance, limit, limitPeer;
    bool noTavrin, noTavrinPeer;
    uint32_t qualityIn;
  };
  // The low row takes the entry as stored. The high row has the balance negated, the limits and
  // flags swapped, and the high side's quality 8 instead of 7.
  const Case cases[] = {
      {low, "3", "20", "50", true, false, 7},
      {high, "-3", "50", "20", false, true, 8},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.row->Balance.Equals(*NewValue(c.balance, false))) << c.row->Balance.String();
    // The balance must remain an issued value after the negation too.
    EXPECT_FALSE(c.row->Balance.IsNative());
    EXPECT_TRUE(c.row->Limit.Equals(*NewValue(c.limit, false)));
    EXPECT_TRUE(c.row->LimitPeer.Equals(*NewValue(c.limitPeer, false)));
    EXPECT_EQ(c.row->NoTavrin, c.noTavrin);
    EXPECT_EQ(c.row->NoTavrinPeer, c.noTavrinPeer);
    EXPECT_EQ(c.row->QualityIn, c.qualityIn);
  }

  // An update takes balance, limits and flags, and keeps the qualities.
  EXPECT_TRUE(lines.Update(Me, lineEntry(Me, Bank, "-4", kHighNoTavrin, 70, 80)));
  // Update writes in place, so `low` still points at the row. It must not be used after the Delete
  // below, which moves or ends the rows behind it.
  EXPECT_TRUE(low->Balance.Equals(*NewValue("-4", false)));
  EXPECT_FALSE(low->NoTavrin);
  EXPECT_TRUE(low->NoTavrinPeer);
  // The new entry carried 70; 7 is still the value from the first Add.
  EXPECT_EQ(low->QualityIn, 7u);
  EXPECT_FALSE(lines.Update(Me, lineEntry(Me, Me, "1", 0)));
  EXPECT_FALSE(lines.Update(Me, lineEntry(Me, AccountOf(0x55), "1", 0)));  // no such row

  EXPECT_TRUE(lines.Delete(Me, withBank));
  // With Bank's line gone, Find lands on Shop's line, so this also shows that Delete compares the
  // row before erasing it.
  EXPECT_FALSE(lines.Delete(Me, withBank));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Account, Shop);
}

Offer offerEntry(uint32_t seq, std::string_view pays, std::string_view gets) {
  // Flags and Expiration are fixed values other than the defaults, so the test can see that Add
  // copies them.
  std::string text = Sprintf(
      R"({"LedgerEntryType":"Offer","index":"%s","Account":"%s","Flags":131072,"Sequence":%d,)"
      R"("TakerPays":%s,"TakerGets":%s,"Expiration":99})",
      testing::Hex64('B'), Me.String(), seq, pays, gets);
  auto entry = ReadLedgerEntryJSON(text);
  EXPECT_TRUE(entry.has_value()) << entry.error().Message();
  auto* offer = entry ? dynamic_cast<Offer*>(entry->get()) : nullptr;
  return offer ? *offer : Offer{};
}

TEST(AccountOffers, UpkeepFromOfferEntries) {
  AccountOfferSlice offers;
  // Added out of order on purpose: the list must come out descending without a call to Sort.
  for (uint32_t seq : {5u, 9u, 7u}) {
    auto added = offers.Add(offerEntry(seq, R"("20000000")", usd("4", Bank)));
    ASSERT_TRUE(added.has_value()) << added.error().Message();
    EXPECT_TRUE(*added);
  }
  EXPECT_EQ(sequences(offers), (std::vector<uint32_t>{9, 7, 5}));
  // This second entry for 7 has other amounts, which would give a quality of 1. The 5000000 found
  // below shows that the first row was kept.
  auto again = offers.Add(offerEntry(7, R"("1")", usd("1", Bank)));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);

  // Quality is TakerPays over TakerGets in the amounts' own units: 20,000,000 drops for 4 USD.
  Value quality = *NewValue("5000000", false);
  const AccountOffer* seven = offers.Get(7);
  ASSERT_NE(seven, nullptr);
  EXPECT_TRUE(seven->Quality.Equals(quality)) << seven->Quality.String();
  EXPECT_EQ(seven->Flags, 131072u);
  EXPECT_EQ(seven->Expiration, 99u);

  // An update replaces the amounts and keeps the quality.
  EXPECT_TRUE(offers.Update(offerEntry(7, R"("1000000")", usd("1", Bank))));
  EXPECT_TRUE(seven->TakerPays.value.Equals(NewAmount(1000000)->value));
  // The new amounts would give 1000000 drops for 1 USD, so 5000000 shows that the quality was not
  // computed again.
  EXPECT_TRUE(seven->Quality.Equals(quality));
  EXPECT_FALSE(offers.Update(offerEntry(8, R"("1")", usd("1", Bank))));

  EXPECT_TRUE(offers.Delete(offerEntry(9, R"("1")", usd("1", Bank))));
  // Position 0 now holds 7, which must survive a second request to delete 9.
  EXPECT_FALSE(offers.Delete(offerEntry(9, R"("1")", usd("1", Bank))));
  EXPECT_EQ(sequences(offers), (std::vector<uint32_t>{7, 5}));

  // Nothing can be divided by a TakerGets of zero, so Add fails instead of answering false.
  auto impossible = offers.Add(offerEntry(3, R"("1")", usd("0", Bank)));
  ASSERT_FALSE(impossible.has_value());
  // The message shows the native amount in whole units: 1 drop is 0.000001.
  EXPECT_EQ(impossible.error().Message(),
            "impossible quality: 0.000001/TVZ 0/USD/" + Bank.String());
  // The failed Add left the list as it was.
  EXPECT_EQ(offers.size(), 2u);
}

// The rows' JSON: keys and order as the server writes them; what is read writes back the same.
TEST(RowJson, KeysOrderAndRoundTrip) {
  std::string line =
      Sprintf(R"({"account":"%s","balance":"-1.5","currency":"USD","limit":"10","limit_peer":"0",)"
              R"("no_tavrin":true,"no_tavrin_peer":false,"quality_in":3,"quality_out":0})",
              Bank.String());
  // The text is already in the written key order, so plain string equality checks keys, order and
  // values at once.
  EXPECT_EQ(writeJson(readJson<AccountLine>(line)), line);

  // The quality 0.5 is not the quotient of these amounts: a row read from JSON keeps the quality
  // it was given.
  std::string offer =
      Sprintf(R"({"flags":0,"quality":"0.5","seq":4,"taker_gets":"2000000","taker_pays":%s,)"
              R"("expiration":null})",
              usd("1", Bank));
  auto row = readJson<AccountOffer>(offer);
  EXPECT_FALSE(row.Expiration.has_value());
  EXPECT_EQ(writeJson(row), offer);
  row.Expiration = 12;
  // The closing brace in the pattern shows that expiration is the last key.
  EXPECT_NE(writeJson(row).find(R"("expiration":12})"), std::string::npos);

  // A native asset is written without an issuer key.
  EXPECT_EQ(writeJson(Asset{"TVZ", ""}), R"({"currency":"TVZ"})");
  // The issuer "x" is not an address, yet it is kept, since an Asset holds its issuer as plain
  // text.
  EXPECT_EQ(writeJson(readJson<Asset>(R"({"currency":"USD","issuer":"x"})")),
            R"({"currency":"USD","issuer":"x"})");
}

// An order-book offer is one object: the Offer entry's members and the book's own.
TEST(RowJson, OrderBookOfferCarriesTheEntryAndItsFunding) {
  // The text has no taker_pays_funded key, so reading must leave that member without a value.
  std::string text =
      Sprintf(R"({"Account":"%s","Flags":0,"LedgerEntryType":"Offer","Sequence":6,"TakerGets":%s,)"
              R"("TakerPays":"3000000","index":"%s","owner_funds":"12.5","quality":"1000000",)"
              R"("taker_gets_funded":%s})",
              Shop.String(), usd("3", Bank), testing::Hex64('C'), usd("2", Bank));
  auto book = readJson<OrderBookOffer>(text);
  EXPECT_EQ(book.Offer.Account, Shop);
  EXPECT_EQ(book.Offer.Sequence, 6u);
  EXPECT_TRUE(book.OwnerFunds.Equals(*NewValue("12.5", false)));
  EXPECT_TRUE(book.Quality.Equals(*NewValue("1000000", false)));
  ASSERT_TRUE(book.TakerGetsFunded.has_value());
  EXPECT_TRUE(book.TakerGetsFunded->value.Equals(*NewValue("2", false)));
  EXPECT_FALSE(book.TakerPaysFunded.has_value());

  std::string written = writeJson(book);
  // The book's own members must be adjacent and in this order.
  EXPECT_NE(written.find(R"("owner_funds":"12.5","quality":"1000000","taker_gets_funded":)"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(R"("taker_pays_funded":null})"), std::string::npos) << written;
  // Reads the null back, this time inside an array. The comparison is with `written`, not `text`,
  // because writing adds the taker_pays_funded key that the input lacks.
  auto again = readJson<std::vector<OrderBookOffer>>("[" + written + "]");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(writeJson(again[0]), written);
}

}  // namespace
}  // namespace chain::data
