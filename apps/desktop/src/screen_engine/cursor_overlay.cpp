#include "screen_engine/cursor_overlay.h"

#include <algorithm>

namespace talvenor::screen_engine::cursor_overlay {

void composite_bgra_scaled(std::span<std::uint8_t> bgra, std::int32_t width, std::int32_t height,
                           std::uint32_t stride, const host_cursor::CursorShape& shape, std::int32_t x, std::int32_t y,
                           std::uint32_t scale_pct) {
  if (shape.width == 0 || shape.height == 0) return;
  if (shape.rgba.size() < static_cast<std::size_t>(shape.width) * shape.height * 4) return;
  const std::uint64_t e = scale_pct == 0 ? 1 : scale_pct;
  const std::int64_t painted_w = std::max<std::int64_t>(1, shape.width * 100ull / e);
  const std::int64_t painted_h = std::max<std::int64_t>(1, shape.height * 100ull / e);
  const std::int64_t hot_x = static_cast<std::int64_t>(shape.hot_x * 100ull / e);
  const std::int64_t hot_y = static_cast<std::int64_t>(shape.hot_y * 100ull / e);
  for (std::int64_t j = 0; j < painted_h; ++j) {
    const std::int64_t fy = static_cast<std::int64_t>(y) - hot_y + j;
    if (fy < 0 || fy >= height) continue;
    const std::uint64_t sy = std::min<std::uint64_t>(shape.height - 1, e * static_cast<std::uint64_t>(j) / 100);
    for (std::int64_t i = 0; i < painted_w; ++i) {
      const std::int64_t fx = static_cast<std::int64_t>(x) - hot_x + i;
      if (fx < 0 || fx >= width) continue;
      const std::uint64_t sx = std::min<std::uint64_t>(shape.width - 1, e * static_cast<std::uint64_t>(i) / 100);
      const std::uint8_t* s = shape.rgba.data() + (sy * shape.width + sx) * 4;
      const std::uint32_t a = s[3];
      if (a == 0) continue;
      const std::uint64_t offset = static_cast<std::uint64_t>(fy) * stride + static_cast<std::uint64_t>(fx) * 4;
      if (offset + 4 > bgra.size()) continue;
      std::uint8_t* d = bgra.data() + offset;
      auto blend = [a](std::uint32_t src, std::uint32_t dst) {
        return static_cast<std::uint8_t>((src * a + dst * (255 - a) + 127) / 255);
      };
      d[0] = blend(s[2], d[0]);
      d[1] = blend(s[1], d[1]);
      d[2] = blend(s[0], d[2]);
      d[3] = 255;
    }
  }
}

}  // namespace talvenor::screen_engine::cursor_overlay
