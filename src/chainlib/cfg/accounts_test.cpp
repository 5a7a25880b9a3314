/*
 * Checks how Config indexes account sections and answers account, key-pair and amount lookups.
 * Apart from the last test, which uses a default-constructed Config, the tests write ini texts
 * into the fixture's directory, load them through Load() and compare both the answers and the
 * lines gathered in `logged`. The three fixture accounts come from fixed seed bytes, so their
 * expected addresses can be computed rather than spelled out. TearDown searches `logged` after
 * each test, so a test that clears it midway has just its remaining lines checked.
 */
#include <gtest/gtest.h>

#include "chain/data/account.h"
#include "chain/data/amount.h"
#include "chainlib/cfg/config.h"
#include "chainlib/cfg/test_fixture.h"

namespace chainlib::cfg {
namespace {

namespace data = chain::data;
using chain::crypto::KeyType;

// A secret seed text and the address of its wallet key.
struct TestAccount {
  std::string secret, address;
  data::Account account;
};

// Fills the seed with consecutive bytes from `first` (1 gives 1, 2, 3, ...), wrapping modulo 256,
// and takes the ECDSA account at index 0. GetAccountKeypair must derive the same account from the
// secret text for the address comparisons below to hold.
TestAccount makeAccount(uint8_t first) {
  data::Seed seed;
  for (size_t i = 0; i < seed.bytes.size(); i++) seed.bytes[i] = uint8_t(first + i);
  data::Account account = *seed.AccountId(KeyType::ECDSA, 0);
  return {seed.String(), account.String(), account};
}

const TestAccount kAlice = makeAccount(1);
const TestAccount kBob = makeAccount(40);
const TestAccount kCarol = makeAccount(80);

// A key file as the generate command writes it.
std::string keyFile(const TestAccount& a, const std::string& nickname) {
  // The section is named by the address, which makes this the by-address layout. An empty nickname
  // leaves the key out instead of writing an empty value.
  File f;
  Section& s = f.NewSection(a.address);
  s.Set("address", a.address);
  s.Set("secret", a.secret);
  s.Set("type", "ecdsa");
  s.Set("sequence", "0");
  if (!nickname.empty()) s.Set("nickname", nickname);
  return *f.Encode();
}

class AccountsTest : public ConfigDirTest {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed load is
  // recorded and yields an empty Config, so the test goes on to failing lookups instead of
  // dereferencing a missing result.
  Config Load() {
    auto c = LooseLoadGlob(Pattern());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : Config();
  }
  // No secret of the fixture accounts reached the plain log.
  void TearDown() override {
    for (const auto& line : logged) {
      for (const auto* a : {&kAlice, &kBob, &kCarol}) {
        EXPECT_EQ(line.find(a->secret), std::string::npos) << line;
      }
    }
    ConfigDirTest::TearDown();
  }
};

TEST_F(AccountsTest, KeyFileSectionIsIndexedByNickname) {
  Write("orvane-a.cfg", keyFile(kAlice, "alice"));
  Config c = Load();

  auto named = c.GetAccountByNickname("alice");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Account, kAlice.account);
  // Without a "tag" key the tag is absent, which differs from a configured tag of 0.
  EXPECT_FALSE(named->Tag);
  EXPECT_EQ(c.FormatAccountName(kAlice.account), "alice");
  EXPECT_EQ(c.GetAccountNickname(kAlice.account), std::pair(std::string("alice"), true));
  // The key file already carries "address", so this holds without the load setting it;
  // NicknameSectionWithoutAddressKey covers the other case.
  EXPECT_EQ(c.Get(kAlice.address, "address"), kAlice.address);

  auto pair = c.GetAccountKeypair(kAlice.account);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->Address, kAlice.address);

  auto map = c.GetAccountMap();
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::map<std::string, data::Account>{{"alice", kAlice.account}}));
  EXPECT_TRUE(logged.empty());
}

TEST_F(AccountsTest, NicknameSectionWithAddress) {
  // By-nickname layout: the section name itself is the nickname, so no "nickname" key is needed.
  Write("a.cfg", "[bob]\naddress = " + kBob.address + "\ntag = 42\n");
  Config c = Load();
  auto named = c.GetAccountByNickname("bob");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Account, kBob.account);
  EXPECT_EQ(named->Tag, 42u);
  EXPECT_EQ(c.FormatAccountName(kBob.account), "bob");
  auto map = c.GetAccountMap();
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::map<std::string, data::Account>{{"bob", kBob.account}}));
}

// The secret of an account is looked for in its own section, then in [ecdsa], then in the
// default section; the first non-empty one wins. Each place holds a different seed here, so the
// pair's address tells which one was taken.
TEST_F(AccountsTest, SecretLookupOrder) {
  // Bob's own section deliberately holds Alice's seed and the default section holds Carol's. A
  // pair with Alice's address therefore proves that Bob's section was read.
  const std::string own = "[" + kBob.address + "]\nsecret = " + kAlice.secret + "\n";
  const std::string ecdsa = "[ecdsa]\n" + kBob.address + " = " + kBob.secret + "\n";
  // This line belongs to the default section only while no header precedes it, so `top` has to
  // open each text that uses it.
  const std::string top = kBob.address + " = " + kCarol.secret + "\n";
  const std::string emptyOwn = "[" + kBob.address + "]\nsecret =\n";
  struct Case {
    const char* what;
    std::string text;
    std::string address;  // of the pair made; empty: no secret found
  } cases[] = {
      {"own section first", top + own + ecdsa, kAlice.address},
      {"then [ecdsa]", top + ecdsa, kBob.address},
      {"an empty secret does not count", top + emptyOwn + ecdsa, kBob.address},
      {"then the default section", top + "[bob]\naddress = " + kBob.address + "\n", kCarol.address},
      {"none", "[bob]\naddress = " + kBob.address + "\n", ""},
  };
  // Each case writes a.cfg anew and loads a fresh Config. A secret left over from an earlier case
  // would show in the last one, which expects none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write("a.cfg", c.text);
    Config config = Load();
    auto pair = config.GetAccountKeypair(kBob.account);
    if (c.address.empty()) {
      ASSERT_FALSE(pair);
      EXPECT_EQ(pair.error().Message(), "No secret found for " + kBob.address);
    } else {
      ASSERT_TRUE(pair) << pair.error().Message();
      EXPECT_EQ(pair->Address, c.address);
    }
  }
}

// With neither "nickname" nor "address" the section stays out of the index, so name lookups fall
// back to the address text. The key pair is still found, because the secret is looked up by
// section name and not through the index.
TEST_F(AccountsTest, AddressSectionWithoutNicknameIsNotIndexed) {
  Write("a.cfg", "[" + kAlice.address + "]\nsecret = " + kAlice.secret + "\n");
  Config c = Load();
  EXPECT_FALSE(c.GetAccountByNickname(kAlice.address));
  EXPECT_EQ(c.FormatAccountName(kAlice.account), kAlice.address);
  EXPECT_EQ(c.GetAccountNickname(kAlice.account), std::pair(kAlice.address, false));
  EXPECT_TRUE(c.GetAccountKeypair(kAlice.account));
  EXPECT_TRUE(c.GetAccountMap()->empty());
}

// A later section with the same nickname wins; the earlier account keeps its nickname.
TEST_F(AccountsTest, NicknameDefinedTwice) {
  Write("a.cfg", keyFile(kAlice, "alice"));
  Write("b.cfg", keyFile(kBob, "alice"));
  Config c = Load();
  // The index has one entry per nickname but the reverse map has one per account. Both accounts
  // therefore print as "alice", while reading "alice" back gives Bob, whose file b.cfg loads after
  // a.cfg.
  EXPECT_EQ(c.GetAccountByNickname("alice")->Account, kBob.account);
  EXPECT_EQ(c.FormatAccountName(kAlice.account), "alice");
  EXPECT_EQ(c.FormatAccountName(kBob.account), "alice");
  EXPECT_EQ(c.GetAccountMap()->size(), 1u);
}

TEST_F(AccountsTest, Tags) {
  struct Case {
    // An empty value counts as a bad tag, unlike a missing key, which gives an account without a
    // tag. 18446744073709551616 is 2^64, one more than a 64-bit number holds, so it fails as out
    // of range instead of being cut to 32 bits.
    std::string tag;
    std::optional<uint32_t> want;  // none: not found
    std::string log;
  } cases[] = {
      {"42", 42, ""},
      {"0", 0, ""},
      {"4294967297", 1, ""},  // the low 32 bits of a 64-bit number
      {"12x", std::nullopt, "config [bob] bad tag \"12x\": parsing \"12x\": invalid syntax\n"},
      {"-1", std::nullopt, "config [bob] bad tag \"-1\": parsing \"-1\": invalid syntax\n"},
      {"", std::nullopt, "config [bob] bad tag \"\": parsing \"\": invalid syntax\n"},
      {"18446744073709551616", std::nullopt,
       "config [bob] bad tag \"18446744073709551616\": parsing \"18446744073709551616\": value "
       "out of range\n"},
      {kAlice.secret, std::nullopt,
       "config [bob] bad tag \"<secret withheld>\": parsing \"<secret withheld>\": invalid "
       "syntax\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // The log is compared as a whole, so lines of the previous case have to go first.
    logged.clear();
    Write("a.cfg", "[bob]\naddress = " + kBob.address + "\ntag = " + c.tag + "\n");
    Config config = Load();
    auto named = config.GetAccountByNickname("bob");
    if (c.want) {
      ASSERT_TRUE(named);
      EXPECT_EQ(named->Tag, c.want);
      EXPECT_TRUE(logged.empty());
    } else {
      EXPECT_FALSE(named);
      // Compared before the AccountFromArg call below, since that call looks the nickname up again
      // and may log once more.
      EXPECT_EQ(logged, std::vector<std::string>{c.log});
      // A nickname with a bad tag is refused as an argument; it is not accepted with the tag
      // dropped.
      EXPECT_FALSE(config.AccountFromArg("bob"));
    }
  }
}

// A bad address leaves the section out of the index, with one line on the plain log.
TEST_F(AccountsTest, BadAddresses) {
  std::string typo = kBob.address;
  // Picks 'p' when the last character already is 'q', so the text is sure to change whatever the
  // address ends in.
  typo.back() = typo.back() == 'q' ? 'p' : 'q';
  Write("a.cfg", "nickname = top\n[nothere]\nnickname = x\n[" + typo + "]\nnickname = y\n" +
                     "[carol]\naddress = junk\n[dave]\naddress = " + kCarol.secret + "\n");
  Config c = Load();
  // The lines follow the order of the sections in the file. The first shows two spaces and empty
  // brackets because the default section's name is empty. By-address sections report their own
  // name, by-nickname sections the "address" value and the nickname.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Bad address  in []\n",
                        "Bad address nothere in [nothere]\n",
                        "Bad address " + typo + " in [" + typo + "]\n",
                        "Bad address [junk] with nickname \"carol\"\n",
                        "Bad address [<secret withheld>] with nickname \"dave\"\n",
                    }));
  for (auto nick : {"top", "x", "y", "carol", "dave"}) EXPECT_FALSE(c.GetAccountByNickname(nick));
  auto map = c.GetAccountMap();
  // Sections with bad addresses are left out one by one; they fail neither the load nor the map.
  ASSERT_TRUE(map) << map.error().Message();
  EXPECT_TRUE(map->empty());
}

// Indexing a section by its nickname adds "address" to the section: the nickname must not be
// read through a reference into the key list that the addition moves.
TEST_F(AccountsTest, NicknameSectionWithoutAddressKey) {
  Write("a.cfg", "[qqqqqqqqqqqqqqqqqqqqqhoLvTp]\nnickname = zero\n");
  Config c = Load();
  auto named = c.GetAccountByNickname("zero");
  ASSERT_TRUE(named);
  // The zero account is an ordinary find: absence is told by the empty optional, not by IsZero().
  EXPECT_TRUE(named->Account.IsZero());
  EXPECT_EQ(c.FormatAccountName(named->Account), "zero");
  // The file has no "address" key here, so this value can only come from the load, which sets it
  // to the section name in memory.
  EXPECT_EQ(c.Get("qqqqqqqqqqqqqqqqqqqqqhoLvTp", "address"), "qqqqqqqqqqqqqqqqqqqqqhoLvTp");
}

// A seed mistyped by one character does not decode, but it still looks like a seed: no line and
// no error shows it.
TEST_F(AccountsTest, MistypedSecretsAreWithheld) {
  std::string typo = kCarol.secret;
  // Changing one character inside the text keeps its length and its opening characters, which
  // leaves it looking like a seed.
  typo[7] = typo[7] == 'q' ? 'p' : 'q';
  // The mistyped seed stands once as a section name and once as an "address" value, so both forms
  // of the log line are covered.
  Write("a.cfg", "[" + typo + "]\nnickname = x\n[dave]\naddress = " + typo + "\n");
  Config c = Load();
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Bad address <secret withheld> in [<secret withheld>]\n",
                        "Bad address [<secret withheld>] with nickname \"dave\"\n",
                    }));
  auto arg = c.AccountFromArg(typo);
  ASSERT_FALSE(arg);
  EXPECT_EQ(arg.error().Message(), "Not an address: <secret withheld>");
  auto amount = c.AmountFromArg("1/USD/" + typo);
  ASSERT_FALSE(amount);
  EXPECT_EQ(amount.error().Message().find(typo), std::string::npos) << amount.error().Message();
  // TearDown looks for the intact secrets only, so the mistyped one needs its own search. It comes
  // after both argument calls to take in lines they may have logged.
  for (const auto& line : logged) EXPECT_EQ(line.find(typo), std::string::npos) << line;
}

TEST_F(AccountsTest, AccountFromArg) {
  Write("a.cfg", "[bob]\naddress = " + kBob.address + "\ntag = 7\n");
  Config c = Load();
  // Alice has no section in this file: an address is accepted as it is and brings no tag, while
  // "bob" brings the configured 7. A secret passed by mistake is refused without being repeated.
  struct Case {
    std::string arg;
    std::string address;  // empty: the error below
    std::optional<uint32_t> tag;
    std::string error;
  } cases[] = {
      {kAlice.address, kAlice.address, std::nullopt, ""},
      {"bob", kBob.address, 7, ""},
      {"nobody", "", std::nullopt, "Not an address: nobody"},
      {kAlice.secret, "", std::nullopt, "Not an address: <secret withheld>"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.arg);
    auto got = c.AccountFromArg(k.arg);
    if (k.address.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), k.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Account.String(), k.address);
      EXPECT_EQ(got->Tag, k.tag);
    }
  }
}

// No error text of a key-pair lookup holds the configured secret, however it is broken.
TEST_F(AccountsTest, BadSecretStaysOutOfErrors) {
  std::string typo = kAlice.secret;
  typo[5] = typo[5] == 'q' ? 'p' : 'q';
  // Four ways to break the secret: one character changed, one added, the text cut to 20
  // characters, and an address in its place. In the last case the secret equals Alice's address,
  // so even "No secret found for" with that address would fail the check; the error has to come
  // from parsing the value.
  for (const std::string& secret :
       {typo, kAlice.secret + "x", kAlice.secret.substr(0, 20), kAlice.address}) {
    SCOPED_TRACE(secret);
    std::string text = "[" + kAlice.address + "]\nsecret = " + secret + "\n";
    Write("a.cfg", text);
    Config c = Load();
    auto pair = c.GetAccountKeypair(kAlice.account);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().Message().find(secret), std::string::npos) << pair.error().Message();
  }
}

TEST_F(AccountsTest, Amounts) {
  Write("a.cfg", keyFile(kAlice, "alice"));
  Config c = Load();

  auto amount = c.AmountFromArg("10/CNY/alice");
  ASSERT_TRUE(amount) << amount.error().Message();
  // The nickname is replaced by its address before the amount is built, so both spellings give
  // equal amounts.
  EXPECT_TRUE(amount->Equals(*data::NewAmount("10/CNY/" + kAlice.address)));
  // Resolving a nickname logs the three parts once. The check stands before the later calls so
  // that it sees this line alone.
  EXPECT_EQ(logged, std::vector<std::string>{"[10 CNY alice]\n"});
  EXPECT_EQ(c.FormatAmount(*amount), "10/CNY/alice");

  auto direct = c.AmountFromArg("10/CNY/" + kAlice.address);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->Equals(*amount));

  // A nickname stands only as the third and last part.
  EXPECT_FALSE(c.AmountFromArg("10/CNY/alice/x"));

  auto unknown = c.AmountFromArg("10/CNY/nobody");
  ASSERT_FALSE(unknown);
  // An unknown nickname gives the amount parser's error for the text as typed, not an error about
  // nicknames.
  EXPECT_EQ(unknown.error().Message(), data::NewAmount("10/CNY/nobody").error().Message());

  // Bob has no section here, and the next amount names no issuer at all; both print as the
  // amount's own text.
  auto other = *data::NewAmount("10/CNY/" + kBob.address);
  EXPECT_EQ(c.FormatAmount(other), other.String());
  auto native = *data::NewAmount("5/TVZ");
  EXPECT_EQ(c.FormatAmount(native), native.String());
}

TEST_F(AccountsTest, DefaultAccount) {
  // "account" has to come before the key file's section header, or it would become a key of
  // Alice's section.
  Write("a.cfg", "account = alice\n" + keyFile(kAlice, "alice"));
  Config c = Load();
  auto named = c.GetDefaultAccount();
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Account, kAlice.account);
}

// A default-constructed Config holds an empty state, not a null one, so the lookups work without a
// load and fall back as they do for unknown names.
TEST_F(AccountsTest, EmptyConfigurationFindsNothing) {
  Config c;
  EXPECT_FALSE(c.GetDefaultAccount());
  EXPECT_FALSE(c.GetAccountByNickname("alice"));
  EXPECT_TRUE(c.GetAccountMap()->empty());
  EXPECT_EQ(c.FormatAccountName(kAlice.account), kAlice.address);
  EXPECT_FALSE(c.GetAccountKeypair(kAlice.account));
  EXPECT_FALSE(c.AccountFromArg("alice"));
}

}  // namespace
}  // namespace chainlib::cfg
