#pragma once
// Command-line flag sets.
//
// A FlagSet holds named flags, each with a value kind (bool, int, uint, float64, string, duration,
// or a custom FlagValue), a default and a usage text, and parses arguments:
//   -name=value  --name=value  -name value   (-name alone for a boolean; -name=false to clear it)
// Parsing stops before the first argument that is not a flag ("-" alone is not a flag) and after
// "--"; what is left is Args(). The errors, each printed with the usage to Output() first:
//   "flag provided but not defined: -x"          "bad flag syntax: ---x"
//   "flag needs an argument: -n"                 "invalid value \"abc\" for flag -n: parse error"
//   "invalid boolean value \"x\" for -b: parse error"
// and -h / -help, when the set does not define them, print the usage and return kErrHelp. With
// ErrorHandling::kExitOnError the set ends the process with status 2 instead of returning (for
// help too: the program treats a help request like a refused command line).
//
// The flag list (FlagList, PrintDefaults), one entry per flag in name order:
//   "  -name kind\n    \tusage (default \"text\")\n"
// The kind word is a back-quoted word of the usage (which loses its back quotes) or the value's
// TypeName ("string", "int", "value" for custom kinds; none for booleans); an entry of at most four
// characters (a one-letter boolean) takes a tab alone instead of the newline and four blanks. The
// default is shown only when it differs from the kind's zero value, quoted for text flags.
//
// Thread safety: none; a set is defined and parsed on one thread (the process-wide set at start-up,
// before other tasks run) and only read afterwards.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

// "flag: help requested": -h or -help given to a set that does not define them.
extern const Error kErrHelp;

// The value behind a flag. The built-in kinds implement it; so do custom option kinds.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses and stores text; the error's text becomes part of the parser's message.
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean flag needs no value argument: "-name" means "-name=true".
  virtual bool IsBool() const { return false; }
  // The kind word of the flag list when the usage has no back-quoted word.
  virtual std::string_view TypeName() const { return "value"; }
  // String() of this kind's zero value: a default with this text is not shown in the flag list.
  virtual std::string ZeroText() const { return ""; }
  // Whether the flag list shows the default in double quotes (texts) or plainly.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  FlagValue* value = nullptr;  // owned by the set for built-in kinds, by the caller otherwise
  std::string defValue;        // the value's text when the flag was defined
};

class FlagSet {
 public:
  enum class ErrorHandling { kContinueOnError, kExitOnError };

  explicit FlagSet(std::string name = "", ErrorHandling handling = ErrorHandling::kContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Renames the set and changes its error handling.
  void Init(std::string name, ErrorHandling handling);
  const std::string& Name() const { return name_; }

  // Defining flags. The returned pointers stay valid for the life of the set; the Var forms store
  // the default into *target at once and write every parsed value there. Requires: the name is
  // new to the set, does not begin with '-' and holds no '=' (else the process aborts: a
  // programming error).
  bool* Bool(const std::string& name, bool value, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t value, const std::string& usage);
  uint64_t* Uint(const std::string& name, uint64_t value, const std::string& usage);
  double* Float64(const std::string& name, double value, const std::string& usage);
  std::string* String(const std::string& name, const std::string& value, const std::string& usage);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds value,
                                     const std::string& usage);
  void BoolVar(bool* target, const std::string& name, bool value, const std::string& usage);
  void IntVar(int64_t* target, const std::string& name, int64_t value, const std::string& usage);
  void UintVar(uint64_t* target, const std::string& name, uint64_t value, const std::string& usage);
  void Float64Var(double* target, const std::string& name, double value, const std::string& usage);
  void StringVar(std::string* target, const std::string& name, const std::string& value,
                 const std::string& usage);
  void DurationVar(std::chrono::nanoseconds* target, const std::string& name,
                   std::chrono::nanoseconds value, const std::string& usage);
  // A custom value; `value` must outlive the set. Its current text is the default.
  void Var(FlagValue& value, const std::string& name, const std::string& usage);

  // Parses arguments (without the program name). See the top of this file for the forms and errors.
  Status Parse(std::span<const std::string> arguments);
  bool Parsed() const { return parsed_; }
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // The named flag, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // Sets a flag as if it were given on the command line; "no such flag -x" when it is undefined.
  Status Set(std::string_view name, std::string_view value);
  // Every flag, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Where messages and usage go; standard error unless set.
  void SetOutput(std::ostream* out) { output_ = out; }
  std::ostream& Output() const;
  // The usage printer that Parse calls on an error or on -h; by default "Usage of NAME:\n" (or
  // "Usage:\n" for an unnamed set) and the flag list.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;
  // The flag list, and the same written to Output().
  std::string FlagList() const;
  void PrintDefaults() const;

 private:
  Flag& define(std::unique_ptr<FlagValue> owned, FlagValue* value, const std::string& name,
               const std::string& usage);
  Error fail(std::string message);
  // One argument (and perhaps its value); false when the flags have ended.
  Result<bool> parseOne();

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::ostream* output_ = nullptr;
  std::function<void()> usage_;
};

// The process-wide flag set of the program's global flags, on which components register their
// options while the process starts. Unnamed, and ending the process with status 2 on a parse
// error or -h, until the program calls Init.
FlagSet& CommandLine();

}  // namespace common
