// The commands of the subsystems that do their work, one file per area. Each
// is registered once, with the arguments its declaration lists.
#pragma once

#include "wire/capabilities.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::webview {
class Window;
struct WindowEvent;
}

namespace talvenor::modules::views {
struct ModuleDescriptor;
}

namespace talvenor::commands {

class CommandTable;

// Settings, permissions, updates, encoder selection, device facts, clipboard
// and file-manager settings (shell.cpp).
void register_shell_commands(CommandTable& table);
// LAN server, connections, pairing ledger, audit log, QR codes and the
// channel benchmark (host.cpp).
void register_host_commands(CommandTable& table);
// The audit log, paired devices, recent connections and the pairing sync
// (devices.cpp); host.cpp registers them.
void register_device_commands(CommandTable& table);
// Account, cloud API, application state and support tickets (cloud.cpp).
void register_cloud_commands(CommandTable& table);
// Viewer windows and sessions, audio and tunnel devices (viewer.cpp).
void register_viewer_commands(CommandTable& table);
// Feature modules, the store and the pop-up's monitor controls (modules.cpp).
void register_module_commands(CommandTable& table);

// The target's viewer session: an existing one of kind "general" (or of no
// kind) at once, else a connect through the signaling client, waited for at
// most 15 s; the error codes of the connect commands (host.cpp).
boost::asio::awaitable<std::expected<void, std::string>> ensure_viewer_session(
    std::string target, std::optional<wire::WireCapabilities> caps, std::vector<std::string> kinds);

// Why joining a host's networks is refused in the tunnel module's state,
// none when it is installed (host.cpp).
std::optional<std::string> join_refusal(const modules::views::ModuleDescriptor& descriptor);

// A web viewer window ("viewer-<target>") asked to close or went away: starts
// the removal of its frame subscribers and returns at once (viewer.cpp).
void viewer_window_closing(const std::string& window_label);

// The web viewer window's events (main thread): a close request goes to the
// page first, which disconnects and then closes its window; a second one
// within 10 s, or one for a window whose page died, closes it. Requests that
// close and the window's end remove its frame subscribers.
void viewer_window_event(webview::Window& window, webview::WindowEvent& event);

// The native viewer, once the engine that runs it is installed: whether its
// program can be used here, and the opening of one for a target.
struct NativeViewerOpener {
  std::function<bool()> available;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string target, std::string name)> open;
};
void set_native_viewer_opener(NativeViewerOpener opener);

// The web viewer page's address: both parameters percent-encoded (all but
// letters, digits, "-", "." and "_").
std::string percent_encode(std::string_view text);
std::string viewer_page_address(std::string_view target, std::string_view name);
// A page's diagnostic line as it is logged: control characters become blanks
// and it is cut to 2000 characters.
std::string js_log_line(std::string_view message);

}  // namespace talvenor::commands
