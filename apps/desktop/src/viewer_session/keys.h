// Viewer input adjusted for the host just before it goes out: Control and
// Command swapped where the host's shortcut key is not the viewer's, typed
// text turned into one key press per character.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::viewer_session {

// Our viewers run on Linux, where Control is the shortcut key: it meets
// Control on Linux and Windows hosts as it is, and Command on a "macos" host
// (Super, in turn, becomes that host's Control).
std::vector<std::string> to_host_messages(std::string_view message, const std::optional<std::string>& host_os);

}  // namespace talvenor::viewer_session
