/*
 * Expands the pattern to paths, reads them in turn into one File, builds the account index over it
 * and hands the result out as shared, read-only state.
 */
#include "chainlib/cfg/config.h"

#include <filesystem>

#include "chainlib/cfg/glob.h"

namespace chainlib::cfg {

const common::Error FileNotFound = common::Error::Named("No configuration file");

Config::Config() : state_(std::make_shared<const state>()) {}

common::Result<Config> LooseLoadGlob(std::string_view pattern) {
  auto names = Glob(pattern);
  if (!names || names->empty()) return common::Fail(FileNotFound);
  return LooseLoad(*names);
}

common::Result<Config> LooseLoad(std::span<const std::string> sources) {
  auto s = std::make_shared<Config::state>();
  for (const auto& path : sources) {
    std::error_code ec;
    // Skips only a path known to be absent; when the check itself fails, ReadFile runs and its
    // error ends the load.
    if (!std::filesystem::exists(path, ec) && !ec) continue;
    TRY(s->file.ReadFile(path));
  }
  // Runs after the last read, because the index points at sections inside the merged file.
  Config::indexAccounts(*s);
  Config config;
  config.state_ = std::move(s);
  return config;
}

}  // namespace chainlib::cfg
