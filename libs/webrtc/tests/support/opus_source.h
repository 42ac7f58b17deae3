// Real Opus frames for tests: a stereo tone encoded by libopus through FFmpeg.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace talvenor::webrtc::testing {

// `count` frames of 20 ms at 48 kHz.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> encode_opus_tone(int count, double hz = 440.0);

}  // namespace talvenor::webrtc::testing
