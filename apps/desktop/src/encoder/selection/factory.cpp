/*
 * Sends a codec family to the candidates module, which does the actual opening.
 */
#include "encoder/selection/factory.h"

#include "codec/jpeg.h"
#include "encoder/selection/candidates.h"

#include <algorithm>

namespace talvenor::encoder::selection::factory {

std::unique_ptr<FrameCodec> create_encoder(codec::CodecFamily family, const EncoderConfig& config) {
  switch (family) {
    case codec::CodecFamily::H264:
    case codec::CodecFamily::H265:
      return candidates::create_first(family, config);
    case codec::CodecFamily::Jpeg:
      break;
  }
  // Each floor is capped by the requested value, so a config.fps below kFpsMin gives fps_min equal
  // to fps, never above it.
  return candidates::create_jpeg({
      .fps = config.fps,
      .fps_min = std::min(config.fps, codec::jpeg::kFpsMin),
      .quality = config.quality,
      .quality_min = std::min(config.quality, codec::jpeg::kQualityMin),
  });
}

}  // namespace talvenor::encoder::selection::factory
