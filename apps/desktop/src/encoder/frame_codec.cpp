#include "encoder/frame_codec.h"

namespace talvenor::encoder {

std::vector<std::uint8_t> bgra_to_rgb(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t stride) {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(static_cast<size_t>(width) * height * 3);
  for (std::uint32_t row = 0; row < height; ++row) {
    const size_t base = static_cast<size_t>(row) * stride;
    // A short final row is cut rather than read past the buffer.
    const size_t available = base < bgra.size() ? (bgra.size() - base) / 4 : 0;
    const size_t pixels = std::min<size_t>(width, available);
    for (size_t x = 0; x < pixels; ++x) {
      const std::uint8_t* p = bgra.data() + base + x * 4;
      rgb.push_back(p[2]);
      rgb.push_back(p[1]);
      rgb.push_back(p[0]);
    }
  }
  rgb.resize(static_cast<size_t>(width) * height * 3, 0);
  return rgb;
}

EncodeResult FrameCodec::encode_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t stride, std::uint8_t quality) {
  const auto rgb = bgra_to_rgb(bgra, width, height, stride);
  return encode(rgb, width, height, quality);
}

EncodeResult FrameCodec::encode_bgra_repeat(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                            std::uint32_t height, std::uint32_t stride, std::uint8_t quality) {
  return encode_bgra(bgra, width, height, stride, quality);
}

EncodeResult FrameCodec::encode_nv12(std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::uint32_t,
                                     std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t) {
  return std::unexpected(std::string(kNv12Unsupported));
}

EncodeResult FrameCodec::encode_nv12_repeat(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv,
                                            std::uint32_t y_stride, std::uint32_t uv_stride, std::uint32_t width,
                                            std::uint32_t height, std::uint8_t quality) {
  return encode_nv12(y, uv, y_stride, uv_stride, width, height, quality);
}

EncodeResult FrameCodec::encode_own_picture_repeat() {
  return std::unexpected(std::string("encoder son resmi saklamiyor"));
}

std::expected<void, std::string> FrameCodec::reconfigure(std::uint32_t, std::uint32_t) {
  return std::unexpected(std::string(kReconfigureUnsupported));
}

}  // namespace talvenor::encoder
