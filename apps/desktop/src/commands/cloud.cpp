#include "core/command_table.h"
#include "commands/areas.h"

namespace talvenor::desktop::commands {

// Command bodies speak the dispatcher's vocabulary (Call, ok, fail, argument readers).
using namespace core;

void register_cloud_commands(CommandTable& t) {
  constexpr auto S = Mode::sync;
  constexpr auto T = Mode::task;
  constexpr auto E = Errors::code;
  constexpr auto O = Errors::code_object;

  // Application state and status.
  t.later("get_app_state", S, E, params());
  t.later("get_server_status", S, E, params());
  t.later("session_resync", S, E, params());
  t.later("core_snapshot", T, E, params());
  t.later("get_talvenor_id", T, E, params());

  // Account and cloud API.
  t.later("api_request", T, E, params(text("method"), text("path"), free_json("body")));
  t.later("auth_adopt_token", T, E, params(text("token")));
  t.later("auth_confirm", T, O, params(text("purpose"), optional(text("password")), optional(text("totpCode"))));
  t.later("auth_delete_account", T, E, params(optional(text("password"))));
  t.later("auth_login", T, E, params(text("email"), text("password")));
  t.later("auth_logout", T, E, params());
  t.later("auth_refresh_profile", T, E, params());
  t.later("auth_register", T, E,
          params(text("firstname"), text("lastname"), text("email"), text("password"),
                 text("passwordConfirmation")));
  t.later("auth_totp", T, E, params(text("tempToken"), text("code"), flag("backup")));

  // Support tickets.
  t.later("ticket_state", S, O, params());
  t.later("ticket_categories", T, O, params());
  t.later("ticket_detail", T, O, params(u64("id")));
  t.later("ticket_diag_preview", T, O, params());
  t.later("ticket_list", T, O, params());
  t.later("ticket_reply", T, O, params(u64("id"), text("message")));
  t.later("ticket_submit", T, O,
          params(text("categoryKey"), free_json("formData"), optional(text("email")), optional(flag("includeDiag"))));
}

}  // namespace talvenor::desktop::commands
