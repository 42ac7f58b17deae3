// The probe child's measurements: one candidate encoder driven through the
// measured steps on synthetic screen content, its output decoded with FFmpeg.
#pragma once

#include "codec/types.h"
#include "encoder/selection/candidates.h"
#include "encoder/selection/measure.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvenor::encoder::selection::probe {

using codec::CodecFamily;
using StepCallback = std::function<void(measure::Step)>;

// An 8-bit luma image; `x` is the first column shown.
struct GrayImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t x = 0;

  // BGRA frame of the image scrolled down 8 rows per index.
  std::vector<std::uint8_t> scrolled(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t index) const;
};

namespace probe_image {
// The operator's probe content from TALVENOR_PROBE_IMAGE (PNG or JPEG),
// loaded once; none without the variable or when it does not decode.
const std::optional<GrayImage>& image();
// The loader behind it: PNG or JPEG, at most 16384 pixels a side.
std::optional<GrayImage> load(const std::string& path, std::uint32_t x);
}  // namespace probe_image

struct LumaPlane {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

// Synthetic BGRA content (blue = green = red, alpha 255).
std::vector<std::uint8_t> blocks_frame(std::uint32_t width, std::uint32_t height);
std::vector<std::uint8_t> detail_frame(std::uint32_t width, std::uint32_t height, std::uint32_t index);
std::vector<std::uint8_t> detail_frame_with(std::uint32_t width, std::uint32_t height, std::uint32_t index,
                                            std::uint32_t block);
// The probe image scrolled when one is loaded, else the detail content.
std::vector<std::uint8_t> content_frame(std::uint32_t width, std::uint32_t height, std::uint32_t index);

// Full-range gray to limited-range luma, one byte per pixel, stride = width.
std::vector<std::uint8_t> expected_luma(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);

float plane_psnr(const LumaPlane& decoded, std::span<const std::uint8_t> expected, std::uint32_t expected_stride,
                 std::uint32_t expected_rows);

class Decoder;
struct DecoderDeleter {
  void operator()(Decoder* d) const;
};
using DecoderPtr = std::unique_ptr<Decoder, DecoderDeleter>;

std::expected<DecoderPtr, std::string> open_decoder(CodecFamily family, bool strict);
std::expected<LumaPlane, std::string> decode_keyframe(CodecFamily family, std::span<const std::uint8_t> bytes);

// The 60 fps pacing of every paced encode; late frames do not bunch up.
class Pacing {
 public:
  static constexpr std::chrono::nanoseconds kInterval{16666000};
  void restart() { due_ = std::chrono::steady_clock::now(); }
  void wait();

 private:
  std::chrono::steady_clock::time_point due_ = std::chrono::steady_clock::now();
};

class MovingQuality {
 public:
  MovingQuality(DecoderPtr decoder, std::uint32_t width, std::uint32_t height);
  void push_source(std::span<const std::uint8_t> bgra);
  void push_packet(std::span<const std::uint8_t> data, bool keyframe);
  const std::vector<float>& samples() const { return samples_; }

 private:
  DecoderPtr decoder_;
  std::deque<std::vector<std::uint8_t>> sources_;
  std::vector<float> samples_;
  std::uint32_t width_;
  std::uint32_t height_;
  bool seen_keyframe_ = false;
};

// Runs every step and never fails: problems end up in the measure.
measure::Measure run(CodecFamily family, const candidates::Candidate& candidate, const StepCallback& on_step);

}  // namespace talvenor::encoder::selection::probe
