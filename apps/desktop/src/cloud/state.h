// What the cloud client keeps for the process: the server state and hooks,
// the session, the application configuration, the tickets, the registration
// cycle, the profile pictures and the TLS context. The client's functions use
// the State in use (see base::Installed); without one each call starts from a
// fresh state and keeps nothing. The program holds one from its first step to
// its exit; a test makes its own.
#pragma once

#include "base/installed.h"

#include <memory>

namespace talvenor::cloud {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::cloud
