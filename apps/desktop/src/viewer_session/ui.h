// The presentation and keyboard rules both viewers apply, handed to each
// viewer when it starts.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace talvenor::viewer_session {

enum class HudFormat { Codec, Fixed1, Kbps, Ms, Int, Audio };
std::string_view hud_format_word(HudFormat format);

struct HudRow {
  std::string_view label;
  std::string_view field;
  HudFormat format;
};

extern const std::array<std::string_view, 40> SPECIAL_KEYS;
extern const std::array<std::uint16_t, 8> FPS_OPTIONS;
extern const std::array<HudRow, 8> HUD_ROWS;

// The rules object: "fpsOptions", "hudRows", "specialKeys", "toolbar".
nlohmann::json rules();
// {"statsHud", "toolbarPinned"} from the current settings.
nlohmann::json prefs();
// "statsHud" or "toolbarPinned", exactly; a failed save is reported.
std::expected<void, std::string> set_pref(std::string_view name, bool on);

}  // namespace talvenor::viewer_session
