#include "encoder/selection/candidates.h"

#include "encoder/direct/x264_codec.h"
#include "encoder/direct/x265_codec.h"
#include "encoder/ffmpeg/ffmpeg_codec.h"
#include "encoder/priority.h"
#include "encoder/selection/helper.h"
#include "encoder/selection/selection.h"
#include "encoder/software/jpeg_adaptive.h"
#include "talvenor/log/log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

TLOG_TARGET("talvenor_desktop::encoder::selection::candidates");

namespace talvenor::encoder::selection::candidates {

namespace {

using preferences::EncoderBackend;

bool refuses_ffmpeg(const EncoderParams& params) {
  return params.backend == EncoderBackend::Direct || params.backend == EncoderBackend::Software;
}

std::unique_ptr<FrameCodec> h264_ffmpeg(const EncoderParams& params) {
  if (refuses_ffmpeg(params)) return nullptr;
  auto codec = ffmpeg::FfmpegCodec::try_new(CodecFamily::H264, params, false, priority::Fixed{false});
  if (!codec) {
    LOG_WARN("ffmpeg H264 olusturulamadi: {}, x264'e dustum", codec.error());
    return nullptr;
  }
  LOG_INFO("ffmpeg H264 encoder ({}, {}kbps, q={})", params.mobile ? "mobil" : "masaustu", params.bitrate_kbps,
           params.quality);
  return std::move(*codec);
}

std::unique_ptr<FrameCodec> h265_ffmpeg(const EncoderParams& params) {
  if (refuses_ffmpeg(params)) return nullptr;
  auto codec = ffmpeg::FfmpegCodec::try_new(CodecFamily::H265, params, true,
                                            priority_source(CodecFamily::H265, "x265-ffmpeg", params.priority));
  if (!codec) {
    LOG_WARN("ffmpeg H265 olusturulamadi: {}, x265'e dustum", codec.error());
    return nullptr;
  }
  LOG_INFO("ffmpeg H265 encoder ({}kbps, GOP={}, q={})", params.bitrate_kbps, params.gop, params.quality);
  return std::move(*codec);
}

std::unique_ptr<FrameCodec> h264_direct(const EncoderParams& params) {
  auto codec = direct::x264_codec::H264Codec::try_new(params);
  if (!codec) {
    LOG_WARN("x264 H264 encoder olusturulamadi: {}", codec.error());
    return nullptr;
  }
  LOG_INFO("x264 H264 encoder basarili (q={})", params.quality);
  return std::move(*codec);
}

std::unique_ptr<FrameCodec> h265_direct(const EncoderParams& params) {
  auto codec = direct::x265_codec::H265Codec::try_new_with_quality(params, true,
                                                                   priority_source(CodecFamily::H265, "x265", params.priority));
  if (!codec) {
    LOG_WARN("H265 x265 de olusturulamadi: {}", codec.error());
    return nullptr;
  }
  LOG_INFO("H265 x265 encoder ({}kbps, GOP={}, q={})", params.bitrate_kbps, params.gop, params.quality);
  return std::move(*codec);
}

std::unique_ptr<FrameCodec> jpeg_adaptive(const JpegStart& start) {
  return std::make_unique<software::jpeg_adaptive::JpegAdaptiveCodec>(start.fps, start.fps_min, start.quality,
                                                                       start.quality_min);
}

// Each row's constructor refuses or fails with its own log line, and
// create_first moves on to the next row.
constexpr Candidate kH264Candidates[] = {
    {"x264-ffmpeg", "x264 (FFmpeg)", &h264_ffmpeg, false, 0, 0},
    {"x264", "x264", &h264_direct, false, 0, 0},
};
constexpr Candidate kH265Candidates[] = {
    {"x265-ffmpeg", "x265 (FFmpeg)", &h265_ffmpeg, true, 0, 0},
    {"x265", "x265", &h265_direct, true, 0, 0},
};
constexpr JpegConstructor kJpegConstructor = &jpeg_adaptive;

}  // namespace

std::span<const Candidate> table(CodecFamily family) {
  switch (family) {
    case CodecFamily::H264: return kH264Candidates;
    case CodecFamily::H265: return kH265Candidates;
    case CodecFamily::Jpeg: break;
  }
  return {};
}

static bool fixed_order_forced() {
  const char* raw = std::getenv(helper::kHwEncoderVariable);
  if (raw == nullptr) return false;
  return std::string_view(raw).find_first_not_of(" \t\r\n\f\v") != std::string_view::npos;
}

std::unique_ptr<FrameCodec> create_first(CodecFamily family, const EncoderParams& params) {
  if (!fixed_order_forced()) {
    // A measured order is final: a family whose candidates all failed their
    // probe gets no encoder rather than an untested one.
    if (auto order = creation_order(family)) {
      for (const Candidate& candidate : *order) {
        if (candidate.create == nullptr) continue;
        if (auto codec = candidate.create(params)) return codec;
      }
      return nullptr;
    }
  }
  for (const Candidate& candidate : table(family)) {
    if (candidate.create == nullptr) continue;
    if (auto codec = candidate.create(params)) return codec;
  }
  return nullptr;
}

priority::PrioritySource resolve_priority(std::uint8_t configured, std::uint8_t knob, CodecFamily family,
                                          std::string_view candidate_id) {
  return selection::resolve_priority(configured, knob, nullptr, family, candidate_id);
}

priority::PrioritySource priority_source(CodecFamily family, std::string_view candidate_id, std::uint8_t configured) {
  const char* raw = std::getenv(priority::kPriorityVariable);
  const std::uint8_t knob = priority::parse_priority_knob(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  const Snapshot s = state();
  const Selection* ready = s.phase == Phase::Ready && s.selection ? &*s.selection : nullptr;
  return selection::resolve_priority(configured, knob, ready, family, candidate_id);
}

std::unique_ptr<FrameCodec> create_jpeg(const JpegStart& start) { return kJpegConstructor(start); }

}  // namespace talvenor::encoder::selection::candidates
