#include "viewer_session/ui.h"

#include "settings/settings.h"

namespace talvenor::viewer_session {

const std::array<std::string_view, 40> SPECIAL_KEYS = {
    "Enter", "Tab",      "Backspace", "Delete",     "Escape",      "Insert", "ArrowUp",     "ArrowDown",
    "ArrowLeft", "ArrowRight", "Home",  "End",        "PageUp",      "PageDown", "CapsLock", "NumLock",
    "ScrollLock", "PrintScreen", "Pause", "ContextMenu", "F1", "F2",  "F3",  "F4",  "F5",  "F6",  "F7",
    "F8",  "F9",  "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20"};

const std::array<std::uint16_t, 8> FPS_OPTIONS = {5, 10, 15, 24, 30, 60, 90, 120};

const std::array<HudRow, 8> HUD_ROWS = {{
    {"Codec", "codec", HudFormat::Codec},
    {"FPS", "fps", HudFormat::Fixed1},
    {"Bitrate", "kbps", HudFormat::Kbps},
    {"Encode", "encodeAvgMs", HudFormat::Ms},
    {"Capture", "captureAvgMs", HudFormat::Ms},
    {"Keyframes", "keyframes", HudFormat::Int},
    {"Skipped", "skipped", HudFormat::Int},
    {"Audio", "audioKbps", HudFormat::Audio},
}};

std::string_view hud_format_word(HudFormat format) {
  switch (format) {
    case HudFormat::Codec: return "codec";
    case HudFormat::Fixed1: return "fixed1";
    case HudFormat::Kbps: return "kbps";
    case HudFormat::Ms: return "ms";
    case HudFormat::Int: return "int";
    case HudFormat::Audio: break;
  }
  return "audio";
}

nlohmann::json rules() {
  nlohmann::json keys = nlohmann::json::array();
  for (auto k : SPECIAL_KEYS) keys.push_back(k);
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : HUD_ROWS) rows.push_back({{"label", r.label}, {"field", r.field}, {"format", hud_format_word(r.format)}});
  return nlohmann::json{{"specialKeys", std::move(keys)},
                        {"fpsOptions", FPS_OPTIONS},
                        {"hudRows", std::move(rows)},
                        {"toolbar", {{"heightPx", 45}, {"triggerPx", 8}, {"hideMs", 200}, {"toastGapPx", 12}}}};
}

nlohmann::json prefs() {
  const auto doc = settings::load_settings();
  return nlohmann::json{{"statsHud", doc->viewer_stats_hud}, {"toolbarPinned", doc->viewer_toolbar_pinned}};
}

std::expected<void, std::string> set_pref(std::string_view name, bool on) {
  bool settings::AppSettings::*field = nullptr;
  if (name == "statsHud") {
    field = &settings::AppSettings::viewer_stats_hud;
  } else if (name == "toolbarPinned") {
    field = &settings::AppSettings::viewer_toolbar_pinned;
  } else {
    return std::unexpected("bilinmeyen izleyici tercihi: " + std::string(name));
  }
  auto saved = settings::update_settings([&](settings::AppSettings& doc) { doc.*field = on; });
  if (!saved) return std::unexpected(std::string(saved.error().code()));
  return {};
}

}  // namespace talvenor::viewer_session
