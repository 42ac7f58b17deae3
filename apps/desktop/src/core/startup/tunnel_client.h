// The viewing side's tunnel inside the program: the client's runtime and
// settings, the session view's announcements, and the tunnel module's view
// of both tunnel sides.
#pragma once

#include "talvenor/rt/task.h"

namespace talvenor::core::startup {

struct ProgramState;

// The client's environment is kept in `state`.
void install_tunnel_client(rt::Executor executor, ProgramState& state);

}  // namespace talvenor::core::startup
