#include "core/command_table.h"
#include "commands/areas.h"
#include "settings/settings.h"

namespace talvenor::desktop::commands {

// Command bodies speak the dispatcher's vocabulary (Call, ok, fail, argument readers).
using namespace core;

void register_shell_commands(CommandTable& t) {
  constexpr auto S = Mode::sync;
  constexpr auto T = Mode::task;
  constexpr auto E = Errors::code;

  // Settings and desktop shell.
  t.later("device_settings_get", S, E, params(text("uuid")));
  t.later("device_settings_set", S, E, params(text("uuid"), record("config", settings::read_device_settings)));
  t.later("hotkey_window_key", S, E,
          params(u32("code"), flag("ctrl"), flag("alt"), flag("shift"), flag("meta")));
  t.later("open_permission_settings", S, E, params(text("permission")));
  t.later("update_resync", S, E, params());
  t.later("check_permissions", T, E, params());
  t.later("install_app_update", T, E, params());
  t.later("request_permission", T, E, params(text("permission")));
  t.later("reset_settings", T, E, params());
  t.later("save_app_settings", T, E, params(record("newSettings", settings::read_ui_settings)));
  t.later("update_check", T, E, params());

  // Encoder selection.
  t.later("encoder_selection_report", S, E, params());
  t.later("encoder_selection_retest", S, E, params());

  // Device facts.
  t.later("get_device_info", T, E, params());
  t.later("wake_capability", T, E, params());

  // Clipboard and file-manager settings.
  t.later("clipboard_config_get", S, E, params());
  t.later("clipboard_config_set", S, E, params(record("config", settings::read_clipboard_config)));
  t.later("fm_config_get", S, E, params());
  t.later("fm_config_reset", S, E, params());
  t.later("fm_config_set", S, E, params(record("config", settings::read_fm_config)));
}

}  // namespace talvenor::desktop::commands
