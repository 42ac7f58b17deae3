// What the host's tunnel gate keeps for the process: the reader of the
// tunnel module's settings. set_module_setting and the gate (policy_gate.h)
// use the State in use (see base::Installed); without one every key reads as
// missing. The program holds one for its run; a test makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::vpn::host::policy {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::vpn::host::policy
