// The commands whose bodies come with the issues of the subsystems that do
// their work. Each is registered once, with its full signature, in the file
// of its area; its issue replaces the "not_implemented" body there.
#pragma once

namespace talvenor::desktop::ipc {

class CommandTable;

// Settings, permissions, updates, encoder selection, device facts, clipboard
// and file-manager settings (later_shell.cpp).
void register_shell_commands(CommandTable& table);
// LAN server, connections, pairing ledger, audit log, QR codes and the
// channel benchmark (later_host.cpp).
void register_host_commands(CommandTable& table);
// Account, cloud API, application state and support tickets (later_cloud.cpp).
void register_cloud_commands(CommandTable& table);
// Viewer windows and sessions, audio and tunnel devices (later_viewer.cpp).
void register_viewer_commands(CommandTable& table);
// Feature modules, the store and the pop-up's monitor controls (later_modules.cpp).
void register_module_commands(CommandTable& table);

}  // namespace talvenor::desktop::ipc
