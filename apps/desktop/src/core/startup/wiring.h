// Which service gets which hook: the seams the lower modules offer, filled
// with what the higher modules do.
#pragma once

#include "cloud/core.h"
#include "notify/notify.h"

namespace talvenor::core::startup {

// A click on an update notice opens the update prompt in the main window; on
// a ticket reply, the ticket.
notify::ClickRoutes notification_routes();
// The catalog restore and the module keys come from the feature modules.
cloud::Hooks cloud_hooks();
// Sets the cloud hooks and tells the user of support replies.
void wire_cloud();
// A language change rebuilds the application menu and the status-bar menu.
void wire_menus();

}  // namespace talvenor::core::startup
