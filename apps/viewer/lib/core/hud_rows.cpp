#include "core/hud_rows.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace talvenor::viewer {

namespace {

// Only JSON numbers count; anything else, numeric strings included, is 0.
double field(const Json& stats, const std::string& name) {
  if (!stats.is_object()) return 0.0;
  auto it = stats.find(name);
  return it != stats.end() && is_number(*it) ? it->get<double>() : 0.0;
}

std::string rounded(double v) { return std::to_string(round_half_away(v)); }

}  // namespace

std::optional<std::string> hud_row_value(const HudRowSpec& row, const Json& stats, const HudContext& context) {
  const std::string& f = row.format;
  if (f == "codec") {
    if (context.codec.empty()) return std::nullopt;
    std::string up = context.codec;
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return up;
  }
  if (f == "audio") {
    if (!context.audio_available) return std::nullopt;
    if (context.audio_muted) return context.audio_muted_label;
    return rounded(field(stats, "audioKbps")) + " kbps \u00B7 " + rounded(field(stats, "audioBufferMs")) + " ms";
  }
  const double n = field(stats, row.field);
  if (f == "fixed1") {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f", n);
    return std::string(buf);
  }
  if (f == "kbps") return rounded(n) + " kbps";
  if (f == "ms") return rounded(n) + " ms";
  if (f == "int") return rounded(n);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> render_hud_rows(const std::vector<HudRowSpec>& rows, const Json& stats,
                                                                 const HudContext& context) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rows)
    if (auto v = hud_row_value(row, stats, context)) out.emplace_back(row.label, std::move(*v));
  return out;
}

}  // namespace talvenor::viewer
