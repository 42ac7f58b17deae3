// What the screen engine side keeps for the process: the host cursor's last
// image and mover, and the mobile clients' touch registry of the engines
// given none of their own. The host_cursor functions and the engines use the
// State in use (see base::Installed); without one each call starts from a
// fresh state that keeps nothing, and an engine keeps the one it started
// with. The program holds one from its first step to its exit; a test makes
// its own.
#pragma once

#include "base/installed.h"

namespace talvenor::screen_engine {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::screen_engine
