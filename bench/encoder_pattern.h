// The moving test picture the encoder benches feed: gradients, a texture
// that changes every frame and a box that travels across.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvenor::bench {

inline std::vector<std::uint8_t> pattern_bgra(std::uint32_t w, std::uint32_t h, int frame) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  const std::uint32_t box = w / 8;
  const std::uint32_t bx = static_cast<std::uint32_t>(frame * 11) % (w - box);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &out[(static_cast<std::size_t>(y) * w + x) * 4];
      const bool in_box = x >= bx && x < bx + box && y >= h / 3 && y < h / 3 + box;
      p[0] = in_box ? 30 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = in_box ? 220 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>((x ^ y) + static_cast<std::uint32_t>(frame));
      p[3] = 255;
    }
  }
  return out;
}

}  // namespace talvenor::bench
