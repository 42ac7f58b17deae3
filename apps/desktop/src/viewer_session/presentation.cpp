#include "viewer_session/presentation.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace talvenor::viewer_session::presentation {

namespace {

double number(const nlohmann::json& stats, std::string_view field) {
  if (!stats.is_object()) return 0;
  auto it = stats.find(field);
  if (it == stats.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  return std::isfinite(v) ? v : 0;
}

std::string rounded(double v) {
  constexpr double kLimit = 9.0e18;
  return fmt::format("{}", std::llround(std::clamp(v, -kLimit, kLimit)));
}

}  // namespace

std::string FitTarget::text() const { return fmt::format("{}x{}", width, height); }

std::optional<FitTarget> fit_target(double source_w, double source_h, double screen_w, double screen_h, double extra_h) {
  if (!(source_w > 0) || !(source_h > 0)) return std::nullopt;
  const double extra = std::isfinite(extra_h) ? extra_h : 0;
  double width = source_w;
  double height = source_h;
  if (screen_w > 0 && screen_h > 0 && (source_w > screen_w || source_h + extra > screen_h)) {
    const double scale = std::min(screen_w / source_w, (screen_h - extra) / source_h);
    width = std::round(source_w * scale);
    height = std::round(source_h * scale);
  }
  return FitTarget{static_cast<std::int64_t>(width), static_cast<std::int64_t>(height + extra)};
}

std::optional<std::string> hud_row_value(const HudRow& row, const nlohmann::json& stats, const HudContext& context) {
  const double n = number(stats, row.field);
  switch (row.format) {
    case HudFormat::Codec: {
      if (context.codec.empty()) return std::nullopt;
      std::string upper = context.codec;
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
      return upper;
    }
    case HudFormat::Fixed1: return fmt::format("{:.1f}", n);
    case HudFormat::Kbps: return rounded(n) + " kbps";
    case HudFormat::Ms: return rounded(n) + " ms";
    case HudFormat::Int: return rounded(n);
    case HudFormat::Audio:
      if (!context.audio_available) return std::nullopt;
      if (context.audio_muted) return context.audio_muted_label;
      return rounded(number(stats, "audioKbps")) + " kbps \u00b7 " + rounded(number(stats, "audioBufferMs")) + " ms";
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> render_hud_rows(std::span<const HudRow> rows,
                                                                 const nlohmann::json& stats,
                                                                 const HudContext& context) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rows) {
    if (auto value = hud_row_value(row, stats, context)) out.emplace_back(std::string(row.label), std::move(*value));
  }
  return out;
}

bool sends_as_key(std::string_view name, bool ctrl, bool meta, std::span<const std::string_view> special_keys) {
  if (meta || ctrl) return true;
  return std::find(special_keys.begin(), special_keys.end(), name) != special_keys.end();
}

std::optional<std::string> repeated_text(std::string_view character) {
  if (!base::valid_utf8(character)) return std::nullopt;
  const std::u32string chars = base::decode_utf8(character);
  if (chars.size() != 1 || chars[0] <= 0x20 || chars[0] == 0x7F) return std::nullopt;
  return std::string(character);
}

}  // namespace talvenor::viewer_session::presentation
