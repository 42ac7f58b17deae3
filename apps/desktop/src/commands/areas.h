// The commands of the subsystems that do their work, one file per area. Each
// is registered once, with its full signature; a command whose subsystem is
// not built yet answers "not_implemented".
#pragma once

#include "wire/capabilities.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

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
// The audit log, paired devices, recent connections and the pairing sync
// (devices.cpp); host.cpp registers them.
void register_device_commands(core::CommandTable& table);
// Account, cloud API, application state and support tickets (cloud.cpp).
void register_cloud_commands(core::CommandTable& table);
// Viewer windows and sessions, audio and tunnel devices (viewer.cpp).
void register_viewer_commands(core::CommandTable& table);
// Feature modules, the store and the pop-up's monitor controls (modules.cpp).
void register_module_commands(core::CommandTable& table);

// The target's viewer session: an existing one of kind "general" (or of no
// kind) at once, else a connect through the signaling client, waited for at
// most 15 s; the error codes of the connect commands (host.cpp).
boost::asio::awaitable<std::expected<void, std::string>> ensure_viewer_session(
    std::string target, std::optional<wire::WireCapabilities> caps, std::vector<std::string> kinds);

// A web viewer window ("viewer-<target>") asked to close or went away: starts
// the removal of its frame subscribers and returns at once (viewer.cpp).
void viewer_window_closing(const std::string& window_label);

}  // namespace talvenor::desktop::commands
