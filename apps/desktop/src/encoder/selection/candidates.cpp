#include "encoder/selection/candidates.h"

namespace talvenor::encoder::selection::candidates {

namespace {

// Filled as the encoders are built; each row's constructor refuses or fails
// with its own log line, and create_first moves on to the next row.
constexpr std::span<const Candidate> kH264Candidates{};
constexpr std::span<const Candidate> kH265Candidates{};
constexpr JpegConstructor kJpegConstructor = nullptr;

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

std::unique_ptr<FrameCodec> create_jpeg(const JpegStart& start) {
  if constexpr (kJpegConstructor == nullptr) {
    (void)start;
    return nullptr;
  } else {
    return kJpegConstructor(start);
  }
}

}  // namespace talvenor::encoder::selection::candidates
