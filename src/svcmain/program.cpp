#include "svcmain/program.h"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/plainlog.h"
#include "common/procs.h"
#include "common/utf8.h"
#include "kronel/kronel.h"
#include "svcmain/stop.h"
#include "syncnode/core/readers.h"

namespace svcmain {

syncnode::core::ParamT params;
chainlib::cfg::Config Config;

namespace {

constexpr std::string_view kProgram = "tavrin.node";

// The text of the version command: it begins and ends with two empty lines.
constexpr std::string_view kVersionText = R"(

The tavrind.node command displays information about accounts on the Tavrin Service Node.

Each subcommand has a -help flag that explains it in more detail. For instance

	tavrin.node account -help

explains the purpose and usage of the show subcommand.

There is a set of global flags such as -config to specify the configuration directory, where
quorlix expects to find one or more *.cfg files. These global flags apply to all subcommands.

Each subcommand may have its own set of flags; if used, they must appear after the subcommand
name.

For a list of available subcommands and global flags, run:

	tavrin.node -help

)";

// The word with every letter in lower case, by Unicode's simple case mapping (a word typed as
// ÄCCOUNT names the command äccount); a byte that is not valid UTF-8 reads as U+FFFD. The mapping
// is the C library's UTF-8 one; where that locale is missing, only ASCII letters are mapped.
std::string lower(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [r, width] = common::DecodeRune(text);
    text.remove_prefix(width);
    if (r < 0x80) {
      r = static_cast<char32_t>(std::tolower(static_cast<int>(r)));
    } else if (utf8 != locale_t{}) {
      r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
    }
    common::AppendRune(out, r);
  }
  return out;
}

// An empty configuration when the directory holds no "*.cfg"; a file that does not parse is
// reported on standard output and the program goes on without configuration.
chainlib::cfg::Config loadConfig(const std::string& dir) {
  // An empty name is the current directory, where generate writes its key files then; joined
  // as it is, the pattern would read the root directory's files.
  auto loaded = chainlib::cfg::LooseLoadGlob(dir.empty() ? std::string("*.cfg") : dir + "/*.cfg");
  if (loaded) return *loaded;
  if (!loaded.error().Is(chainlib::cfg::FileNotFound)) {
    std::cout << "load config error " << loaded.error().Message() << std::endl;
  }
  return chainlib::cfg::Config();
}

// A decimal whole number with an optional sign, as a count of processors.
common::Result<int> parseCount(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool decimal = !digits.empty();
  for (char c : digits) decimal = decimal && c >= '0' && c <= '9';
  int n = 0;
  if (decimal) {
    // from_chars takes a minus sign but no plus sign.
    std::string_view number = text.starts_with('+') ? digits : text;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    decimal = ec == std::errc() && p == number.data() + number.size();
  }
  if (!decimal) {
    return common::Fail(common::Sprintf("numCPU: parsing %q: not a whole number", text));
  }
  return n;
}

// Creates `dir` and its missing parents, each with mode 0700.
common::Status makeDirAll(const std::string& dir) {
  // An empty name is no directory, not the current one: taken as made, the stores would be put
  // at "/<name>" in the root directory.
  if (dir.empty()) return common::Fail(common::Sprintf("mkdir : %s", std::strerror(ENOENT)));
  std::string path;
  size_t at = 0;
  while (at <= dir.size()) {
    size_t slash = dir.find('/', at);
    if (slash == std::string::npos) slash = dir.size();
    path = dir.substr(0, slash);
    at = slash + 1;
    if (path.empty() || path == "." || path == "..") continue;
    if (::mkdir(path.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return common::Fail(common::Sprintf("mkdir %s: %s", path, std::strerror(err)));
  }
  return common::Ok();
}

void flushStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

namespace {
std::map<std::string, Command, std::less<>>& table() {
  static auto* table = new std::map<std::string, Command, std::less<>>{
      {"version", version},
  };
  return *table;
}
}  // namespace

const std::map<std::string, Command, std::less<>>& commands() {
  return table();
}

void RegisterCommand(std::string word, Command handler) {
  table()[std::move(word)] = std::move(handler);
}

void DefineGlobalFlags(common::FlagSet& flags, syncnode::core::ParamT& p) {
  flags.StringVar(&p.ConfigDir, "config", ".", "Directory containing configuration files");
  flags.BoolVar(&p.VerifyEnabled, "verify", true, "verify the blockchain enabled");
  flags.StringVar(&p.Endpoint, "endpoint", "ws://localhost:5020", "The Orvane client RPC host");
  flags.StringVar(&p.DataDir, "data_dir", "./data", "the dir for the orvane blockchain data");
  flags.StringVar(&p.BlockDBName, "block_name", "orvane.db",
                  "the block database name for the orvane blockchain data");
  flags.StringVar(&p.StateDBName, "state_name", "state.db",
                  "the state database name for the orvane blockchain data");
  flags.StringVar(&p.TokenDBName, "token_name", "token.db",
                  "the token database name for the orvane blockchain data");
  flags.IntVar(&p.ThreadCount, "thread_count", 8, "the count of parallel request");
  flags.BoolVar(&p.APIEnabled, "api", false, "api service enabled");
  flags.StringVar(&p.APIAddress, "apiaddr", "localhost", "api ip");
  flags.IntVar(&p.APIPort, "apiport", 7544, "api port");
  flags.BoolVar(&p.RPCEnabled, "rpc", false, "rpc service enabled");
  flags.StringVar(&p.RPCAddress, "rpcaddr", "localhost", "rpc ip");
  flags.IntVar(&p.RPCPort, "rpcport", 7545, "rpc port");
  flags.BoolVar(&p.WSEnabled, "ws", false, "websocket service enabled");
  flags.StringVar(&p.WSAddress, "wsaddr", "localhost", "websocket ip");
  flags.IntVar(&p.WSPort, "wsport", 7546, "websocket port");
}

SetupResult setup(common::FlagSet& flags, std::span<const std::string> arguments) {
  common::SetPlainLogPrefix(std::string(kProgram) + ": ");
  // Last registered runs first: the log files are flushed after the standard streams.
  RegisterExitHandler([] { kronel::Flush(); });
  RegisterExitHandler(flushStandardStreams);
  flags.Init(flags.Name(), common::FlagSet::ErrorHandling::kContinueOnError);
  flags.SetUsage([&flags] { usage(flags.Output(), flags); });
  DefineGlobalFlags(flags, params);
  // The set has printed its message and the usage.
  if (!flags.Parse(arguments)) ExitProcess(2);
  Config = loadConfig(params.ConfigDir);
  initParams(params, Config);

  SetupResult result;
  result.args = flags.Args();
  if (result.args.empty()) return result;
  result.hasCommand = true;
  result.state = State{.Name = lower(result.args.front()), .ExitCode = 0};
  return result;
}

void initParams(syncnode::core::ParamT& p, const chainlib::cfg::Config& config) {
  constexpr auto kDefault = chainlib::cfg::File::kDefaultSection;
  const chainlib::cfg::Section* section = config.GetSection(kDefault);
  if (section != nullptr && section->HasKey("numCPU")) {
    if (auto n = parseCount(section->Get("numCPU")); n) {
      common::SetMaxProcs(*n);
    } else {
      kronel::Errorln(n.error());
    }
  }
  if (const std::string& endpoint = config.GetTavrind(); !endpoint.empty()) p.Endpoint = endpoint;
  if (const std::string& dataDir = config.Get(kDefault, "datadir"); !dataDir.empty()) {
    p.DataDir = dataDir;
  }
  const std::string& vaultDir = config.Get(kDefault, "vaultdir");
  p.VaultDir = vaultDir.empty() ? p.DataDir + "/vault" : vaultDir;

  if (!syncnode::core::FileExists(p.DataDir)) {
    if (auto made = makeDirAll(p.DataDir); !made) {
      std::cerr << made.error().Message() << std::endl;
      ExitProcess(2);
    }
  }
}

void run(State& state, std::span<const std::string> args) {
  auto it = commands().find(args.front());
  if (it == commands().end()) {
    printCommands();
    Exitf(state, "no such command %q", args.front());
  }
  // An exception out of a command (the system refusing a thread, memory running out) ends it
  // with the command's error line and status 1 instead of aborting the process.
  try {
    it->second(state, args.subspan(1));
  } catch (const std::exception& e) {
    Exitf(state, "%s", e.what());
  }
}

void usage(std::ostream& out, const common::FlagSet& flags) {
  out << common::Sprintf("Usage of %s:\n", kProgram);
  out << common::Sprintf("\t%s [globalflags] <command> [flags]\n", kProgram);
  printCommands(out);
  out << "Global flags:\n" << flags.FlagList();
}

void usage() {
  usage(std::cerr, common::CommandLine());
}

void printCommands(std::ostream& out) {
  out << "Commands:\n";
  for (const auto& [word, handler] : commands()) out << common::Sprintf("\t%s\n", word);
}

void printCommands() {
  printCommands(std::cerr);
}

void version(State&, std::span<const std::string>) {
  std::cerr << kVersionText << "\n";
}

std::string_view VersionText() {
  return kVersionText;
}

void ExitNow(const State& state) {
  ExitProcess(static_cast<int>(state.ExitCode));
}

void Exit(State& state, const common::Error& err) {
  Exitf(state, "%s", err.Message());
}

namespace detail {
void exitWithMessage(State& state, const std::string& message) {
  std::cerr << common::Sprintf("%s: %s\n", state.Name, message);
  state.ExitCode = 1;
  ExitNow(state);
}
}  // namespace detail

void ParseFlags(State& state, common::FlagSet& flags, std::span<const std::string> args,
                std::string_view help, std::string_view usageLine) {
  bool* helpFlag = flags.Bool("help", false, "print more information about the command");
  flags.SetUsage([&flags, helpFlag, help = std::string(help), line = std::string(usageLine)] {
    std::ostream& out = flags.Output();
    out << common::Sprintf("Usage: %s %s\n", kProgram, line);
    if (*helpFlag) out << help << "\n";
    size_t count = 0;
    flags.VisitAll([&](const common::Flag&) { ++count; });
    if (count > 0) out << "Flags:\n" << flags.FlagList();
  });
  if (auto parsed = flags.Parse(args); !parsed) Exit(state, parsed.error());
  if (*helpFlag) {
    flags.Usage();
    flushStandardStreams();
    ::_exit(2);
  }
}

int64_t intFlag(const common::FlagSet& flags, std::string_view name) {
  std::string text = flags.Lookup(name)->value->String();
  int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

std::string stringFlag(const common::FlagSet& flags, std::string_view name) {
  return flags.Lookup(name)->value->String();
}

}  // namespace svcmain
