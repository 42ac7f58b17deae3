/*
 * Fills the hooks of the notification, cloud and command services with calls into the modules that
 * do the work.
 */
#include "core/startup/wiring.h"

#include "app/app.h"
#include "cloud/ticket.h"
#include "commands/app_update.h"
#include "commands/settings_effects.h"
#include "core/menu/app_menu.h"
#include "core/tray/tray.h"
#include "modules/catalog.h"
#include "modules/runtime.h"

namespace talvenor::core::startup {

notify::ClickRoutes notification_routes() {
  notify::ClickRoutes routes;
  routes.update = [] {
    // The window is revealed before the prompt is requested; without an app handle the prompt is
    // still requested.
    if (auto app = app::handle()) app->reveal_main();
    commands::app_update::prompt_pending("notification");
  };
  routes.ticket = [](std::uint64_t id) { cloud::ticket::open_from_notification(id); };
  return routes;
}

cloud::Hooks cloud_hooks() {
  cloud::Hooks hooks;
  hooks.restore_catalog = [] { modules::catalog::restore_from_disk(); };
  hooks.module_keys = [] { return modules::runtime::enabled_module_keys(); };
  return hooks;
}

void wire_cloud() {
  cloud::set_hooks(cloud_hooks());
  cloud::ticket::set_reply_hook(
      [](std::uint64_t id) { (void)notify::announce(notify::Notice::ticket_reply(std::nullopt, id)); });
}

void wire_menus() {
  commands::set_menu_rebuild([] {
    // Both menus hang on this one callback, so a menu missing here would not be rebuilt on a
    // language change.
    core::menu::rebuild_for_language();
    core::tray::rebuild_menu_for_language();
  });
}

}  // namespace talvenor::core::startup
