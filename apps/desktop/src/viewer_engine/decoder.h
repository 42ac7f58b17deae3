// The native viewer's video decoder: libavcodec for H.264, H.265 and JPEG,
// one whole frame per call, low delay, the newest picture of each call as
// planar 4:2:0 planes. VA-API is tried where a render node exists; its
// pictures are read back into memory.
#pragma once

#include "codec/types.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvenor::viewer_engine::decoder {

// One picture. The planes are views into memory that `hold` keeps alive:
// the decoder's own picture (no copy) or bytes the record owns. Chroma planes
// hold ceil(width/2) x ceil(height/2) samples.
struct DecodedFrame {
  std::span<const std::uint8_t> y, u, v;
  std::uint32_t y_stride = 0, uv_stride = 0;
  std::int64_t pts = -1;
  std::uint32_t width = 0, height = 0;
  // A JPEG picture: full-range BT.601, as JPEG files are written. Every
  // other picture is BT.709 limited range.
  bool full_range_bt601 = false;
  std::shared_ptr<const void> hold;

  // A picture that owns its planes.
  static DecodedFrame owning(std::vector<std::uint8_t> y, std::vector<std::uint8_t> u, std::vector<std::uint8_t> v,
                             std::uint32_t y_stride, std::uint32_t uv_stride, std::uint32_t width, std::uint32_t height,
                             std::int64_t pts = -1);
};

class FfmpegDecoder {
 public:
  static std::expected<std::unique_ptr<FfmpegDecoder>, std::string> create(codec::CodecFamily family);
  ~FfmpegDecoder();
  FfmpegDecoder(const FfmpegDecoder&) = delete;
  FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;

  codec::CodecFamily family() const { return family_; }
  // Nothing when the decoder gave no picture yet.
  std::expected<std::optional<DecodedFrame>, std::string> decode_seq(std::span<const std::uint8_t> bytes,
                                                                     std::uint64_t seq);

  struct Impl;

 private:
  explicit FfmpegDecoder(codec::CodecFamily family);
  codec::CodecFamily family_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::viewer_engine::decoder
