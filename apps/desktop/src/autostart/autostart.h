// Start at login through the user's XDG autostart directory: a desktop entry
// that the session starts at the next login. The running session is not told.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvenor::autostart {

// Makes the entries match `enabled` and logs the outcome; never fails.
void apply(bool enabled);

// Start-up: an entry of the old name left by an earlier version turns the
// setting on, then apply.
void reconcile();

namespace xdg {

// $XDG_CONFIG_HOME/autostart when that is absolute, else $HOME/.config/autostart
// ("." for a HOME that is missing).
std::filesystem::path autostart_dir();
std::filesystem::path entry_path();   // <dir>/app.talvenor.desktop.desktop
std::filesystem::path legacy_path();  // <dir>/Talvenor.desktop

// The entry's text for `executable`.
std::string entry_text(const std::filesystem::path& executable);
// The Exec value for one program path, quoted as desktop entries require.
std::string exec_value(std::string_view program);

// Removes the legacy entry, then writes (only when it differs) or removes the
// entry. `executable` is the running program's path.
std::expected<void, std::string> set(bool enabled, const std::filesystem::path& executable);
std::expected<void, std::string> set(bool enabled);
bool legacy_present();
std::expected<void, std::string> remove_if_exists(const std::filesystem::path& path);

}  // namespace xdg

}  // namespace talvenor::autostart
