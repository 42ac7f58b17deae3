// The per-module operation state the runtime and the operations share.
#pragma once

#include "modules/api.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::modules::runtime {

struct ModuleState {
  std::optional<std::string> last_error;
  std::optional<std::vector<views::PreconditionCheck>> checks;
  std::optional<views::InstallState> pending;
};

// What the installer's detection and the health checks say.
views::InstallState detected_state(api::Detection detection, const std::vector<views::PreconditionCheck>& checks);

}  // namespace talvenor::modules::runtime
