// The viewing side's tunnel inside the program: the client's runtime and
// settings, the session view's announcements, and the tunnel module's view
// of both tunnel sides.
#pragma once

#include "talvenor/rt/task.h"

namespace talvenor::desktop::core::startup {

void install_tunnel_client(rt::Executor executor);

}  // namespace talvenor::desktop::core::startup
