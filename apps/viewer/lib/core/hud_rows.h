// The statistics overlay's rows: which exist and how each value is written.
#pragma once

#include "core/host_messages.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::viewer {

struct HudContext {
  std::string codec;
  bool audio_available = false, audio_muted = false;
  std::string audio_muted_label;
};

// The value text of one row, or none when the row is left out.
std::optional<std::string> hud_row_value(const HudRowSpec& row, const Json& stats, const HudContext& context);
// (label, value) for every row that has a value, in the rules' order.
std::vector<std::pair<std::string, std::string>> render_hud_rows(const std::vector<HudRowSpec>& rows, const Json& stats,
                                                                 const HudContext& context);

}  // namespace talvenor::viewer
