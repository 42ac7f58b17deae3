// What the file manager keeps for the process: the one service that start-up
// installs. install_service and installed_service use the State in use (see
// base::Installed); without one nothing is kept. The program holds one from
// its first step to its exit; a test makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::file_manager {

struct Parts;
// Its end joins the service's searches, if it is the last holder.
using State = base::Owner<Parts>;

}  // namespace talvenor::file_manager
