#include "encoder/processors/color_convert.h"

#include <algorithm>

namespace talvenor::encoder::processors::color_convert {

namespace {

constexpr double kMatrix[7] = {1.2249, -0.2247, -0.042, 1.0419, -0.0197, -0.0786, 1.0979};

// Rounded to nearest: truncation alone would turn mid grey into 127.
std::uint8_t limit(std::int32_t fixed) {
  return static_cast<std::uint8_t>(std::clamp((fixed + 2048) >> 12, 0, 255));
}

}  // namespace

const P3Lut& p3_lut() {
  static const P3Lut lut = [] {
    P3Lut table{};
    for (int k = 0; k < 7; ++k) {
      for (int v = 0; v < 256; ++v) {
        table[k][v] = static_cast<std::int32_t>((static_cast<double>(v) * kMatrix[k]) * 4096.0);
      }
    }
    return table;
  }();
  return lut;
}

Rgb p3_to_srgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const P3Lut& t = p3_lut();
  // Rows: r' = c0 r + c1 g; g' = c2 r + c3 g; b' = c4 r + c5 g + c6 b.
  const std::int32_t red = t[0][r] + t[1][g];
  const std::int32_t green = t[2][r] + t[3][g];
  const std::int32_t blue = t[4][r] + t[5][g] + t[6][b];
  return {limit(red), limit(green), limit(blue)};
}

}  // namespace talvenor::encoder::processors::color_convert
