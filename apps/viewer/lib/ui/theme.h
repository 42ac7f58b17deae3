// The viewer's palette, chosen from the theme and the accent name.
#pragma once

#include <cstdint>
#include <string>

namespace talvenor::viewer {

struct ViewerTokens {
  bool dark = true;
  std::uint32_t accent = 0, accent_strong = 0;
  std::uint32_t background = 0, panel = 0, panel_border = 0, text_primary = 0, text_secondary = 0, text_muted = 0,
                hover = 0, active = 0, field_fill = 0, border = 0, hud_background = 0;

  // `system_dark`: the system's appearance (dark when it reports none).
  static ViewerTokens resolve(const std::string& accent, bool system_dark, const std::string& theme);
  std::uint32_t accent20() const;
};

}  // namespace talvenor::viewer
