// What clipboard sharing may do; stored whole under "clipboard" in the settings
// document.
#pragma once

#include <cstdint>

namespace talvenor::settings {

struct ClipboardConfig {
  bool enabled = true;
  bool own_devices_only = false;
  bool history_enabled = true;
  std::uint32_t history_limit = 25;
  bool share_history = true;
  bool foreign_history_access = false;
  bool include_files = true;
  bool include_images = true;
  bool store_images = false;

  bool operator==(const ClipboardConfig&) const = default;
};

}  // namespace talvenor::settings
