// What the UI watchdog keeps for the process: the watched pages' states. The
// watchdog's functions use the State in use (see base::Installed); without
// one each call starts from a fresh state and keeps nothing. The program
// holds one from its first step to its exit; a test makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::ui_watchdog {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::ui_watchdog
