// What the main window's functions keep for the process: the application
// that store requests reach. set_app_handle and open_store_item
// (main_window.h) use the State in use (see base::Installed); without one
// the application is never ready. The program holds one for its run; a test
// makes its own.
#pragma once

#include "base/installed.h"

namespace talvenor::core::main_window {

struct Parts;
using State = base::Owner<Parts>;

}  // namespace talvenor::core::main_window
