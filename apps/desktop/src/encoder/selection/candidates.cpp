#include "encoder/selection/candidates.h"

#include "encoder/direct/x264_codec.h"
#include "encoder/direct/x265_codec.h"
#include "encoder/ffmpeg/ffmpeg_codec.h"
#include "encoder/priority.h"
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

std::unique_ptr<FrameCodec> create_first(CodecFamily family, const EncoderParams& params) {
  for (const Candidate& candidate : table(family)) {
    if (candidate.create == nullptr) continue;
    if (auto codec = candidate.create(params)) return codec;
  }
  return nullptr;
}

priority::PrioritySource resolve_priority(std::uint8_t configured, std::uint8_t knob, CodecFamily family,
                                          std::string_view candidate_id) {
  const auto rows = table(family);
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const Candidate& c) { return c.id == candidate_id; });
  if (row == rows.end() || !row->priority_aware) return priority::Fixed{false};
  if (configured != 2) return priority::Fixed{configured == 1};
  if (knob != 2) return priority::Fixed{knob == 1};
  // Nothing measured is stored yet: decide from no curve.
  return priority::Measured{};
}

priority::PrioritySource priority_source(CodecFamily family, std::string_view candidate_id, std::uint8_t configured) {
  const char* raw = std::getenv(priority::kPriorityVariable);
  const std::uint8_t knob = priority::parse_priority_knob(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  return resolve_priority(configured, knob, family, candidate_id);
}

std::unique_ptr<FrameCodec> create_jpeg(const JpegStart& start) { return kJpegConstructor(start); }

}  // namespace talvenor::encoder::selection::candidates
