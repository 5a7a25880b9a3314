// The logging flags: their value kinds and their registration on the process-wide flag set.

#include "kronel/flags.h"

#include <algorithm>
#include <cctype>

#include "common/flags.h"

namespace kronel {

namespace {

// Registration and resetFlags both take the default from here, so a reset gives the directory that
// was registered.
constexpr std::string_view kDefaultLogDir = "./data/log";

// Writes straight to an atomic owned by the logger, so a change needs no lock and output sees it
// at its next load.
class boolValue : public common::FlagValue {
 public:
  explicit boolValue(std::atomic<bool>& target) : target_(target) {}
  common::Status Set(std::string_view text) override {
    // Only these exact spellings pass: "True" sets the flag, while "tRUE" or an empty text is a
    // parse error and leaves the old value.
    if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
        text == "True") {
      target_ = true;
    } else if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
               text == "False") {
      target_ = false;
    } else {
      return common::Fail("parse error");
    }
    return common::Ok();
  }
  std::string String() const override { return target_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  std::string ZeroText() const override { return "false"; }

 private:
  std::atomic<bool>& target_;
};

// A severity threshold: a severity name in any case, or any decimal number.
class severityValue : public common::FlagValue {
 public:
  explicit severityValue(std::atomic<severity>& target) : target_(target) {}
  common::Status Set(std::string_view text) override {
    std::string upper(text);
    // The unsigned char parameter matters: passing std::toupper a negative char is undefined
    // behaviour.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (int s = debugLog; s < numSeverity; s++) {
      if (upper == severityName[s]) {
        target_ = s;
        return common::Ok();
      }
    }
    // Numbers are stored without a range check. With 7, above fatalLog (4), the test s >=
    // threshold fails for every severity.
    target_ = TRY(parseInt32(text));
    return common::Ok();
  }
  // Gives the number even when the flag was set by name, so a stored warningLog reads back as "2".
  std::string String() const override { return std::to_string(target_.load()); }
  std::string ZeroText() const override { return "0"; }

 private:
  std::atomic<severity>& target_;
};

// Holds the whole logger because a level change must go through setVerbosity, which takes mu and
// stores the level and pattern count in the order V relies on.
class levelValue : public common::FlagValue {
 public:
  explicit levelValue(loggingT& l) : logger_(l) {}
  common::Status Set(std::string_view text) override {
    setVerbosity(logger_, TRY(parseInt32(text)));
    return common::Ok();
  }
  std::string String() const override { return std::to_string(detail::verbosity.load()); }
  std::string ZeroText() const override { return "0"; }

 private:
  loggingT& logger_;
};

class moduleSpecValue : public common::FlagValue {
 public:
  explicit moduleSpecValue(loggingT& l) : logger_(l) {}
  common::Status Set(std::string_view text) override {
    // Parsing comes first, outside the lock. setModuleSpec then locks mu itself, swaps the
    // patterns and drops the cached call-site levels, so Set must not run with mu held.
    setModuleSpec(logger_, TRY(parseModuleSpec(text)));
    return common::Ok();
  }
  std::string String() const override {
    std::lock_guard lock(logger_.mu);
    return moduleSpecString(logger_.vmodule);
  }

 private:
  loggingT& logger_;
};

class traceLocationValue : public common::FlagValue {
 public:
  explicit traceLocationValue(loggingT& l) : logger_(l) {}
  common::Status Set(std::string_view text) override {
    loggingT& l = logger_;
    if (text.empty()) {
      // An empty value clears the location, yet is refused like any malformed one.
      std::lock_guard lock(l.mu);
      l.trace = traceLocation{};
    }
    // Parsed before locking, so mu is held only for the move, and a malformed non-empty text
    // leaves the current location in place.
    traceLocation parsed = TRY(parseTraceLocation(text));
    std::lock_guard lock(l.mu);
    l.trace = std::move(parsed);
    return common::Ok();
  }
  std::string String() const override {
    // File and line are read under one lock, so the text never mixes two settings.
    std::lock_guard lock(logger_.mu);
    return logger_.trace.file + ":" + std::to_string(logger_.trace.line);
  }
  std::string ZeroText() const override { return ":0"; }

 private:
  loggingT& logger_;
};

}  // namespace

// Runs inside start(), while logging() is still initialising its static, so it must work through l
// and never call logging().
void registerFlags(loggingT& l) {
  common::FlagSet& flags = common::CommandLine();
  flags.StringVar(&l.logDir, "log_dir", std::string(kDefaultLogDir),
                  "If non-empty, write log files in this directory");
  // The logger keeps ownership of each value object and the flag set gets a reference; the object
  // stays at its heap address even if the container moves its pointers.
  auto own = [&l](std::unique_ptr<common::FlagValue> value) -> common::FlagValue& {
    return *l.flagValues.emplace_back(std::move(value));
  };
  // output tests this flag before the thresholds and the two flags below, so while it is set no
  // line is routed to the log files.
  flags.Var(own(std::make_unique<boolValue>(l.toStderr)), "to_stderr",
            "log to standard error instead of files");
  flags.Var(own(std::make_unique<boolValue>(l.alsoToStderr)), "log_to_stderr",
            "log to standard error as well as files");
  flags.Var(own(std::make_unique<boolValue>(l.alsoToFile)), "log_to_file",
            "log to standard error as well as files");
  flags.Var(own(std::make_unique<levelValue>(l)), "log_level", "log level for V logs");
  flags.Var(own(std::make_unique<severityValue>(l.stderrThreshold)), "log_stderr_threshold",
            "logs at or above this threshold go to stderr");
  flags.Var(own(std::make_unique<severityValue>(l.fileThreshold)), "log_file_threshold",
            "logs at or above this threshold go to file");
  flags.Var(own(std::make_unique<moduleSpecValue>(l)), "log_vmodule",
            "comma-separated list of pattern=N settings for file-filtered logging");
  flags.Var(own(std::make_unique<traceLocationValue>(l)), "log_backtrace_at",
            "when logging hits line file:N, emit a stack trace");
}

// The level and patterns are left to the caller: setVerbosity and setModuleSpec would lock mu
// again, so TestOnlyReset clears both with setVState.
void resetFlags(loggingT& l) {
  l.logDir = kDefaultLogDir;
  l.toStderr = false;
  l.alsoToStderr = false;
  l.alsoToFile = false;
  // With both thresholds at infoLog (1), a DEBUG line (0) reaches neither destination unless
  // another flag sends it there.
  l.stderrThreshold = infoLog;
  l.fileThreshold = infoLog;
  l.trace = traceLocation{};
}

bool commandLineParsed() {
  return common::CommandLine().Parsed();
}

std::string logDirFlag(loggingT& l) {
  return l.logDir;
}

}  // namespace kronel
