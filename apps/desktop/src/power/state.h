// What the power functions keep for the process: the system queries with
// the last sleep mark, the Wake-on-LAN query with the last measurement, and
// the display-sleep guards' count and assertion. The functions in power.h,
// sleep.h and wake.h use the State in use (see base::Installed); without one
// each call starts from a fresh state and keeps nothing. The program holds
// one from its first step to its exit; a test makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::power {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::power
