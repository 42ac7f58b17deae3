// The commands of the subsystems that do their work, one file per area. Each
// is registered once, with its full signature; a command whose subsystem is
// not built yet answers "not_implemented".
#pragma once

namespace talvenor::desktop::core {
class CommandTable;
}

namespace talvenor::desktop::commands {

// Settings, permissions, updates, encoder selection, device facts, clipboard
// and file-manager settings (shell.cpp).
void register_shell_commands(core::CommandTable& table);
// LAN server, connections, pairing ledger, audit log, QR codes and the
// channel benchmark (host.cpp).
void register_host_commands(core::CommandTable& table);
// Account, cloud API, application state and support tickets (cloud.cpp).
void register_cloud_commands(core::CommandTable& table);
// Viewer windows and sessions, audio and tunnel devices (viewer.cpp).
void register_viewer_commands(core::CommandTable& table);
// Feature modules, the store and the pop-up's monitor controls (modules.cpp).
void register_module_commands(core::CommandTable& table);

}  // namespace talvenor::desktop::commands
