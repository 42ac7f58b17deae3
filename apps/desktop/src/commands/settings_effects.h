// What the running program changes at once when the settings document
// changes: the LAN server's PIN lifetime, name, limits and switches, the
// service announcement, open viewer windows and the login item. Ports take
// effect only at the next start.
#pragma once

#include <functional>

namespace talvenor::host_session {
class ServerState;
}
namespace talvenor::settings {
struct AppSettings;
}

namespace talvenor::commands {

// Applies what differs between `before` and `after` (nothing of the server
// when `state` is null). True when a port changed, so a restart is needed.
// Never fails.
bool apply_settings_side_effects(host_session::ServerState* state, const settings::AppSettings& before,
                                 const settings::AppSettings& after);

// Builds the program's menus anew in the interface language; kept by the
// commands::State in use, set at start-up, nothing before.
void set_menu_rebuild(std::function<void()> rebuild);

// After a stored change of `language`: the menus are built anew and the pages
// hear "language:changed" with the language it resolves to.
void rebuild_menu_if_lang_changed(const settings::AppSettings& before, const settings::AppSettings& after);

// After a stored change of the theme or of whether outgoing sessions count:
// the status-bar icon is drawn again.
void refresh_tray_if_changed(const settings::AppSettings& before, const settings::AppSettings& after);

}  // namespace talvenor::commands
