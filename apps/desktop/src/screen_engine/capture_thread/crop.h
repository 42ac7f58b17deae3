// The window of a frame that one Mobile group sees, placed around the host
// cursor, cut out of a BGRA image, with the host cursor drawn in where the
// viewers get no cursor otherwise; and one BGRA image through one encoder.
#pragma once

#include "capture/display.h"
#include "capture/provider.h"
#include "encoder/frame_codec.h"
#include "encoder/repeat.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace talvenor::screen_engine::mobile_touch {
class Registry;
}

namespace talvenor::screen_engine::capture_thread {

using CursorLocus = talvenor::capture::CursorLocus;
using DisplayBackend = talvenor::capture::DisplayBackend;

// Refilled to 90 whenever a Mobile group's encoder is created; one unit per
// "[Kesit]" line.
inline std::atomic<std::int32_t> CROP_LOG_BUDGET{0};
// Packed cursor position of the last crop computation.
inline std::atomic<std::int64_t> LAST_CROP_LOG_KEY{std::numeric_limits<std::int64_t>::min()};

struct CropWindow {
  double x = 0, y = 0;  // frame coordinates
  std::uint32_t w = 0, h = 0;
  bool operator==(const CropWindow&) const = default;
};

struct BgraImage {
  std::vector<std::uint8_t> bytes;  // may hold fewer than h rows when cut at the bottom edge
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

// `touch` is the engine's registry, which places the window; `live` gives the
// live cursor for the log line only; none logs it at (0, 0).
CropWindow viewport_crop_region(mobile_touch::Registry& touch, std::uint32_t frame_width, std::uint32_t frame_height,
                                std::uint32_t viewport_width, std::uint32_t viewport_height,
                                std::optional<CursorLocus> cursor, const DisplayBackend* live = nullptr);

// The same into `out`, whose buffer is reused when it is large enough.
void crop_bgra_viewport_into(mobile_touch::Registry& touch, BgraImage& out, std::span<const std::uint8_t> bgra,
                             std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                             std::uint32_t viewport_width, std::uint32_t viewport_height,
                             std::optional<CursorLocus> cursor, const DisplayBackend* live = nullptr);

BgraImage crop_bgra_viewport(mobile_touch::Registry& touch, std::span<const std::uint8_t> bgra, std::uint32_t width,
                             std::uint32_t height, std::uint32_t stride, std::uint32_t viewport_width,
                             std::uint32_t viewport_height, std::optional<CursorLocus> cursor,
                             const DisplayBackend* live = nullptr);

// Draws the latest published host cursor shape at `position` minus `origin`.
void composite_host_cursor(std::span<std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                           std::uint32_t stride, std::optional<std::pair<double, double>> position,
                           std::pair<double, double> origin);

struct CropSize {
  std::uint32_t width = 0, height = 0;
};

// A Mobile group's window cut into `cut`, with the host cursor drawn in when
// there is an overlay position; false, cutting nothing, when the window is
// the whole frame and no cursor is drawn (the frame is then the picture). It
// moves the group's window in the touch registry and may ask the display, so
// only the capture thread calls it.
bool cut_for_encoder(mobile_touch::Registry& touch, BgraImage& cut, std::span<const std::uint8_t> bgra,
                     std::uint32_t width, std::uint32_t height, std::uint32_t stride, CropSize crop,
                     std::optional<CursorLocus> cursor, std::optional<std::pair<double, double>> overlay,
                     const DisplayBackend* live = nullptr);

// Where a Mobile group's window lies this frame, and where the host cursor is
// drawn relative to; none when the window is the whole frame and no cursor is
// drawn. Moves the window in the touch registry, so only the capture thread
// calls it.
struct CutPlan {
  CropWindow window;
  CropWindow drawn;
};
std::optional<CutPlan> plan_cut(mobile_touch::Registry& touch, std::span<const std::uint8_t> bgra,
                                std::uint32_t width, std::uint32_t height, std::uint32_t stride, CropSize crop,
                                std::optional<CursorLocus> cursor, std::optional<std::pair<double, double>> overlay,
                                const DisplayBackend* live = nullptr);
// The planned window copied into `cut`, the host cursor drawn in with an
// overlay position; any thread.
void cut_planned(BgraImage& cut, std::span<const std::uint8_t> bgra, std::uint32_t height, std::uint32_t stride,
                 const CutPlan& plan, std::optional<std::pair<double, double>> overlay);

// One image through the group's codec; the cache and repeat count change only
// after a successful encode. Touches nothing but the codec and its wrapper.
encoder::EncodeResult encode_image(encoder::repeat::RepeatableCodec& repeat, std::span<const std::uint8_t> bgra,
                                   std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                   std::uint8_t quality);
// The same for a group's own cut window, whose buffer the cache takes over
// (handing its previous one back) rather than copying it.
encoder::EncodeResult encode_cut(encoder::repeat::RepeatableCodec& repeat, BgraImage& cut, std::uint8_t quality);

// With a crop size the window is cut (and the cursor drawn with an overlay
// position); without one the whole image is encoded. The cache and repeat
// count change only after a successful encode. A window is cut into
// `scratch` when given.
encoder::EncodeResult encode_for_encoder(mobile_touch::Registry& touch, encoder::repeat::RepeatableCodec& repeat,
                                         std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t stride, std::optional<CropSize> crop, std::uint8_t quality,
                                         std::optional<CursorLocus> cursor,
                                         std::optional<std::pair<double, double>> overlay,
                                         const DisplayBackend* live = nullptr, BgraImage* scratch = nullptr);

}  // namespace talvenor::screen_engine::capture_thread
