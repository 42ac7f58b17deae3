#include "commands/areas.h"
#include "commands/cloud_commands.h"
#include "commands/command_table.h"

namespace talvenor::commands {

// Account, cloud API, application state and support tickets: all answered.
void register_cloud_commands(commands::CommandTable& t) { register_cloud_command_bodies(t); }

}  // namespace talvenor::commands
