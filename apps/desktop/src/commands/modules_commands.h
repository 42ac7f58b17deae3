// The error object of the module commands.
#pragma once

#include "modules/api.h"
#include "monitors/monitors.h"

#include <nlohmann/json.hpp>

namespace talvenor::commands {

// {"code": ...}, with "blockers" for a blocked removal.
nlohmann::json module_err(const modules::api::ModuleError& error);

// The status pop-up's displays: id, name, builtin, the controls' levels,
// and the speaker's mute where it is known.
nlohmann::ordered_json tray_monitors_json(const std::vector<monitors::Monitor>& list);

}  // namespace talvenor::commands
