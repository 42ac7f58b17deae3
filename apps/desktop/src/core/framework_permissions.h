// The grant of the web-view framework's own commands ("plugin:<group>|<command>")
// to the program's windows. Fixed when the program is built: the same keys for
// "main", "tray-popup" and every "viewer-*" window, nothing for other labels.
#pragma once

#include "talvenor/webview/permissions.h"

#include <span>
#include <string_view>

namespace talvenor::core {

// The granted command keys, grouped as the framework groups them.
std::span<const std::string_view> framework_command_keys();

// The label patterns every grant holds: "main", "tray-popup", "viewer-*".
std::span<const std::string_view> framework_window_patterns();

// The table the application context hands to the framework.
webview::PermissionTable framework_permissions();

}  // namespace talvenor::core
