// The commands of the application itself, all answered during the call:
// get_settings, is_debug, open_url, restart_app, tray_popup_resize,
// get_system_info, ui_pong, ui_log, quit_app and show_main_window.
#pragma once

namespace talvenor::commands {

class CommandTable;

// True only in a development (Debug) build.
bool development_build();

void register_app_commands(CommandTable& table);

}  // namespace talvenor::commands
