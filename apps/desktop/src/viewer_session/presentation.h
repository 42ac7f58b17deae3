// The presentation rules the native viewer applies, giving the same answers
// as the viewer page's scripts: fit to host, the statistics-overlay rows and
// whether a key goes as a key press. Numbers are read only from JSON numbers,
// and halves round away from zero.
#pragma once

#include "viewer_session/ui.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::viewer_session::presentation {

// The window content size to ask for, in logical pixels.
struct FitTarget {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const FitTarget&, const FitTarget&) = default;
  std::string text() const;  // "1280x800"
};

// None while the picture size is unknown; screen 0 when unknown; extra is a
// pinned toolbar above the picture.
std::optional<FitTarget> fit_target(double source_w, double source_h, double screen_w, double screen_h,
                                    double extra_h = 0);

struct HudContext {
  std::string codec;
  bool audio_available = false;
  bool audio_muted = false;
  std::string audio_muted_label;
};

// One row's value text, or none when the row is not shown.
std::optional<std::string> hud_row_value(const HudRow& row, const nlohmann::json& stats, const HudContext& context);
// (label, value) for each shown row, in order.
std::vector<std::pair<std::string, std::string>> render_hud_rows(std::span<const HudRow> rows,
                                                                 const nlohmann::json& stats,
                                                                 const HudContext& context);

// Command, or Control, or a special key (exact name) goes as a key press.
bool sends_as_key(std::string_view name, bool ctrl, bool meta, std::span<const std::string_view> special_keys);
// The text a held key's repeat sends directly: one code point above U+0020
// other than U+007F (UTF-8 in and out); otherwise none.
std::optional<std::string> repeated_text(std::string_view character);

}  // namespace talvenor::viewer_session::presentation
