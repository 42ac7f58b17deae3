// What the tunnel keeps for the process: the viewers using this host's
// tunnel and the last neighbour scan. The folder's functions use the State
// in use (see base::Installed); without one each call starts from a fresh
// state and keeps nothing. The program holds one from its first step to its
// exit; a test makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::vpn {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::vpn
