// Status-bar icons that pages create through the framework's tray commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace talvenor::webview {

// Where page-made status-bar icons are shown: on the desktop (an
// AppIndicator, which falls back to an X tray icon), or only in memory,
// where tests read them back.
enum class TrayBackendKind { Desktop, Memory };

struct TraySnapshot {
  std::string id;
  int icon_width = 0, icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;
  std::string tooltip;
  std::string title;
  bool visible = true;
  bool icon_as_template = false;
  bool menu_on_left_click = true;
  std::filesystem::path temp_dir;  // where the desktop backend writes its icon files
  std::vector<std::string> menu_ids;  // the ids of its menu's items, depth first
};

}  // namespace talvenor::webview
