// What the native viewer engine keeps for the process: its services, the
// open viewers, the openings under way and the resource folder. The
// functions in engine.h use the State in use (see base::Installed); without
// one each call starts from a fresh state and keeps nothing, and an opening
// keeps the state it started in. The program holds one from its first step
// to its exit; a test makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::viewer_engine {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::viewer_engine
