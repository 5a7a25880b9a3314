/*
 * Checks ini reading and writing against fixed texts and against each other. dump flattens a File
 * into lines, so that one comparison covers sections, keys, values and their order. The parse and
 * error tables feed Read directly; the Encode tests pin the exact layout, then the round trip,
 * then the refusals. Error cases compare the whole message, which also shows that a secret in the
 * input does not get into it.
 */
#include "chainlib/cfg/ini.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chainlib::cfg {
namespace {

// Every key of the file as "section|key=value", in file order.
std::vector<std::string> dump(const File& f) {
  std::vector<std::string> out;
  // A section without keys leaves no line here, so an empty default section does not show in the
  // expected lists.
  for (const auto& s : f.Sections()) {
    for (const auto& [k, v] : s.Keys()) out.push_back(s.Name() + "|" + k + "=" + v);
  }
  return out;
}

struct ParseCase {
  const char* what;
  std::string text;
  std::vector<std::string> keys;
};

const ParseCase kParseCases[] = {
    {"keys before the first header are the default section's",
     "tavrind = ws://h:1\n[alice]\nnickname = al\n",
     {"|tavrind=ws://h:1", "alice|nickname=al"}},
    {"comments, blank lines and indentation",
     "# top\n  ; indented\n\n\t  k = v\n[s]\n\t# inside\n\tx=1\n",
     {"|k=v", "s|x=1"}},
    {"the first of = and : delimits", "a = b:c\nd: e=f\n", {"|a=b:c", "|d=e=f"}},
    {"a comment after a value is dropped with its blanks",
     "a = text # note\nb = x;y\nc = #\n",
     {"|a=text", "|b=x", "|c="}},
    {"enclosing quotes are dropped",
     "a = \"q v\"\nb = 'w'\nc = \"x\nd = \"\n",
     {"|a=q v", "|b=w", "|c=\"x", "|d=\""}},
    {"the comment goes before the quotes", "a = \"x # y\"\n", {"|a=\"x"}},
    {"backquotes keep everything between them",
     "a = `x # y; \"z\"` trailing\n",
     {"|a=x # y; \"z\""}},
    {"an unclosed backquote is plain text", "a = `x ; y\n", {"|a=`x"}},
    {"triple quotes on one line", "a = \"\"\"x;#`y\"\"\" ignored\n", {"|a=x;#`y"}},
    {"triple quotes across lines, raw",
     "a = \"\"\"one\n  two ; three\n\"\"\"\nb = after\n",
     {"|a=one\n  two ; three\n", "|b=after"}},
    {"empty triple quotes", "a = \"\"\"\"\"\"\n", {"|a="}},
    {"blanks around section names", "[  sec  ] # c\nk=1\n", {"sec|k=1"}},
    {"the last ] closes the header", "[a]b]\nk=1\n", {"a]b|k=1"}},
    {"names are compared exactly", "[Sec]\nK=1\n[sec]\nk=2\n", {"Sec|K=1", "sec|k=2"}},
    {"a section met again adds its keys, a key met again replaces in place",
     "[s]\na=1\nb=2\n[t]\nz=0\n[s]\na=3\nc=4\n",
     {"s|a=3", "s|b=2", "s|c=4", "t|z=0"}},
    {"CR LF line ends", "[s]\r\n\tk = v\r\n\tq = \"\"\"a\r\nb\"\"\"\r\n", {"s|k=v", "s|q=a\r\nb"}},
    {"a byte-order mark is skipped", "\xEF\xBB\xBFk = v\n", {"|k=v"}},
    {"an empty value", "k =\nj=   \n", {"|k=", "|j="}},
    {"no final newline", "k = v", {"|k=v"}},
};

TEST(Ini, Parse) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.what);
    // Read merges into what is there, so each case needs a file of its own.
    File f;
    auto st = f.Read(c.text, "t.cfg");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(dump(f), c.keys);
  }
}

// Errors name the source and the line, and never quote the line: it may hold a secret.
TEST(Ini, BadLines) {
  const std::string secret = "sp2kqyvAhcPivEqvup0BxRTThDqk8";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[s]\n\tsecret " + secret + "\n", "t.cfg:2: key-value delimiter not found"},
      {"k = v\n[" + secret + "\n", "t.cfg:2: unclosed section header"},
      {"= " + secret + "\n", "t.cfg:1: empty key name"},
      {"a = 1\nk = \"\"\"" + secret + "\nmore\n", "t.cfg:2: unterminated triple-quoted value"},
      {"a = \"\"\"x\ny\nz\"\"\"\n" + secret + "\n", "t.cfg:4: key-value delimiter not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    File f;
    auto st = f.Read(c.text, "t.cfg");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
  }
}

// Get answers a missing name with an empty text, GetSection with null. The list of names at the
// end shows that neither call added a section.
TEST(Ini, LookupsOfMissingNamesChangeNothing) {
  File f;
  ASSERT_TRUE(f.Read("[s]\nk=v\n", "t.cfg"));
  EXPECT_EQ(f.Get("s", "k"), "v");
  EXPECT_EQ(f.Get("s", "nope"), "");
  EXPECT_EQ(f.Get("nope", "k"), "");
  EXPECT_EQ(f.GetSection("nope"), nullptr);
  EXPECT_EQ(f.SectionNames(), (std::vector<std::string>{"", "s"}));
}

// A key file holds a section per account; every one is found by name, a header met again still
// merges into its first section, and a copy of the file finds its own sections, not the original's.
TEST(Ini, ManySectionsAreFoundByName) {
  std::string text;
  constexpr int kSections = 5000;
  for (int i = 0; i < kSections; i++)
    text += "[acct" + std::to_string(i) + "]\nn = " + std::to_string(i) + "\n";
  // Neither header adds a section: "[acct7]" was met in the loop and "[]" names the default
  // section, which the constructor made. Hence the count of 5000 plus one below.
  text += "[acct7]\nm = again\n[]\nd = top\n";
  File f;
  ASSERT_TRUE(f.Read(text, "t.cfg"));
  ASSERT_EQ(f.Sections().size(), size_t{kSections} + 1);
  for (int i = 0; i < kSections; i++) {
    const Section* s = f.GetSection("acct" + std::to_string(i));
    ASSERT_NE(s, nullptr) << i;
    EXPECT_EQ(s->Get("n"), std::to_string(i));
  }
  EXPECT_EQ(f.Get("acct7", "m"), "again");
  EXPECT_EQ(f.Get("", "d"), "top");
  // The index holds positions, not pointers, so a copied File resolves names in its own sections.
  // The last check would fail if the copy still wrote into f.
  File copy = f;
  copy.NewSection("acct7").Set("m", "changed");
  EXPECT_EQ(copy.Get("acct7", "m"), "changed");
  EXPECT_EQ(f.Get("acct7", "m"), "again");
}

TEST(Ini, ReadFileErrors) {
  File f;
  auto st = f.ReadFile("/nonexistent-dir/x.cfg");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open /nonexistent-dir/x.cfg: No such file or directory");
}

// The key-file form: a header, tab-indented keys whose " = " lines up one blank after the
// longest name, CR LF line ends, an empty line after the section.
TEST(Ini, EncodeKeyFileLayout) {
  File f;
  Section& s = f.NewSection("qU6K7V3Po4snVhBBaU29sesjs2jTQJWDw1");
  s.Set("address", "qU6K7V3Po4snVhBBaU29sesjs2jTQJWDw1");
  s.Set("secret", "sp2kqyvAhcPivEqvup0BxRTThDqk8");
  s.Set("type", "ecdsa");
  s.Set("sequence", "0");
  s.Set("nickname", "a;b");
  auto text = f.Encode();
  // The longest names, "sequence" and "nickname", have 8 letters, so "address" is padded with one
  // blank and "type" with four before " = ". The value with ";" needs backquotes.
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "[qU6K7V3Po4snVhBBaU29sesjs2jTQJWDw1]\r\n"
            "\taddress  = qU6K7V3Po4snVhBBaU29sesjs2jTQJWDw1\r\n"
            "\tsecret   = sp2kqyvAhcPivEqvup0BxRTThDqk8\r\n"
            "\ttype     = ecdsa\r\n"
            "\tsequence = 0\r\n"
            "\tnickname = `a;b`\r\n"
            "\r\n");

  // The default section exists from construction, so the pointer is not null. It is written first
  // although it was filled last, and its width is worked out on its own, so a single key gets no
  // padding.
  f.GetSection("")->Set("tavrind", "ws://h:1");
  text = f.Encode();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("\ttavrind = ws://h:1\r\n\r\n[qU6K")) << *text;
}

// Whatever the reader can give back, the writer writes so that it reads back unchanged.
TEST(Ini, EncodeReadsBackUnchanged) {
  // The value "x" with a CR is written bare: its line then ends in two CRs and a line feed, and
  // the reader drops just one CR. The value starting with three double quotes goes between
  // backquotes, and those with a line feed or a backquote go between triple quotes.
  const std::string values[] = {
      "plain",  "a;b",     "a#b",         "line\nfeed", "back`quote", "`",
      "  lead", "trail\t", "\"quoted\"",  "'single'",   "\"\"\"x",    "",
      "x\r",    "a\r\nb",  "ends\"\nnot", "\"lone",     "=:[]",       "ünï ; cödé",
  };
  File f;
  Section& s = f.NewSection("s");
  // The names k0 to k17 differ in length, so keys with padding are read back too.
  for (size_t i = 0; i < std::size(values); i++) s.Set("k" + std::to_string(i), values[i]);
  auto text = f.Encode();
  ASSERT_TRUE(text) << text.error().Message();
  File back;
  ASSERT_TRUE(back.Read(*text, "enc"));
  for (size_t i = 0; i < std::size(values); i++) {
    EXPECT_EQ(back.Get("s", "k" + std::to_string(i)), values[i]) << i;
  }
}

TEST(Ini, EncodeRefusesWhatCannotReadBack) {
  const std::string secret = "sp2kqyvAhcPivEqvup0BxRTThDqk8";
  struct Case {
    // The last two values need triple quotes, one for its line feed and one for its backquote, and
    // cannot have them: the first holds three double quotes, the second ends with one.
    std::string section, key, value, error;
  } cases[] = {
      {"s", "", "v", "ini: key name \"\" cannot be written"},
      {"s", "a=b", "v", "ini: key name \"a=b\" cannot be written"},
      {"s", "[k", "v", "ini: key name \"[k\" cannot be written"},
      {"s", "a:b", "v", "ini: key name \"a:b\" cannot be written"},
      {"s", "#k", "v", "ini: key name \"#k\" cannot be written"},
      {"s", ";k", "v", "ini: key name \";k\" cannot be written"},
      {"s", " k", "v", "ini: key name \" k\" cannot be written"},
      {"s\n", "k", "v", "ini: section name \"s\\n\" cannot be written"},
      {"s", "k", secret + "\n\"\"\"", "ini: value of \"k\" in [s] cannot be written"},
      {"s", "k", "`" + secret + "\"", "ini: value of \"k\" in [s] cannot be written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    File f;
    // NewSection and Set accept these names and values as they are; the refusal comes from Encode.
    f.NewSection(c.section).Set(c.key, c.value);
    auto text = f.Encode();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace chainlib::cfg
