// What the devices keep for the process: the paired-device ledger and the
// source of the signed-in account. The functions in devices/ledger.h use the
// State in use (see base::Installed); without one each call starts from a
// fresh state and keeps nothing: a ledger that reads its file anew, and no
// account. The program holds one from its first step to its exit; a test
// makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::devices {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::devices
