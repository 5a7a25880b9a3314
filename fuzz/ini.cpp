// Configuration text: the ini reader, the key-file writer, and the merged Config with its account
// index and look-ups over a file of that text.
// Properties: a text that reads encodes (or refuses to) as text that reads back to the same
// sections, keys and values; no error and no plain log line holds a secret-shaped text.

#include "chainlib/cfg/ini.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "chainlib/cfg/config.h"
#include "common/plainlog.h"
#include "fuzz/fuzz.h"

namespace {

using namespace chainlib::cfg;
using common::Bytes;

// Gives two starting texts: one built through File and Encode, so it has the writer's own quoting,
// and one written by hand with a key ahead of the first section header.
std::vector<Bytes> Seeds() {
  const std::string& seed = fuzz::SampleSecrets()[0];
  File keys;
  Section& byAddress = keys.NewSection("qqqqqqqqqqqqqqqqqqqqBZbvri");
  byAddress.Set("nickname", "one");
  byAddress.Set("secret", seed);
  byAddress.Set("tag", "7");
  Section& byNick = keys.NewSection("zero");
  byNick.Set("address", "qqqqqqqqqqqqqqqqqqqqqhoLvTp");
  byNick.Set("tag", "x1");
  keys.NewSection("ecdsa").Set("qqqqqqqqqqqqqqqqqqqqBZbvri", seed);
  keys.NewSection(File::kDefaultSection).Set("account", "one");
  // Packs leading space, comment signs, both quote styles and a line break into one value, so the
  // encoder has to quote it for it to read back.
  keys.NewSection("odd").Set("note", " spaced # and ; \"quoted\" `ticks`\nsecond line");
  std::vector<Bytes> seeds;
  std::string text = *keys.Encode();
  seeds.emplace_back(text.begin(), text.end());
  // The first section's name is the first 28 characters of a sample secret plus an x, so look-ups
  // by that name can show whether their errors quote it.
  std::string hand = "tavrind = ws://127.0.0.1:5006\n[" + seed.substr(0, 28) +
                     "x]\nnickname = typo\n[qqqqqqqqqqqqqqqqqqqqqhoLvTp]\nnickname = zero\n";
  seeds.emplace_back(hand.begin(), hand.end());
  return seeds;
}

// Compares one way only: sections or keys that b has beyond those of a pass unnoticed.
void checkSameKeys(const File& a, const File& b) {
  for (const Section& s : a.Sections()) {
    const Section* t = b.GetSection(s.Name());
    FUZZ_CHECK(t != nullptr, "section [%s] is lost by encoding", s.Name().c_str());
    for (const auto& [key, value] : s.Keys()) {
      FUZZ_CHECK(t->HasKey(key) && t->Get(key) == value, "key %s of [%s] changes in encoding",
                 key.c_str(), s.Name().c_str());
    }
  }
}

// One file per process, removed at exit.
std::string tempFile() {
  // Static and writable because mkstemps replaces the X's in place and the exit handler, which
  // captures nothing, reads the name later. The 4 passed below is the length of ".cfg".
  static char path[] = "/tmp/fuzz-ini-XXXXXX.cfg";
  int fd = mkstemps(path, 4);
  if (fd < 0) fuzz::Fail("no temporary file");
  close(fd);
  std::atexit([] { unlink(path); });
  return path;
}

void Run(fuzz::Input in) {
  static const std::string path = tempFile();
  // The static's initialiser installs the log check once, before the first input is read.
  static const bool logCaptured = [] {
    common::SetPlainLogOutput([](std::string_view line) { fuzz::CheckNoSecret(line); });
    return true;
  }();
  (void)logCaptured;
  std::string_view text = common::AsText(in);

  File file;
  // When the text reads but Encode refuses it, neither branch runs and the input goes on to the
  // Config part.
  if (auto st = file.Read(text, "fuzz"); !st) {
    fuzz::CheckNoSecret(st.error().Message());
  } else if (auto encoded = file.Encode()) {
    File again;
    auto st2 = again.Read(*encoded, "again");
    // FUZZ_CHECK evaluates its message arguments only on failure, so error() is not called on a
    // success.
    FUZZ_CHECK(st2.has_value(), "encoded text does not read: %s", st2.error().Message().c_str());
    checkSameKeys(file, again);
  }

  // The temporary stream closes at the end of this statement, so the text is on file before
  // LooseLoad opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), std::streamsize(text.size()));
  std::string sources[] = {path};
  auto config = LooseLoad(sources);
  if (!config) {
    fuzz::CheckNoSecret(config.error().Message());
    return;
  }
  (void)config->GetAccountMap();
  (void)config->GetDefaultAccount();
  for (const Section& s : config->File().Sections()) {
    if (auto named = config->AccountFromArg(s.Name()); !named) {
      fuzz::CheckNoSecret(named.error().Message());
    } else {
      if (auto keys = config->GetAccountKeypair(named->Account); !keys) {
        fuzz::CheckNoSecret(keys.error().Message());
      }
      (void)config->FormatAccountName(named->Account);
    }
    (void)config->GetAccountByNickname(s.Name());
    for (const auto& [key, value] : s.Keys()) {
      if (auto amount = config->AmountFromArg(value); !amount) {
        fuzz::CheckNoSecret(amount.error().Message());
      } else {
        (void)config->FormatAmount(*amount);
      }
    }
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 2048);
