// What the native viewer decodes, and the "startScreenShare" request built
// from the choices the desktop program holds for one viewer.
#pragma once

#include "wire/capabilities.h"

#include <cstdint>
#include <optional>
#include <string>

namespace talvenor::viewer_engine {

wire::WireCapabilities viewer_capabilities();
// Compact JSON with ascending keys.
std::string start_screen_share_message(std::uint8_t fps, const std::optional<std::string>& preferred_codec,
                                       bool low_latency, std::uint8_t quality_mode);

}  // namespace talvenor::viewer_engine
