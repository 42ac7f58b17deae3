// Paints the host cursor image into a BGRA frame.
#pragma once

#include "screen_engine/host_cursor.h"

#include <cstdint>
#include <span>

namespace talvenor::screen_engine::cursor_overlay {

// The hot spot lands at (x, y); scale_pct: image pixels per 100 frame pixels
// (0 counts as 1). Nothing outside `bgra` is touched.
void composite_bgra_scaled(std::span<std::uint8_t> bgra, std::int32_t width, std::int32_t height,
                           std::uint32_t stride, const host_cursor::CursorShape& shape, std::int32_t x, std::int32_t y,
                           std::uint32_t scale_pct);

}  // namespace talvenor::screen_engine::cursor_overlay
