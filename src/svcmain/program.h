#pragma once
// The program tavrin.node up to the choice of mode: its process-wide values, the global flags, the
// loading of the configuration, the configuration keys, the command table and its texts, and the
// command context with its exit functions.
//
//   tavrin.node [globalflags] <command> [flags]     one command, then the process ends
//   tavrin.node [globalflags]                       the node, until a stop signal
//
// Exit statuses: 0 at the end of a command; 1 after a command's error line ("<name>: <message>"),
// for a command word not in the table, and on a stop signal; 2 for bad global flags, -h or -help,
// a command's -help, and a data directory that cannot be made; 255 on a fatal log line.
//
// Thread safety: everything here runs on the main thread before any service or command task
// starts; the process-wide values are read-only afterwards.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chainlib/cfg/config.h"
#include "common/flags.h"
#include "common/format.h"
#include "syncnode/core/service.h"

namespace svcmain {

// The node's parameter record: the global flags write it, then the configuration keys.
extern syncnode::core::ParamT params;
// The loaded configuration ("*.cfg" of the configuration directory).
extern chainlib::cfg::Config Config;

// The context of one command run.
struct State {
  std::string Name;      // the command word, lower-cased
  int64_t ExitCode = 0;  // the status ExitNow ends with
};

// A command's handler: the State and the arguments after the command word.
using Command = std::function<void(State&, std::span<const std::string>)>;

// The command table: command word to handler.
const std::map<std::string, Command, std::less<>>& commands();
// Adds a command to the table. The program's main calls it before setup, for the commands whose
// modules build on this one.
void RegisterCommand(std::string word, Command handler);

// Defines the program's global flags on `flags`, each writing its field of `p`.
void DefineGlobalFlags(common::FlagSet& flags, syncnode::core::ParamT& p);

struct SetupResult {
  std::optional<State> state;
  std::vector<std::string> args;  // the command word first
  bool hasCommand = false;
};

// Sets the plain log's prefix, installs `usage` as the usage printer, defines the global flags,
// parses `arguments` (ending the process with status 2 on an error or -h/-help), loads the
// configuration and calls initParams.
SetupResult setup(common::FlagSet& flags, std::span<const std::string> arguments);

// Applies the default section's numCPU, tavrind, datadir and vaultdir to `p`, in that order, and
// makes sure p.DataDir exists (mode 0700 for what it creates; status 2 when it cannot be made).
void initParams(syncnode::core::ParamT& p, const chainlib::cfg::Config& config);

// The command `args[0]`, looked up exactly as typed, gets the rest; a word not in the table prints
// the command list and ends through Exitf with "no such command %q"; an exception out of the
// command ends it through Exitf with the exception's text. Requires: args not empty.
void run(State& state, std::span<const std::string> args);

// The help texts, to standard error unless another stream is given.
void usage(std::ostream& out, const common::FlagSet& flags);
void usage();
void printCommands(std::ostream& out);
void printCommands();

// The command `version`: the general help text; arguments are ignored.
void version(State& state, std::span<const std::string> args);
std::string_view VersionText();

// Ends the process through the exit path with state.ExitCode.
[[noreturn]] void ExitNow(const State& state);

// Prints "<Name>: <message>\n" to standard error and ends with status 1.
template <typename... Args>
[[noreturn]] void Exitf(State& state, std::string_view format, const Args&... args);
[[noreturn]] void Exit(State& state, const common::Error& err);

// Parses a command's own flags. Adds the boolean flag "help" and the command's usage printer
// ("Usage: tavrin.node <usageLine>", the help text when -help is set, "Flags:" and the flag list).
// A parse error ends the run through Exit (status 1), or with status 2 for a set that exits on
// errors; -help prints the usage and ends at once with status 2.
void ParseFlags(State& state, common::FlagSet& flags, std::span<const std::string> args,
                std::string_view help, std::string_view usageLine);

// The current value of a command's own integer or text flag. Requires: the flag exists and is of
// that kind.
int64_t intFlag(const common::FlagSet& flags, std::string_view name);
std::string stringFlag(const common::FlagSet& flags, std::string_view name);

namespace detail {
[[noreturn]] void exitWithMessage(State& state, const std::string& message);
}

template <typename... Args>
void Exitf(State& state, std::string_view format, const Args&... args) {
  // The name is not made part of the format: a command word holding '%' stays as typed.
  detail::exitWithMessage(state, common::Sprintf(format, args...));
}

}  // namespace svcmain
