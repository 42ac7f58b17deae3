#include "ui/theme.h"

#include <array>
#include <string_view>
#include <utility>

namespace talvenor::viewer {

namespace {
struct Accent {
  std::string_view name;
  std::uint32_t accent, strong;
};
constexpr std::array<Accent, 8> kAccents{{
    {"green", 0xFF22C55E, 0xFF16A34A},
    {"blue", 0xFF3B82F6, 0xFF2563EB},
    {"purple", 0xFF8B5CF6, 0xFF7C3AED},
    {"rose", 0xFFF43F5E, 0xFFE11D48},
    {"amber", 0xFFF59E0B, 0xFFD97706},
    {"navy", 0xFF2980B9, 0xFF1E6091},
    {"orange", 0xFFF97316, 0xFFEA580C},
    {"teal", 0xFF14B8A6, 0xFF0D9488},
}};
}  // namespace

ViewerTokens ViewerTokens::resolve(const std::string& accent, bool system_dark, const std::string& theme) {
  ViewerTokens t;
  t.dark = theme == "dark" ? true : theme == "light" ? false : system_dark;
  const Accent* pick = &kAccents[0];
  for (const auto& a : kAccents)
    if (a.name == accent) pick = &a;
  t.accent = pick->accent;
  t.accent_strong = pick->strong;
  if (t.dark) {
    t.background = 0xFF1A1A1A; t.panel = 0xD9141414; t.panel_border = 0x14FFFFFF; t.text_primary = 0xFFE4E4E7;
    t.text_secondary = 0xB3FFFFFF; t.text_muted = 0x80FFFFFF; t.hover = 0x1FFFFFFF; t.active = 0x26FFFFFF;
    t.field_fill = 0x14FFFFFF; t.border = 0x1FFFFFFF; t.hud_background = 0xBF000000;
  } else {
    t.background = 0xFFF5F5F5; t.panel = 0xEBFFFFFF; t.panel_border = 0x14000000; t.text_primary = 0xFF18181B;
    t.text_secondary = 0xFF3F3F46; t.text_muted = 0xFF71717A; t.hover = 0x0F000000; t.active = 0x1A000000;
    t.field_fill = 0x0A000000; t.border = 0x1F000000; t.hud_background = 0xEBFFFFFF;
  }
  return t;
}

std::uint32_t ViewerTokens::accent20() const {
  // 20 % of full opacity, rounded: 0x33.
  return (accent & 0x00FFFFFFu) | (0x33u << 24);
}

}  // namespace talvenor::viewer
