#include "core/command_table.h"
#include "commands/areas.h"

namespace talvenor::desktop::commands {

// Command bodies speak the dispatcher's vocabulary (Call, ok, fail, argument readers).
using namespace core;

void register_module_commands(CommandTable& t) {
  constexpr auto S = Mode::sync;
  constexpr auto T = Mode::task;
  constexpr auto E = Errors::code;
  constexpr auto O = Errors::code_object;

  // Feature modules.
  t.later("module_action", S, O, params(text("key"), text("code")));
  t.later("module_descriptor", S, O, params(text("key")));
  t.later("module_force_remove", S, O, params(text("key")));
  t.later("module_health_refresh", S, O, params(optional(text("key"))));
  t.later("module_install", S, O, params(text("key"), optional(text("confirmationTicket"))));
  t.later("module_list", S, O, params());
  t.later("module_removal_readiness", S, O, params(text("key")));
  t.later("module_remove", S, O, params(text("key")));
  t.later("module_repair", S, O, params(text("key"), optional(text("confirmationTicket"))));
  t.later("module_reset", S, O, params(text("key"), optional(text("confirmationTicket"))));
  t.later("module_setting_set", S, O, params(text("key"), text("settingKey"), free_json("value")));
  t.later("module_settings_reset", S, O, params(text("key")));
  t.later("module_control_set", T, O, params(text("key"), text("row"), text("code"), f64("level")));

  // The module store.
  t.later("store_catalog", T, O, params(optional(u32("page")), optional(flag("force"))));
  t.later("store_item_detail", T, O, params(text("key"), optional(flag("force"))));

  // Monitor controls of the status pop-up.
  t.later("tray_monitors", T, E, params());
  t.later("tray_set_control", T, E, params(text("id"), text("control"), f64("level")));
}

}  // namespace talvenor::desktop::commands
