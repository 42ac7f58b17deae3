#include "screen_engine/capture_thread/crop.h"

#include "screen_engine/cursor_overlay.h"
#include "screen_engine/host_cursor.h"
#include "screen_engine/mobile_touch.h"
#include "talvenor/log/log.h"

#include <algorithm>
#include <cmath>

TLOG_TARGET("talvenor_desktop::screen_engine::capture");

namespace talvenor::screen_engine::capture_thread {

namespace {

std::int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int32_t round_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::uint32_t origin_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

bool take_log_unit() {
  std::int32_t left = CROP_LOG_BUDGET.load();
  while (left > 0) {
    if (CROP_LOG_BUDGET.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace

CropWindow viewport_crop_region(mobile_touch::Registry& touch, std::uint32_t frame_width, std::uint32_t frame_height,
                                std::uint32_t viewport_width, std::uint32_t viewport_height,
                                std::optional<CursorLocus> cursor, const DisplayBackend* live) {
  CropWindow window;
  window.w = std::min(frame_width, viewport_width);
  window.h = std::min(frame_height, viewport_height);
  const auto origin = touch.crop_for_group(viewport_width, viewport_height, cursor,
                                           {static_cast<double>(frame_width), static_cast<double>(frame_height)},
                                           {static_cast<double>(window.w), static_cast<double>(window.h)});
  window.x = origin.first;
  window.y = origin.second;

  if (cursor) {
    const auto key = static_cast<std::int64_t>((static_cast<std::uint64_t>(to_i64(cursor->x)) << 32) |
                                               (static_cast<std::uint64_t>(to_i64(cursor->y)) & 0xffffffffULL));
    if (LAST_CROP_LOG_KEY.exchange(key) == key) return window;
  }
  if (!take_log_unit()) return window;

  const auto now = live != nullptr ? talvenor::capture::cursor_locus(*live) : CursorLocus{};
  if (cursor) {
    LOG_INFO("[Kesit] kare_imlec=({:.0f},{:.0f}) canli=({:.0f},{:.0f}) fark=({:.0f},{:.0f}) crop=({:.0f},{:.0f}) "
             "vp={}x{}",
             cursor->x, cursor->y, now.x, now.y, now.x - cursor->x, now.y - cursor->y, window.x, window.y, window.w,
             window.h);
  } else {
    LOG_INFO("[Kesit] kare_imlec=YOK canli=({:.0f},{:.0f}) crop=({:.0f},{:.0f}) vp={}x{}", now.x, now.y, window.x,
             window.y, window.w, window.h);
  }
  return window;
}

namespace {

void copy_window(BgraImage& out, std::span<const std::uint8_t> bgra, std::uint32_t height, std::uint32_t stride,
                 const CropWindow& window) {
  const std::uint32_t x = origin_u32(window.x);
  const std::uint32_t y = origin_u32(window.y);
  out.width = window.w;
  out.height = window.h;
  out.stride = window.w * 4;
  out.bytes.clear();
  const std::uint32_t rows = y >= height ? 0 : std::min(window.h, height - y);
  const std::size_t row_bytes = static_cast<std::size_t>(window.w) * 4;
  out.bytes.reserve(row_bytes * rows);
  for (std::uint32_t i = 0; i < rows; ++i) {
    const std::size_t offset = static_cast<std::size_t>(stride) * (y + i) + static_cast<std::size_t>(x) * 4;
    if (offset + row_bytes > bgra.size()) break;
    out.bytes.insert(out.bytes.end(), bgra.begin() + static_cast<std::ptrdiff_t>(offset),
                     bgra.begin() + static_cast<std::ptrdiff_t>(offset + row_bytes));
  }
}

}  // namespace

void crop_bgra_viewport_into(mobile_touch::Registry& touch, BgraImage& out, std::span<const std::uint8_t> bgra,
                             std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                             std::uint32_t viewport_width, std::uint32_t viewport_height,
                             std::optional<CursorLocus> cursor, const DisplayBackend* live) {
  const auto window = viewport_crop_region(touch, width, height, viewport_width, viewport_height, cursor, live);
  copy_window(out, bgra, height, stride, window);
}

BgraImage crop_bgra_viewport(mobile_touch::Registry& touch, std::span<const std::uint8_t> bgra, std::uint32_t width,
                             std::uint32_t height, std::uint32_t stride, std::uint32_t viewport_width,
                             std::uint32_t viewport_height, std::optional<CursorLocus> cursor,
                             const DisplayBackend* live) {
  BgraImage out;
  crop_bgra_viewport_into(touch, out, bgra, width, height, stride, viewport_width, viewport_height, cursor, live);
  return out;
}

void composite_host_cursor(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                           std::uint32_t stride, std::optional<std::pair<double, double>> position,
                           std::pair<double, double> origin) {
  if (!position) return;
  const auto shape = host_cursor::latest_shape();
  if (!shape) return;
  cursor_overlay::composite_bgra_scaled(bgra, static_cast<std::int32_t>(std::min<std::uint32_t>(width, 2147483647u)),
                                        static_cast<std::int32_t>(std::min<std::uint32_t>(height, 2147483647u)),
                                        stride, *shape, round_i32(position->first - origin.first),
                                        round_i32(position->second - origin.second), shape->scale);
}

std::optional<CutPlan> plan_cut(mobile_touch::Registry& touch, std::span<const std::uint8_t> bgra,
                                std::uint32_t width, std::uint32_t height, std::uint32_t stride, CropSize crop,
                                std::optional<CursorLocus> cursor, std::optional<std::pair<double, double>> overlay,
                                const DisplayBackend* live) {
  CutPlan plan;
  plan.window = viewport_crop_region(touch, width, height, crop.width, crop.height, cursor, live);
  // A copy of the whole frame would be the frame again.
  if (!overlay && plan.window.w == width && plan.window.h == height && origin_u32(plan.window.x) == 0 &&
      origin_u32(plan.window.y) == 0 && bgra.size() >= static_cast<std::size_t>(stride) * height) {
    return std::nullopt;
  }
  plan.drawn = overlay ? viewport_crop_region(touch, width, height, crop.width, crop.height, cursor, live) : plan.window;
  return plan;
}

void cut_planned(BgraImage& cut, std::span<const std::uint8_t> bgra, std::uint32_t height, std::uint32_t stride,
                 const CutPlan& plan, std::optional<std::pair<double, double>> overlay) {
  copy_window(cut, bgra, height, stride, plan.window);
  if (overlay) composite_host_cursor(cut.bytes, cut.width, cut.height, cut.stride, overlay, {plan.drawn.x, plan.drawn.y});
}

bool cut_for_encoder(mobile_touch::Registry& touch, BgraImage& cut, std::span<const std::uint8_t> bgra,
                     std::uint32_t width, std::uint32_t height, std::uint32_t stride, CropSize crop,
                     std::optional<CursorLocus> cursor, std::optional<std::pair<double, double>> overlay,
                     const DisplayBackend* live) {
  const auto plan = plan_cut(touch, bgra, width, height, stride, crop, cursor, overlay, live);
  if (!plan) return false;
  cut_planned(cut, bgra, height, stride, *plan, overlay);
  return true;
}

encoder::EncodeResult encode_image(encoder::repeat::RepeatableCodec& repeat, std::span<const std::uint8_t> bgra,
                                   std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                   std::uint8_t quality) {
  auto result = repeat.inner().encode_bgra(bgra, width, height, stride, quality);
  if (result) {
    repeat.remember_encoded(bgra, width, height, stride);
    repeat.set_repeat_count(0);
  }
  return result;
}

encoder::EncodeResult encode_cut(encoder::repeat::RepeatableCodec& repeat, BgraImage& cut, std::uint8_t quality) {
  auto result = repeat.inner().encode_bgra(cut.bytes, cut.width, cut.height, cut.stride, quality);
  if (result) {
    repeat.adopt_encoded(cut.bytes, cut.width, cut.height, cut.stride);
    repeat.set_repeat_count(0);
  }
  return result;
}

encoder::EncodeResult encode_for_encoder(mobile_touch::Registry& touch, encoder::repeat::RepeatableCodec& repeat,
                                         std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t stride, std::optional<CropSize> crop, std::uint8_t quality,
                                         std::optional<CursorLocus> cursor,
                                         std::optional<std::pair<double, double>> overlay, const DisplayBackend* live,
                                         BgraImage* scratch) {
  if (!crop) return encode_image(repeat, bgra, width, height, stride, quality);
  BgraImage local;
  BgraImage& cut = scratch != nullptr ? *scratch : local;
  if (!cut_for_encoder(touch, cut, bgra, width, height, stride, *crop, cursor, overlay, live)) {
    return encode_image(repeat, bgra, width, height, stride, quality);
  }
  return encode_image(repeat, cut.bytes, cut.width, cut.height, cut.stride, quality);
}

}  // namespace talvenor::screen_engine::capture_thread
