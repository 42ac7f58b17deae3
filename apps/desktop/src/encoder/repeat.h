// The wrapper around every running encoder that keeps the last successfully
// encoded input, so an unchanged screen can be encoded again without capture.
#pragma once

#include "encoder/frame_codec.h"

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace talvenor::encoder::repeat {

struct CachedBgra {
  std::vector<std::uint8_t> bytes;
  std::uint32_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CachedNv12 {
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> uv;
  std::uint32_t y_stride = 0;
  std::uint32_t uv_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The encoder itself holds the last picture (FrameCodec::repeats_own_picture).
struct CachedInEncoder {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using CachedFrame = std::variant<std::monostate, CachedBgra, CachedNv12, CachedInEncoder>;

class RepeatableCodec {
 public:
  static constexpr std::uint32_t kDefaultRepeatLimit = 600;

  explicit RepeatableCodec(std::unique_ptr<FrameCodec> inner, std::uint32_t repeat_limit = kDefaultRepeatLimit);

  EncodeResult encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                      std::uint8_t quality);
  EncodeResult encode_nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv, std::uint32_t y_stride,
                           std::uint32_t uv_stride, std::uint32_t width, std::uint32_t height, std::uint8_t quality);
  // Keeps a copy of a picture for later repeats.
  void update_cache(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                    std::uint32_t stride);
  // After the inner encoder took `bgra`: only notes the size where the
  // encoder keeps the picture itself, else keeps a copy.
  void remember_encoded(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                        std::uint32_t stride);
  // The same for a picture the caller has no further use for: the cache
  // takes its buffer, and `bgra` gets the cache's previous one (or is left
  // as it was where the encoder keeps the picture itself).
  void adopt_encoded(std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride);

  FrameCodec& inner() { return *inner_; }
  const CachedFrame& cache() const { return cache_; }
  std::uint32_t repeat_count() const { return repeat_count_; }
  void set_repeat_count(std::uint32_t count) { repeat_count_ = count; }
  std::uint32_t repeat_limit() const { return repeat_limit_; }

 private:
  CachedFrame cache_;
  std::unique_ptr<FrameCodec> inner_;
  std::uint32_t repeat_count_ = 0;
  std::uint32_t repeat_limit_;
};

}  // namespace talvenor::encoder::repeat
