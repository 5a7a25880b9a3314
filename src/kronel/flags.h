#pragma once
// Internal to kronel: the logging flags on the process-wide flag set.

#include <string>
#include <string_view>

#include "kronel/logger.h"

namespace kronel {

// Standard error gets this before each line while the process-wide flag set is unparsed.
inline constexpr std::string_view kUnparsedPrefix =
    "ERROR: logging before common::CommandLine().Parse: ";

// Registers log_dir, then the eight other logging flags, on common::CommandLine().
void registerFlags(loggingT& l);
// Puts every logging flag back to its default. Requires: mu held.
void resetFlags(loggingT& l);
bool commandLineParsed();
// The log_dir flag's value. Requires: mu held.
std::string logDirFlag(loggingT& l);

// The global level, keeping the patterns; the patterns, keeping the global level.
void setVerbosity(loggingT& l, Level level);
void setModuleSpec(loggingT& l, const moduleSpec& spec);

// The account name of the process's user, or "" when it cannot be had.
std::string currentUserName();

}  // namespace kronel
