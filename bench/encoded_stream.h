// A 1920x1080 H.264 stream whose frame sizes are like a desktop with a
// playing video, for the benches of the viewer's frame path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoder/direct/x264_codec.h"

namespace talvenor::bench {

inline std::vector<std::vector<std::uint8_t>> encoded_1080p(int count) {
  talvenor::encoder::EncoderParams p;
  p.width = 1920;
  p.height = 1080;
  p.bitrate_kbps = 8000;
  p.fps = 60;
  p.quality = 85;
  p.gop = 60;
  p.family = talvenor::codec::CodecFamily::H264;
  auto codec = talvenor::encoder::direct::x264_codec::H264Codec::try_new(p);
  if (!codec) return {};
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> rgb(1920 * 1080 * 3);
  for (int f = 0; f < count; ++f) {
    // Noise over a moving third of the screen, a gradient elsewhere: frame
    // sizes like a desktop with a playing video.
    std::uint32_t seed = 2166136261u + static_cast<std::uint32_t>(f);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
      const std::size_t x = i / 3 % 1920;
      if (x >= static_cast<std::size_t>(f * 16 % 1280) && x < static_cast<std::size_t>(f * 16 % 1280) + 640) {
        seed = seed * 1664525u + 1013904223u;
        rgb[i] = static_cast<std::uint8_t>(seed >> 24);
      } else {
        rgb[i] = static_cast<std::uint8_t>(x + (i / 5760) * 3);
      }
    }
    auto e = (*codec)->encode(rgb, 1920, 1080, 0);
    if (e) out.push_back(std::move(e->data));
  }
  return out;
}

}  // namespace talvenor::bench
