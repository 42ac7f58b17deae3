/*
 * Builds the program's directory paths from environment variables, read anew on each call; nothing
 * is created or checked on disk here.
 */
#include "base/paths.h"

#include "base/utf8.h"

#include <cstdlib>
#include <optional>

namespace talvenor::base {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDirName = ".talvenor";

std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  // Only a missing or malformed variable gives nullopt; an empty one passes as an empty path.
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  return fs::path(v);
}

}  // namespace

fs::path config_dir() { return env_dir("HOME").value_or(fs::path(".")) / kDirName; }

fs::path log_dir() {
  if (auto home = env_dir("HOME")) return *home / kDirName;
  if (auto profile = env_dir("USERPROFILE")) return *profile / kDirName;
  return fs::path(".") / kDirName;
}

}  // namespace talvenor::base
