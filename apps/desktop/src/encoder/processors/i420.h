// Packed RGB, BGRA and NV12 frames to planar 4:2:0 for the software encoders.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct SwsContext;

namespace talvenor::encoder::processors::i420 {

enum class Source : std::uint8_t { Rgb24, Bgra, Nv12 };

// Owns its conversion context and output planes; reused frame after frame.
class I420Converter {
 public:
  I420Converter() = default;
  I420Converter(const I420Converter&) = delete;
  I420Converter& operator=(const I420Converter&) = delete;
  ~I420Converter();

  // The planes hold the converted frame until the next call. Odd sizes are
  // not supported by 4:2:0 encoders and are refused by them beforehand.
  bool convert_packed(Source source, std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                      std::uint32_t stride);
  bool convert_nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv, std::uint32_t y_stride,
                    std::uint32_t uv_stride, std::uint32_t width, std::uint32_t height);

  std::uint8_t* plane(int index) { return planes_[index].data(); }
  int stride(int index) const { return strides_[index]; }

 private:
  void shape(std::uint32_t width, std::uint32_t height);

  SwsContext* sws_ = nullptr;
  std::array<int, 3> made_for_{};  // width, height and source format of `sws_`
  std::vector<std::uint8_t> planes_[3];
  int strides_[3] = {0, 0, 0};
  std::uint32_t width_ = 0, height_ = 0;
};

}  // namespace talvenor::encoder::processors::i420
