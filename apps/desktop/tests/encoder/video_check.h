// A moving test picture and an FFmpeg decoder that gives pictures back as RGB,
// for checking what the encoders produce.
#pragma once

#include "encoder/frame_codec.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace talvenor::encoder::testing {

// What the encoder tests open an encoder with: 30 fps, quality 85, no GOP limit.
encoder::EncoderParams encoder_params(std::uint32_t width, std::uint32_t height, std::uint32_t kbps,
                                                   codec::CodecFamily family);

// Packed RGB: gradients with a bright square that moves with the frame index.
std::vector<std::uint8_t> pattern_rgb(std::uint32_t width, std::uint32_t height, int frame);
std::vector<std::uint8_t> rgb_to_bgra(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t stride);

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// Decodes each access unit in order with a fresh decoder (H.264 or H.265 by
// `hevc`); one picture per unit is expected, any decoder error fails.
class Decoder {
 public:
  explicit Decoder(bool hevc);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  std::expected<Picture, std::string> decode(std::span<const std::uint8_t> access_unit);

 private:
  struct State;
  State* state_;
};

double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// NAL unit types in order (H.264: low 5 bits; H.265: (b >> 1) & 63).
std::vector<int> nal_types(std::span<const std::uint8_t> annexb, bool hevc);

}  // namespace talvenor::encoder::testing
