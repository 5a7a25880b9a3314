#include "svcmain/account/account.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "chain/crypto/base58.h"
#include "chain/crypto/random.h"
#include "chainlib/cfg/ini.h"
#include "common/chan.h"
#include "common/duration.h"
#include "common/format.h"
#include "common/plainlog.h"
#include "common/procs.h"

namespace svcmain::account {

namespace crypto = chain::crypto;
namespace data = chain::data;

std::map<std::string, data::Account> accounts;
std::chrono::nanoseconds keyWait = std::chrono::minutes(1);

namespace {

constexpr std::string_view kHelp =
    "\n\nShow current settings and balances for accounts on the Tavrin ledger.\n\n";
constexpr std::string_view kListUsage = "account list [-ledger=<int>]";
constexpr std::string_view kGenerateUsage =
    "acccount generate [-n=<int>] [-vanity=<regex>] [-nickname=<nick>]";

// Overwrites a text that held secret material before its memory is given back.
void wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

// An argument as an error may show it: one that reads as a secret seed pasted where an account
// belongs is left out, and so is one shaped like a seed that fails to decode (a seed mistyped by
// one character still shows every other one).
std::string shown(std::string_view text) {
  return crypto::ShownText(text);
}

common::Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), std::min<size_t>(text.size(), 4096));
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(common::Sprintf("write: %s", std::strerror(errno)));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return common::Ok();
}

// Ends the process with a failure status from any task, through the program's exit path.
[[noreturn]] void fail(const State& state) {
  State failed = state;
  failed.ExitCode = 1;
  ExitNow(failed);
}

// The environment's wait for tests, in milliseconds; the default otherwise.
std::chrono::nanoseconds waitFromEnvironment() {
  const char* text = std::getenv("TAVRIN_NODE_KEY_WAIT_MS");
  if (text == nullptr || *text == '\0') return keyWait;
  char* end = nullptr;
  long long ms = std::strtoll(text, &end, 10);
  if (*end != '\0' || ms <= 0 || ms > 24LL * 3600 * 1000) return keyWait;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::filesystem::path keyFilePath(const std::string& configDir, const data::Account& account) {
  // The directory is joined, never formatted: a "%" in it stays as it is.
  std::string name = "orvane-" + account.String() + ".cfg";
  if (configDir.empty()) return std::filesystem::path(name);
  return (std::filesystem::path(configDir + "/" + name)).lexically_normal();
}

common::Status key::save(const std::filesystem::path& path) const {
  if (keyType != crypto::KeyType::ECDSA) {
    return common::Fail(common::Sprintf("key type %s not yet supported", crypto::String(keyType)));
  }
  auto hash = seed.Hash();
  if (!hash) return std::unexpected(hash.error());
  std::string secret = hash->String();
  std::string address = account.String();

  chainlib::cfg::File file;
  chainlib::cfg::Section& section = file.NewSection(address);
  section.Set("address", address);
  section.Set("secret", secret);
  wipe(secret);
  section.Set("type", "ecdsa");
  section.Set("sequence", std::to_string(seq));
  if (!nickname.empty()) section.Set("nickname", nickname);
  auto text = file.Encode();
  if (!text) return std::unexpected(text.error());

  // O_EXCL: an existing file, which may hold another secret, is never emptied.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) {
    int err = errno;
    wipe(*text);
    return common::Fail(common::Sprintf("open %s: %s", path.string(), std::strerror(err)));
  }
  common::Status status = common::Ok();
  // The mode is set on the open file before the secret goes in, so no umask widens it.
  if (::fchmod(fd, 0400) != 0) {
    status = common::Fail(common::Sprintf("chmod %s: %s", path.string(), std::strerror(errno)));
  }
  if (status) status = writeAll(fd, *text);
  if (status && ::fsync(fd) != 0) {
    status = common::Fail(common::Sprintf("sync %s: %s", path.string(), std::strerror(errno)));
  }
  if (::close(fd) != 0 && status) {
    status = common::Fail(common::Sprintf("close %s: %s", path.string(), std::strerror(errno)));
  }
  wipe(*text);
  // The file is ours (O_EXCL): a part of one would fail every later load of the directory.
  if (!status) ::unlink(path.c_str());
  return status;
}

common::Result<key> generate(crypto::KeyType keyType, uint32_t seq) {
  std::array<uint8_t, 16> bytes{};
  if (auto status = crypto::RandomBytes(bytes); !status) return std::unexpected(status.error());
  key k;
  k.seed = data::Seed::FromArray(bytes);
  explicit_bzero(bytes.data(), bytes.size());
  k.keyType = keyType;
  k.seq = seq;
  auto hash = k.seed.Hash();
  if (!hash) return std::unexpected(hash.error());
  std::string text = hash->String();
  auto account = k.seed.AccountId(keyType, seq);
  if (!account) {
    wipe(text);
    return std::unexpected(account.error());
  }
  k.account = *account;
  auto parsed = data::NewSeedFromAddress(text);
  wipe(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!(*parsed == k.seed)) return common::Fail("Seed sanity check failure.");
  return k;
}

void generateCommand(State& state, common::FlagSet& flags) {
  common::SetPlainLogPrefix("tavrin.node account generate: ");
  std::string vanity = stringFlag(flags, "vanity");
  std::string nickname = stringFlag(flags, "nickname");
  int64_t n = intFlag(flags, "n");
  if (n < 1) Exitf(state, "count parameter (%d) should be 1 or more.", n);
  const std::chrono::nanoseconds wait = waitFromEnvironment();

  // Tasks outlive this function (they are abandoned when the process ends): what they share is
  // owned jointly.
  auto results = std::make_shared<common::Chan<key>>(0);
  auto tried = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<const RE2> pattern;
  if (!vanity.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<RE2>(vanity, options);
    if (!re->ok()) Exitf(state, "Bad vanity expression \"%s\": %s", vanity, re->error());
    pattern = re;
  }

  // Without a pattern every key is taken, so one generator is enough; with one, a
  // generate-and-test task runs on every processor the program may use, but on no more than the
  // machine has: more search no faster, and a numCPU far above the machine's count would start
  // threads until the system refuses one, which ended the process.
  const int machine = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const int tasks = pattern ? std::clamp(common::MaxProcs(), 1, machine) : 1;
  for (int t = 0; t < tasks; ++t) {
    auto generator = [state, results, tried, pattern] {
      for (;;) {
        auto k = generate(crypto::KeyType::ECDSA, 0);
        if (!k) {
          common::PlainLog(k.error().Message());
          fail(state);
        }
        tried->fetch_add(1, std::memory_order_relaxed);
        if (pattern && !RE2::PartialMatch(k->account.String(), *pattern)) continue;
        if (!results->Put(std::move(*k))) return;
      }
    };
    try {
      std::thread(generator).detach();
    } catch (const std::system_error& e) {
      // The tasks already running search on; without any, no key can come.
      if (t > 0) break;
      common::PlainLog(e.what());
      fail(state);
    }
  }

  const bool progress = pattern && ::isatty(STDERR_FILENO) == 1;
  bool progressShown = false;
  auto clearProgress = [&] {
    if (progressShown) std::cerr << "\r\x1b[K" << std::flush;
    progressShown = false;
  };
  const auto started = std::chrono::steady_clock::now();
  for (int64_t i = 1; i <= n; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    common::Result<key> next = common::Fail("no key");
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      auto slice = deadline - now;
      if (progress) slice = std::min<std::chrono::nanoseconds>(slice, std::chrono::seconds(1));
      next = results->TakeFor(slice);
      if (next) break;
      if (progress) {
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        uint64_t count = tried->load(std::memory_order_relaxed);
        std::cerr << common::Sprintf("\r\x1b[K%d keys tried, %.0f keys/s", count,
                                     seconds > 0 ? static_cast<double>(count) / seconds : 0.0)
                  << std::flush;
        progressShown = true;
      }
    }
    clearProgress();
    if (!next) Exitf(state, "Waited %s for vanity match. Giving up!", common::FormatDuration(wait));
    key k = std::move(*next);
    if (!nickname.empty()) k.nickname = n == 1 ? nickname : common::Sprintf("%s-%d", nickname, i);
    std::filesystem::path path = keyFilePath(params.ConfigDir, k.account);
    if (auto saved = k.save(path); !saved) {
      common::PlainLog(common::Sprintf("Failed to save secret to file \"%s\"", path.string()) +
                       ": " + saved.error().Message());
      fail(state);
    }
    common::PlainLogf("generated %s, secret saved to %s\n", k.account.String(), path.string());
    explicit_bzero(&k.seed, sizeof k.seed);
  }
}

common::Result<std::map<std::string, data::Account>> accountsFromArgs(
    std::span<const std::string> args) {
  if (args.empty()) return Config.GetAccountMap();
  accounts = {};
  for (const auto& arg : args) {
    if (auto named = Config.GetAccountByNickname(arg)) {
      accounts[arg] = named->Account;
      continue;
    }
    auto account = data::NewAccountFromAddress(arg);
    if (!account) {
      return common::Wrap(common::Sprintf("Bad account address: %s", shown(arg)), account.error());
    }
    accounts[arg] = *account;
  }
  return accounts;
}

void account(State& state, std::span<const std::string> args) {
  if (args.empty()) {
    std::cout << kHelp << "\n";
    return;
  }
  common::FlagSet flags("account", common::FlagSet::ErrorHandling::kExitOnError);
  flags.String("ledger", "validated", "Ledger sequence number to show. Defaults to most recent.");
  flags.Int("n", 1, "Number of keypairs to generate.");
  flags.String("vanity", "", "Optional regular expression to match.");
  flags.String("nickname", "", "Give generated address a nickname.");
  std::span<const std::string> rest = args.subspan(1);
  if (args.front() == "list") {
    ParseFlags(state, flags, rest, kHelp, kListUsage);
    listCommand(state, flags);
  } else if (args.front() == "generate") {
    ParseFlags(state, flags, rest, kHelp, kGenerateUsage);
    generateCommand(state, flags);
  } else if (args.front() == "transfer") {
    transferCommand(state, flags, rest);
  }
  // Any other word does nothing.
}

}  // namespace svcmain::account
