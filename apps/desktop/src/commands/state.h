// What the page commands keep for the process: the status's sources, the
// account confirmation, the native viewer's opener, the viewer windows'
// close requests, the menus' rebuild and the tray pop-up's content height. The commands use the State in use (see base::Installed);
// without one each call starts from a fresh state and keeps nothing. The
// program holds one from its first step to its exit; a test makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::commands {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::commands
