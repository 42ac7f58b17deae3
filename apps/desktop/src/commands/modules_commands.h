// The error object of the module commands.
#pragma once

#include "modules/api.h"

#include <nlohmann/json.hpp>

namespace talvenor::desktop::commands {

// {"code": ...}, with "blockers" for a blocked removal.
nlohmann::json module_err(const modules::api::ModuleError& error);

}  // namespace talvenor::desktop::commands
