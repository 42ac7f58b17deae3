// What the interface filter keeps for the process: the clock, when the last
// filter was built and when a filtered connection last failed. The functions
// in network/net_iface.h use the State in use (see base::Installed); without
// one each call starts from a fresh state and keeps nothing. The program
// holds one from its first step to its exit; a test makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::network::net_iface {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::network::net_iface
