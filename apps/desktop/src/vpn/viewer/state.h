// What the viewer's end of the tunnel keeps for the process: the one record
// of the tunnel in use and the hooks told of its changes. The folder's
// functions use the State in use (see base::Installed); without one each call
// starts from a fresh state and keeps nothing. The program holds one from its
// first step to its exit; a test makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::vpn::viewer {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::vpn::viewer
