#include "encoder/processors/i420.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cstring>

namespace talvenor::encoder::processors::i420 {

I420Converter::~I420Converter() { sws_freeContext(sws_); }

void I420Converter::shape(std::uint32_t width, std::uint32_t height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  const std::uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  strides_[0] = static_cast<int>((width + 31) / 32 * 32);
  strides_[1] = strides_[2] = static_cast<int>((cw + 31) / 32 * 32);
  planes_[0].assign(static_cast<std::size_t>(strides_[0]) * height, 0);
  planes_[1].assign(static_cast<std::size_t>(strides_[1]) * ch, 128);
  planes_[2].assign(static_cast<std::size_t>(strides_[2]) * ch, 128);
}

bool I420Converter::convert_packed(Source source, std::span<const std::uint8_t> bytes, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t stride) {
  const std::uint32_t bpp = source == Source::Rgb24 ? 3 : 4;
  if (width == 0 || height == 0 || stride < width * bpp) return false;
  if (bytes.size() < static_cast<std::size_t>(stride) * (height - 1) + static_cast<std::size_t>(width) * bpp) {
    return false;
  }
  shape(width, height);
  // The fourth byte of a captured pixel is never read.
  const AVPixelFormat format = source == Source::Rgb24 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR0;
  // Made anew only for another size or source: the cached-context helper
  // would also drop the colour details set below.
  const std::array<int, 3> wanted{static_cast<int>(width), static_cast<int>(height), format};
  if (sws_ == nullptr || wanted != made_for_) {
    sws_freeContext(sws_);
    made_for_ = {};
    // Chroma read at full width and then filtered down takes the scaler's
    // vector input path; the half-width reader it would use otherwise is
    // scalar and costs about as much again as the rest of the conversion.
    sws_ = sws_getContext(static_cast<int>(width), static_cast<int>(height), format, static_cast<int>(width),
                          static_cast<int>(height), AV_PIX_FMT_YUV420P, SWS_BILINEAR | SWS_FULL_CHR_H_INP, nullptr,
                          nullptr, nullptr);
    if (sws_ == nullptr) return false;
    // The stream is BT.709, as the viewers decode it: full-range screen
    // pixels to limited-range video (the scaler would otherwise take BT.601).
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    if (sws_setColorspaceDetails(sws_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) return false;
    made_for_ = wanted;
  }
  const std::uint8_t* src[1] = {bytes.data()};
  const int src_stride[1] = {static_cast<int>(stride)};
  std::uint8_t* dst[3] = {planes_[0].data(), planes_[1].data(), planes_[2].data()};
  return sws_scale(sws_, src, src_stride, 0, static_cast<int>(height), dst, strides_) == static_cast<int>(height);
}

bool I420Converter::convert_nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv,
                                 std::uint32_t y_stride, std::uint32_t uv_stride, std::uint32_t width,
                                 std::uint32_t height) {
  const std::uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  if (width == 0 || height == 0 || y_stride < width || uv_stride < cw * 2) return false;
  if (y.size() < static_cast<std::size_t>(y_stride) * (height - 1) + width) return false;
  if (uv.size() < static_cast<std::size_t>(uv_stride) * (ch - 1) + cw * 2) return false;
  shape(width, height);
  for (std::uint32_t row = 0; row < height; ++row) {
    std::memcpy(planes_[0].data() + static_cast<std::size_t>(row) * strides_[0], y.data() + static_cast<std::size_t>(row) * y_stride, width);
  }
  for (std::uint32_t row = 0; row < ch; ++row) {
    const std::uint8_t* src = uv.data() + static_cast<std::size_t>(row) * uv_stride;
    std::uint8_t* u = planes_[1].data() + static_cast<std::size_t>(row) * strides_[1];
    std::uint8_t* v = planes_[2].data() + static_cast<std::size_t>(row) * strides_[2];
    for (std::uint32_t x = 0; x < cw; ++x) {
      u[x] = src[x * 2];
      v[x] = src[x * 2 + 1];
    }
  }
  return true;
}

}  // namespace talvenor::encoder::processors::i420
