// Where this program's files live.
#pragma once

#include <filesystem>

namespace talvenor::base {

// "$HOME/.talvenor", or "./.talvenor" when HOME is unset or not UTF-8.
std::filesystem::path config_dir();
// "$HOME/.talvenor", else "$USERPROFILE/.talvenor", else "./.talvenor".
std::filesystem::path log_dir();

}  // namespace talvenor::base
