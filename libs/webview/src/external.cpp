// Addresses leave the application only as http, https or mailto, through GIO.
#include "talvenor/webview/external.h"

#include <gio/gio.h>

#include <string>

namespace talvenor::webview {

// Vets an address by its syntax and scheme, and hands an address to the desktop's default handler.
// The two functions do not call each other: launch_with_desktop passes on what it is given, so a
// caller runs check_external_uri first. Both report failure as a string, a fixed code from the
// check and GLib's own message from the launch.
std::expected<void, std::string> check_external_uri(std::string_view uri) {
  if (uri.empty()) return std::unexpected("invalid_url");
  for (unsigned char c : uri) {
    // Read as unsigned char, so UTF-8 bytes above 0x7f do not turn negative and match <= 0x20.
    if (c <= 0x20 || c == 0x7f) return std::unexpected("invalid_url");
  }
  const std::string text(uri);
  char* scheme_raw = g_uri_parse_scheme(text.c_str());
  if (!scheme_raw) return std::unexpected("invalid_url");
  std::string scheme(scheme_raw);
  g_free(scheme_raw);
  for (auto& ch : scheme) ch = static_cast<char>(g_ascii_tolower(ch));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return std::unexpected("unsupported_scheme");
  }

  GError* error = nullptr;
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (!parsed) {
    g_clear_error(&error);
    return std::unexpected("invalid_url");
  }
  bool ok = true;
  if (scheme == "mailto") {
    const char* path = g_uri_get_path(parsed);
    // A mailto address has no host, so its path must be non-empty instead.
    ok = path && *path;
  } else {
    const char* host = g_uri_get_host(parsed);
    ok = host && *host;
  }
  g_uri_unref(parsed);
  if (!ok) return std::unexpected("invalid_url");
  return {};
}

std::expected<void, std::string> launch_with_desktop(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "launch failed";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace talvenor::webview
