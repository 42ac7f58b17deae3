// Viewer input adjusted for the host just before it goes out: Control and
// Command swapped for Windows and Linux hosts, typed text turned into one key
// press per character.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::viewer_session {

std::vector<std::string> to_host_messages(std::string_view message, const std::optional<std::string>& host_os);

}  // namespace talvenor::viewer_session
