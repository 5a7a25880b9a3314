/*
 * Checks key generation, key files and account arguments in two ways. The tests on the fixture
 * start the built program as a child process in a temporary directory and judge its exit status,
 * its output and the key files it leaves. The remaining tests call generate, save, keyFilePath and
 * accountsFromArgs in the test process itself, where the globals Config and accounts, the resource
 * limits and the signal handlers are shared with whatever runs next. Settings reach a child
 * through its arguments, its inherited umask and environment, and files written before it starts,
 * so each has to be in place before the run.
 */
#include "svcmain/account/account.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain/crypto/digest.h"
#include "chainlib/cfg/config.h"
#include "svcmain/child_process.h"

// Handed to posix_spawn unchanged, which is how a TAVRIN_NODE_KEY_WAIT_MS set in the test reaches
// the child on the pseudo-terminal.
extern char** environ;

namespace svcmain::account {
namespace {

namespace fs = std::filesystem;
using svcmain::testing::Finished;
using svcmain::testing::MakeTempDir;

// The program's own constant has internal linkage in account.cpp, so the text is repeated here and
// a change to one must be made in both.
const std::string kHelp =
    "\n\nShow current settings and balances for accounts on the Tavrin ledger.\n\n";
// Has to equal the prefix generateCommand sets for its log lines. Errors that leave through Exitf
// begin with "account: " instead, so the prefix also tells which way a run ended.
const std::string kLogPrefix = "tavrin.node account generate: ";

// Gives each test a directory of its own that serves as the child's working directory. Relative
// -config names and the key paths printed by the program are therefore relative to dir_.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("account"); }
  void TearDown() override {
    std::error_code ec;
    // Key files are read-only; their directory is not, so they go with it.
    fs::remove_all(dir_, ec);
  }

  // The data directory goes in front of the caller's words because it is an option of the program,
  // and what follows the word "account" belongs to that command.
  Finished Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-data_dir", (dir_ / "data").string()});
    return svcmain::testing::RunProgram(args, dir_);
  }

  // The key files of `dir`, by name.
  static std::vector<fs::path> KeyFiles(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      // Leaves out what else may lie in the directory, such as the data directory or a
      // configuration file like "a.cfg".
      if (name.starts_with("orvane-") && name.ends_with(".cfg")) out.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting makes the list repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

// The address inside "orvane-<address>.cfg".
std::string AddressOf(const fs::path& file) {
  std::string name = file.filename().string();
  // Drops the 7 characters of "orvane-" and the 4 of ".cfg": "orvane-qab.cfg" has 14 characters,
  // so 14 - 7 - 4 = 3 are kept, "qab". A shorter name would make the length wrap around, so pass
  // only paths that KeyFiles accepts.
  return name.substr(7, name.size() - 7 - 4);
}

TEST_F(AccountTest, WordsAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errPrefix;
  };
  // "foo" and "Generate" match no branch of account(), which compares words exactly, so they end
  // quietly with status 0. Bad values found by generateCommand give 1, while an undefined flag is
  // refused during parsing with 2. The "[" case checks a prefix only, since the regex library's
  // own message follows it.
  const Case cases[] = {
      {{"account"}, 0, kHelp + "\n", ""},
      {{"account", "foo"}, 0, "", ""},
      {{"account", "Generate"}, 0, "", ""},
      {{"account", "generate", "-n", "0"},
       1,
       "",
       "account: count parameter (0) should be 1 or more.\n"},
      {{"account", "generate", "-n", "-4"},
       1,
       "",
       "account: count parameter (-4) should be 1 or more.\n"},
      {{"account", "generate", "-vanity", "["}, 1, "", "account: Bad vanity expression \"[\": "},
      {{"account", "generate", "-nope"}, 2, "", "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Finished f = Run(c.args);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.out, c.out);
    EXPECT_TRUE(f.err.starts_with(c.errPrefix)) << f.err;
    // Every text starts with an empty prefix, so the check above proves nothing for the quiet
    // cases; they need this exact comparison.
    if (c.errPrefix.empty() && c.status == 0) {
      EXPECT_EQ(f.err, "");
    }
    EXPECT_TRUE(KeyFiles(dir_).empty());
  }
}

TEST_F(AccountTest, GenerateHelpShowsUsageLineAndFlags) {
  Finished f = Run({"account", "generate", "-help"});
  EXPECT_EQ(f.status, 2);
  // The streams are joined so that the test does not depend on which one carries the help.
  std::string all = f.out + f.err;
  EXPECT_NE(all.find("Usage: tavrin.node acccount generate [-n=<int>] [-vanity=<regex>] "
                     "[-nickname=<nick>]\n" +
                     kHelp),
            std::string::npos)
      << all;
  // All four flags are expected, even the ledger flag that generateCommand never reads, because
  // account() defines one flag set before it looks at the sub-command.
  for (const char* usage :
       {"Ledger sequence number to show. Defaults to most recent.",
        "Number of keypairs to generate.", "Optional regular expression to match.",
        "Give generated address a nickname."}) {
    EXPECT_NE(all.find(usage), std::string::npos) << usage;
  }
}

TEST_F(AccountTest, UnmatchablePatternGivesUp) {
  // "0" is not in the address alphabet: no key ever matches.
  ::setenv("TAVRIN_NODE_KEY_WAIT_MS", "300", 1);
  // The child inherits the 300 ms wait. The variable is removed right after the run so that later
  // children get the default minute again.
  Finished f = Run({"account", "generate", "-vanity", "0"});
  ::unsetenv("TAVRIN_NODE_KEY_WAIT_MS");
  EXPECT_EQ(f.status, 1);
  // The whole text is compared, which also shows that no progress line was written to the
  // redirected standard error.
  EXPECT_EQ(f.err, "account: Waited 300ms for vanity match. Giving up!\n");
  EXPECT_TRUE(KeyFiles(dir_).empty());
}

// Under any umask the files are 0400, hold the key-file layout, load through the configuration
// under their nicknames and give the key pair of their address; the seed shows nowhere else.
TEST_F(AccountTest, GeneratedKeyFilesLoadAndSign) {
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // The mask is printed in decimal, so 077 gives the directory "m63"; the expected log line
    // below builds its path the same way.
    fs::path sub = dir_ / ("m" + std::to_string(mask));
    fs::create_directory(sub);
    // Changed only after the directory exists, so the directory keeps its normal mode, and put
    // back as soon as the child, which inherits the mask, has ended.
    mode_t old = ::umask(mask);
    Finished f = Run(
        {"-config", sub.filename().string(), "account", "generate", "-n", "3", "-nickname", "ops"});
    ::umask(old);
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "");
    std::vector<fs::path> files = KeyFiles(sub);
    ASSERT_EQ(files.size(), 3u);

    auto config = chainlib::cfg::LooseLoadGlob((sub / "*.cfg").string());
    ASSERT_TRUE(config) << config.error().Message();
    std::set<std::string> nicknames;
    for (const auto& file : files) {
      std::string address = AddressOf(file);
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      // The mask 07777 strips the file type but keeps the set-id and sticky bits, so a stray one
      // of those would fail the test too.
      EXPECT_EQ(st.st_mode & 07777, 0400u);

      std::string text = ReadAll(file);
      std::string secret = config->Get(address, "secret");
      ASSERT_FALSE(secret.empty());
      auto [nickname, known] =
          config->GetAccountNickname(*chain::data::NewAccountFromAddress(address));
      ASSERT_TRUE(known);
      nicknames.insert(nickname);
      // Names are padded to the eight letters of "sequence" and "nickname": "address" gets one
      // extra blank and "type" four. Comparing the whole text also fixes the order of the keys and
      // the CRLF line ends.
      EXPECT_EQ(text, "[" + address + "]\r\n\taddress  = " + address +
                          "\r\n\tsecret   = " + secret +
                          "\r\n\ttype     = ecdsa\r\n\tsequence = 0\r\n\tnickname = " + nickname +
                          "\r\n\r\n");
      EXPECT_NE(f.err.find(kLogPrefix + "generated " + address + ", secret saved to m" +
                           std::to_string(mask) + "/" + file.filename().string() + "\n"),
                std::string::npos)
          << f.err;
      // Standard output was already found empty, so standard error is the only other stream the
      // secret could show on.
      EXPECT_EQ(f.err.find(secret), std::string::npos);

      auto named = config->GetAccountByNickname(nickname);
      ASSERT_TRUE(named);
      EXPECT_EQ(named->Account.String(), address);
      auto pair = config->GetAccountKeypair(named->Account);
      ASSERT_TRUE(pair) << pair.error().Message();
      EXPECT_EQ(pair->Address, address);
      // The pair's public key hashes to the account: it signs for that address.
      auto pub = pair->PublicKey();
      // An account is the RIPEMD-160 of the SHA-256 of its public key, so equality here ties the
      // secret in the file to the address in its name.
      auto digest = chain::crypto::RipeMD160(chain::crypto::Sha256(pub.Bytes()));
      EXPECT_TRUE(std::equal(digest.begin(), digest.end(), named->Account.Bytes().begin()));
    }
    // With n above 1 generateCommand appends the running number to the nickname. The files are
    // sorted by random address, not by creation, so the names are collected in a set, which would
    // also come out short if one repeated.
    EXPECT_EQ(nicknames, (std::set<std::string>{"ops-1", "ops-2", "ops-3"}));
  }
}

TEST_F(AccountTest, NicknamesAreQuotedAndReadBackWhole) {
  struct Case {
    std::string nickname;
    std::string written;
  };
  // ";" and "#" would start a comment in an ini value, so those nicknames are wrapped in
  // backquotes. One that holds a backquote itself needs the triple double quotes. Only one key is
  // made per run, so no number is appended.
  const Case cases[] = {
      {"plain", "plain"},
      {"a;b", "`a;b`"},
      {"x#y", "`x#y`"},
      {"back`quote", "\"\"\"back`quote\"\"\""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nickname);
    fs::path sub = dir_ / ("n" + std::to_string(i++));
    fs::create_directory(sub);
    Finished f =
        Run({"-config", sub.filename().string(), "account", "generate", "-nickname", c.nickname});
    ASSERT_EQ(f.status, 0) << f.err;
    std::vector<fs::path> files = KeyFiles(sub);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(ReadAll(files[0]).find("\tnickname = " + c.written + "\r\n"), std::string::npos);
    auto config = chainlib::cfg::LooseLoadGlob((sub / "*.cfg").string());
    ASSERT_TRUE(config);
    auto named = config->GetAccountByNickname(c.nickname);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->Account.String(), AddressOf(files[0]));
  }
}

TEST_F(AccountTest, ConfigurationDirectories) {
  fs::create_directory(dir_ / "a%sb");
  // The "%s" would be eaten or replaced if the directory ever served as a format string, either
  // when the path is joined or when it is logged.
  Finished ok = Run({"-config", "a%sb", "account", "generate"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  std::vector<fs::path> files = KeyFiles(dir_ / "a%sb");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(ok.err.find("secret saved to a%sb/orvane-"), std::string::npos) << ok.err;
  // Without a nickname the file has no nickname line.
  EXPECT_EQ(ReadAll(files[0]).find("nickname"), std::string::npos);

  // The key itself is generated without trouble; opening its file fails because the directory does
  // not exist and save does not create it. The message names the path twice, once from
  // generateCommand and once from the open error of save.
  Finished missing = Run({"-config", "missing", "account", "generate"});
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(
      missing.err.starts_with(kLogPrefix + "Failed to save secret to file \"missing/orvane-"))
      << missing.err;
  EXPECT_NE(missing.err.find(".cfg\": open missing/orvane-"), std::string::npos) << missing.err;
  // The "generated" line may appear only after save has succeeded, so a reader of the log can rely
  // on the file being there.
  EXPECT_EQ(missing.err.find("generated"), std::string::npos);
}

TEST_F(AccountTest, VanityMatchesAnywhereInTheAddress) {
  struct Case {
    std::string pattern;
    int n;
  };
  // Every address begins with "q"; the second and the anchored forms test the matcher, not luck.
  const Case cases[] = {{"^q[a-c]", 2}, {"q", 1}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    fs::path sub = dir_ / ("v" + std::to_string(i++));
    fs::create_directory(sub);
    Finished f = Run({"-config", sub.filename().string(), "account", "generate", "-vanity",
                      c.pattern, "-n", std::to_string(c.n)});
    ASSERT_EQ(f.status, 0) << f.err;
    // Standard error is no terminal here: no progress line, only the lines of the keys.
    EXPECT_EQ(f.err.find('\r'), std::string::npos);
    std::vector<fs::path> files = KeyFiles(sub);
    ASSERT_EQ(files.size(), static_cast<size_t>(c.n));
    RE2 re(c.pattern);
    // Uses the same unanchored search as the generator tasks, so a pattern without "^" may match
    // at any position.
    for (const auto& file : files) EXPECT_TRUE(RE2::PartialMatch(AddressOf(file), re));
  }
}

// The program run with standard error on a pseudo-terminal; the threads of the process are counted
// when the first progress line shows, when every generator task has long been started.
struct TerminalRun {
  // Stays -1 when the child could not be started or was ended by a signal, so it cannot be
  // mistaken for an exit status.
  int status = -1;
  std::string err;
  size_t threads = 0;
};

// Reads the terminal until the child closes it and only then collects the exit status. Reading
// first matters: a child that filled the terminal's buffer would block, and waiting for it would
// never end.
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const fs::path& dir) {
  TerminalRun run;
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, and O_CLOEXEC keeps
  // the master side out of the child.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
    return run;
  }
  std::string terminal = ::ptsname(master);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The child opens the terminal side itself and the test never holds it, so the child's exit
  // closes the last descriptor and ends the read loop below.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<std::string> all = {TAVRIN_NODE_PROGRAM, "-data_dir", (dir / "data").string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, which must not change or go away before the
  // spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, TAVRIN_NODE_PROGRAM, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno, hence strerror(spawned).
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
    ::close(master);
    return run;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child has closed the terminal
    run.err.append(buf, static_cast<size_t>(n));
    // Searches all text so far, since one progress line may arrive split over two reads. The count
    // is taken once, while the child is still searching; /proc lists one entry per thread, the
    // main thread included.
    if (run.threads == 0 && run.err.find("keys/s") != std::string::npos) {
      for ([[maybe_unused]] const auto& task :
           fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        ++run.threads;
      }
    }
  }
  ::close(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// On a terminal the vanity search shows its progress, with one generator task per processor the
// configuration allows, and no more than the machine has; the redirected runs above show none.
TEST_F(AccountTest, VanityProgressOnTerminalAndTasksPerProcessor) {
  // Longer than the one-second progress tick, so at least one line shows before the give-up.
  ::setenv("TAVRIN_NODE_KEY_WAIT_MS", "1500", 1);
  // Mirrors the bound in generateCommand; hardware_concurrency may return 0 when the count is
  // unknown.
  const int machine = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::map<int, size_t> threads;
  // On a machine with one processor the last value is 4 again; the directory and map entry are
  // then reused, and both expectations below come to threads[1].
  for (int cpus : {1, 4, machine + 3}) {
    SCOPED_TRACE(cpus);
    fs::path sub = dir_ / ("t" + std::to_string(cpus));
    fs::create_directory(sub);
    // The temporary stream is closed at the end of this statement, so the setting is on disk
    // before the child reads it.
    std::ofstream(sub / "a.cfg") << "numCPU = " << cpus << "\n";
    TerminalRun run = RunOnTerminal(
        {"-config", sub.filename().string(), "account", "generate", "-vanity", "0"}, dir_);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(RE2::PartialMatch(run.err, "\\r\\x1b\\[K[0-9]+ keys tried, [0-9]+ keys/s"))
        << run.err;
    // Searched for rather than compared whole, because progress and clearing sequences come before
    // it and the terminal turns the line end into CRLF.
    EXPECT_NE(run.err.find("account: Waited 1.5s for vanity match. Giving up!"), std::string::npos)
        << run.err;
    threads[cpus] = run.threads;
  }
  ::unsetenv("TAVRIN_NODE_KEY_WAIT_MS");
  // Only differences are compared, so threads other than generators cancel out. With 8 processors,
  // numCPU 4 adds 3 threads to the single-generator run, and numCPU 11 is clamped to 8 and adds 7.
  EXPECT_EQ(threads[4], threads[1] + std::min(4, machine) - 1)
      << threads[1] << " threads with one processor";
  // A numCPU above the machine's count starts a task per processor of the machine only.
  EXPECT_EQ(threads[machine + 3], threads[1] + machine - 1)
      << threads[1] << " threads with one processor";
}

TEST(KeySave, NeverOverwritesAndRejectsOtherKeyTypes) {
  fs::path dir = MakeTempDir("account_save");
  auto k = generate(chain::crypto::KeyType::ECDSA, 0);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->seq, 0u);
  EXPECT_EQ(k->account, *k->seed.AccountId(chain::crypto::KeyType::ECDSA, 0));

  fs::path path = keyFilePath(dir.string(), k->account);
  EXPECT_EQ(path, dir / ("orvane-" + k->account.String() + ".cfg"));
  {
    std::ofstream out(path, std::ios::binary);
    out << "[other]\r\n\tsecret = keep me\r\n";
  }
  // The path is already taken, so O_EXCL makes the open fail before anything is written, and save
  // returns without reaching its unlink.
  auto saved = k->save(path);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Message().find("File exists"), std::string::npos)
      << saved.error().Message();
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[other]\r\n\tsecret = keep me\r\n");

  key other = *k;
  other.keyType = chain::crypto::KeyType::Ed25519;
  // The key type is checked before the file is opened, which is why no "ed.cfg" may be left
  // behind.
  auto rejected = other.save(dir / "ed.cfg");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().Message(), "key type Ed25519 not yet supported");
  EXPECT_FALSE(fs::exists(dir / "ed.cfg"));
  fs::remove_all(dir);
}

TEST(KeySave, AFailedWriteLeavesNoPartFileToBreakTheNextLoad) {
  fs::path dir = MakeTempDir("account_save_partial");
  {
    // A valid neighbour, so that the load at the end has something to return and would fail if a
    // cut-off key file lay beside it.
    std::ofstream out(dir / "main.cfg", std::ios::binary);
    out << "tavrind = ws://127.0.0.1:1\n";
  }
  auto k = generate(chain::crypto::KeyType::ECDSA, 0);
  ASSERT_TRUE(k) << k.error().Message();
  fs::path path = keyFilePath(dir.string(), k->account);

  // A file-size limit stops the write after the section header and part of a key line, as a
  // full disk would.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ would end the test process; with it ignored, the write returns
  // EFBIG instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without privileges. The first write
  // stores 40 bytes, which is a short write and no error; writeAll goes on with the rest, and that
  // write fails.
  small.rlim_cur = 40;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Limit and handler are restored before the first check, so a failed assertion cannot leave
  // later tests with a 40-byte limit.
  auto saved = k->save(path);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Message().find("File too large"), std::string::npos)
      << saved.error().Message();
  EXPECT_FALSE(fs::exists(path));
  auto loaded = chainlib::cfg::LooseLoadGlob((dir / "*.cfg").string());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->GetTavrind(), "ws://127.0.0.1:1");
  fs::remove_all(dir);
}

TEST(KeyFilePath, JoinsAndCleans) {
  auto k = generate(chain::crypto::KeyType::ECDSA, 0);
  ASSERT_TRUE(k);
  const std::string name = "orvane-" + k->account.String() + ".cfg";
  // The cleaning works on the text alone: "a/../b" becomes "b" although no such directories exist.
  // An empty directory must give the bare name, because joining it with a slash would point to the
  // root directory.
  const std::pair<std::string, std::string> cases[] = {
      {"", name},
      {".", name},
      {"cfg", "cfg/" + name},
      {"cfg/", "cfg/" + name},
      {"a/../b", "b/" + name},
      {"a%sb", "a%sb/" + name},
      {"/etc//x", "/etc/x/" + name},
  };
  for (const auto& [dir, want] : cases)
    EXPECT_EQ(keyFilePath(dir, k->account).string(), want) << dir;
}

TEST(AccountsFromArgs, NicknamesAddressesAndErrors) {
  fs::path dir = MakeTempDir("account_args");
  auto a = generate(chain::crypto::KeyType::ECDSA, 0);
  auto b = generate(chain::crypto::KeyType::ECDSA, 0);
  ASSERT_TRUE(a && b);
  {
    std::ofstream out(dir / "x.cfg");
    out << "[alice]\naddress = " << a->account.String() << "\n";
  }
  auto config = chainlib::cfg::LooseLoadGlob((dir / "*.cfg").string());
  ASSERT_TRUE(config);
  // accountsFromArgs reads the global Config, so the test replaces it here and puts back an empty
  // one at the end.
  Config = *config;

  auto all = accountsFromArgs({});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::map<std::string, chain::data::Account>{{"alice", a->account}}));

  std::vector<std::string> args = {"alice", b->account.String()};
  auto found = accountsFromArgs(args);
  ASSERT_TRUE(found);
  // Keys are the argument texts as given: the nickname for the first account, the address itself
  // for the second.
  std::map<std::string, chain::data::Account> want = {{"alice", a->account},
                                                      {b->account.String(), b->account}};
  EXPECT_EQ(*found, want);
  EXPECT_EQ(accounts, want);

  std::string secret = b->seed.String();
  // A seed mistyped by one character fails to decode but shows all the others.
  std::string typo = secret;
  // Picks a letter that differs from the one in place, so the text always changes by exactly one
  // character.
  typo[7] = typo[7] == 'q' ? 'p' : 'q';
  struct Case {
    std::string arg;
    std::string prefix;
  };
  const Case bad[] = {
      {"bob", "Bad account address: bob: "},
      {secret, "Bad account address: <secret withheld>: "},
      {typo, "Bad account address: <secret withheld>: "},
  };
  for (const auto& c : bad) {
    // The good argument comes first, so the global map already holds "alice" when the second one
    // is refused.
    std::vector<std::string> badArgs = {"alice", c.arg};
    auto result = accountsFromArgs(badArgs);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Message().starts_with(c.prefix)) << result.error().Message();
    EXPECT_EQ(result.error().Message().find(secret), std::string::npos);
    EXPECT_EQ(result.error().Message().find(typo), std::string::npos);
    // The map built before the bad argument is kept.
    EXPECT_EQ(accounts, (std::map<std::string, chain::data::Account>{{"alice", a->account}}));
  }
  Config = chainlib::cfg::Config();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace svcmain::account
