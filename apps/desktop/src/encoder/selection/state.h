// What the encoder selection keeps for the process: the probe's phase and the
// selection it made. The selection's functions use the State in use (see
// base::Installed); without one each call starts from a fresh state and
// keeps nothing. The program holds one from its first step to its exit; a
// test makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::encoder::selection {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::encoder::selection
