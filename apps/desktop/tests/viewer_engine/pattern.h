// Still test pictures encoded by FFmpeg: the left half one colour, the right
// half another, so a viewer can check both where and what it draws.
#pragma once

#include "codec/types.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace talvenor::viewer_engine::testing {

struct Yuv {
  std::uint8_t y, u, v;
};
inline constexpr Yuv kLeft{145, 54, 34};    // a green
inline constexpr Yuv kRight{41, 240, 110};  // a blue

// BGRA of a limited-range BT.709 colour, as the converter computes it.
std::vector<std::uint8_t> expected_bgra(Yuv c);

// `count` frames of the split picture: Annex-B access units, or JPEG images.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> encode_pattern(codec::CodecFamily family, int width,
                                                                                  int height, int count);

}  // namespace talvenor::viewer_engine::testing
