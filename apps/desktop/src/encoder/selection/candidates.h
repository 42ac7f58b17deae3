// Where every encoder of the program is created: the candidate encoders of
// each video family in trial order, and the JPEG encoder's constructor.
#pragma once

#include "codec/types.h"
#include "encoder/frame_codec.h"
#include "encoder/priority.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace talvenor::encoder::selection::candidates {

using codec::CodecFamily;

using Constructor = std::unique_ptr<FrameCodec> (*)(const EncoderParams&);

struct Candidate {
  std::string_view id;     // "x264-ffmpeg", "x264", ...
  std::string_view label;  // "x264 (FFmpeg)", "x264", ...
  Constructor create = nullptr;
  bool priority_aware = false;
  std::uint32_t kind = 0;
  std::uint32_t device = 0;
};

// The candidates of a family in their fixed trial order. JPEG has none.
std::span<const Candidate> table(CodecFamily family);

// The first candidate of the family that opens, or none (always none for JPEG).
std::unique_ptr<FrameCodec> create_first(CodecFamily family, const EncoderParams& params);

// Whether an H.265 candidate's speed-or-quality choice is fixed or measured:
// the creator's priority, then TALVENOR_ENCODE_PRIORITY, then the measured cost.
priority::PrioritySource priority_source(CodecFamily family, std::string_view candidate_id, std::uint8_t configured);
priority::PrioritySource resolve_priority(std::uint8_t configured, std::uint8_t knob, CodecFamily family,
                                          std::string_view candidate_id);

// How the JPEG descriptor starts the adaptive JPEG encoder.
struct JpegStart {
  std::uint8_t fps = 0;  // current and highest frame rate
  std::uint8_t fps_min = 0;
  std::uint8_t quality = 0;  // current and highest quality, percent
  std::uint8_t quality_min = 0;
  bool operator==(const JpegStart&) const = default;
};

using JpegConstructor = std::unique_ptr<FrameCodec> (*)(const JpegStart&);

// The JPEG encoder, or none in a build that has no JPEG encoder.
std::unique_ptr<FrameCodec> create_jpeg(const JpegStart& start);

}  // namespace talvenor::encoder::selection::candidates
