// What the monitors layer keeps for the process: the installed layer and the
// signal of its changes. The functions in monitors.h use the State in use
// (see base::Installed); without one each call starts from a fresh state and
// keeps nothing. The program holds one from its first step to its exit; a
// test makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::monitors {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::monitors
