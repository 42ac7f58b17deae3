// Encoder cost per frame: milliseconds per 1920x1080 and 1280x720 frame for
// every video encoder in every quality mode, and JPEG encode time, side by
// side. Frames are a moving pattern fed as BGRA, as the capture thread does.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "encoder/direct/x264_codec.h"
#include "encoder/direct/x265_codec.h"
#include "encoder/ffmpeg/ffmpeg_codec.h"
#include "encoder/selection/candidates.h"
#include "encoder_pattern.h"

namespace {

using talvenor::bench::pattern_bgra;
using talvenor::codec::CodecFamily;
using talvenor::codec::QualityMode;
using talvenor::encoder::EncoderParams;
using talvenor::encoder::FrameCodec;

// Frame 0 goes in untimed and the other 39 are timed, which is why the mean divides by kFrames -
// 1. Both picture sets built in main must hold at least this many frames, since ms_per_frame
// indexes them up to kFrames - 1.
constexpr int kFrames = 40;

using Factory = std::function<std::unique_ptr<FrameCodec>(const EncoderParams&)>;

// Milliseconds per frame, or a negative value when the encoder did not open.
double ms_per_frame(const Factory& make, std::uint32_t w, std::uint32_t h, QualityMode mode,
                    const std::vector<std::vector<std::uint8_t>>& frames) {
  EncoderParams p;
  p.width = w;
  p.height = h;
  p.fps = 30;
  p.quality = 80;
  // The rate follows the width: 8000 kbit/s for the 1920 frames and 4000 for the 1280 ones.
  p.bitrate_kbps = w >= 1920 ? 8000 : 4000;
  // The largest signed 32-bit value: a keyframe interval far beyond 40 frames, so no periodic
  // keyframe is asked for in the timed part.
  p.gop = 2147483647;
  p.quality_mode = mode;
  auto codec = make(p);
  // A factory answers null when its encoder does not open; cell turns the -1 into a dash and the
  // table goes on with the next figure.
  if (!codec) return -1;
  codec->encode_bgra(frames[0], w, h, w * 4, 0);  // the first keyframe is not counted
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < kFrames; ++i) {
    auto out = codec->encode_bgra(frames[static_cast<std::size_t>(i)], w, h, w * 4, 0);
    // Keeps the compiler from treating the encoded frame as a result nobody reads.
    benchmark::DoNotOptimize(out);
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count() / (kFrames - 1);
}

std::string cell(double ms) { return ms < 0 ? std::string("-") : fmt::format("{:.2f}", ms); }

}  // namespace

int main() {
  namespace direct = talvenor::encoder::direct;
  // Each factory reduces its codec's own way of opening to one shape: a FrameCodec, or null on
  // failure. The factory also fixes the codec family, because ms_per_frame leaves that field of
  // the params alone.
  const std::vector<std::pair<std::string, Factory>> encoders = {
      {"x264", [](const EncoderParams& p) -> std::unique_ptr<FrameCodec> {
         auto c = direct::x264_codec::H264Codec::try_new(p);
         return c ? std::move(*c) : nullptr;
       }},
      {"x265", [](const EncoderParams& p) -> std::unique_ptr<FrameCodec> {
         auto c = direct::x265_codec::H265Codec::try_new_with_quality(p, true,
                                                                      talvenor::encoder::priority::Measured{});
         return c ? std::move(*c) : nullptr;
       }},
      {"x264-ffmpeg", [](const EncoderParams& p) -> std::unique_ptr<FrameCodec> {
         auto c = talvenor::encoder::ffmpeg::FfmpegCodec::try_new(CodecFamily::H264, p, false,
                                                                  talvenor::encoder::priority::Fixed{false});
         return c ? std::move(*c) : nullptr;
       }},
      {"x265-ffmpeg", [](const EncoderParams& p) -> std::unique_ptr<FrameCodec> {
         auto c = talvenor::encoder::ffmpeg::FfmpegCodec::try_new(CodecFamily::H265, p, true,
                                                                  talvenor::encoder::priority::Measured{});
         return c ? std::move(*c) : nullptr;
       }},
      {"jpeg", [](const EncoderParams& p) -> std::unique_ptr<FrameCodec> {
         return talvenor::encoder::selection::candidates::create_jpeg({p.fps, 10, p.quality, 40});
       }},
  };
  const std::pair<QualityMode, const char*> modes[] = {
      {QualityMode::MaxQuality, "maxQuality"}, {QualityMode::Balanced, "balanced"}, {QualityMode::MinLatency, "minLatency"}};

  // All pictures are drawn before any timing starts, so the cost of pattern_bgra stays out of the
  // figures. The price is memory: 40 frames of 1280x720x4 bytes and 40 of 1920x1080x4 come to
  // about 480 MB.
  std::vector<std::vector<std::uint8_t>> hd, fhd;
  for (int i = 0; i < kFrames; ++i) {
    hd.push_back(pattern_bgra(1280, 720, i));
    fhd.push_back(pattern_bgra(1920, 1080, i));
  }

  fmt::print("{:<12} {:<12} {:>14} {:>14}\n", "encoder", "mode", "1920x1080 ms", "1280x720 ms");
  for (const auto& [name, make] : encoders) {
    for (const auto& [mode, word] : modes) {
      if (name == "jpeg" && mode != QualityMode::Balanced) continue;  // JPEG has no modes
      // Each call opens its own encoder, so no rate-control state passes from one size or mode to
      // the next.
      const double big = ms_per_frame(make, 1920, 1080, mode, fhd);
      const double small = ms_per_frame(make, 1280, 720, mode, hd);
      fmt::print("{:<12} {:<12} {:>14} {:>14}\n", name, name == "jpeg" ? "-" : word, cell(big), cell(small));
    }
  }
  return 0;
}
