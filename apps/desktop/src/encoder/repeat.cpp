#include "encoder/repeat.h"

#include <algorithm>

namespace talvenor::encoder::repeat {

RepeatableCodec::RepeatableCodec(std::unique_ptr<FrameCodec> inner, std::uint32_t repeat_limit)
    : inner_(std::move(inner)), repeat_limit_(repeat_limit) {}

EncodeResult RepeatableCodec::encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                     std::uint8_t quality) {
  auto result = inner_->encode(rgb, width, height, quality);
  if (!result) return result;
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  std::vector<std::uint8_t> bgra(pixels * 4);
  const std::size_t available = std::min(pixels, rgb.size() / 3);
  for (std::size_t i = 0; i < available; ++i) {
    bgra[i * 4] = rgb[i * 3 + 2];
    bgra[i * 4 + 1] = rgb[i * 3 + 1];
    bgra[i * 4 + 2] = rgb[i * 3];
    bgra[i * 4 + 3] = 255;
  }
  update_cache(bgra, width, height, width * 4);
  repeat_count_ = 0;
  return result;
}

EncodeResult RepeatableCodec::encode_nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv,
                                          std::uint32_t y_stride, std::uint32_t uv_stride, std::uint32_t width,
                                          std::uint32_t height, std::uint8_t quality) {
  auto result = inner_->encode_nv12(y, uv, y_stride, uv_stride, width, height, quality);
  if (!result) return result;
  auto* cached = std::get_if<CachedNv12>(&cache_);
  if (cached != nullptr && cached->y_stride == y_stride && cached->uv_stride == uv_stride && cached->width == width &&
      cached->height == height && cached->y.size() == y.size() && cached->uv.size() == uv.size()) {
    std::copy(y.begin(), y.end(), cached->y.begin());
    std::copy(uv.begin(), uv.end(), cached->uv.begin());
  } else {
    cache_ = CachedNv12{{y.begin(), y.end()}, {uv.begin(), uv.end()}, y_stride, uv_stride, width, height};
  }
  repeat_count_ = 0;
  return result;
}

void RepeatableCodec::remember_encoded(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t stride) {
  if (inner_->repeats_own_picture() && !bgra.empty() && width > 0 && height > 0) {
    cache_ = CachedInEncoder{width, height};
    return;
  }
  update_cache(bgra, width, height, stride);
}

void RepeatableCodec::adopt_encoded(std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t stride) {
  if (inner_->repeats_own_picture() && !bgra.empty() && width > 0 && height > 0) {
    cache_ = CachedInEncoder{width, height};
    return;
  }
  auto* cached = std::get_if<CachedBgra>(&cache_);
  std::vector<std::uint8_t> previous = cached != nullptr ? std::move(cached->bytes) : std::vector<std::uint8_t>{};
  cache_ = CachedBgra{std::move(bgra), stride, width, height};
  bgra = std::move(previous);
}

void RepeatableCodec::update_cache(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t stride) {
  auto* cached = std::get_if<CachedBgra>(&cache_);
  if (cached != nullptr && cached->width == width && cached->height == height && cached->stride == stride &&
      cached->bytes.size() == bgra.size()) {
    std::copy(bgra.begin(), bgra.end(), cached->bytes.begin());
    return;
  }
  cache_ = CachedBgra{{bgra.begin(), bgra.end()}, stride, width, height};
}

}  // namespace talvenor::encoder::repeat
