// Which windows may call which of the program's own commands, as each
// command's declaration lists them. The main page may call all of them; the
// status pop-up only what its page uses; a web viewer window, which shows a
// remote host's content, only the viewer commands and the few reads its page
// needs, so nothing shown there can reach the account, the cloud proxy, the
// device's secrets or the settings writes.
#pragma once

#include "talvenor/webview/window.h"

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace talvenor::core {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayPopup = "tray-popup";
inline constexpr std::string_view kViewerPrefix = "viewer-";

// The commands of the pop-up page, and of the web viewer page, by name.
std::span<const std::string_view> tray_popup_commands();
std::span<const std::string_view> viewer_window_commands();

// True when the window labelled `label` may call `command`. Any label other
// than "main", "tray-popup" and "viewer-<id>" may call nothing, and nothing
// may call an undeclared command.
bool window_may_call(std::string_view label, std::string_view command);

// The PIN's "pin_changed", sent every second: the main page and the pop-up
// count its seconds down themselves, so only a new PIN, a count they would
// not show by then, or the first tick after they listen reaches them.
inline std::map<std::string, webview::CountdownMembers> pin_countdown() {
  return {{"pin_changed", {"pin", "remaining_seconds"}}};
}

}  // namespace talvenor::core
