#include "core/window_policy.h"

#include <algorithm>
#include <array>

namespace talvenor::desktop::core {
namespace {

constexpr std::array<std::string_view, 18> kTray = {
    "generate_qr",          "get_app_state",      "get_connected_devices", "get_paired_devices",
    "get_server_status",    "get_settings",       "get_talvenor_id",       "is_debug",
    "kick_active_device",   "open_viewer_window", "quit_app",              "show_main_window",
    "toggle_mute",          "tray_monitors",      "tray_popup_resize",     "tray_set_control",
    "ui_log",               "ui_pong",
};

constexpr std::array<std::string_view, 14> kViewer = {
    "close_viewer_session", "connect_to_device",   "disconnect_viewer", "get_settings",
    "is_debug",             "subscribe_viewer_frames", "viewer_frame_report", "viewer_heartbeat",
    "viewer_js_log",        "viewer_lat_log",      "viewer_rules",      "viewer_send",
    "viewer_set_audio_muted", "viewer_set_ui_pref",
};

bool listed(std::span<const std::string_view> names, std::string_view command) {
  return std::find(names.begin(), names.end(), command) != names.end();
}

}  // namespace

std::span<const std::string_view> tray_popup_commands() { return kTray; }
std::span<const std::string_view> viewer_window_commands() { return kViewer; }

bool window_may_call(std::string_view label, std::string_view command) {
  if (label == kMainWindow) return true;
  if (label == kTrayPopup) return listed(kTray, command);
  if (label.size() > kViewerPrefix.size() && label.starts_with(kViewerPrefix)) return listed(kViewer, command);
  return false;
}

}  // namespace talvenor::desktop::core
