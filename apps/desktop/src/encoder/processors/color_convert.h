// Display P3 to sRGB on 8-bit values through integer tables, for captured
// frames that arrive in the display's wide colour space.
#pragma once

#include <array>
#include <cstdint>

namespace talvenor::encoder::processors::color_convert {

// Seven tables of v * c_k * 4096 for the P3 to sRGB matrix entries.
using P3Lut = std::array<std::array<std::int32_t, 256>, 7>;

// Built once per process on first use.
const P3Lut& p3_lut();

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Each channel limited to 0 ... 255.
Rgb p3_to_srgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace talvenor::encoder::processors::color_convert
