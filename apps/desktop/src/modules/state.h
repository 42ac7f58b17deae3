// What the feature modules keep for the process: the operations' state, the
// focus throttle, the operations' hooks and the catalog's caches, icons and
// key. The modules' functions use the State in use (see base::Installed);
// without one each call starts from a fresh state and keeps nothing. The
// program holds one from its first step to its exit; a test makes its own.
#pragma once

#include "base/installed.h"

#include <memory>

namespace talvenor::modules {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::modules
