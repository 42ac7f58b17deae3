// Which encoder family the user forces for the whole process.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvenor::encoder::preferences {

// Read from TALVENOR_ENCODER_BACKEND.
enum class EncoderBackend : std::uint8_t { Auto = 0, Ffmpeg = 1, Direct = 2, Software = 3 };

inline constexpr const char* kEncoderBackendVariable = "TALVENOR_ENCODER_BACKEND";

// Trimmed and lower-cased: "ffmpeg", "direct", "software"; anything else,
// and no value, is Auto.
EncoderBackend encoder_backend_from_knob(std::optional<std::string_view> knob);
// Reads the variable on every call; an unset or non-UTF-8 value counts as absent.
EncoderBackend encoder_backend_current();

}  // namespace talvenor::encoder::preferences
