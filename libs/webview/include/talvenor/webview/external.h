// Opening addresses outside the application: only http, https and mailto,
// always through the desktop's default handler, never through a shell.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace talvenor::webview {

// Opens an already checked address. Returns an error text on failure.
using ExternalLauncher = std::function<std::expected<void, std::string>(const std::string& uri)>;

// "invalid_url" or "unsupported_scheme" when `uri` may not be opened.
std::expected<void, std::string> check_external_uri(std::string_view uri);

// The desktop's default handler (g_app_info_launch_default_for_uri).
std::expected<void, std::string> launch_with_desktop(const std::string& uri);

}  // namespace talvenor::webview
